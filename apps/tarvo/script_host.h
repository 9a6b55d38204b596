#pragma once
// The script host's core, independent of its transport: one control created by its ProgID
// through the class factory, each request message (one JSON object as text) answered
// through a HostOutput, and everything the control says unasked (events, message boxes,
// dialogs, and with `debug` its developer texts) written there as it happens.
// `tarvo host` feeds it lines of standard input; the web bridge WebSocket text frames.
//
//   LineOutput output;
//   ScriptHost host(output, false);
//   if (!host.Start(&error)) ...;
//   SetPresenter(&host.MessagePresenter());   // the process's boxes go to this host
//   while (...) { poll(GetMessageQueueFd(), input); host.Pump(); host.HandleMessage(m); }
//   host.Finish();
//
// Threads: the thread that calls Start owns the control's window; it makes every other
// call except WriteDebug and the presenter's, which are safe on any thread. Events may
// also arrive on the control's writer thread; all go through the one HostOutput.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_output.h"
#include "platform/sound/sound_device_choice.h"
#include "platform/ui/presenter.h"
#include "tarvo/tarvo.h"

class ScriptHost {
  public:
    // A request nests at most three levels ({"id":{"any":[…]}}); a message nesting deeper
    // is refused before it is parsed.
    static constexpr size_t kDeepestRequest = 4;

    // `output` must outlive this object.
    ScriptHost(HostOutput& output, bool debug);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Creates the control on the calling thread. FALSE, with the reason in *error, when
    // the control cannot be created.
    bool Start(std::string* error);
    // The control's speaker and microphone where given (else the environment's), after Start
    // and before the first request.
    void SetSoundDevices(const std::optional<SoundDeviceChoice>& output,
                         const std::optional<SoundDeviceChoice>& capture);

    // Answers one request message. FALSE once it was a quit request.
    bool HandleMessage(std::string_view message);
    // Answers a message that exceeded the transport's limit of `limit` bytes.
    void RejectLongMessage(size_t limit);

    // Runs the control's waiting notifications.
    void Pump();

    // Destroys the control's window (which stops all of its work) and releases it.
    void Finish();

    // Shows message boxes and dialogs as {"messageBox":…} / {"dialog":…} messages and
    // answers at once, as a user pressing OK would.
    Presenter& MessagePresenter();
    // Writes a developer text as {"debug":…} when this host was started with `debug`.
    void WriteDebug(std::string_view text);

  private:
    class EventSink;
    class OutputPresenter;

    HostJson Answer(const nlohmann::json& request, bool* quit);
    HostJson CallMember(const MemberInfo& member, const nlohmann::json& request);
    HostJson CallWithAddresses(const MemberInfo& member, const nlohmann::json& args);
    HostJson Invoke(const MemberInfo& member, WORD flags, DISPPARAMS* params);

    const bool debug;
    HostOutput& output;
    std::unique_ptr<OutputPresenter> presenter;
    EventSink* sink = nullptr;
    IDispatch* control = nullptr;
    IConnectionPoint* eventPoint = nullptr;
    DWORD sinkCookie = 0;
    HWND window = nullptr;
    const CTypeInfo* typeInfo = nullptr;
};
