// The page devices' link: the frames it hands the bridge, the microphone frames it takes, and
// its capture jitter buffer (silence until it holds its margin and when it runs dry, the
// oldest dropped beyond its longest).

#include "platform/sound/page_audio_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const WAVEFORMATEX kFormat{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

uint32_t Word(const std::string& frame, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(frame[at + i])) << (8 * i);
    }
    return value;
}

// A microphone frame of the page holding `samples`.
std::vector<BYTE> MicrophoneFrame(const std::vector<int16_t>& samples) {
    std::vector<BYTE> frame(kPageFrameHeaderBytes, 0);
    frame[0] = kPageFrameMicrophone;
    frame[1] = 1;
    frame[2] = 16;
    frame[4] = 8000 & 0xFF;
    frame[5] = 8000 >> 8;
    for (const int16_t sample : samples) {
        frame.push_back(static_cast<BYTE>(sample & 0xFF));
        frame.push_back(static_cast<BYTE>((static_cast<uint16_t>(sample) >> 8) & 0xFF));
    }
    return frame;
}

std::vector<int16_t> Take(CPageAudioLink& link, DWORD frames) {
    std::vector<BYTE> bytes(frames * 2);
    link.TakeCaptured(bytes.data(), frames);
    std::vector<int16_t> samples(frames);
    for (DWORD i = 0; i < frames; ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return samples;
}

TEST(PageAudioLink, PlayedBlocksLeaveIn20MillisecondFramesWithContiguousCounters) {
    CPageAudioLink link;
    std::vector<std::string> sent;
    link.SetSink([&](std::string frame) { sent.push_back(std::move(frame)); });
    std::vector<BYTE> block(2 * 50, 7);  // 50 frames (6.25 ms) at a time, as a tick may give
    for (int i = 0; i < 8; ++i) {
        link.Played(kFormat, block.data(), block.size());
    }
    ASSERT_EQ(sent.size(), 2u);  // 400 frames: two frames of 200 (at least 160 each)
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i][0], kPageFramePlayed);
        EXPECT_EQ(sent[i][1], 1);
        EXPECT_EQ(sent[i][2], 16);
        EXPECT_EQ(Word(sent[i], 4), 8000u);
        EXPECT_EQ(Word(sent[i], 8), 200u * i);
        EXPECT_EQ(sent[i].size(), kPageFrameHeaderBytes + 400);
    }
    link.Played(kFormat, block.data(), block.size());
    link.OutputEnded();  // the 50 frames held go out, then the end of the stretch
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(Word(sent[2], 8), 400u);
    EXPECT_EQ(sent[2].size(), kPageFrameHeaderBytes + 100);
    EXPECT_EQ(sent[3], std::string(1, kPageFrameEnded) + std::string(15, '\0'));
    link.SetSink({});
    link.Played(kFormat, block.data(), block.size());
    link.OutputEnded();
    EXPECT_EQ(sent.size(), 4u);  // a link without a sink sends nowhere
}

TEST(PageAudioLink, RefusesWhatIsNoMicrophoneFrame) {
    struct Case {
        size_t at;
        BYTE value;
        const char* why;
    };
    const Case cases[] = {{0, kPageFramePlayed, "another type"},
                          {1, 2, "two channels"},
                          {2, 8, "8 bits"},
                          {5, 0x3E, "16000 Hz"}};
    CPageAudioLink link;
    for (const Case& c : cases) {
        std::vector<BYTE> frame = MicrophoneFrame({1, 2, 3});
        frame[c.at] = c.value;
        EXPECT_FALSE(link.Receive(frame.data(), frame.size())) << c.why;
    }
    std::vector<BYTE> odd = MicrophoneFrame({1, 2, 3});
    odd.push_back(0);
    EXPECT_FALSE(link.Receive(odd.data(), odd.size())) << "half a sample";
    EXPECT_FALSE(link.Receive(odd.data(), kPageFrameHeaderBytes - 1)) << "a short header";
    const std::vector<BYTE> right = MicrophoneFrame({1, 2, 3});
    EXPECT_TRUE(link.Receive(right.data(), right.size()));
}

TEST(PageAudioLink, CaptureFillsToItsMarginPlaysInOrderAndRefillsAfterRunningDry) {
    CPageAudioLink link;
    link.CaptureBegan();
    std::vector<int16_t> first(400);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<int16_t>(i + 1);
    }
    const std::vector<BYTE> frame = MicrophoneFrame(first);
    ASSERT_TRUE(link.Receive(frame.data(), frame.size()));
    // 400 frames are under the 480 of the margin: silence, nothing taken.
    EXPECT_EQ(Take(link, 160), std::vector<int16_t>(160, 0));
    const std::vector<BYTE> more = MicrophoneFrame(std::vector<int16_t>(100, 999));
    ASSERT_TRUE(link.Receive(more.data(), more.size()));
    const std::vector<int16_t> taken = Take(link, 400);
    EXPECT_EQ(taken, first);  // in order, from the first sample on
    EXPECT_EQ(link.CaptureUnderruns(), 0u);
    // 100 held, 160 asked for: the 100, then silence and an underrun; filling again after.
    const std::vector<int16_t> dry = Take(link, 160);
    EXPECT_EQ(dry[99], 999);
    EXPECT_EQ(dry[100], 0);
    EXPECT_EQ(link.CaptureUnderruns(), 1u);
    ASSERT_TRUE(link.Receive(more.data(), more.size()));
    EXPECT_EQ(Take(link, 50), std::vector<int16_t>(50, 0));
}

TEST(PageAudioLink, CaptureKeepsNoMoreThanItsLongestAndDropsTheOldest) {
    CPageAudioLink link;
    link.CaptureBegan();
    // 300 ms from a page whose clock ran ahead (or a burst after a stall): the newest 60 ms stay.
    std::vector<int16_t> burst(2400);
    for (size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<int16_t>(i);
    }
    const std::vector<BYTE> frame = MicrophoneFrame(burst);
    ASSERT_TRUE(link.Receive(frame.data(), frame.size()));
    EXPECT_EQ(link.CaptureDropped(), 2400u - 480u);
    const std::vector<int16_t> taken = Take(link, 480);
    EXPECT_EQ(taken.front(), 2400 - 480);
    EXPECT_EQ(taken.back(), 2399);
    // A new stretch drops what came before it.
    ASSERT_TRUE(link.Receive(frame.data(), frame.size()));
    link.CaptureBegan();
    EXPECT_EQ(Take(link, 160), std::vector<int16_t>(160, 0));
}

}  // namespace
