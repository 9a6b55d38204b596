/*
 * Turns JSON request text into IDispatch calls on one control and writes a JSON answer for each
 * request that is not blank. HandleMessage checks depth and syntax, Answer settles the kind of
 * request and looks the member up in the type information, and CallMember, CallWithAddresses and
 * Invoke convert the arguments, make the call and convert the result. Events and message boxes
 * bypass that path: EventSink and OutputPresenter write to the same output, possibly before the
 * answer to the request that caused them. Start has to succeed before any request, since it
 * obtains the control, window and type information used here.
 */
#include "script_host.h"

#include <cstdio>
#include <vector>

#include "host_values.h"
#include "platform/debug/debug_output.h"

namespace {

// The area GetAudioInfo may copy buffered audio into: a whole received-audio queue fits.
constexpr size_t kAudioInfoArea = 1 << 20;

// The keys that decide what a request does; Answer insists on exactly one of them. The keys id,
// args and value only accompany these and are checked separately, and the error texts in Answer
// repeat this list.
const char* const kRequestKeys[] = {"call", "dispid", "get", "set", "post", "quit"};

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Builds the parameter list shown when the argument count is wrong, as "name: type, name: type".
// The separator is added only once there is text before it.
std::string Signature(const MemberInfo& member) {
    std::string text;
    for (const ParamInfo& param : member.params) {
        text += text.empty() ? "" : ", ";
        text += std::string(param.name) + ": " + VariantTypeName(param.type);
    }
    return text;
}

std::string HresultText(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

HostJson Error(const std::string& message) {
    HostJson answer;
    answer["error"] = message;
    return answer;
}

// A null value still produces a result key, so a quit or post is answered with {"result":null} and
// a client can tell success from failure by the key alone.
HostJson Result(HostJson value) {
    HostJson answer;
    answer["result"] = std::move(value);
    return answer;
}

// A plain VT_DISPATCH counts as an address as well as anything by reference, because this
// control's methods receive pointers to structures under that type. A script has no memory to
// point at, so CallMember sends such members another way.
bool TakesAddresses(const MemberInfo& member) {
    for (const ParamInfo& param : member.params) {
        if (param.type == VT_DISPATCH || (param.type & VT_BYREF) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Writes every event of the control as {"event":name,"dispid":n,"args":[…]}.
class ScriptHost::EventSink : public IDispatch {
  public:
    explicit EventSink(HostOutput& output) : output(output) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        // The events interface is answered with the same IDispatch pointer, since events arrive
        // through Invoke and need no methods of their own.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID__DHQMAudioEvents) {
            *object = static_cast<IDispatch*>(this);
            // By COM's rules the pointer handed out carries a reference, which the receiver gives
            // back with Release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs.AddRef(); }
    ULONG Release() override {
        // The count is kept in a local because no member may be read once the object has deleted
        // itself.
        const ULONG left = refs.Release();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, const CTypeInfo** info) override {
        *info = &HQMAudioEventsTypeInfo();
        return S_OK;
    }
    HRESULT GetIDsOfNames(const char* name, DISPID* dispid) override {
        const MemberInfo* event = HQMAudioEventsTypeInfo().FindByName(name);
        *dispid = event != nullptr ? event->dispid : DISPID_UNKNOWN;
        return event != nullptr ? S_OK : DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID dispid, WORD, DISPPARAMS* params, VARIANT*, UINT*) override {
        // An event missing from the type information is still written, with an empty name and its
        // DISPID, so the client loses nothing.
        const MemberInfo* event = HQMAudioEventsTypeInfo().Find(dispid);
        HostJson line;
        line["event"] = event != nullptr ? event->name : "";
        line["dispid"] = dispid;
        line["args"] = HostJson::array();
        if (params != nullptr) {
            for (const VARIANT& arg : params->rgvarg) {
                line["args"].push_back(VariantToJson(arg));
            }
        }
        // The first argument of this event is a numeric code. A code that has a known name gets an
        // extra "name" key beside the number in args; any other code is written with the number
        // only.
        if (dispid == DISPID_EVENT_HQMEvent && params != nullptr && !params->rgvarg.empty()) {
            if (const char* name = HQMEventName(params->rgvarg[0].lVal)) {
                line["name"] = name;
            }
        }
        output.Write(line);
        return S_OK;
    }

  private:
    // Being private, the destructor leaves Release as the way to end the object, so neither the
    // host nor a stack variable can destroy it while the control holds a reference.
    ~EventSink() override = default;
    HostOutput& output;
    CRefCount refs;
};

// Writes every message box and dialog and answers at once, as a user pressing OK would.
class ScriptHost::OutputPresenter : public Presenter {
  public:
    explicit OutputPresenter(HostOutput& output) : output(output) {}
    int ShowMessageBox(const std::string& text, const std::string& caption, UINT) override {
        HostJson line;
        line["messageBox"]["text"] = BytesToJsonText(text);
        line["messageBox"]["caption"] = BytesToJsonText(caption);
        output.Write(line);
        return IDOK;
    }
    void ShowDialog(const std::string& name, const std::string&) override {
        HostJson line;
        line["dialog"] = name;
        output.Write(line);
    }

  private:
    HostOutput& output;
};

ScriptHost::ScriptHost(HostOutput& output, bool debug)
    : debug(debug), output(output), presenter(std::make_unique<OutputPresenter>(output)) {}

// Covers a host that was never finished explicitly. After an earlier Finish, or without a created
// control, the call does nothing.
ScriptHost::~ScriptHost() {
    Finish();
}

bool ScriptHost::Start(std::string* error) {
    CLSID clsid{};
    // Each step below runs only if the one before succeeded, so result still holds the first
    // failure when the error text is made.
    HRESULT result = TarvoRegisterClassObjects();
    if (SUCCEEDED(result)) {
        result = CLSIDFromProgID(kTarvoProgId, &clsid);
    }
    void* object = nullptr;
    if (SUCCEEDED(result)) {
        result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object);
    }
    if (FAILED(result)) {
        *error = std::string("cannot create ") + kTarvoProgId + " (" + HresultText(result) + ")";
        return false;
    }
    // The object was requested as IID_IDispatch, which makes this cast from void* valid. The
    // reference that comes with it belongs to the host until Finish releases it.
    control = static_cast<IDispatch*>(object);
    control->GetTypeInfo(0, &typeInfo);

    void* found = nullptr;
    // The interface is needed only to read the window handle and is released at once. The handle
    // stays valid for as long as the window exists.
    if (SUCCEEDED(control->QueryInterface(IID_IOleWindow, &found))) {
        static_cast<IOleWindow*>(found)->GetWindow(&window);
        static_cast<IUnknown*>(found)->Release();
    }
    // The connection point, the sink and the cookie are all kept, because Unadvise in Finish needs
    // the same point and cookie. Finding no connection point is not an error: the host then runs
    // without events.
    if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, &found))) {
        auto* container = static_cast<IConnectionPointContainer*>(found);
        if (SUCCEEDED(container->FindConnectionPoint(IID__DHQMAudioEvents, &eventPoint))) {
            sink = new EventSink(output);
            eventPoint->Advise(sink, &sinkCookie);
        }
        container->Release();
    }
    // Requests need both: names are looked up in the type information and post goes to the window.
    // The control stays stored on this failure, so Finish still releases it.
    if (typeInfo == nullptr || window == nullptr) {
        *error = std::string(kTarvoProgId) + " has no type information or no window";
        return false;
    }
    return true;
}

Presenter& ScriptHost::MessagePresenter() {
    return *presenter;
}

void ScriptHost::WriteDebug(std::string_view text) {
    // The flag is const, so any thread can test it without a lock.
    if (debug) {
        HostJson line;
        line["debug"] = BytesToJsonText(text);
        output.Write(line);
    }
}

void ScriptHost::Pump() {
    PumpWaitingMessages();
}

void ScriptHost::SetSoundDevices(const std::optional<SoundDeviceChoice>& output,
                                 const std::optional<SoundDeviceChoice>& capture) {
    // An absent choice is passed as a null pointer, which keeps "not given" distinct from a choice
    // that holds values.
    TarvoSetSoundDevices(control, output ? &*output : nullptr, capture ? &*capture : nullptr);
}

void ScriptHost::Finish() {
    // A null control marks a host that never created one or is already finished, which makes
    // repeated calls harmless.
    if (control == nullptr) {
        return;
    }
    // Notifications already waiting still reach the host before the window goes.
    PumpWaitingMessages();
    // The window goes while the sink is still connected, so an event raised during the shutdown
    // still has somewhere to go. Disconnecting first would lose it.
    DestroyWindow(window);
    if (eventPoint != nullptr) {
        // Disconnecting comes before the host gives up its own reference to the sink, so the
        // control does not keep a connection to a sink that the host has dropped.
        eventPoint->Unadvise(sinkCookie);
        eventPoint->Release();
        eventPoint = nullptr;
    }
    if (sink != nullptr) {
        sink->Release();
        sink = nullptr;
    }
    control->Release();
    control = nullptr;
}

void ScriptHost::RejectLongMessage(size_t limit) {
    // The message was not parsed, so this answer cannot carry the id of the request it refuses.
    output.Write(Error("a request over " + std::to_string(limit) + " bytes is refused"));
}

bool ScriptHost::HandleMessage(std::string_view line) {
    // A carriage return counts as blank, so an empty line ended by CR LF is skipped like any other
    // and gets no answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return true;  // blank lines are skipped
    }
    // The depth is measured on the raw text, before the parser builds anything from it. Depth 4
    // passes and depth 5 is refused, and this answer has no id because nothing has been parsed
    // yet.
    if (JsonNestingDepth(line, kDeepestRequest) > kDeepestRequest) {
        output.Write(
            Error("the request nests deeper than " + std::to_string(kDeepestRequest) + " levels"));
        return true;
    }
    // The final false turns parser exceptions off: bad text gives a discarded value, tested below,
    // so one bad line costs an error answer and not the host.
    const nlohmann::json request = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    bool quit = false;
    HostJson answer;
    if (request.is_discarded()) {
        answer = Error("the line is not valid JSON");
    } else if (!request.is_object()) {
        answer = Error("a request must be a JSON object");
    } else {
        answer = Answer(request, &quit);
    }
    HostJson line_out;
    // The id is returned exactly as it came, whatever its JSON type, on errors as well as results,
    // so a client can match answers to requests. Text that is not an object has none to return.
    if (request.is_object() && request.contains("id")) {
        line_out["id"] = request["id"];
    }
    for (auto& [key, value] : answer.items()) {
        line_out[key] = value;
    }
    output.Write(line_out);
    return !quit;
}

