#pragma once
// The script host's core: one control created by its ProgID through the class factory, the
// requests of one JSON line each answered on standard output, and everything the control
// says unasked (events, message boxes, dialogs, and with --debug its developer texts)
// written as it happens.
//
// Threads: the host's main thread creates the control, handles every request and pumps the
// control's window; events may also arrive on the control's writer thread and debug texts
// on any thread, all through one HostOutput.

#include <optional>
#include <string>

#include "host_output.h"
#include "platform/sound/sound_device_choice.h"
#include "platform/ui/presenter.h"
#include "tarvo/tarvo.h"

class ScriptHost {
  public:
    explicit ScriptHost(bool debug);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // FALSE (with the reason on standard error) when the control cannot be created.
    bool Start();
    // The control's speaker and microphone where given (else the environment's), after Start
    // and before the first request.
    void SetSoundDevices(const std::optional<SoundDeviceChoice>& output,
                         const std::optional<SoundDeviceChoice>& capture);

    // Handles one line of standard input. FALSE once it was a quit request.
    bool HandleLine(const std::string& line);
    // Answers a line that exceeded the input limit.
    void RejectLongLine();

    // Runs the control's waiting notifications.
    void Pump();

    // Destroys the control's window (which stops all of its work) and releases it.
    void Finish();

  private:
    class EventSink;
    class OutputPresenter;

    HostJson Answer(const nlohmann::json& request, bool* quit);
    HostJson CallMember(const MemberInfo& member, const nlohmann::json& request);
    HostJson CallWithAddresses(const MemberInfo& member, const nlohmann::json& args);
    HostJson Invoke(const MemberInfo& member, WORD flags, DISPPARAMS* params);

    const bool debug;
    HostOutput output;
    OutputPresenter* presenter = nullptr;
    EventSink* sink = nullptr;
    IDispatch* control = nullptr;
    IConnectionPoint* eventPoint = nullptr;
    DWORD sinkCookie = 0;
    HWND window = nullptr;
    const CTypeInfo* typeInfo = nullptr;
};
