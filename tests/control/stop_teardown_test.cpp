// Stopping and tearing down a control whose work really runs: HQM remote playback from the
// demo server (tarvo-server) into hqmEngine, talk-back from a tone to the server's
// talk-back port, and a side file merged into an AVI video made by ffmpeg. What AudioStop
// leaves running, that the stop routine runs once, and that destroying the control in the
// middle of it all ends every thread.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_fixture.h"
#include "platform/window/window.h"
#include "tests/platform/avifile/test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using avi_test::TempDir;

constexpr const char* kPassword = "t3ardown";

size_t ThreadCount() {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The threads of this process come back to `expected`; a thread that was joined may take
// a moment to leave the process's task list.
bool ThreadsComeBackTo(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ThreadCount() != expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Pumps the test thread's windows until `done` holds; false after 15 s.
bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        PumpMessages(20);
    }
    return true;
}

std::string ReadText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The port number that follows `label` in the server's log, or 0.
int PortAfter(const std::string& log, const std::string& label) {
    const size_t at = log.find(label);
    if (at == std::string::npos) {
        return 0;
    }
    const size_t digits = at + label.size();
    const size_t end = log.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits) {
        return 0;
    }
    return std::stoi(log.substr(digits, end - digits));
}

// The demo server of this build, with HQM and talk-back on ports of its own choosing.
class DemoServer {
  public:
    explicit DemoServer(const fs::path& folder) : log(folder / "server.log") {
        const fs::path build =
            fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
        const std::string program = (build / "apps" / "tarvo-server" / "tarvo-server").string();
        std::vector<std::string> args = {
            program, "--listen", "127.0.0.1:0", "--talkback", "127.0.0.1:0", "--codec", "1"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = {std::string("TARVO_PASSWORD=") + kPassword};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::string(*variable).rfind("TARVO_PASSWORD=", 0) != 0) {
                environment.push_back(*variable);
            }
        }
        std::vector<char*> envp;
        for (std::string& variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string text = ReadText(log);
            hqmPort = PortAfter(text, "HQM listening on 127.0.0.1:");
            talkbackPort = PortAfter(text, "talk-back listening on 127.0.0.1:");
            if (hqmPort > 0 && talkbackPort > 0) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~DemoServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    fs::path log;
    pid_t pid = -1;
    int hqmPort = 0;
    int talkbackPort = 0;
};

// A control on the test's thread with a recording sink; the test decides how it goes (its
// window first or not). The sink outlives the control and sees what the teardown fires.
class RunningControl {
  public:
    RunningControl() : control(new CTarvoCtrl), recorder(new EventRecorder) {
        control->SetOutputDevice(SoundDeviceChoice::Null());
        control->SetCaptureDevice(SoundDeviceChoice::Tone(440));
        IConnectionPoint* point = nullptr;
        control->FindConnectionPoint(IID__DHQMAudioEvents, &point);
        DWORD cookie = 0;
        point->Advise(recorder, &cookie);
        point->Release();  // the point's reference is the control's own
    }
    ~RunningControl() {
        Destroy();
        recorder->Release();
    }
    RunningControl(const RunningControl&) = delete;
    RunningControl& operator=(const RunningControl&) = delete;

    // The host's last reference goes: the destructor runs the stop routine unless the
    // window's destruction ran it.
    void Destroy() {
        if (control != nullptr) {
            control->Release();
            control = nullptr;
        }
    }