// Returns the answer instead of writing it, so HandleMessage can add the id in one place. The
// checks run before anything reaches the control, and *quit is changed only by a valid quit
// request.
HostJson ScriptHost::Answer(const nlohmann::json& request, bool* quit) {
    std::string kind;
    for (const char* key : kRequestKeys) {
        if (request.contains(key)) {
            // A second kind is an error and not a matter of precedence: {"get":"A","set":"A"} is
            // refused and neither part is carried out.
            if (!kind.empty()) {
                return Error("a request has exactly one of call, dispid, get, set, post, quit");
            }
            kind = key;
        }
    }
    if (kind.empty()) {
        return Error("a request needs one of call, dispid, get, set, post, quit");
    }
    // Keys that do not belong to the kind are refused so that a slip is noticed. A get with a
    // value, for instance, is answered with: unexpected key "value" in a get request.
    for (const auto& [key, value] : request.items()) {
        const bool known = key == "id" || key == kind ||
                           (key == "args" && (kind == "call" || kind == "dispid")) ||
                           (key == "value" && kind == "set");
        if (!known) {
            return Error("unexpected key " + Quoted(key) + " in a " + kind + " request");
        }
    }
    const nlohmann::json& target = request[kind];

    if (kind == "quit") {
        // Only the JSON value true is accepted; 1 and "true" differ from it in type and are
        // refused.
        if (target != true) {
            return Error("quit must be true");
        }
        *quit = true;
        return Result(nullptr);
    }
    if (kind == "post") {
        bool integer = target.is_number_integer();
        // The parser stores a number without a minus sign as unsigned and a negative one as
        // signed, so each is compared in its own type. 4294967296 fails the first test and -1 the
        // second, and neither can wrap into range.
        if (!integer || (target.is_number_unsigned() ? target.get<uint64_t>() > UINT32_MAX
                                                     : target.get<int64_t>() < 0)) {
            return Error("post takes a message number from 0 to 4294967295");
        }
        // The message is only queued, so the null result means that it was posted, not that the
        // window has handled it. That happens when messages are next pumped.
        PostMessage(window, static_cast<UINT>(target.get<uint64_t>()), 0, 0);
        return Result(nullptr);
    }

    const MemberInfo* member = nullptr;
    if (kind == "dispid") {
        if (!target.is_number_integer() ||
            (target.is_number_unsigned()
                 ? target.get<uint64_t>() > INT32_MAX
                 : target.get<int64_t>() < INT32_MIN || target.get<int64_t>() > INT32_MAX)) {
            return Error("dispid must be a 32-bit integer");
        }
        member = typeInfo->Find(static_cast<DISPID>(target.get<int64_t>()));
        if (member == nullptr) {
            return Error("no member has DISPID " + target.dump());
        }
    } else {
        if (!target.is_string()) {
            return Error(kind + " takes a member name (a JSON string)");
        }
        member = typeInfo->FindByName(target.get<std::string>().c_str());
        if (member == nullptr) {
            return Error("unknown name " + Quoted(target.get<std::string>()));
        }
    }

    const bool property = member->kind == MemberKind::Property;
    if ((kind == "call" || kind == "dispid") && property) {
        return Error(Quoted(member->name) + " is a property: use get or set");
    }
    if ((kind == "get" || kind == "set") && !property) {
        return Error(Quoted(member->name) + " is a method: use call");
    }
    if (kind == "get") {
        return Invoke(*member, DISPATCH_PROPERTYGET, nullptr);
    }
    if (kind == "set") {
        // The request is const, and reading a missing key of a const JSON object is not allowed,
        // so presence is tested first. An explicit null counts as present and goes on to the
        // conversion.
        if (!request.contains("value")) {
            return Error("set needs a value");
        }
        std::string problem;
        std::optional<VARIANT> value = JsonToVariant(request["value"], member->type, &problem);
        if (!value) {
            return Error("the value of " + Quoted(member->name) + " " + problem);
        }
        DISPPARAMS params{{*value}};
        return Invoke(*member, DISPATCH_PROPERTYPUT, &params);
    }
    return CallMember(*member, request);
}

