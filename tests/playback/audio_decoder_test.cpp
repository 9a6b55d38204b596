// CAudioDecoder against audio that ffmpeg encoded, and its selection and limits.

#include "playback/audio_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "platform/debug/debug_output.h"
#include "tests/platform/acm/codec_test_support.h"

namespace {

using codec_test::Bytes;
using codec_test::Samples;

// What one Decode gave: the PCM, or nothing.
struct Decoded {
    BOOL ok;
    Bytes pcm;
};

Decoded DecodeFrame(CAudioDecoder& decoder, const uint8_t* data, DWORD length) {
    BYTE* output = nullptr;
    DWORD outputLength = 0;
    const BOOL ok = decoder.Decode(data, length, &output, &outputLength);
    Decoded decoded{ok, {}};
    if (ok) {
        EXPECT_NE(output, nullptr);
        EXPECT_EQ(GlobalSize(output), outputLength);
        decoded.pcm.assign(output, output + outputLength);
        ReleaseGlobalBuffer(output);
    } else {
        EXPECT_EQ(output, nullptr);
    }
    return decoded;
}

// The order of the queue: destination (which cannot open yet without a source), then code.
void ReadyDecoder(CAudioDecoder& decoder, int code) {
    decoder.SetDestFormat(&kPcmFormat);
    ASSERT_TRUE(decoder.SelectSource(code));
    ASSERT_TRUE(decoder.streamOpen);
}

struct PeerCase {
    const char* name;
    int code;
    const char* options;  // of ffmpeg's encoder
    const char* suffix;   // of the file it writes
    size_t packetBytes;   // one codec packet of that stream
    size_t packetsPerFrame;
    size_t pcmPerPacket;  // decoded bytes of one packet
};

void PrintTo(const PeerCase& c, std::ostream* out) {
    *out << c.name;
}

class DecoderAgainstFfmpeg : public testing::TestWithParam<PeerCase> {};

// The server's frames carry whole packets; each frame decodes on its own call, the stream
// staying open between them, and the whole matches ffmpeg's decoding of the same bytes.
TEST_P(DecoderAgainstFfmpeg, MatchesFfmpegFrameByFrame) {
    const PeerCase& c = GetParam();
    codec_test::TempDir dir;
    const std::string file = dir.File(std::string("coded.") + c.suffix);
    ASSERT_TRUE(codec_test::Ffmpeg(std::string("-f lavfi -i sine=f=700:r=8000 -t 3 -ac 1 ") +
                                   c.options + " " + file));
    Bytes coded = codec_test::ReadFile(file);
    if (file.ends_with(".wav")) {
        coded = codec_test::ReadWav(file).data;
    }
    ASSERT_EQ(coded.size() % c.packetBytes, 0u);
    CAudioDecoder decoder;
    ReadyDecoder(decoder, c.code);
    Bytes ours;
    const size_t frameBytes = c.packetBytes * c.packetsPerFrame;
    for (size_t at = 0; at < coded.size(); at += frameBytes) {
        const DWORD length = static_cast<DWORD>(std::min(frameBytes, coded.size() - at));
        const Decoded decoded = DecodeFrame(decoder, &coded[at], length);
        ASSERT_TRUE(decoded.ok) << "frame at " << at;
        EXPECT_EQ(decoded.pcm.size(), length / c.packetBytes * c.pcmPerPacket) << "frame at " << at;
        ours.insert(ours.end(), decoded.pcm.begin(), decoded.pcm.end());
    }
    const Samples theirs = codec_test::FfmpegDecode(file);
    const Samples mine = codec_test::ToSamples(ours);
    ASSERT_GT(theirs.size(), 20000u);
    ASSERT_EQ(mine.size(), theirs.size());
    EXPECT_GT(codec_test::SnrDb(theirs, mine), 60.0);
    EXPECT_TRUE(mine == theirs) << "SNR " << codec_test::SnrDb(theirs, mine) << " dB";
    decoder.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DecoderAgainstFfmpeg,
    testing::Values(PeerCase{"Adpcm", 1, "-c:a adpcm_ms -block_size 256", "wav", 256, 4, 1000},
                    PeerCase{"Mp3", 2, "-c:a libmp3lame -b:a 8k -write_xing 0 -id3v2_version 0",
                             "mp3", 72, 10, 1152},
                    PeerCase{"Gsm", 4, "-c:a libgsm_ms", "wav", 65, 6, 640},
                    PeerCase{"G723", 5, "-c:a g723_1 -b:a 6300", "wav", 24, 10, 480}),
    [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// The acceptance rules pick these formats from the manager's offers.
TEST(DecoderSelection, EachCodePicksTheFormatItsRuleAccepts) {
    const struct {
        int code;
        WORD tag, channels;
        DWORD rate, avgBytes;
        WORD blockAlign;
    } cases[] = {
        {1, 0x0002, 1, 8000, 4096, 256}, {2, 0x0055, 1, 8000, 1000, 1},
        {3, 0x0161, 1, 8000, 1000, 64},  {4, 0x0031, 1, 8000, 1625, 65},
        {5, 0x0042, 1, 8000, 800, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CAudioDecoder decoder;
        ASSERT_TRUE(decoder.SetDestFormat(&kPcmFormat) == FALSE);  // no source yet
        EXPECT_TRUE(decoder.SelectSource(c.code));
        EXPECT_TRUE(decoder.streamOpen);
        const WAVEFORMATEX& format = *decoder.sourceFormat;
        EXPECT_EQ(format.wFormatTag, c.tag);
        EXPECT_EQ(format.nChannels, c.channels);
        EXPECT_EQ(format.nSamplesPerSec, c.rate);
        EXPECT_EQ(format.nAvgBytesPerSec, c.avgBytes);
        EXPECT_EQ(format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(decoder.sourceFormatSize, 50u);
        decoder.Close();
    }
}

TEST(DecoderSelection, SourceNeedsADestinationToOpen) {
    CAudioDecoder decoder;
    EXPECT_FALSE(decoder.SelectSource(1));  // the destination is still all zero
    EXPECT_FALSE(decoder.streamOpen);
    const uint8_t block[256] = {};
    EXPECT_FALSE(DecodeFrame(decoder, block, sizeof(block)).ok);
    EXPECT_TRUE(decoder.SetDestFormat(&kPcmFormat));
    EXPECT_TRUE(decoder.streamOpen);
    EXPECT_TRUE(decoder.SelectSource(1));
    EXPECT_TRUE(DecodeFrame(decoder, block, sizeof(block)).ok);
    decoder.Close();
    EXPECT_FALSE(decoder.streamOpen);
}

TEST(DecoderSelection, ACodeOutsideTheTableLeavesTheOpenStreamAsItWas) {
    CAudioDecoder decoder;
    ReadyDecoder(decoder, 4);
    const HACMSTREAM stream = decoder.stream;
    Bytes before(reinterpret_cast<uint8_t*>(decoder.sourceFormat),
                 reinterpret_cast<uint8_t*>(decoder.sourceFormat) + decoder.sourceFormatSize);
    for (int code : {7, 0, -1}) {
        EXPECT_FALSE(decoder.SelectSource(code));
        EXPECT_TRUE(decoder.streamOpen);
        EXPECT_EQ(decoder.stream, stream);
        EXPECT_EQ(0, std::memcmp(before.data(), decoder.sourceFormat, before.size()));
    }
    const uint8_t block[65] = {};
    const Decoded decoded = DecodeFrame(decoder, block, sizeof(block));
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.pcm.size(), 640u);
    decoder.Close();
}

// Collects the debugger output while it lives.
class DebugTexts {
  public:
    DebugTexts() {
        SetDebugOutputSink([this](std::string_view text) { all += text; });
    }
    ~DebugTexts() { SetDebugOutputSink({}); }
    std::string all;
};

TEST(DecoderLimits, EmptyAndOversizedFramesFail) {
    CAudioDecoder decoder;
    ReadyDecoder(decoder, 1);
    Bytes frame(40001, 0);
    BYTE* output = reinterpret_cast<BYTE*>(&frame);
    DWORD outputLength = 12345;
    DebugTexts debug;
    EXPECT_FALSE(decoder.Decode(frame.data(), 0, &output, &outputLength));
    EXPECT_EQ(debug.all, "");
    EXPECT_FALSE(decoder.Decode(frame.data(), 40001, &output, &outputLength));
    EXPECT_EQ(debug.all,
              "Audio decoder: a frame of 40001 bytes is dropped: it is longer than the "
              "40000-byte work area\n");
    EXPECT_EQ(output, reinterpret_cast<BYTE*>(&frame));
    EXPECT_EQ(outputLength, 12345u);
    // 156 ADPCM blocks (39,936 bytes) give 156,000 bytes of PCM: four passes through the
    // destination area.
    const Decoded largest = DecodeFrame(decoder, frame.data(), 156 * 256);
    EXPECT_TRUE(largest.ok);
    EXPECT_EQ(largest.pcm.size(), 156000u);
    decoder.Close();
}

struct LargeFrameCase {
    const char* name;
    int code;
    const char* options;  // of ffmpeg's encoder
    const char* suffix;
    size_t packetBytes;
    size_t smallPackets;  // a frame the decoder always took in one pass
    size_t largePackets;  // a frame whose PCM needs twice the estimate's room or more
    size_t pcmPerPacket;
};

void PrintTo(const LargeFrameCase& c, std::ostream* out) {
    *out << c.name;
}

class DecoderLargeFrames : public testing::TestWithParam<LargeFrameCase> {};

// Frames up to the largest the data connection carries (4003 bytes of audio) decode to the
// same PCM, bit for bit, as the same bytes sent in small frames, and to what ffmpeg decodes
// from the file; none is dropped.
TEST_P(DecoderLargeFrames, DecodeBitExactlyAsSmallFramesAndAsFfmpeg) {
    const LargeFrameCase& c = GetParam();
    ASSERT_LE(c.packetBytes * c.largePackets, 4003u);
    codec_test::TempDir dir;
    const std::string file = dir.File(std::string("coded.") + c.suffix);
    ASSERT_TRUE(codec_test::Ffmpeg(std::string("-f lavfi -i sine=f=700:r=8000 -t 40 -ac 1 ") +
                                   c.options + " " + file));
    Bytes coded = codec_test::ReadFile(file);
    if (file.ends_with(".wav")) {
        coded = codec_test::ReadWav(file).data;
    }
    ASSERT_EQ(coded.size() % c.packetBytes, 0u);
    ASSERT_GE(coded.size(), 3 * c.packetBytes * c.largePackets);
    auto decodeAll = [&](size_t packets) {
        CAudioDecoder decoder;
        ReadyDecoder(decoder, c.code);
        Bytes pcm;
        const size_t frameBytes = c.packetBytes * packets;
        for (size_t at = 0; at < coded.size(); at += frameBytes) {
            const DWORD length = static_cast<DWORD>(std::min(frameBytes, coded.size() - at));
            const Decoded decoded = DecodeFrame(decoder, &coded[at], length);
            EXPECT_TRUE(decoded.ok) << packets << " packets a frame, frame at " << at;
            EXPECT_EQ(decoded.pcm.size(), length / c.packetBytes * c.pcmPerPacket)
                << packets << " packets a frame, frame at " << at;
            pcm.insert(pcm.end(), decoded.pcm.begin(), decoded.pcm.end());
        }
        decoder.Close();
        return pcm;
    };
    DebugTexts debug;
    const Bytes small = decodeAll(c.smallPackets);
    const Bytes large = decodeAll(c.largePackets);
    EXPECT_EQ(debug.all, "");
    ASSERT_EQ(large.size(), coded.size() / c.packetBytes * c.pcmPerPacket);
    EXPECT_TRUE(large == small);
    const Samples theirs = codec_test::FfmpegDecode(file);
    const Samples mine = codec_test::ToSamples(large);
    ASSERT_EQ(mine.size(), theirs.size());
    EXPECT_TRUE(mine == theirs) << "SNR " << codec_test::SnrDb(theirs, mine) << " dB";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DecoderLargeFrames,
    testing::Values(
        // The server's frames at 1,625 and 3,250 bytes: 32,000 bytes of PCM in one pass.
        LargeFrameCase{"Gsm50Blocks", 4, "-c:a libgsm_ms", "wav", 65, 25, 50, 640},
        LargeFrameCase{"GsmLargest", 4, "-c:a libgsm_ms", "wav", 65, 6, 61, 640},
        // 8 kbit/s at 504 and 1,512 bytes; the largest frame gives 63,360 bytes, two passes.
        LargeFrameCase{"Mp3TwentyOnePackets", 2,
                       "-c:a libmp3lame -b:a 8k -write_xing 0 -id3v2_version 0", "mp3", 72, 7, 21,
                       1152},
        LargeFrameCase{"Mp3Largest", 2, "-c:a libmp3lame -b:a 8k -write_xing 0 -id3v2_version 0",
                       "mp3", 72, 10, 55, 1152},
        LargeFrameCase{"AdpcmLargest", 1, "-c:a adpcm_ms -block_size 256", "wav", 256, 4, 15, 1000},
        // 166 packets of 480 bytes of PCM: 79,680 bytes, two passes.
        LargeFrameCase{"G723Largest", 5, "-c:a g723_1 -b:a 6300", "wav", 24, 10, 166, 480}),
    [](const testing::TestParamInfo<LargeFrameCase>& info) { return info.param.name; });

// Each frame of two in a row gives its own complete PCM, as if decoded alone.
TEST(DecoderLimits, TwoFramesInARowEachGiveTheirOwnOutput) {
    codec_test::TempDir dir;
    const std::string file = dir.File("tone.wav");
    ASSERT_TRUE(
        codec_test::Ffmpeg("-f lavfi -i sine=f=700:r=8000 -t 0.5 -ac 1 -c:a adpcm_ms "
                           "-block_size 256 " +
                           file));
    const Bytes coded = codec_test::ReadWav(file).data;
    ASSERT_GE(coded.size(), 5 * 256u);
    CAudioDecoder together, first, second;
    ReadyDecoder(together, 1);
    ReadyDecoder(first, 1);
    ReadyDecoder(second, 1);
    const Decoded one = DecodeFrame(together, coded.data(), 2 * 256);
    const Decoded two = DecodeFrame(together, coded.data() + 2 * 256, 3 * 256);
    EXPECT_EQ(one.pcm, DecodeFrame(first, coded.data(), 2 * 256).pcm);
    EXPECT_EQ(two.pcm, DecodeFrame(second, coded.data() + 2 * 256, 3 * 256).pcm);
    EXPECT_EQ(one.pcm.size(), 2000u);
    EXPECT_EQ(two.pcm.size(), 3000u);
    together.Close();
    first.Close();
    second.Close();
}

// Damaged frames from the network never overrun anything: each decodes to at most twice
// what the stream estimates for its length (the room a frame gets), or fails.
TEST(DecoderLimits, RandomBytesNeverOverrun) {
    std::mt19937 random(7);
    for (int code = 1; code <= 5; ++code) {
        CAudioDecoder decoder;
        ReadyDecoder(decoder, code);
        for (int frame = 0; frame < 20; ++frame) {
            Bytes bytes(1 + random() % 4003);
            for (uint8_t& byte : bytes) {
                byte = static_cast<uint8_t>(random());
            }
            if (frame % 2 == 1 && bytes.size() > 4) {
                bytes[0] = 0xFF;  // an MP3 frame header start
                bytes[1] = 0xE3;
            }
            DWORD estimate = 0;
            ASSERT_EQ(acmStreamSize(decoder.stream, static_cast<DWORD>(bytes.size()), &estimate,
                                    ACM_STREAMSIZEF_SOURCE),
                      MMSYSERR_NOERROR);
            const Decoded decoded =
                DecodeFrame(decoder, bytes.data(), static_cast<DWORD>(bytes.size()));
            EXPECT_LE(decoded.pcm.size(), 2 * estimate);
        }
        decoder.Close();
    }
}

}  // namespace
