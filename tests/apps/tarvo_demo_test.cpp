// tarvo demo interrupted as a user interrupts it: a Ctrl-C in the middle of playing ends the
// demo with status 130 and a summary, and nothing it started outlives it (its server's port
// is closed, its work folder gone). The whole demo is run by the CI step check-demo.sh.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kTarvo = TARVO_APPS_DIR "/tarvo/tarvo";
constexpr int kWaitMilliseconds = 30000;

// The text after `prefix` up to the end of its line, or empty.
std::string After(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

bool PortAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

class DemoInterruptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvo-demo-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(folder);
    }

    // Starts the demo with its work folder and results in the test's folder, its sound on
    // clock backends; standard output and error come back on `out`.
    void Start() {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            dup2(pipeFds[1], STDERR_FILENO);
            close(pipeFds[0]);
            setenv("TARVO_AUDIO_OUT", "null", 1);
            setenv("TARVO_AUDIO_IN", "tone:440", 1);
            setenv("TMPDIR", folder.c_str(), 1);
            const std::string outDir = folder + "/out";
            execl(kTarvo.c_str(), kTarvo.c_str(), "demo", "--out-dir", outDir.c_str(), nullptr);
            _exit(127);
        }
        close(pipeFds[1]);
        out = pipeFds[0];
    }

    // Reads the output until it holds `text` (true) or ends or the time is up (false).
    bool ReadUntil(const std::string& text) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
        while (text.empty() || output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{out, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t got = read(out, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            output.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string folder;
    pid_t pid = -1;
    int out = -1;
    std::string output;
};

TEST_F(DemoInterruptTest, CtrlCWhilePlayingEndsEverythingItStarted) {
    Start();
    ASSERT_TRUE(ReadUntil("playing 10:15:00")) << output;
    const std::string hqm = After(output, "server: HQM listening on 127.0.0.1:");
    const std::string talkback = After(output, "server: talk-back listening on 127.0.0.1:");
    const std::string recordings = After(output, "WAV files in ");
    ASSERT_FALSE(hqm.empty() || talkback.empty() || recordings.empty()) << output;
    ASSERT_TRUE(PortAccepts(std::stoi(hqm)));

    ASSERT_EQ(kill(pid, SIGINT), 0);
    ReadUntil("");  // to the end of the output
    EXPECT_EQ(Wait(), 130) << output;
    EXPECT_NE(output.find("FAILED  play            interrupted"), std::string::npos) << output;
    EXPECT_NE(output.find("FAILED  talk-back       not run: interrupted"), std::string::npos)
        << output;
    EXPECT_NE(output.find("\nInterrupted.\n"), std::string::npos) << output;
    // The server ended with the demo, and the work folder went with it.
    EXPECT_FALSE(PortAccepts(std::stoi(hqm)));
    EXPECT_FALSE(PortAccepts(std::stoi(talkback)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(recordings).parent_path()));
}

}  // namespace
