/*
 * Runs one script host on a thread of its own. Deliver puts messages in an inbox and wakes the
 * thread's poll loop, which passes them to the host or the probe; answers leave through the send
 * callback. Message boxes and debug text arrive through process-wide hooks and find their host by
 * a thread-local pointer. Stop only sets a flag and wakes the loop, so Join is what waits for the
 * end, and the ended callback comes last, on the control's own thread.
 */
#include "web/control_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "apps/tarvo/host_values.h"
#include "apps/tarvo/script_host.h"
#include "platform/debug/debug_output.h"
#include "platform/window/window.h"

namespace {

// The host of the calling thread's control; nullptr on every other thread.
thread_local ScriptHost* threadHost = nullptr;

struct HostRegistry {
    std::mutex lock;
    std::set<ScriptHost*> hosts;  // guarded by lock
};

HostRegistry& Registry() {
    static HostRegistry* registry = new HostRegistry;  // never destroyed: threads log at exit
    return *registry;
}

// A box on a control's thread goes to that control's page; elsewhere it is answered OK.
class RoutingPresenter : public Presenter {
  public:
    int ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override {
        return threadHost != nullptr
                   ? threadHost->MessagePresenter().ShowMessageBox(text, caption, type)
                   : IDOK;
    }
    void ShowDialog(const std::string& name, const std::string& text) override {
        if (threadHost != nullptr) {
            threadHost->MessagePresenter().ShowDialog(name, text);
        }
    }
};

RoutingPresenter routingPresenter;

// A host known to the routing while it lives, on the thread that owns it.
class RegisteredHost {
  public:
    // Must run on the control's own thread, since it sets that thread's pointer.
    explicit RegisteredHost(ScriptHost& host) : host(host) {
        threadHost = &host;
        std::lock_guard guard(Registry().lock);
        Registry().hosts.insert(&host);
    }
    ~RegisteredHost() {
        // Debug text from other threads is written under this lock, so the host can't be destroyed
        // while one of them is using it.
        std::lock_guard guard(Registry().lock);
        Registry().hosts.erase(&host);
        threadHost = nullptr;
    }

  private:
    ScriptHost& host;
};

// The host's messages as the texts of WebSocket frames.
class FrameOutput final : public HostOutput {
  public:
    explicit FrameOutput(const ControlThread::Send& send) : send(send) {}
    void Write(const HostJson& message) override { send(MessageText(message)); }

  private:
    const ControlThread::Send& send;
};

// The bridge's own probe request; every other message goes to the script host, which also
// refuses a message nested too deep before anything recursive parses it.
bool IsProbeRequest(const std::string& message) {
    // The cheap text search spares most messages a second parse. The depth is checked before
    // parsing, which could otherwise recurse too far.
    if (message.find("\"probe\"") == std::string::npos ||
        JsonNestingDepth(message, ScriptHost::kDeepestRequest) > ScriptHost::kDeepestRequest) {
        return false;
    }
    // With exceptions off, broken JSON gives a discarded value that is no object, so the script
    // host gets the message and reports the error.
    const nlohmann::json request = nlohmann::json::parse(message, nullptr, false);
    return request.is_object() && request.contains("probe");
}

}  // namespace

void InstallHostRouting(bool debug) {
    SetPresenter(&routingPresenter);
    if (debug) {
        SetDebugOutputSink([](std::string_view text) {
            if (threadHost != nullptr) {
                threadHost->WriteDebug(text);
                return;
            }
            // Text from a thread without a control can't be assigned to one, so all registered
            // hosts get it.
            std::lock_guard guard(Registry().lock);
            for (ScriptHost* host : Registry().hosts) {
                host->WriteDebug(text);
            }
        });
    }
}

void RemoveHostRouting() {
    SetDebugOutputSink({});
    SetPresenter(nullptr);
}

ControlThread::ControlThread(bool debug, Devices devices, Send send, Ended ended, Probe probe)
    : debug(debug),
      devices(std::move(devices)),
      send(std::move(send)),
      ended(std::move(ended)),
      probe(std::move(probe)) {
    // Non-blocking, because the loop reads it on every round, even when only the message queue
    // woke it.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ControlThread::~ControlThread() {
    // The thread must have ended before the descriptor is closed, since it polls it.
    Stop();
    Join();
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

void ControlThread::Start() {
    thread = std::thread([this] { Run(); });
}

void ControlThread::Join() {
    // A thread can't join itself, so a call from the control's own thread does nothing.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

void ControlThread::Deliver(std::string message) {
    {
        std::lock_guard guard(lock);
        inbox.push_back(std::move(message));
    }
    Wake();
}

void ControlThread::Stop() {
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    Wake();
}

void ControlThread::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

void ControlThread::Run() {
    FrameOutput output(send);
    bool quit = false;
    {
        ScriptHost host(output, debug);
        RegisteredHost registered(host);
        std::string error;
        bool running = host.Start(&error);
        if (running) {
            host.SetSoundDevices(devices.output, devices.capture);
        } else {
            HostJson message;
            message["error"] = error;
            output.Write(message);
        }
        const int queueFd = GetMessageQueueFd();
        while (running) {
            pollfd watched[2] = {{.fd = wakeFd, .events = POLLIN, .revents = 0},
                                 {.fd = queueFd, .events = POLLIN, .revents = 0}};
            if (poll(watched, 2, -1) < 0 && errno != EINTR) {
                break;
            }
            host.Pump();
            uint64_t count = 0;
            // The counter is cleared before the inbox is emptied. In the other order, a message
            // delivered between the two steps would lose its wake-up and wait for the next one.
            [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof count);
            std::vector<std::string> messages;
            {
                std::lock_guard guard(lock);
                messages.swap(inbox);
                // Once Stop was called, messages taken in this round are dropped unhandled.
                running = !stopping;
            }
            for (size_t i = 0; running && i < messages.size(); ++i) {
                if (probe && IsProbeRequest(messages[i])) {
                    send(probe(messages[i]));
                    continue;
                }
                // False means the page asked to quit; the rest of the batch is then skipped, and
                // `ended` is told so.
                running = host.HandleMessage(messages[i]);
                quit = !running;
                host.Pump();
            }
        }
        host.Finish();
    }
    // Called after the block above has destroyed the host, so its resources are released by then.
    ended(quit);
}
