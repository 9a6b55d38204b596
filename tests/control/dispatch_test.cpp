// The dispatch interface as script hosts reach it: every member by DISPID and name, and
// every member with hostile argument values.

#include <gtest/gtest.h>

#include "control/notifications.h"
#include "control_fixture.h"
#include "tarvo/hqm_audio_events.h"

namespace {

// Makes a method call the way a script host does. The arguments stand in declaration order, first
// parameter first, unlike Windows COM, where rgvarg holds them reversed. It passes no place for
// the index of a bad argument, so a test that checks that index calls Invoke itself.
HRESULT Call(IDispatch* dispatch, DISPID dispid, std::vector<VARIANT> args, VARIANT* result) {
    DISPPARAMS params{std::move(args)};
    return dispatch->Invoke(dispid, DISPATCH_METHOD, &params, result, nullptr);
}

// Hosts can bind to a member by number alone, so a member that moved to another id would be called
// in place of the intended one. The ids are therefore checked as literal numbers, and the total
// count catches members added or dropped outside the sampled list.
TEST(Dispatch, TheTableHoldsEveryMemberWithItsDispid) {
    const CTypeInfo& info = HQMAudioTypeInfo();
    EXPECT_EQ(info.Name(), "_DHQMAudio");
    EXPECT_EQ(info.HelpString(), "Dispatch interface for HQMAudio Control");
    // 5 properties and 29 methods, then the 4 methods of remote playback added after them.
    EXPECT_EQ(info.Members().size(), 38u);
    const std::vector<std::pair<DISPID, const char*>> expected = {
        {1, "IPAddress"},
        {5, "dataPort"},
        {6, "AudioStop"},
        {13, "GetAudioPlayingTime"},
        {19, "StopWrtingAudioFile"},
        {26, "HQMConnect"},
        {31, "HQMPlay"},
        {33, "SetQHMAudio"},
        {34, "SetHQMAudioVolume"},
        {35, "WriteHQMAudioToFile"},
        {36, "StopWritingHQMAudioFile"},
        {37, "GetHQMAudioPlayingTime"},
        {-552, "AboutBox"},
    };
    for (const auto& [dispid, name] : expected) {
        const MemberInfo* member = info.Find(dispid);
        ASSERT_NE(member, nullptr) << name;
        EXPECT_STREQ(member->name, name);
        // Compares addresses, not contents: both lookups have to end at the same entry of one
        // table.
        EXPECT_EQ(info.FindByName(name), member);
    }
    const MemberInfo* play = info.Find(DISPID_HQMPlay);
    ASSERT_EQ(play->params.size(), 6u);
    // This parameter is a SHORT, which is why WrongCountsAndTypesAreRefusedForEveryMember can
    // overflow it with 40000.
    EXPECT_EQ(play->params[3].type, VT_I2);
    EXPECT_EQ(play->type, VT_I4);
    EXPECT_EQ(info.Find(DISPID_GetOneWayDataRate)->type, VT_R4);
    EXPECT_EQ(info.Find(DISPID_IPAddress)->kind, MemberKind::Property);

    const CTypeInfo& events = HQMAudioEventsTypeInfo();
    EXPECT_EQ(events.HelpString(), "Event interface for HQMAudio Control");
    EXPECT_EQ(events.Members().size(), 16u);
    EXPECT_STREQ(events.Find(16)->name, "HQMEvent");
    EXPECT_EQ(events.Find(5)->params[0].type, VT_I2);
}

// Checks the variant type along with the value, since a script host receives both. The same result
// variable serves all the calls, so each call has to set the type anew instead of relying on what
// the last one left.
TEST(Dispatch, FixedResultsByDispid) {
    ControlFixture fixture;
    IDispatch* dispatch = static_cast<_DHQMAudio*>(fixture.control);
    VARIANT result;
    const VARIANT t = VariantFromText("x");
    ASSERT_EQ(Call(dispatch, DISPID_AudioPlay, {t, t, t, t, t, t}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_FALSE);
    ASSERT_EQ(Call(dispatch, DISPID_SetSVRVer, {VariantFromI4(-5)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 0);
    ASSERT_EQ(Call(dispatch, DISPID_ResetDataRate, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_R4);
    EXPECT_EQ(result.fltVal, 0.0f);
    ASSERT_EQ(Call(dispatch, DISPID_GetHQMAudioTime, {}, &result), S_OK);
    EXPECT_EQ(result.bstrVal, "0");
    ASSERT_EQ(Call(dispatch, DISPID_AudioStop, {}, &result), S_OK);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);

    // A property put carries the new value as its single argument, while the get needs none and so
    // passes null for the parameters. The put must also mark the control as modified, which is
    // checked at the end.
    DISPPARAMS value{{VariantFromText("10.1.2.3")}};
    ASSERT_EQ(dispatch->Invoke(DISPID_IPAddress, DISPATCH_PROPERTYPUT, &value, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(dispatch->Invoke(DISPID_IPAddress, DISPATCH_PROPERTYGET, nullptr, &result, nullptr),
              S_OK);
    EXPECT_EQ(result.bstrVal, "10.1.2.3");
    EXPECT_TRUE(fixture.control->IsModified());
}

// Values at the edges of each type; addresses are null or the test's own records.
std::vector<std::vector<VARIANT>> HostileArguments(const MemberInfo& member, SYSTEMTIME* time,
                                                   BYTE* area, DWORD* size) {
    // Set k gives every parameter the k-th value of its type, so four calls per member reach each
    // listed value without trying all combinations. Set 0, for example, pairs an empty text with
    // INT16_MIN and INT32_MIN.
    std::vector<std::vector<VARIANT>> sets(4);
    for (size_t k = 0; k < sets.size(); ++k) {
        for (const ParamInfo& param : member.params) {
            VARIANT v;
            switch (param.type) {
                case VT_BSTR: {
                    // An empty text, one far longer than the request fields, one with a zero byte
                    // inside, and one with bytes that are not valid UTF-8 followed by printf
                    // conversions. The third needs its length of 3 given, or the string would end
                    // after the a.
                    const std::string texts[] = {"", std::string(100000, 'A'),
                                                 std::string("a\0b", 3), "\xff\xfe%s%n"};
                    v = VariantFromText(texts[k]);
                    break;
                }
                case VT_I2: {
                    const SHORT values[] = {INT16_MIN, INT16_MAX, 0, -1};
                    v = VariantFromI2(values[k]);
                    break;
                }
                case VT_I4: {
                    const LONG values[] = {INT32_MIN, INT32_MAX, 0, 7000};
                    v = VariantFromI4(values[k]);
                    break;
                }
                case VT_BOOL:
                    v = VariantFromBool(k % 2 == 0 ? TRUE : FALSE);
                    break;
                default: {
                    // Null, or a record and an area of the test's own.
                    void* address = nullptr;
                    // Sets 0 and 2 pass null, sets 1 and 3 a real address.
                    if (k % 2 == 1) {
                        // The target follows the declared type, so that a member writing through
                        // the address finds memory meant for that type. A type not listed here
                        // keeps null even in the odd sets.
                        address = param.type == (VT_I4 | VT_BYREF) ? static_cast<void*>(size)
                                  : param.type == (VT_DISPATCH | VT_BYREF)
                                      ? static_cast<void*>(area)
                                  : param.type == VT_DISPATCH ? static_cast<void*>(time)
                                                              : nullptr;
                    }
                    v = VariantFromAddress(param.type, address);
                    break;
                }
            }
            sets[k].push_back(v);
        }
    }
    return sets;
}

// Each call has to return S_OK even with null addresses and oversized texts: edge values are valid
// by type, so the dispatch layer passes them on and the members themselves must cope with them.
TEST(Dispatch, EveryMemberTakesEdgeValuesWithoutHarm) {
    ControlFixture fixture;
    IDispatch* dispatch = static_cast<_DHQMAudio*>(fixture.control);
    for (const MemberInfo& member : HQMAudioTypeInfo().Members()) {
        // Declared outside the inner loop because the argument sets hold the addresses of these
        // three, which must stay valid through all four calls.
        SYSTEMTIME time{};
        BYTE area[64] = {};
        DWORD size = 0;
        for (auto& args : HostileArguments(member, &time, area, &size)) {
            VARIANT result;
            const WORD flags =
                member.kind == MemberKind::Property ? DISPATCH_PROPERTYPUT : DISPATCH_METHOD;
            // A property put takes exactly one value, so the generated set is replaced by one long
            // text.
            if (member.kind == MemberKind::Property) {
                args = {VariantFromText(std::string(70000, 'p'))};
            }
            DISPPARAMS params{args};
            EXPECT_EQ(dispatch->Invoke(member.dispid, flags, &params, &result, nullptr), S_OK)
                << member.name;
        }
    }
    // The request texts never outgrow their fields.
    EXPECT_EQ(fixture.control->hqmLink.playDate[sizeof fixture.control->hqmLink.playDate - 1], 0);
    // A zero in the last byte shows that the 100000-character text was cut and terminated inside
    // the array.
    EXPECT_EQ(
        fixture.control->hqmLink.playStartTime[sizeof fixture.control->hqmLink.playStartTime - 1],
        0);
    EXPECT_EQ(fixture.control->hqmLink.playEndTime[sizeof fixture.control->hqmLink.playEndTime - 1],
              0);
}

TEST(Dispatch, WrongCountsAndTypesAreRefusedForEveryMember) {
    ControlFixture fixture;
    IDispatch* dispatch = static_cast<_DHQMAudio*>(fixture.control);
    for (const MemberInfo& member : HQMAudioTypeInfo().Members()) {
        // Properties are skipped because this test invokes with DISPATCH_METHOD.
        if (member.kind == MemberKind::Property) {
            continue;
        }
        VARIANT result;
        // One argument more than declared, so even a member without parameters gets one. The list
        // holds numbers also where text is wanted, yet the count error is expected: the count has
        // to be judged before the types.
        std::vector<VARIANT> tooMany(member.params.size() + 1, VariantFromI4(1));
        EXPECT_EQ(Call(dispatch, member.dispid, tooMany, &result), DISP_E_BADPARAMCOUNT)
            << member.name;
        if (member.params.empty()) {
            continue;
        }
        // Text where a number is wanted and a number where text is.
        std::vector<VARIANT> wrong;
        for (const ParamInfo& param : member.params) {
            // The text 1 could be read as a number and the number 1 as text, so the mismatch shows
            // that neither is converted to fit.
            wrong.push_back(param.type == VT_BSTR ? VariantFromI4(1) : VariantFromText("1"));
        }
        // Starts at a value that is not the expected index, so the 0 checked below must have been
        // written by Invoke. Every argument is wrong, and the first one is the one reported.
        UINT argError = 99;
        DISPPARAMS params{wrong};
        EXPECT_EQ(dispatch->Invoke(member.dispid, DISPATCH_METHOD, &params, &result, &argError),
                  DISP_E_TYPEMISMATCH)
            << member.name;
        EXPECT_EQ(argError, 0u) << member.name;
    }
    VARIANT result;
    // A LONG is accepted for a SHORT parameter only if its value fits: 40000 is above 32767, so
    // the error is an overflow and not a type mismatch.
    EXPECT_EQ(Call(dispatch, DISPID_HQMPlay,
                   {VariantFromText("d"), VariantFromText("s"), VariantFromText("e"),
                    VariantFromI4(40000), VariantFromI4(0), VariantFromI4(7000)},
                   &result),
              DISP_E_OVERFLOW);
    // A timeout of 0 only polls. The signal is still unset, so none of the refused HQMPlay calls
    // above has raised it.
    EXPECT_EQ(WaitForSingleObject(fixture.control->hqmLink.playSignal.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(Call(dispatch, 38, {}, &result), DISP_E_MEMBERNOTFOUND);
    DISPID dispid = 0;
    // Names are matched without regard to case, but as a whole: the extra X below is enough to
    // make the lookup fail.
    EXPECT_EQ(dispatch->GetIDsOfNames("hqmconnect", &dispid), S_OK);
    EXPECT_EQ(dispid, DISPID_HQMConnect);
    EXPECT_EQ(dispatch->GetIDsOfNames("HQMConnectX", &dispid), DISP_E_UNKNOWNNAME);
}

// A C++ host's sink: typed events.
class TypedSink : public CHQMAudioEventSink {
  public:
    // One text per event in order of arrival, so a single comparison checks events, arguments and
    // order. It needs no lock, as Notify runs the handlers on the test's own thread.
    std::vector<std::string> seen;
    void HQMEvent(LONG id, LONG r1, LONG r2, const char* r3) override {
        seen.push_back("HQMEvent " + std::to_string(id) + " " + std::to_string(r1) + " " +
                       std::to_string(r2) + " [" + r3 + "]");
    }
    void TooManyUserLogin(SHORT count) override {
        seen.push_back("TooManyUserLogin " + std::to_string(count));
    }
    // Reads through both pointers, which shows that the addresses packed into the event arrive as
    // usable records. The years are 0 in this test because no play times were set.
    void UpdateAudioPlayTime(const SYSTEMTIME* start, const SYSTEMTIME* end) override {
        seen.push_back("UpdateAudioPlayTime " + std::to_string(start->wYear) + " " +
                       std::to_string(end->wYear));
    }
    void RecDeviceFail() override { seen.push_back("RecDeviceFail"); }
};

TEST(Dispatch, CppHostsGetTypedCallsAndTypedEvents) {
    ControlFixture fixture;
    void* object = nullptr;
    ASSERT_EQ(fixture.control->QueryInterface(IID__DHQMAudio, &object), S_OK);
    // A cast from void* adjusts nothing, so QueryInterface must have stored exactly a _DHQMAudio
    // pointer. It comes with a reference, which the test gives back at the end.
    auto* typed = static_cast<_DHQMAudio*>(object);
    typed->SetUserName("operator");
    EXPECT_EQ(typed->GetUserName(), "operator");
    EXPECT_EQ(typed->SetSVRVer(6101), 0);

    auto* sink = new TypedSink;
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(fixture.control->FindConnectionPoint(IID__DHQMAudioEvents, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
    // Stands in for a server's answer: the handler passes this count on as the second argument,
    // giving HQMEvent 11 4 0.
    fixture.control->hqmLink.recordingCount = 4;
    fixture.Notify(NOTIFY_HQM_RECORDINGS);
    fixture.Notify(NOTIFY_TOO_MANY_USERS);
    fixture.Notify(NOTIFY_UPDATE_PLAY_TIME);
    // This notification also opens a message box. The fixture's presenter records it and answers
    // at once, so the event has fired by the time Notify returns.
    fixture.Notify(NOTIFY_REC_DEVICE_FAIL);
    EXPECT_EQ(sink->seen, (std::vector<std::string>{"HQMEvent 11 4 0 []", "TooManyUserLogin 0",
                                                    "UpdateAudioPlayTime 0 0", "RecDeviceFail"}));
    // Disconnects before giving up the test's own reference, so that the control does not keep a
    // sink the test is finished with.
    point->Unadvise(cookie);
    point->Release();
    sink->Release();
    typed->Release();
}

}  // namespace
