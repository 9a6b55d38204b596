// CAudioDecoder against audio that ffmpeg encoded, and its selection and limits.

#include "playback/audio_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/global_memory.h"
#include "common/pcm_format.h"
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

TEST(DecoderLimits, EmptyAndOversizedFramesFail) {
    CAudioDecoder decoder;
    ReadyDecoder(decoder, 1);
    Bytes frame(40001, 0);
    BYTE* output = reinterpret_cast<BYTE*>(&frame);
    DWORD outputLength = 12345;
    EXPECT_FALSE(decoder.Decode(frame.data(), 0, &output, &outputLength));
    EXPECT_FALSE(decoder.Decode(frame.data(), 40001, &output, &outputLength));
    // 21 ADPCM blocks would need 21,000 bytes; twice that exceeds the 40,000-byte area.
    EXPECT_FALSE(decoder.Decode(frame.data(), 20 * 256 + 1, &output, &outputLength));
    EXPECT_EQ(output, reinterpret_cast<BYTE*>(&frame));
    EXPECT_EQ(outputLength, 12345u);
    const Decoded largest = DecodeFrame(decoder, frame.data(), 20 * 256);
    EXPECT_TRUE(largest.ok);
    EXPECT_EQ(largest.pcm.size(), 20000u);
    decoder.Close();
}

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

// Damaged frames from the network never overrun anything: each decodes to at most the
// work area or fails.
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
            const Decoded decoded =
                DecodeFrame(decoder, bytes.data(), static_cast<DWORD>(bytes.size()));
            EXPECT_LE(decoded.pcm.size(), CAudioDecoder::kWorkAreaSize);
        }
        decoder.Close();
    }
}

}  // namespace
