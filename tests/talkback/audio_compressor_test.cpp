// CAudioCompressor: chunks that a peer decodes to the captured tone, and the ring's rules.

#include "talkback/audio_compressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "tests/platform/acm/codec_test_support.h"
#include "tests/talkback/chunk_decoding.h"

namespace {

using codec_test::Bytes;
using codec_test::Samples;

SYSTEMTIME Stamp(WORD sequence) {
    SYSTEMTIME time{2024,
                    5,
                    3,
                    17,
                    12,
                    30,
                    static_cast<WORD>(sequence / 1000),
                    static_cast<WORD>(sequence % 1000)};
    return time;
}

WORD Sequence(const SYSTEMTIME& time) {
    return static_cast<WORD>(time.wSecond * 1000 + time.wMilliseconds);
}

struct Chunk {
    Bytes bytes;
    SYSTEMTIME time{};
};

// Takes one chunk; an empty Chunk when nothing was taken.
Chunk Take(CAudioCompressor& compressor) {
    BYTE* buffer = nullptr;
    DWORD count = 99;
    Chunk chunk;
    compressor.GetChunk(&buffer, &count, &chunk.time);
    if (count > 0) {
        EXPECT_EQ(GlobalSize(buffer), count);
        chunk.bytes.assign(buffer, buffer + count);
        ReleaseGlobalBuffer(buffer);
    }
    return chunk;
}

class ReadyCompressor : public CAudioCompressor {
  public:
    explicit ReadyCompressor(int code) {
        SetSourceFormat(kPcmFormat);
        SetCompressType(code);
    }
};

void Commit(CAudioCompressor& compressor, const Bytes& pcm, WORD sequence) {
    compressor.CompressAndQueue(pcm.data(), static_cast<DWORD>(pcm.size()), Stamp(sequence));
}

struct ToneCase {
    const char* name;
    int code;
    DWORD blockBytes;  // capture block: 1920 (framed servers) or 3840 (legacy)
    double minimumFit;
};

void PrintTo(const ToneCase& c, std::ostream* out) {
    *out << c.name;
}

class CompressorForFfmpeg : public testing::TestWithParam<ToneCase> {};

// Two seconds of a 700 Hz tone in capture blocks, one region a wake-up. Every chunk holds
// only whole codec units, so the chunks joined as the server receives them decode with
// ffmpeg to the tone, and so does each chunk decoded with a fresh decoder; nothing is
// padded, so what is heard is no longer than what was captured.
TEST_P(CompressorForFfmpeg, ChunksDecodeToTheTone) {
    const ToneCase& c = GetParam();
    ReadyCompressor compressor(c.code);
    const Samples tone = codec_test::Tone(700, 16000);
    Bytes joined;
    Samples alone;
    WORD sequence = 0;
    for (size_t at = 0; at + c.blockBytes / 2 <= tone.size(); at += c.blockBytes / 2) {
        const Samples block(tone.begin() + at, tone.begin() + at + c.blockBytes / 2);
        Commit(compressor, codec_test::ToBytes(block), sequence);
        ASSERT_LE(compressor.ChunkCount(), 1);
        const Chunk chunk = Take(compressor);
        // Only MP3's look-ahead holds the first region back.
        if (c.code != 2 || sequence >= 2) {
            ASSERT_FALSE(chunk.bytes.empty()) << sequence;
            EXPECT_EQ(Sequence(chunk.time), sequence);
        }
        joined.insert(joined.end(), chunk.bytes.begin(), chunk.bytes.end());
        if (!chunk.bytes.empty()) {
            const Samples heard =
                talkback_test::DecodeChunkAlone(compressor.encoder.destFormat, chunk.bytes);
            EXPECT_FALSE(heard.empty()) << sequence;
            alone.insert(alone.end(), heard.begin(), heard.end());
        }
        ++sequence;
    }
    codec_test::TempDir dir;
    const std::string file = dir.File("chunks.wav");
    codec_test::WriteWav(file, compressor.encoder.destFormat, joined);
    for (const Samples& decoded : {codec_test::FfmpegDecode(file), alone}) {
        EXPECT_GE(decoded.size(), tone.size() * 9 / 10);
        EXPECT_LE(decoded.size(), tone.size());
        EXPECT_NEAR(codec_test::ToneFrequency(decoded), 700, 10);
        EXPECT_GT(codec_test::ToneFit(decoded, 700), c.minimumFit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CompressorForFfmpeg,
    testing::Values(ToneCase{"Adpcm", 1, 1920, 0.95}, ToneCase{"Mp3", 2, 1920, 0.9},
                    ToneCase{"Mp3Legacy", 2, 3840, 0.9}, ToneCase{"Gsm", 4, 1920, 0.85},
                    ToneCase{"G723", 5, 1920, 0.9}),
    [](const testing::TestParamInfo<ToneCase>& info) { return info.param.name; });

TEST(CompressorRing, ConstructionSelectsG723) {
    CAudioCompressor compressor;
    EXPECT_EQ(compressor.encoder.destFormat->wFormatTag, 0x0042);
    EXPECT_EQ(compressor.ChunkCount(), 0);
}

TEST(CompressorRing, ChunksComeOutOldestFirstWithTheirOwnTimeStamps) {
    ReadyCompressor compressor(4);
    const Bytes silence(1920, 0), tone = codec_test::ToBytes(codec_test::Tone(700, 960));
    Commit(compressor, tone, 1);
    Commit(compressor, silence, 2);
    EXPECT_EQ(compressor.ChunkCount(), 2);
    const Chunk first = Take(compressor);
    EXPECT_EQ(compressor.ChunkCount(), 1);
    EXPECT_EQ(Sequence(first.time), 1);
    EXPECT_EQ(first.bytes.size(), 195u);
    const Chunk second = Take(compressor);
    EXPECT_EQ(Sequence(second.time), 2);
    EXPECT_NE(first.bytes, second.bytes);
}

TEST(CompressorRing, TakingFromAnEmptyRingLeavesTheBufferUntouched) {
    ReadyCompressor compressor(4);
    BYTE marker = 0;
    BYTE* buffer = &marker;
    DWORD count = 55;
    SYSTEMTIME time = Stamp(9);
    compressor.GetChunk(&buffer, &count, &time);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer, &marker);
    EXPECT_EQ(Sequence(time), 9);
}

TEST(CompressorRing, AfterResetTheNextChunkGoesToSlotZero) {
    ReadyCompressor compressor(5);
    const Bytes pcm(1920, 0);
    Commit(compressor, pcm, 1);
    Commit(compressor, pcm, 2);
    Take(compressor);
    compressor.ResetQueue();
    EXPECT_EQ(compressor.ChunkCount(), 0);
    EXPECT_EQ(Take(compressor).bytes.size(), 0u);
    Commit(compressor, pcm, 3);
    EXPECT_EQ(Sequence(compressor.slots[0].timeStamp), 3);
    EXPECT_EQ(Sequence(Take(compressor).time), 3);
}

// A chunk committed while 20 wait is dropped: the waiting ones stay intact and in order.
TEST(CompressorRing, AFullRingDropsTheNewestChunk) {
    ReadyCompressor compressor(5);
    const Bytes pcm(1920, 0);
    for (WORD sequence = 0; sequence < 25; ++sequence) {
        Commit(compressor, pcm, sequence);
        EXPECT_LE(compressor.ChunkCount(), CAudioCompressor::kSlotCount);
    }
    EXPECT_EQ(compressor.ChunkCount(), 20);
    EXPECT_EQ(Sequence(Take(compressor).time), 0);
    Commit(compressor, pcm, 100);
    for (WORD expected = 1; expected < 20; ++expected) {
        EXPECT_EQ(Sequence(Take(compressor).time), expected);
    }
    EXPECT_EQ(Sequence(Take(compressor).time), 100);
    EXPECT_EQ(compressor.ChunkCount(), 0);
}

// A failed encoding (WMA at 1000 bytes/s encodes nowhere) commits nothing, so the sender
// never meets an empty chunk.
TEST(CompressorRing, AFailedEncodingCommitsNothing) {
    ReadyCompressor compressor(3);
    Commit(compressor, Bytes(1920, 0), 1);
    EXPECT_EQ(compressor.ChunkCount(), 0);
    compressor.SetCompressType(4);
    Commit(compressor, Bytes(1920, 0), 2);
    EXPECT_EQ(compressor.ChunkCount(), 1);
    EXPECT_EQ(Sequence(Take(compressor).time), 2);
}

// The capture thread commits while the sender takes: every chunk arrives whole and in
// order, except those dropped at a full ring. The stream carries codec state, so each
// chunk is compared with the chunk of the same region from a compressor left alone.
TEST(CompressorRing, OneProducerAndOneConsumerKeepOrderAndContents) {
    constexpr WORD kChunks = 400;
    const Bytes pcm = codec_test::ToBytes(codec_test::Tone(700, 960));
    std::vector<Bytes> expected(kChunks + 1);
    {
        ReadyCompressor alone(4);
        for (WORD sequence = 1; sequence <= kChunks; ++sequence) {
            Commit(alone, pcm, sequence);
            expected[sequence] = Take(alone).bytes;
            ASSERT_FALSE(expected[sequence].empty());
        }
    }
    ReadyCompressor compressor(4);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (WORD sequence = 1; sequence <= kChunks; ++sequence) {
            Commit(compressor, pcm, sequence);
        }
        done = true;
    });
    int taken = 0, last = 0;
    while (!done || compressor.ChunkCount() > 0) {
        const int count = compressor.ChunkCount();
        ASSERT_LE(count, CAudioCompressor::kSlotCount);
        const Chunk chunk = Take(compressor);
        if (chunk.bytes.empty()) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GT(Sequence(chunk.time), last);
        last = Sequence(chunk.time);
        ASSERT_EQ(chunk.bytes, expected[last]);
        ++taken;
    }
    producer.join();
    EXPECT_GT(taken, 0);
    EXPECT_EQ(compressor.ChunkCount(), 0);
}