HostJson ScriptHost::CallMember(const MemberInfo& member, const nlohmann::json& request) {
    // A request without args means an empty list, so a method without parameters can be called by
    // its name alone.
    const nlohmann::json args =
        request.contains("args") ? request["args"] : nlohmann::json::array();
    if (!args.is_array()) {
        return Error("args must be a JSON array");
    }
    // This comes before the count check because these members declare parameters that the host
    // fills in itself, and counting them would refuse a correct request.
    if (TakesAddresses(member)) {
        return CallWithAddresses(member, args);
    }
    if (args.size() != member.params.size()) {
        return Error(Quoted(member.name) + " takes " + std::to_string(member.params.size()) +
                     " argument" + (member.params.size() == 1 ? "" : "s") +
                     (member.params.empty() ? "" : " (" + Signature(member) + ")") + ", got " +
                     std::to_string(args.size()));
    }
    // The arguments are converted in the order of the declared parameters, each to its declared
    // type. The control is called only when all have been converted, so a bad third argument
    // leaves no half-made call.
    DISPPARAMS params;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string problem;
        std::optional<VARIANT> value = JsonToVariant(args[i], member.params[i].type, &problem);
        if (!value) {
            return Error("argument " + std::to_string(i + 1) + " (" + member.params[i].name +
                         ") of " + Quoted(member.name) + " " + problem);
        }
        params.rgvarg.push_back(std::move(*value));
    }
    return Invoke(member, DISPATCH_METHOD, &params);
}

