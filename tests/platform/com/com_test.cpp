/*
 * Drives a small control through the COM layer: by member number, by property and by interface
 * pointer, and through a class table that builds it with a factory. A call goes from Invoke to the
 * control's member table, where the VARIANT arguments are checked and converted before the C++
 * member runs and its return value becomes a VARIANT again. Events take the opposite way, from the
 * control through a connection point to sinks that record them. Lifetime rests on reference
 * counts: each successful QueryInterface needs its own Release, and a dying control adds to a
 * counter owned by the test, which must outlive it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/com/class_factory.h"
#include "platform/com/dispatch_thunk.h"
#include "platform/com/ole_control.h"

namespace {

// The three identifiers differ in their last byte alone (8, 9, 10), so a comparison that stopped
// short of it would take one for another.
constexpr IID IID_DTest = {0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID IID_DTestEvents = {0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr CLSID CLSID_Test = {0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 10}};

// Each member has a different signature, so that together they cover 16-bit and 32-bit integers,
// BOOL, float, text, an output address and a property.
class CTestCtrl : public COleControl {
  public:
    explicit CTestCtrl(int* deletions) : deletions(deletions) {
        InitializeIIDs(&IID_DTest, &IID_DTestEvents);
    }
    ~CTestCtrl() override { ++*deletions; }

    // The sum is formed in 32 bits: 32767 + 1 gives 32768, though the first parameter is only 16
    // bits wide.
    LONG Add(SHORT a, LONG b) { return a + b; }
    BOOL Not(BOOL value) { return value ? FALSE : TRUE; }
    std::string Echo(const char* text) { return std::string("<") + text + ">"; }
    // The cast comes before the division, so 5 gives 2.5 and not the 2 of an integer division.
    float Half(LONG value) { return static_cast<float>(value) / 2.0f; }
    void Store(LONG* out) {
        if (out != nullptr) {
            *out = 42;
        }
    }
    // The event has number 1 and two arguments, the code first and then a fixed text, so a sink
    // can check both order and type. Sinks are called on whichever thread calls this.
    void Fire(LONG code) { FireEvent(1, DISPPARAMS{{VariantFromI4(code), VariantFromText("x")}}); }
    std::string GetName() { return name; }
    // The modified flag is raised here, in the setter, which lets a test tell from outside that a
    // property put really reached the member.
    void SetName(const char* text) {
        name = text;
        SetModifiedFlag(TRUE);
    }

    // The table is a function-local static, built once on the first call and shared by every
    // instance, so it can hold nothing that belongs to one control. The tests call members by the
    // numbers given here (1 to 7); renumbering an entry means changing those calls too.
    const CTypeInfo& GetDispatchTypeInfo() const override {
        static const CTypeInfo info(
            "_DTest", "test interface",
            {
                DispProperty<COleControl, &CTestCtrl::GetName, &CTestCtrl::SetName>(1, "Name",
                                                                                    VT_BSTR),
                DispMethod<COleControl, &CTestCtrl::Add>(2, "Add", VT_I4,
                                                         {{"a", VT_I2}, {"b", VT_I4}}),
                DispMethod<COleControl, &CTestCtrl::Not>(3, "Not", VT_BOOL, {{"value", VT_BOOL}}),
                DispMethod<COleControl, &CTestCtrl::Echo>(4, "Echo", VT_BSTR, {{"text", VT_BSTR}}),
                DispMethod<COleControl, &CTestCtrl::Half>(5, "Half", VT_R4, {{"value", VT_I4}}),
                DispMethod<COleControl, &CTestCtrl::Store>(6, "Store", VT_EMPTY,
                                                           {{"out", VT_I4 | VT_BYREF}}),
                DispMethod<COleControl, &CTestCtrl::Fire>(7, "Fire", VT_EMPTY, {{"code", VT_I4}}),
            });
        return info;
    }

  private:
    int* deletions;
    std::string name;
};

class CTestFactory : public IClassFactory {
  public:
    explicit CTestFactory(int* deletions) : deletions(deletions) {}
    ULONG AddRef() override { return refs.AddRef(); }
    ULONG Release() override {
        // The new count is kept in a local because the counter is a member and is gone once the
        // object deletes itself.
        const ULONG left = refs.Release();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Aggregation is refused before a control exists. Otherwise the new control starts with one
    // reference, QueryInterface adds the caller's, and the Release drops the creator's: 1, 2, 1.
    // If the interface is unknown the count goes 1, 0, so the control is destroyed at once and
    // nothing leaks.
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* control = new CTestCtrl(deletions);
        const HRESULT found = control->QueryInterface(iid, object);
        control->Release();
        return found;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

  private:
    CRefCount refs;
    int* deletions;
};

// Records every event it is given.
class CRecordingSink : public IDispatch {
  public:
    ULONG AddRef() override { return refs.AddRef(); }
    ULONG Release() override {
        const ULONG left = refs.Release();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // The two vectors run in parallel: threads[i] is the thread that delivered events[i]. Neither
    // is locked, so deliveries must not overlap; the event test joins its second thread before it
    // fires again or reads them.
    std::vector<std::pair<DISPID, std::vector<VARIANT>>> events;
    std::vector<std::thread::id> threads;

    // The event interface itself is not offered, so the successful Advise calls below also show
    // that a plain IDispatch is enough for a sink.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, const CTypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const char*, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID dispid, WORD, DISPPARAMS* params, VARIANT*, UINT*) override {
        // The argument list is copied, since the DISPPARAMS that Fire passes is a temporary and is
        // gone by the time the test looks at the record.
        events.emplace_back(dispid, params->rgvarg);
        threads.push_back(std::this_thread::get_id());
        return S_OK;
    }

  private:
    CRefCount refs;
};

// Arguments are listed in the order the member declares them, unlike the reversed order of rgvarg
// on Windows. The list is moved into a local DISPPARAMS that lives just for this call.
HRESULT InvokeMethod(IDispatch* dispatch, DISPID dispid, std::vector<VARIANT> args, VARIANT* result,
                     UINT* argError = nullptr) {
    DISPPARAMS params{std::move(args)};
    return dispatch->Invoke(dispid, DISPATCH_METHOD, &params, result, argError);
}

class ComTest : public ::testing::Test {
  protected:
    void SetUp() override {
        control = new CTestCtrl(&deletions);
        // This pointer borrows the control's reference and adds none, so TearDown releases once,
        // through control.
        dispatch = static_cast<IDispatch*>(control);
    }
    void TearDown() override {
        // A test that gives up the last reference itself sets control to null, which keeps this
        // from releasing a destroyed object.
        if (control != nullptr) {
            control->Release();
        }
    }
    int deletions = 0;
    CTestCtrl* control = nullptr;
    IDispatch* dispatch = nullptr;
};

TEST_F(ComTest, InvokesTypedMembersFromTheTable) {
    VARIANT result;
    // 100000 does not fit the 16-bit first parameter, so the call could not succeed with the
    // arguments swapped.
    ASSERT_EQ(InvokeMethod(dispatch, 2, {VariantFromI2(-3), VariantFromI4(100000)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 99997);

    // An integer argument narrows to a 16-bit parameter when it fits.
    ASSERT_EQ(InvokeMethod(dispatch, 2, {VariantFromI4(32767), VariantFromI2(1)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 32768);

    ASSERT_EQ(InvokeMethod(dispatch, 3, {VariantFromBool(FALSE)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    // The member returns a BOOL, whose true value is 1, while a VARIANT holds VARIANT_TRUE, which
    // is -1; the result has to be converted and not just copied.
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);

    ASSERT_EQ(InvokeMethod(dispatch, 4, {VariantFromText("abc")}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(result.bstrVal, "<abc>");

    ASSERT_EQ(InvokeMethod(dispatch, 5, {VariantFromI4(5)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_R4);
    EXPECT_FLOAT_EQ(result.fltVal, 2.5f);

    LONG out = 0;
    ASSERT_EQ(InvokeMethod(dispatch, 6, {VariantFromAddress(VT_I4 | VT_BYREF, &out)}, &result),
              S_OK);
    EXPECT_EQ(out, 42);
    // The result still held the VT_R4 of the previous call, so this shows that a member without a
    // return value clears it.
    EXPECT_EQ(result.vt, VT_EMPTY);
}

// Conversion is strict: an integer may change width if its value fits (40000 exceeds the 16-bit
// limit of 32767), but numbers, text, BOOLs and addresses do not stand in for one another.
TEST_F(ComTest, RefusesBadCallsBeforeTheMemberRuns) {
    struct Case {
        const char* what;
        DISPID dispid;
        WORD flags;
        std::vector<VARIANT> args;
        HRESULT expected;
        // Zero-based position of the offending argument in declared order; compared only for type
        // mismatches and overflows.
        UINT argError;
    };
    const std::vector<Case> cases = {
        {"unknown member", 99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 0},
        {"too few", 2, DISPATCH_METHOD, {VariantFromI2(1)}, DISP_E_BADPARAMCOUNT, 0},
        {"too many",
         3,
         DISPATCH_METHOD,
         {VariantFromBool(TRUE), VariantFromBool(TRUE)},
         DISP_E_BADPARAMCOUNT,
         0},
        {"16-bit overflow",
         2,
         DISPATCH_METHOD,
         {VariantFromI4(40000), VariantFromI4(1)},
         DISP_E_OVERFLOW,
         0},
        {"text for a number",
         2,
         DISPATCH_METHOD,
         {VariantFromI2(1), VariantFromText("2")},
         DISP_E_TYPEMISMATCH,
         1},
        {"number for a BOOL", 3, DISPATCH_METHOD, {VariantFromI4(1)}, DISP_E_TYPEMISMATCH, 0},
        {"number for text", 4, DISPATCH_METHOD, {VariantFromI4(1)}, DISP_E_TYPEMISMATCH, 0},
        {"address for a number",
         5,
         DISPATCH_METHOD,
         {VariantFromAddress(VT_DISPATCH, nullptr)},
         DISP_E_TYPEMISMATCH,
         0},
        {"method read as a property", 2, DISPATCH_PROPERTYPUT, {}, DISP_E_MEMBERNOTFOUND, 0},
        {"property put without value", 1, DISPATCH_PROPERTYPUT, {}, DISP_E_BADPARAMCOUNT, 0},
        {"property get with value",
         1,
         DISPATCH_PROPERTYGET,
         {VariantFromText("x")},
         DISP_E_BADPARAMCOUNT,
         0},
    };
    for (const Case& c : cases) {
        DISPPARAMS params{c.args};
        VARIANT result;
        // 77 is no valid position here, so a refusal that failed to write the index would show up.
        UINT argError = 77;
        EXPECT_EQ(dispatch->Invoke(c.dispid, c.flags, &params, &result, &argError), c.expected)
            << c.what;
        if (c.expected == DISP_E_TYPEMISMATCH || c.expected == DISP_E_OVERFLOW) {
            EXPECT_EQ(argError, c.argError) << c.what;
        }
        EXPECT_EQ(result.vt, VT_EMPTY) << c.what;
    }
    // Missing parameters count as an empty list, which is too short for a member that takes one
    // argument. The null result and error pointers are accepted as well.
    EXPECT_EQ(dispatch->Invoke(4, DISPATCH_METHOD, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(control->GetName(), "");
}

TEST_F(ComTest, PropertiesAndNames) {
    DISPID dispid = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames("name", &dispid), S_OK);  // names ignore case
    EXPECT_EQ(dispid, 1);
    EXPECT_EQ(dispatch->GetIDsOfNames("Nope", &dispid), DISP_E_UNKNOWNNAME);
    // The earlier successful lookup left 1 here, so a failed lookup must overwrite the number
    // rather than leave a usable one behind.
    EXPECT_EQ(dispid, DISPID_UNKNOWN);

    EXPECT_FALSE(control->IsModified());
    DISPPARAMS put{{VariantFromText("ten")}};
    ASSERT_EQ(dispatch->Invoke(1, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr), S_OK);
    EXPECT_TRUE(control->IsModified());
    VARIANT value;
    // Null parameters are fine for a get, which takes no arguments.
    ASSERT_EQ(dispatch->Invoke(1, DISPATCH_PROPERTYGET, nullptr, &value, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(value.bstrVal, "ten");

    UINT count = 0;
    ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    const CTypeInfo* info = nullptr;
    ASSERT_EQ(dispatch->GetTypeInfo(0, &info), S_OK);
    const MemberInfo* add = info->FindByName("ADD");
    ASSERT_NE(add, nullptr);
    ASSERT_EQ(add->params.size(), 2u);
    EXPECT_EQ(add->params[0].type, VT_I2);
    EXPECT_STREQ(add->params[1].name, "b");
    // With a count of 1, index 0 is the sole valid one.
    EXPECT_EQ(dispatch->GetTypeInfo(1, &info), DISP_E_BADINDEX);
}

TEST_F(ComTest, InterfacesShareOneReferenceCount) {
    void* object = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID_DTest, &object), S_OK);
    // The reference is returned through the interface pointer just obtained, not through control;
    // both lower the same count.
    static_cast<IUnknown*>(object)->Release();
    ASSERT_EQ(dispatch->QueryInterface(IID_IOleWindow, &object), S_OK);
    HWND window = nullptr;
    EXPECT_EQ(static_cast<IOleWindow*>(object)->GetWindow(&window), S_OK);
    EXPECT_TRUE(IsWindow(window));
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(dispatch->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    // A count of 2 proves that the two references taken above were given back: only the fixture's
    // was left before this AddRef.
    EXPECT_EQ(dispatch->AddRef(), 2u);
    EXPECT_EQ(dispatch->Release(), 1u);
    control->Release();
    control = nullptr;
    EXPECT_EQ(deletions, 1);
    // The handle is kept as a plain value after the control is gone, to check that its window went
    // with it.
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(ComTest, EventsReachEveryConnectedSinkInOrder) {
    void* object = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID_IConnectionPointContainer, &object), S_OK);
    auto* container = static_cast<IConnectionPointContainer*>(object);
    IConnectionPoint* point = nullptr;
    // The control's own dispatch interface is not an event source; only the event identifier given
    // to InitializeIIDs finds a point.
    EXPECT_EQ(container->FindConnectionPoint(IID_DTest, &point), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(IID_DTestEvents, &point), S_OK);
    IID events{};
    point->GetConnectionInterface(&events);
    EXPECT_EQ(events, IID_DTestEvents);

    auto* first = new CRecordingSink;
    auto* second = new CRecordingSink;
    DWORD firstCookie = 0;
    DWORD secondCookie = 0;
    ASSERT_EQ(point->Advise(first, &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(second, &secondCookie), S_OK);
    EXPECT_NE(firstCookie, secondCookie);

    VARIANT ignored;
    // Codes 11 and 12 are fired with both sinks connected and 13 after the first has left, so the
    // first records two events and the second three.
    InvokeMethod(dispatch, 7, {VariantFromI4(11)}, &ignored);
    std::thread other([&] { InvokeMethod(dispatch, 7, {VariantFromI4(12)}, &ignored); });
    other.join();
    ASSERT_EQ(point->Unadvise(firstCookie), S_OK);
    // A cookie is spent once used, and a second Unadvise with it is an error, not a silent
    // success.
    EXPECT_EQ(point->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
    InvokeMethod(dispatch, 7, {VariantFromI4(13)}, &ignored);

    ASSERT_EQ(first->events.size(), 2u);
    ASSERT_EQ(second->events.size(), 3u);
    EXPECT_EQ(first->events[0].first, 1);
    EXPECT_EQ(first->events[0].second[0].lVal, 11);
    EXPECT_EQ(first->events[0].second[1].bstrVal, "x");
    EXPECT_EQ(first->threads[0], std::this_thread::get_id());
    EXPECT_NE(first->threads[1], std::this_thread::get_id());  // fired on the caller's thread
    EXPECT_EQ(second->events[2].second[0].lVal, 13);

    first->Release();
    second->Release();  // the point still holds one reference to the second sink
    point->Release();
    container->Release();
}

// Follows one class from registration to removal: the text name leads to the class identifier, the
// identifier to the factory, and the factory to a new control.
TEST(ClassTable, CreatesByProgIdThroughTheFactory) {
    int deletions = 0;
    auto* factory = new CTestFactory(&deletions);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Test, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    factory->Release();  // the table holds it now
    ASSERT_EQ(CoRegisterProgID("Test.Control.1", CLSID_Test), S_OK);

    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("No.Such.Thing", &clsid), CO_E_CLASSSTRING);
    ASSERT_EQ(CLSIDFromProgID("test.control.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Test);

    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object), S_OK);
    auto* dispatch = static_cast<IDispatch*>(object);
    VARIANT result;
    ASSERT_EQ(InvokeMethod(dispatch, 4, {VariantFromText("made")}, &result), S_OK);
    EXPECT_EQ(result.bstrVal, "<made>");
    dispatch->Release();
    // One Release destroys the control, so neither the factory nor the table kept a reference to
    // it.
    EXPECT_EQ(deletions, 1);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    // The identifier found earlier is still at hand, but without a factory behind it creation
    // fails. The pointer to the released control must also be replaced by null.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
}

}  // namespace
