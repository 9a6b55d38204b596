#pragma once
// One connection's control on a thread of its own: the thread creates the script host
// (and with it the control and its window), pumps that window's queue, and hands it each
// message the connection delivers. What the host writes goes to `send`, one message text
// each. When the thread ends (stopped, or a quit request) it destroys the control, which
// runs the control's stop routine and ends its threads and sockets, and then calls
// `ended` as its last act.
//
// Threads: Deliver and Stop are called by the bridge's network thread; `send` is called on
// this thread, the control's writer thread and any thread that writes a developer text;
// `ended` on this thread. `lock` guards inbox and stopping.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound/sound_device_choice.h"

class ControlThread {
  public:
    using Send = std::function<void(std::string text)>;
    // `quit`: the host answered a quit request (the connection should close).
    using Ended = std::function<void(bool quit)>;

    struct Devices {
        std::optional<SoundDeviceChoice> output;  // none: the environment's
        std::optional<SoundDeviceChoice> capture;
    };
    // Answers a {"id":…,"probe":{"host":…,"port":…}} request (the bridge's own, not the
    // control's) with the result's JSON; blocks for at most a few seconds.
    using Probe = std::function<std::string(const std::string& request)>;

    ControlThread(bool debug, Devices devices, Send send, Ended ended, Probe probe = {});
    // Stops the thread and waits for it.
    ~ControlThread();
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;

    void Start();
    void Deliver(std::string message);
    // Asks the thread to destroy the control and end; returns at once.
    void Stop();
    void Join();

  private:
    void Run();
    void Wake();

    const bool debug;
    const Devices devices;
    const Send send;
    const Ended ended;
    const Probe probe;
    int wakeFd = -1;  // an eventfd, readable while inbox or stopping changed
    std::mutex lock;
    std::vector<std::string> inbox;
    bool stopping = false;
    std::thread thread;
};

// The script hosts of this process, so that the one process-wide message presenter and
// debug output reach the right page: a box or text on a control's thread goes to that
// control's page; a developer text from one of the control's worker threads (which the
// bridge cannot tell apart) goes to every page that asked for them.
void InstallHostRouting(bool debug);
void RemoveHostRouting();