// The methods whose parameters are raw addresses: the host supplies the memory and answers
// with what the control wrote there.
HostJson ScriptHost::CallWithAddresses(const MemberInfo& member, const nlohmann::json& args) {
    if (member.dispid == DISPID_ReleaseData) {
        if (args.size() != 1 || !args[0].is_number_integer()) {
            return Error(Quoted(member.name) + " takes 1 argument (handle: an integer)");
        }
        const uintptr_t handle = args[0].is_number_unsigned()
                                     ? static_cast<uintptr_t>(args[0].get<uint64_t>())
                                     : static_cast<uintptr_t>(args[0].get<int64_t>());
        DISPPARAMS params{{VariantFromAddress(VT_I2 | VT_BYREF, reinterpret_cast<void*>(handle))}};
        return Invoke(member, DISPATCH_METHOD, &params);
    }
    if (!args.empty()) {
        return Error(Quoted(member.name) + " takes no arguments, got " +
                     std::to_string(args.size()));
    }
    // Both times start as zeros, so a member the control does not fill in is reported as zero and
    // not as leftover memory.
    SYSTEMTIME start{};
    SYSTEMTIME end{};
    if (member.dispid == DISPID_GetAudioPlayingTime ||
        member.dispid == DISPID_GetHQMAudioPlayingTime) {
        // The variants carry the addresses of the two locals, with VT_DISPATCH serving as a
        // pointer type and not as an interface. The addresses are good only until this function
        // returns.
        DISPPARAMS params{
            {VariantFromAddress(VT_DISPATCH, &start), VariantFromAddress(VT_DISPATCH, &end)}};
        HostJson answer = Invoke(member, DISPATCH_METHOD, &params);
        // The out values are added only to a successful answer, because after a failed call the
        // structures hold nothing worth reporting.
        if (!answer.contains("error")) {
            answer["out"]["tmStartTime"] = SystemTimeToJson(start);
            answer["out"]["tmEndTime"] = SystemTimeToJson(end);
        }
        return answer;
    }
    if (member.dispid == DISPID_GetAudioInfo) {
        std::vector<unsigned char> area(kAudioInfoArea);
        DWORD size = 0;
        DISPPARAMS params{{VariantFromAddress(VT_DISPATCH | VT_BYREF, area.data()),
                           VariantFromAddress(VT_I4 | VT_BYREF, &size),
                           VariantFromAddress(VT_DISPATCH, &start),
                           VariantFromAddress(VT_DISPATCH, &end)}};
        HostJson answer = Invoke(member, DISPATCH_METHOD, &params);
        if (!answer.contains("error")) {
            answer["out"]["dwSize"] = size;
            // dwSize reports the number the control gave, while the data is cut to the area: a
            // size of 2000000 would be reported as such but only the first 1048576 bytes encoded.
            answer["out"]["lpData"] = Base64(area.data(), std::min<size_t>(size, area.size()));
            answer["out"]["stStart"] = SystemTimeToJson(start);
            answer["out"]["stEnd"] = SystemTimeToJson(end);
        }
        return answer;
    }
    // Reached by a member that takes addresses but has no branch above. A new method of that sort
    // needs its own branch to supply the memory and report what was written.
    return Error(Quoted(member.name) + " takes addresses, which a script cannot give");
}

// All requests that reach a member end here, and params is null for a property get. A failed
// HRESULT becomes an error, whereas a method that merely returns a value meaning failure still
// yields an ordinary result.
HostJson ScriptHost::Invoke(const MemberInfo& member, WORD flags, DISPPARAMS* params) {
    VARIANT result;
    UINT argError = 0;
    const HRESULT invoked = control->Invoke(member.dispid, flags, params, &result, &argError);
    if (FAILED(invoked)) {
        return Error(Quoted(member.name) + " failed (" + HresultText(invoked) + ")");
    }
    return Result(VariantToJson(result));
}