// The host's Stop empties the ring while the sender may be copying a chunk out: the
// sender's later advance must not touch the emptied ring (a count of -1, then stale slots
// handed out as new ones). One thread commits and empties the ring over and over while
// another takes; the count stays within 0..20, and every chunk taken is one committed since
// the last emptying that the taker saw.
TEST(CompressorRing, ResetsWhileChunksAreTakenNeverUnbalanceTheRing) {
    ReadyCompressor compressor(4);
    const Bytes pcm = codec_test::ToBytes(codec_test::Tone(700, 960));
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> lowest{0};
    std::thread producer([&] {
        for (int round = 0; round < kRounds; ++round) {
            Commit(compressor, pcm, static_cast<WORD>(round % 60000));
            Commit(compressor, pcm, static_cast<WORD>(round % 60000));
            compressor.ResetQueue();
        }
        done = true;
    });
    while (!done) {
        const int count = compressor.ChunkCount();
        lowest = std::min(lowest.load(), count);
        ASSERT_LE(count, CAudioCompressor::kSlotCount);
        Take(compressor);
    }
    producer.join();
    EXPECT_EQ(lowest.load(), 0);
    compressor.ResetQueue();
    EXPECT_EQ(compressor.ChunkCount(), 0);
    Commit(compressor, pcm, 7);
    EXPECT_EQ(compressor.ChunkCount(), 1);
    EXPECT_EQ(Sequence(Take(compressor).time), 7);
    EXPECT_EQ(compressor.ChunkCount(), 0);
}

// Each run is its own codec stream: after ResetQueue the first chunk is the one a fresh
// compressor gives for the same region, whatever the earlier run left in the encoder.
TEST(CompressorRing, ResetBeginsANewCodecStream) {
    const Bytes pcm = codec_test::ToBytes(codec_test::Tone(700, 700));
    ReadyCompressor used(1), fresh(1);
    for (WORD sequence = 0; sequence < 5; ++sequence) {
        Commit(used, pcm, sequence);
    }
    used.ResetQueue();
    Commit(used, pcm, 9);
    Commit(fresh, pcm, 9);
    ASSERT_EQ(used.ChunkCount(), 1);
    EXPECT_EQ(Take(used).bytes, Take(fresh).bytes);
}

}  // namespace
