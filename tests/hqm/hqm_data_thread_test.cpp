// The HQM data thread against a scripted server on loopback, on a link of its own with an
// engine on the null device and a callable that records every report: the data login,
// setup failures, start at ten blocks, the queue limit, end of data and the disconnect
// during playback. No control takes part.

#include "hqm/data_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "hqm/hqm_link.h"
#include "hqm/hqm_messages.h"
#include "loopback_listener.h"
#include "platform/sound/sound_device_choice.h"
#include "talkback/audio_encoder.h"

namespace {

constexpr int32_t kLinkId = 7;
constexpr int32_t kLinkParam = 0x51A7C0DE;
constexpr const char* kLinkName = "LINK00007";

std::string LittleEndian32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string Framed(const std::vector<BYTE>& body) {
    return LittleEndian32(static_cast<uint32_t>(body.size())) +
           std::string(body.begin(), body.end());
}

// The time of block `index`: 2024-02-29 23:59:50.000 plus 125 ms per block.
SYSTEMTIME BlockTime(int index) {
    const int milliseconds = 50'000 + 125 * index;
    SYSTEMTIME time{};
    time.wYear = 2024;
    time.wMonth = 2;
    time.wDay = 29;
    time.wHour = 23;
    time.wMinute = 59;
    time.wSecond = static_cast<WORD>(milliseconds / 1000);
    time.wMilliseconds = static_cast<WORD>(milliseconds % 1000);
    return time;
}

std::string TimeText(const SYSTEMTIME& time) {
    char text[kHQMTimeTextCapacity];
    return std::string(text, HQMFormatTimeText(time, text));
}

// One 2000-byte block of a 440 Hz tone in Microsoft ADPCM (code 1): two codec blocks that
// decode to 2020 bytes, which the queue keeps as one block.
std::vector<BYTE> OneBlockOfAdpcm() {
    std::vector<int16_t> pcm(1000);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 8000.0));
    }
    CAudioEncoder encoder;
    EXPECT_TRUE(encoder.SelectFormat(1));
    EXPECT_TRUE(encoder.SetSourceFormat(kPcmFormat));
    BYTE* encoded = nullptr;
    DWORD length = 0;
    EXPECT_TRUE(encoder.Encode(reinterpret_cast<const BYTE*>(pcm.data()), 2000, &encoded, &length));
    std::vector<BYTE> bytes(encoded, encoded + length);
    ReleaseGlobalBuffer(encoded);
    return bytes;
}

// The server's side of one data connection, driven step by step from the test's thread.
class ScriptedServer {
  public:
    ~ScriptedServer() { CloseDescriptor(fd); }

    uint16_t Port() const { return listener.Port(); }

    // Accepts the data connection and reads its opening byte and data login request.
    ::testing::AssertionResult AcceptLogin(HQMDataLoginRequest* request) {
        fd = listener.Accept();
        if (fd < 0) {
            return ::testing::AssertionFailure() << "no connection";
        }
        const std::string opening = ReadExactly(fd, 1);
        if (opening != "e") {
            return ::testing::AssertionFailure() << "opening byte '" << opening << "'";
        }
        const std::string length = ReadExactly(fd, 4);
        if (length != LittleEndian32(kHQMDataLoginRequestSize)) {
            return ::testing::AssertionFailure() << "login length word wrong";
        }
        const std::string body = ReadExactly(fd, kHQMDataLoginRequestSize);
        if (!HQMParseDataLoginRequest(
                std::span(reinterpret_cast<const BYTE*>(body.data()), body.size()), request)) {
            return ::testing::AssertionFailure() << "no data login request";
        }
        return ::testing::AssertionSuccess();
    }

    void SendReply(size_t length = kHQMDataLoginReplySize) {
        Send(Framed(std::vector<BYTE>(length, 0)));
    }

    void SendAudio(int index, const std::vector<BYTE>& audio) {
        SendFrame(1, BlockTime(index), audio);
    }
    void SendSilence(const SYSTEMTIME& time) { SendFrame(kHQMFrameSilence, time, {}); }
    void SendEndOfData() { SendFrame(kHQMFrameEndOfData, SYSTEMTIME{}, {}); }

