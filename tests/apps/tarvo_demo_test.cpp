// tarvo demo interrupted as a user interrupts it: a Ctrl-C in the middle of playing ends the
// demo with status 130 and a summary, and nothing it started outlives it (its server's port
// is closed, its work folder gone). The whole demo is run by the CI step check-demo.sh.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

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
        demo.reset();
        std::filesystem::remove_all(folder);
    }

    // Starts the demo with its work folder and results in the test's folder, its sound on
    // clock backends; standard output and error come back together.
    void Start() {
        ChildOptions options;
        options.env = {"TARVO_AUDIO_OUT=null", "TARVO_AUDIO_IN=tone:440", "TMPDIR=" + folder};
        options.mergeErrors = true;
        demo = std::make_unique<ChildProcess>(
            kTarvoProgram, std::vector<std::string>{"demo", "--out-dir", folder + "/out"},
            std::move(options));
    }

    std::string folder;
    std::unique_ptr<ChildProcess> demo;
};

TEST_F(DemoInterruptTest, CtrlCWhilePlayingEndsEverythingItStarted) {
    Start();
    ASSERT_TRUE(demo->WaitForOutput("playing 10:15:00")) << demo->Output();
    const std::string output = demo->Output();
    const std::string hqm = After(output, "server: HQM listening on 127.0.0.1:");
    const std::string talkback = After(output, "server: talk-back listening on 127.0.0.1:");
    const std::string recordings = After(output, "WAV files in ");
    ASSERT_FALSE(hqm.empty() || talkback.empty() || recordings.empty()) << output;
    ASSERT_TRUE(PortAccepts(std::stoi(hqm)));

    ASSERT_TRUE(demo->Signal(SIGINT));
    const int status = demo->Wait();
    const std::string ended = demo->Output();
    EXPECT_EQ(status, 130) << ended;
    EXPECT_NE(ended.find("FAILED  play            interrupted"), std::string::npos) << ended;
    EXPECT_NE(ended.find("FAILED  talk-back       not run: interrupted"), std::string::npos)
        << ended;
    EXPECT_NE(ended.find("\nInterrupted.\n"), std::string::npos) << ended;
    // The server ended with the demo, and the work folder went with it.
    EXPECT_FALSE(PortAccepts(std::stoi(hqm)));
    EXPECT_FALSE(PortAccepts(std::stoi(talkback)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(recordings).parent_path()));
}

}  // namespace
