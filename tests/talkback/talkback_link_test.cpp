// The talk-back link on its own: a link, a capture engine on the silence device and
// callables that record every report and every count, against a small framed server on
// loopback. No control takes part.

#include "talkback/talkback_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "platform/debug/debug_output.h"
#include "platform/sound/sound_device_choice.h"

namespace {

using namespace std::chrono_literals;

// ReadExactly's result goes through here, and it may be shorter than asked, so the server scripts
// check the size before they parse the bytes.
std::vector<BYTE> Bytes(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

// The length field counts the body alone, not its own four bytes: a body of 35 bytes gives a field
// of 35 and a message of 39 bytes.
std::string Framed(std::span<const BYTE> body) {
    BYTE field[4];
    TalkbackWriteLength(field, static_cast<DWORD>(body.size()));
    return std::string(reinterpret_cast<const char*>(field), 4) +
           std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

std::string GreetingMessage(int32_t audioType, int32_t status, int32_t userCount) {
    BYTE body[kTalkbackGreetingSize];
    TalkbackWriteGreeting(body, TalkbackGreeting{audioType, status, userCount});
    return Framed(body);
}

// The reports and the counted bytes, from whichever thread made them.
class Recorder {
  public:
    // The callable keeps a pointer to this recorder and runs on the link's threads, so the
    // recorder must outlive every link that was given it.
    TalkbackReportFn Reports() {
        return [this](TalkbackReport report) {
            std::lock_guard guard(lock);
            reports.push_back(report);
            changed.notify_all();
        };
    }
    TalkbackCountFn Counts() {
        return [this](DWORD bytes) {
            std::lock_guard guard(lock);
            counted += bytes;
        };
    }
    // Returns all reports so far, which may be more than `count`. After ten seconds it returns
    // what there is, so a missing report fails the caller's comparison instead of hanging the
    // test. The predicate also catches reports made before the wait began.
    std::vector<TalkbackReport> WaitFor(size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 10s, [&] { return reports.size() >= count; });
        return reports;
    }
    std::vector<TalkbackReport> Now() {
        std::lock_guard guard(lock);
        return reports;
    }
    DWORD Counted() {
        std::lock_guard guard(lock);
        return counted;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<TalkbackReport> reports;
    DWORD counted = 0;
};

// One connection, served on a thread of its own by `script`.
class OneConnectionServer {
  public:
    using Script = std::function<void(int fd)>;
    // The thread starts inside the constructor and uses `listener` at once, which works because
    // `listener` is declared before `serving` and so is built first. `script` is copied into the
    // thread, but whatever it captures by reference must outlive this server.
    explicit OneConnectionServer(Script script)
        : serving([this, script] {
              const int fd = listener.Accept();
              if (fd >= 0) {
                  script(fd);
                  CloseDescriptor(fd);
              }
          }) {}
    // The listener is shut down before the join so that a thread still waiting in Accept can
    // finish; a negative descriptor then skips the script. A script in the middle of a read is
    // waited for, so the link has to close its connection before the server goes out of scope.
    ~OneConnectionServer() {
        listener.Shutdown();
        serving.join();
    }
    std::string Port() const { return std::to_string(listener.Port()); }

  private:
    LoopbackListener listener;
    std::thread serving;
};

class TalkbackLinkTest : public ::testing::Test {
  protected:
    // The members, the link among them, are built before this body runs. Winsock and the silence
    // device are therefore ready only from here on, in time for the first Start.
    TalkbackLinkTest() {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        capture.SetDevice(SoundDeviceChoice::Silence());
    }
    // The link goes first because it works on `capture` by reference and may still have a run
    // going; Winsock is released last, once no run can hold a socket.
    ~TalkbackLinkTest() override {
        link.reset();
        capture.Stop();
        WSACleanup();
    }

    CAudioCapture capture;
    // 7000 selects the framed variant; the legacy test lowers it before its Start.
    std::atomic<LONG> serverVersion{7000};
    Recorder recorder;
    std::unique_ptr<TalkbackLink> link = std::make_unique<TalkbackLink>(
        capture, serverVersion, recorder.Reports(), recorder.Counts());
};

// The conversation in order: the link sends one opening byte, the server answers with a framed
// greeting, the link sends its framed info, and then come chunks, each behind a four-byte length.
TEST_F(TalkbackLinkTest, AFramedRunAnnouncesItsCodeAndSendsCountedChunks) {
    std::mutex seenLock;
    std::vector<BYTE> opening;
    TalkbackInfo info{};
    std::vector<DWORD> bodies;
    std::atomic<bool> threeChunks{false};
    OneConnectionServer server([&](int fd) {
        // Held for the whole conversation, so when the test takes the same lock after Stop, the
        // script has ended and its results can be read without a race.
        std::lock_guard guard(seenLock);
        opening = Bytes(ReadExactly(fd, 1));
        WriteAll(fd, GreetingMessage(2, 0, 1));
        const std::vector<BYTE> framedInfo = Bytes(ReadExactly(fd, 4 + kTalkbackInfoSize));
        // The info's own length field is skipped, not checked. An early return leaves
        // `threeChunks` false, which fails the test at its deadline.
        if (framedInfo.size() != 4 + kTalkbackInfoSize ||
            !TalkbackParseInfo(std::span<const BYTE>(framedInfo).subspan(4), &info)) {
            return;
        }
        for (int i = 0; i < 3; ++i) {
            const std::vector<BYTE> field = Bytes(ReadExactly(fd, 4));
            if (field.size() != 4) {
                return;
            }
            const DWORD length = TalkbackReadLength(std::span<const BYTE, 4>(field.data(), 4));
            if (ReadExactly(fd, length).size() != length) {
                return;
            }
            bodies.push_back(length);
        }
        threeChunks = true;
    });
    link->Start("127.0.0.1", server.Port());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!threeChunks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(threeChunks);

    // The options have to be read while the run is still connected, so this comes before Stop.
    LinkSocketOptions seen{};
    ASSERT_EQ(GetLinkSocketOptions(link->socket.load(), &seen), 0);
    EXPECT_TRUE(seen.noDelay);
    EXPECT_TRUE(seen.keepAlive);

    // Stopped by its owner, the run reports nothing; what it counted covers what came.
    link->Stop();
    EXPECT_FALSE(link->WorkRemains());
    EXPECT_TRUE(recorder.Now().empty());
    std::lock_guard guard(seenLock);
    EXPECT_EQ(opening, (std::vector<BYTE>{TalkbackOpeningByte(TalkbackVariant::kFramed)}));
    EXPECT_EQ(info.compressType, 1);  // the code in force before this greeting
    EXPECT_EQ(info.blockSize, link->blockSize);
    EXPECT_EQ(link->compressType, 2);  // the greeting's, for the next run
    // At least, not exactly: the link may have sent and counted more chunks after the third, which
    // the server never read.
    EXPECT_GE(recorder.Counted(), bodies[0] + bodies[1] + bodies[2]);
}

struct HandshakeCase {
    const char* name;
    std::function<void(int fd)> script;
    std::vector<TalkbackReport> reports;
    LONG userCount;
    // The one debug text the run writes about its end ("" for none expected).
    std::string debugText = "";
};

// The debug texts written while it lives.
class DebugTexts {
  public:
    // The sink captures this object, so the destructor replaces it with an empty one. In the
    // handshake test this object is declared ahead of the link and the server, and so is destroyed
    // after both.
    DebugTexts() {
        SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard guard(lock);
            texts.emplace_back(text);
        });
    }
    ~DebugTexts() { SetDebugOutputSink({}); }
    // Compares whole texts, the trailing newline included; other debug output is ignored.
    size_t Count(const std::string& text) {
        std::lock_guard guard(lock);
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
    }

  private:
    std::mutex lock;
    std::vector<std::string> texts;
};

// Each case gets a link and a recorder of its own, so no report, user count or code carries over
// from the case before. Only the capture engine and the server version are shared.
TEST_F(TalkbackLinkTest, AFailedHandshakeReportsItsFailureThenStopped) {
    const HandshakeCase cases[] = {
        {"refused",
         [](int fd) {
             ReadExactly(fd, 1);
             WriteAll(fd, GreetingMessage(1, kTalkbackStatusTooManyUsers, 9));
             ReadExactly(fd, 1);  // until the control closes
         },
         {TalkbackReport::kTooManyUsers, TalkbackReport::kStopped},
         9},
        {"closed before answering",
         [](int fd) { ReadExactly(fd, 1); },
         {TalkbackReport::kCannotConnect, TalkbackReport::kStopped},
         0},
        {"greeting too short (an old server)",
         [](int fd) {
             ReadExactly(fd, 1);
             // The frame is complete, with 35 bytes announced and 35 sent, so it is the announced
             // size that marks the old server and not a broken connection.
             BYTE field[4];
             TalkbackWriteLength(field, 35);
             WriteAll(fd,
                      std::string(reinterpret_cast<const char*>(field), 4) + std::string(35, '\0'));
             ReadExactly(fd, 1);
         },
         {TalkbackReport::kCannotConnect, TalkbackReport::kStopped},
         0,
         "Connect to old Audio Server, Disconnect..\n"},
        {"length word cut short (an old server too)",
         [](int fd) {
             ReadExactly(fd, 1);
             // Three of the four length bytes arrive, then the script returns and the connection
             // closes, so the link's read of the length ends short.
             WriteAll(fd, std::string(3, '\0'));
         },
         {TalkbackReport::kCannotConnect, TalkbackReport::kStopped},
         0,
         "Connect to old Audio Server, Disconnect..\n"},
        // WMA at 1000 bytes/s can only be decoded: a run that could send nothing fails.
        {"a code that cannot be encoded",
         [](int fd) {
             ReadExactly(fd, 1);
             // The greeting itself is a success, with status 0; the run fails over code 3. The
             // user count expected afterwards is 0, although this greeting says 1.
             WriteAll(fd, GreetingMessage(3, 0, 1));
             ReadExactly(fd, 4 + kTalkbackInfoSize);
             ReadExactly(fd, 1);  // until the control closes
         },
         {TalkbackReport::kCannotConnect, TalkbackReport::kStopped},
         0,
         "Talk-back cannot encode compression type 3, Disconnect..\n"},
    };
    for (const HandshakeCase& test : cases) {
        SCOPED_TRACE(test.name);
        DebugTexts debug;
        Recorder caseRecorder;
        TalkbackLink caseLink(capture, serverVersion, caseRecorder.Reports(),
                              caseRecorder.Counts());
        OneConnectionServer server(test.script);
        caseLink.Start("127.0.0.1", server.Port());
        EXPECT_EQ(caseRecorder.WaitFor(test.reports.size()), test.reports);
        EXPECT_EQ(caseLink.userCount, test.userCount);
        // Stopping a run that has already ended must add no report, which the next line checks. It
        // also comes before the server's destructor, which waits for the script.
        caseLink.Stop();
        EXPECT_EQ(caseRecorder.Now(), test.reports);
        if (!test.debugText.empty()) {
            EXPECT_EQ(debug.Count(test.debugText), 1u);
        }
    }
}

// The legacy variant: opening byte 1, a one-digit answer that names the code, and chunks
// whose length field is six bytes of decimal text.
TEST_F(TalkbackLinkTest, ALegacyRunTakesTheAnswersCodeAndSendsTextLengthFields) {
    // The link was built by the fixture with 7000 in force, so this works only because it refers
    // to the variable and reads it no earlier than Start.
    serverVersion = 6099;
    std::mutex seenLock;
    std::vector<BYTE> opening;
    std::vector<std::vector<BYTE>> fields;
    std::atomic<bool> twoChunks{false};
    OneConnectionServer server([&](int fd) {
        std::lock_guard guard(seenLock);
        opening = Bytes(ReadExactly(fd, 1));
        WriteAll(fd, "4");  // GSM 6.10
        for (int i = 0; i < 2; ++i) {
            // No info message is read here: in the legacy variant the chunks follow the one-digit
            // answer directly. The length field is read at its full fixed size, however few digits
            // it holds.
            const std::vector<BYTE> field = Bytes(ReadExactly(fd, kTalkbackLengthFieldMaxSize));
            DWORD length = 0;
            if (!TalkbackParseChunkLength(TalkbackVariant::kLegacy, field, &length) ||
                ReadExactly(fd, length).size() != length) {
                return;
            }
            fields.push_back(field);
        }
        twoChunks = true;
    });
    link->Start("127.0.0.1", server.Port());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!twoChunks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(twoChunks);
    link->Stop();
    EXPECT_TRUE(recorder.Now().empty());
    std::lock_guard guard(seenLock);
    EXPECT_EQ(opening, (std::vector<BYTE>{TalkbackOpeningByte(TalkbackVariant::kLegacy)}));
    EXPECT_EQ(link->compressType, 4);
    EXPECT_EQ(link->blockSize, 3840);
    for (const std::vector<BYTE>& field : fields) {
        // The text starts with a nonzero digit, so no padding comes first and no chunk is empty.
        // For example, a 3840-byte block is 1920 samples, or six GSM units of 320; at 65 bytes
        // each that makes 390, and the field begins with '3'.
        EXPECT_TRUE(field[0] >= '1' && field[0] <= '9') << int(field[0]);
    }
}

// A new Start ends the run before it in silence, even one blocked waiting for its server.
TEST_F(TalkbackLinkTest, ANewStartEndsTheRunningOneWithoutAReport) {
    std::atomic<bool> firstConnected{false};
    OneConnectionServer silent([&](int fd) {
        firstConnected = true;
        // The opening byte satisfies only half of this read, so the server stays silent and the
        // link stays blocked waiting for its answer.
        ReadExactly(fd, 2);  // never answers; ends when the link closes the connection
    });
    OneConnectionServer refusing([](int fd) {
        ReadExactly(fd, 1);
        WriteAll(fd, GreetingMessage(1, kTalkbackStatusTooManyUsers, 3));
        ReadExactly(fd, 1);
    });
    link->Start("127.0.0.1", silent.Port());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!firstConnected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Without this wait the second Start could come before the first run had connected, and the
    // blocked case would not be tested.
    ASSERT_TRUE(firstConnected);
    link->Start("127.0.0.1", refusing.Port());
    // A report from the first run would stand ahead of these two, or raise the count checked after
    // Stop.
    EXPECT_EQ(recorder.WaitFor(2), (std::vector<TalkbackReport>{TalkbackReport::kTooManyUsers,
                                                                TalkbackReport::kStopped}));
    link->Stop();
    EXPECT_EQ(recorder.Now().size(), 2u);
}

}  // namespace