    void SendFrame(int32_t type, const SYSTEMTIME& time, const std::vector<BYTE>& audio) {
        std::vector<BYTE> body(kHQMAudioFrameHeaderSize + audio.size());
        body.resize(HQMWriteAudioFrame(body, type, time, audio));
        Send(Framed(body));
    }

    void Send(const std::string& bytes) { ASSERT_TRUE(WriteAll(fd, bytes)); }

    void Close() {
        CloseDescriptor(fd);
        fd = -1;
    }
    // Ends the connection with a reset (RST).
    void Reset() {
        ResetDescriptor(fd);
        fd = -1;
    }

  private:
    LoopbackListener listener;
    int fd = -1;
};

// Each report by name, as the tests compare them.
std::string ReportName(HQMLinkReport report) {
    switch (report) {
        case HQMLinkReport::kLinkFailed:
            return "link failed";
        case HQMLinkReport::kTooManyUsers:
            return "too many users";
        case HQMLinkReport::kNoRecordings:
            return "no recordings";
        case HQMLinkReport::kRecordingList:
            return "recording list";
        case HQMLinkReport::kPlaybackStarted:
            return "playback started";
        case HQMLinkReport::kEndOfData:
            return "end of data";
        case HQMLinkReport::kDeviceFailed:
            return "device failed";
    }
    return "?";
}

class HQMDataThreadTest : public ::testing::Test {
  public:
    HQMDataThreadTest() {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        engine.SetDevice(SoundDeviceChoice::Null());
    }
    ~HQMDataThreadTest() override {
        link.reset();
        WSACleanup();
    }

    void TearDown() override { link->Disconnect(); }

    // Starts the data thread as the command thread does after its login.
    void StartThread(const std::string& address, uint16_t port) {
        HQMGreeting greeting{};
        greeting.serverVersion = 7000;
        greeting.audioType = 1;
        greeting.linkId = kLinkId;
        std::strcpy(greeting.linkName, kLinkName);
        greeting.linkParam = kLinkParam;
        {
            CSingleLock guard(link->commandLock);
            link->greeting = greeting;
        }
        link->address = address;
        link->port = port;
        link->failureReported = FALSE;
        link->running = TRUE;
        link->dataThread =
            AfxBeginThread(HQMDataThread, link.get(), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        link->dataThread->ResumeThread();
    }

    void StartLoggedIn() {
        StartThread("127.0.0.1", server.Port());
        HQMDataLoginRequest request{};
        ASSERT_TRUE(server.AcceptLogin(&request));
        server.SendReply();
    }

    // Polls until `done` holds, collecting the reports; false after 10 s.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Collect();
        }
        return true;
    }

    bool QueueReaches(int count) {
        return PumpUntil([&] { return engine.QueueCount() >= count; });
    }

    bool EventSeen(const std::string& name) {
        return PumpUntil([&] { return Count(name) > 0; });
    }

    bool ThreadEnds() {
        return link->dataThread != nullptr && link->dataThread->Wait(10000) == WAIT_OBJECT_0;
    }

    void Collect() {
        std::lock_guard guard(reportLock);
        for (const std::string& name : reported) {
            events.push_back(name);
        }
        reported.clear();
    }

    int Count(const std::string& name) {
        int count = 0;
        for (const std::string& event : events) {
            count += event == name ? 1 : 0;
        }
        return count;
    }

    // The engine's playing time as a host reads it: "0" until a block played.
    std::string PlayingTimeText() {
        SYSTEMTIME playing{};
        engine.GetPlayingTime(&playing);
        if (playing.wYear == 0) {
            return "0";
        }
        char text[kHQMTimeTextCapacity];
        return std::string(text, HQMFormatTimeText(playing, text));
    }

    std::mutex reportLock;
    std::vector<std::string> reported;  // reportLock
    CAudioPlayer engine;
    std::atomic<LONG> serverVersion{7000};
    std::unique_ptr<HQMLink> link =
        std::make_unique<HQMLink>(engine, serverVersion, [this](HQMLinkReport report) {
            std::lock_guard guard(reportLock);
            reported.push_back(ReportName(report));
        });
    ScriptedServer server;
    std::vector<std::string> events;
    const std::vector<BYTE> block = OneBlockOfAdpcm();
};