    std::vector<std::string> EventNames(const std::string& prefix) {
        std::vector<std::string> names;
        for (const RecordedEvent& event : recorder->Take()) {
            const std::string name = Describe(event);
            if (name.rfind(prefix, 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    CTarvoCtrl* control;
    EventRecorder* recorder;
};

class StopTeardownTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_GT(server.hqmPort, 0) << ReadText(server.log);
        ASSERT_GT(server.talkbackPort, 0) << ReadText(server.log);
        baseline = ThreadCount();
    }

    // HQM remote playback of a generated recording, until hqmEngine plays.
    void StartRemotePlayback(CTarvoCtrl& c) {
        c.SetSVRVer(7000);
        EXPECT_EQ(c.HQMConnect("127.0.0.1", "admin", kPassword, server.hqmPort), 0);
        EXPECT_EQ(c.HQMPlay("20240229", "100000", "100100", 1, 0, 7000), 0);
        ASSERT_TRUE(PumpUntil([&] { return c.hqmEngine.IsPlaying() == TRUE; }))
            << ReadText(server.log);
    }

    // Talk-back to the server's talk-back port, until bytes have been sent.
    void StartTalkback(CTarvoCtrl& c) {
        c.SetIPAddress("127.0.0.1");
        c.SetdataPort(std::to_string(server.talkbackPort).c_str());
        ASSERT_TRUE(c.PostNotification(106));
        ASSERT_TRUE(PumpUntil([&] {
            CSingleLock guard(c.meterLock);
            return c.twoWayBytes > 0;
        })) << ReadText(server.log);
    }

    // Writing primaryEngine's audio for a video of 20 s, so that its merge has work.
    std::string StartFileWriting(CTarvoCtrl& c) {
        const std::string video = dir / "cam01.avi";
        EXPECT_TRUE(avi_test::MakeFfmpegAvi(video, "mjpeg", 20));
        EXPECT_TRUE(c.WriteToAudioFile(video.c_str()));
        c.SetAudioSave(TRUE);
        return video;
    }

    TempDir dir;  // outlives every control, whose destruction may wait for a merge
    DemoServer server{dir.path};
    size_t baseline = 0;
};

TEST_F(StopTeardownTest, AudioStopLeavesTalkbackTheHQMLinkAndHqmEngineRunning) {
    RunningControl running;
    CTarvoCtrl& c = *running.control;
    StartRemotePlayback(c);
    StartTalkback(c);

    EXPECT_TRUE(c.AudioStop());
    PumpWaitingMessages();
    EXPECT_EQ(c.stopRequested, 1);
    EXPECT_TRUE(c.hqmRunning.load());
    EXPECT_NE(c.commandThread, nullptr);
    EXPECT_NE(c.dataThread, nullptr);
    EXPECT_NE(c.commandSocket.load(), INVALID_SOCKET);
    EXPECT_TRUE(c.hqmEngine.IsPlaying());
    EXPECT_TRUE(c.talkbackRunning.load());
    EXPECT_NE(c.talkbackThread, nullptr);
    EXPECT_EQ(c.oneWayLastTick, 0u);
    // Talk-back goes on sending.
    {
        CSingleLock guard(c.meterLock);
        c.twoWayBytes = 0;
    }
    EXPECT_TRUE(PumpUntil([&] {
        CSingleLock guard(c.meterLock);
        return c.twoWayBytes > 0;
    }));
    EXPECT_EQ(running.EventNames("FinishWritingAudioFile"), std::vector<std::string>{});
}

TEST_F(StopTeardownTest, TheWindowThenTheControlRunTheStopRoutineOnce) {
    RunningControl running;
    CTarvoCtrl& c = *running.control;
    StartRemotePlayback(c);
    StartTalkback(c);
    StartFileWriting(c);

    EXPECT_TRUE(DestroyWindow(c.GetSafeHwnd()));
    EXPECT_TRUE(c.teardownDone);
    EXPECT_EQ(c.commandThread, nullptr);
    EXPECT_EQ(c.dataThread, nullptr);
    EXPECT_EQ(c.talkbackThread, nullptr);
    EXPECT_EQ(c.writerThread, nullptr);
    EXPECT_EQ(c.talkbackSocket.load(), INVALID_SOCKET);
    EXPECT_EQ(c.commandSocket.load(), INVALID_SOCKET);
    EXPECT_EQ(c.dataSocket.load(), INVALID_SOCKET);
    EXPECT_FALSE(c.hqmEngine.IsPlaying());
    EXPECT_EQ(running.EventNames("FinishWritingAudioFile").size(), 1u);

    running.Destroy();
    EXPECT_EQ(running.EventNames(""), std::vector<std::string>{});
    EXPECT_TRUE(ThreadsComeBackTo(baseline))
        << ThreadCount() << " threads, " << baseline << " before";
}

TEST_F(StopTeardownTest, TheStopRoutineWithNothingRunningStartsAndWaitsForNothing) {
    RunningControl running;
    CTarvoCtrl& c = *running.control;
    const size_t withControl = ThreadCount();
    c.StopAll();
    EXPECT_EQ(ThreadCount(), withControl);
    EXPECT_EQ(c.commandThread, nullptr);
    EXPECT_EQ(c.talkbackThread, nullptr);
    EXPECT_EQ(c.writerThread, nullptr);
    EXPECT_EQ(running.EventNames(""), std::vector<std::string>{});
}

// With a side file being written, the stop routine's engine stop starts the merge and its
// writer step ends the writer: one FinishWritingAudioFile, TRUE only when the merge was
// done first.
TEST_F(StopTeardownTest, WhileWritingTheStopRoutineReportsTheFileOnce) {
    RunningControl running;
    CTarvoCtrl& c = *running.control;
    StartFileWriting(c);
    c.StopAll();
    const std::vector<std::string> finished = running.EventNames("FinishWritingAudioFile");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0] == "FinishWritingAudioFile(TRUE)" ||
                finished[0] == "FinishWritingAudioFile(FALSE)")
        << finished[0];
    running.Destroy();  // waits for a merge that may still run; nothing more fires
    EXPECT_EQ(running.EventNames(""), std::vector<std::string>{});
}

TEST_F(StopTeardownTest, AMergeDoneBeforeTheStopRoutineIsReportedOnceAsFinished) {
    RunningControl running;
    CTarvoCtrl& c = *running.control;
    const std::string video = StartFileWriting(c);
    c.StopWrtingAudioFile();
    ASSERT_TRUE(running.recorder->WaitFor(1));
    EXPECT_EQ(running.EventNames(""), std::vector<std::string>{"FinishWritingAudioFile(TRUE)"});
    c.StopAll();
    running.Destroy();
    EXPECT_EQ(running.EventNames(""), std::vector<std::string>{});
    EXPECT_EQ(avi_test::StreamList(video), "pcm_s16le,audio\nmjpeg,video\n");
}

TEST_F(StopTeardownTest, ADestroyedControlEndsPlaybackTalkbackAndMergeThreads) {
    RunningControl running;
    CTarvoCtrl& c = *running.control;
    StartRemotePlayback(c);
    StartTalkback(c);
    StartFileWriting(c);
    c.StopWrtingAudioFile();  // the merge thread starts now
    // HQM command and data, playback, talk-back, capture and the writer at least.
    EXPECT_GE(ThreadCount(), baseline + 6);

    running.Destroy();  // with its window still there: the destructor stops everything
    EXPECT_EQ(running.EventNames("FinishWritingAudioFile").size(), 1u);
    EXPECT_TRUE(ThreadsComeBackTo(baseline))
        << ThreadCount() << " threads, " << baseline << " before";
}

TEST_F(StopTeardownTest, WorkStartedAfterTheWindowWentEndsWithTheControl) {
    RunningControl running;
    CTarvoCtrl& c = *running.control;
    EXPECT_TRUE(DestroyWindow(c.GetSafeHwnd()));
    // The link still plays: its notifications are lost, the engine plays all the same.
    StartRemotePlayback(c);
    EXPECT_FALSE(c.PostNotification(106));

    running.Destroy();
    EXPECT_TRUE(ThreadsComeBackTo(baseline))
        << ThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