const std::string kFailed = "link failed";
const std::string kStarted = "playback started";
const std::string kEndOfData = "end of data";

// A lost server is reported: the design said nothing here, so a vanished host went unseen.
TEST_F(HQMDataThreadTest, LogsInWithTheGreetingsLinkAndReportsALostLinkWhenTheServerCloses) {
    StartThread("127.0.0.1", server.Port());
    HQMDataLoginRequest request{};
    ASSERT_TRUE(server.AcceptLogin(&request));
    EXPECT_EQ(request.linkId, kLinkId);
    EXPECT_STREQ(request.linkName, kLinkName);
    EXPECT_EQ(request.linkParam, kLinkParam);
    // A reply longer than the 20 bytes the control reads completes the login as well.
    server.SendReply(64);
    server.Close();
    ASSERT_TRUE(ThreadEnds());
    Collect();  // reports are made on the data thread before it goes on
    EXPECT_EQ(events, std::vector<std::string>{kFailed});
    EXPECT_FALSE(engine.IsPlaying());
}

// Every end of the data connection after its login is a lost link, unless the last frame
// was an end of data; the engine is silenced either way.
TEST_F(HQMDataThreadTest, EveryEndAfterTheLoginIsALostLinkUnlessItFollowsAnEndOfData) {
    struct Case {
        const char* name;
        std::function<void(HQMDataThreadTest&)> run;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"closed while playing",
         [](HQMDataThreadTest& test) {
             for (int i = 0; i < 10; ++i) {
                 test.server.SendAudio(i, test.block);
             }
             ASSERT_TRUE(test.EventSeen(kStarted));
             test.server.Close();
         },
         {kStarted, kFailed}},
        {"reset while playing",
         [](HQMDataThreadTest& test) {
             for (int i = 0; i < 10; ++i) {
                 test.server.SendAudio(i, test.block);
             }
             ASSERT_TRUE(test.EventSeen(kStarted));
             test.server.Reset();
         },
         {kStarted, kFailed}},
        {"reset before any frame", [](HQMDataThreadTest& test) { test.server.Reset(); }, {kFailed}},
        {"a length word above 4040",
         [](HQMDataThreadTest& test) {
             test.server.Send(LittleEndian32(4041) + std::string(4041, '\x22'));
         },
         {kFailed}},
        {"an empty frame body",
         [](HQMDataThreadTest& test) { test.server.Send(LittleEndian32(0)); },
         {kFailed}},
        {"closed after an end of data",
         [](HQMDataThreadTest& test) {
             test.server.SendEndOfData();
             ASSERT_TRUE(test.EventSeen(kEndOfData));
             test.server.Close();
         },
         {kEndOfData}},
        {"closed after audio that followed an end of data",
         [](HQMDataThreadTest& test) {
             test.server.SendEndOfData();
             test.server.SendAudio(0, test.block);
             ASSERT_TRUE(test.QueueReaches(1));
             test.server.Close();
         },
         {kEndOfData, kFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        StartLoggedIn();
        c.run(*this);
        ASSERT_TRUE(ThreadEnds());
        Collect();  // reports are made on the data thread before it goes on
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(engine.IsPlaying());
        link->Disconnect();
        server.Close();
    }
}

TEST_F(HQMDataThreadTest, EverySetupFailurePostsFailedOnce) {
    struct Case {
        const char* name;
        std::function<void(HQMDataThreadTest&)> run;
    };
    const Case cases[] = {
        {"nothing listens",
         [](HQMDataThreadTest& test) { test.StartThread("127.0.0.1", UnusedLoopbackPort()); }},
        {"host name unknown",
         [](HQMDataThreadTest& test) { test.StartThread("no-such-host.invalid", 1); }},
        {"closed before the reply",
         [](HQMDataThreadTest& test) {
             test.StartThread("127.0.0.1", test.server.Port());
             HQMDataLoginRequest request{};
             ASSERT_TRUE(test.server.AcceptLogin(&request));
             test.server.Close();
         }},
        {"reply of 19 bytes",
         [](HQMDataThreadTest& test) {
             test.StartThread("127.0.0.1", test.server.Port());
             HQMDataLoginRequest request{};
             ASSERT_TRUE(test.server.AcceptLogin(&request));
             test.server.SendReply(19);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        c.run(*this);
        ASSERT_TRUE(ThreadEnds());
        ASSERT_TRUE(EventSeen(kFailed));
        Collect();  // reports are made on the data thread before it goes on
        EXPECT_EQ(events, std::vector<std::string>{kFailed});
        link->Disconnect();
        server.Close();
    }
}

TEST_F(HQMDataThreadTest, EndOfDataBeforeAnyAudioPostsOnlyEndOfData) {
    StartLoggedIn();
    server.SendEndOfData();
    ASSERT_TRUE(EventSeen(kEndOfData));
    server.Close();
    ASSERT_TRUE(ThreadEnds());
    Collect();  // reports are made on the data thread before it goes on
    EXPECT_EQ(events, std::vector<std::string>{kEndOfData});
}

TEST_F(HQMDataThreadTest, NineBlocksWaitAndTheTenthStartsPlaybackOnce) {
    StartLoggedIn();
    for (int i = 0; i < 9; ++i) {
        server.SendAudio(i, block);
    }
    ASSERT_TRUE(QueueReaches(9));
    Collect();  // reports are made on the data thread before it goes on
    EXPECT_EQ(engine.QueueCount(), 9);
    EXPECT_FALSE(engine.IsPlaying());
    EXPECT_EQ(Count(kStarted), 0);
    EXPECT_EQ(PlayingTimeText(), "0");

    server.SendAudio(9, block);
    ASSERT_TRUE(EventSeen(kStarted));
    EXPECT_TRUE(engine.IsPlaying());

    // The playing time is the stamp of a block that was sent.
    ASSERT_TRUE(PumpUntil([&] { return PlayingTimeText() != "0"; }));
    const std::string playing = PlayingTimeText();
    bool sent = false;
    for (int i = 0; i < 10; ++i) {
        sent = sent || playing == TimeText(BlockTime(i));
    }
    EXPECT_TRUE(sent) << playing;
    EXPECT_EQ(playing.size(), 17u);

    // The engine stops itself when its queue runs dry; ten more blocks start it again,
    // without a second 123.
    ASSERT_TRUE(PumpUntil([&] { return !engine.IsPlaying(); }));
    for (int i = 10; i < 20; ++i) {
        server.SendAudio(i, block);
    }
    ASSERT_TRUE(PumpUntil([&] { return engine.IsPlaying(); }));
    Collect();  // reports are made on the data thread before it goes on
    EXPECT_EQ(Count(kStarted), 1);
}

TEST_F(HQMDataThreadTest, SilenceFramesQueueTwoBlocksWithTheirStamp) {
    StartLoggedIn();
    const SYSTEMTIME silence = BlockTime(40);
    server.SendSilence(silence);
    ASSERT_TRUE(QueueReaches(2));
    EXPECT_EQ(engine.QueueCount(), 2);
    for (int i = 0; i < 4; ++i) {
        server.SendSilence(silence);
    }
    ASSERT_TRUE(EventSeen(kStarted));
    ASSERT_TRUE(PumpUntil([&] { return PlayingTimeText() != "0"; }));
    EXPECT_EQ(PlayingTimeText(), TimeText(silence));
}

TEST_F(HQMDataThreadTest, WithoutADeviceTheQueueStopsAtThirtyFourAndStartIsStillReported) {
    engine.SetDevice(SoundDeviceChoice::Wav("/nonexistent-folder/out.wav"));
    StartLoggedIn();
    for (int i = 0; i < 44; ++i) {
        server.SendAudio(i, block);
    }
    server.SendSilence(BlockTime(44));
    ASSERT_TRUE(QueueReaches(kHQMQueueLimit));
    // The ten frames beyond the limit and the silence come right behind; none is queued.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(engine.QueueCount(), kHQMQueueLimit);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Collect();
    }
    EXPECT_FALSE(engine.IsPlaying());
    // The device's failure first, once, as the engine was prepared.
    EXPECT_EQ(events, (std::vector<std::string>{"device failed", kStarted}));
}

TEST_F(HQMDataThreadTest, FramesThatDoNotFitTheirLengthAreDroppedAndOverlongOnesEndTheLink) {
    StartLoggedIn();
    // audioLength says 5000 bytes in a frame of 37 + 100.
    std::vector<BYTE> body(kHQMAudioFrameHeaderSize + 100);
    HQMWriteAudioFrame(body, 1, BlockTime(0), std::vector<BYTE>(100, 0x11));
    body[16] = 0x88;
    body[17] = 0x13;
    server.Send(Framed(body));
    // A silence frame cut short before its time text.
    std::vector<BYTE> shortSilence(20, 0);
    shortSilence[4] = kHQMFrameSilence;
    server.Send(Framed(shortSilence));
    server.SendAudio(1, block);
    ASSERT_TRUE(QueueReaches(1));
    EXPECT_EQ(engine.QueueCount(), 1);

    // A length word beyond the 4040-byte receive area ends the data connection: a lost link.
    server.Send(LittleEndian32(4041) + std::string(4041, '\x22'));
    ASSERT_TRUE(ThreadEnds());
    Collect();  // reports are made on the data thread before it goes on
    EXPECT_EQ(events, std::vector<std::string>{kFailed});
    EXPECT_EQ(engine.QueueCount(), 0);
}

TEST_F(HQMDataThreadTest, AfterEndOfDataFramesNeverPlayAndStartIsNotReportedAgain) {
    StartLoggedIn();
    for (int i = 0; i < 10; ++i) {
        server.SendAudio(i, block);
    }
    ASSERT_TRUE(EventSeen(kStarted));
    server.SendEndOfData();
    ASSERT_TRUE(EventSeen(kEndOfData));
    // The data thread posts the end of data before it stops the engine.
    ASSERT_TRUE(PumpUntil([&] { return !engine.IsPlaying(); }));
    for (int i = 10; i < 22; ++i) {
        server.SendAudio(i, block);
    }
    ASSERT_TRUE(QueueReaches(12));
    EXPECT_FALSE(engine.IsPlaying());
    server.SendEndOfData();
    ASSERT_TRUE(PumpUntil([&] { return Count(kEndOfData) == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{kStarted, kEndOfData, kEndOfData}));
}

// Bytes 40..43 of a WAV header: the data size it declares.
uint32_t DeclaredDataSize(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    char header[44] = {};
    file.read(header, sizeof header);
    uint32_t size = 0;
    std::memcpy(&size, header + 40, 4);
    return size;
}

TEST_F(HQMDataThreadTest, DisconnectDuringPlaybackSilencesTheOutputAndEndsBothThreads) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("hqm_data_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path wav = folder / "out.wav";
    engine.SetDevice(SoundDeviceChoice::Wav(wav.string()));
    StartLoggedIn();
    for (int i = 0; i < 30; ++i) {
        server.SendAudio(i, block);
    }
    ASSERT_TRUE(EventSeen(kStarted));
    ASSERT_TRUE(PumpUntil([&] { return PlayingTimeText() != "0"; }));
    // A second block taken means the cursor has passed the first one: it reached the device.
    const std::string firstPlayed = PlayingTimeText();
    ASSERT_TRUE(PumpUntil([&] { return PlayingTimeText() != firstPlayed; }));
    ASSERT_TRUE(engine.IsPlaying());

    link->Disconnect();
    EXPECT_EQ(link->dataThread, nullptr);
    EXPECT_FALSE(engine.IsPlaying());
    EXPECT_EQ(engine.QueueCount(), 0);
    // The device was released: the WAV file is finished and grows no more.
    const auto written = std::filesystem::file_size(wav);
    EXPECT_GT(written, 44u);
    EXPECT_EQ(DeclaredDataSize(wav), written - 44);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(std::filesystem::file_size(wav), written);
    std::filesystem::remove_all(folder);
}

}  // namespace
