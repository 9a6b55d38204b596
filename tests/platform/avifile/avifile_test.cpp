// The AVI reader and writer: round trips, key-frame search, audio lengths in samples,
// files of real peers (ffmpeg writes, ffprobe reads), completion under the final name only,
// and damaged files refused without reading out of bounds.

#include "platform/avifile/avifile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>

#include "tests/platform/avifile/riff_fixture.h"
#include "tests/platform/avifile/test_files.h"

using namespace avi_test;

namespace {

// Ties library start and stop to scope. Tests declare it before their TempDir, so AVIFileExit runs
// last, also when a failed ASSERT returns early from the test body.
struct LibraryUse {
    LibraryUse() { AVIFileInit(); }
    ~LibraryUse() { AVIFileExit(); }
};

// Every field not passed in stays zero. Rate divided by scale gives samples per second: 10 over 1
// is ten frames, 16000 over 2 is 8000 audio samples. A sample size of 0 makes each written chunk
// one sample of its own length; any other value makes the stream a run of equal samples whose
// length follows from its bytes.
AVISTREAMINFO StreamInfo(DWORD type, DWORD scale, DWORD rate, DWORD sampleSize) {
    AVISTREAMINFO info{};
    info.fccType = type;
    info.dwScale = scale;
    info.dwRate = rate;
    info.dwSampleSize = sampleSize;
    return info;
}

// A video format of a codec that ffmpeg does not know (its frames are opaque bytes and
// their key-frame flags come from the index alone), or of MJPEG.
Bytes VideoFormat(DWORD imageSize, DWORD compression = mmioFOURCC('T', 'V', 'I', 'D')) {
    // The header says 160 by 120, one plane, 24 bits. No palette or extra bytes follow, so the
    // result is the bare 40-byte structure, which is why callers may pass 40 as its size.
    BITMAPINFOHEADER bitmap{40, 160, 120, 1, 24, compression, imageSize, 0, 0, 0, 0};
    Bytes format(sizeof(bitmap));
    std::memcpy(format.data(), &bitmap, sizeof(bitmap));
    return format;
}

// 8000 Hz mono with 16 bits gives blocks of 2 bytes and 16000 bytes per second. The final 0 says
// that no extra bytes follow the structure.
Bytes AudioFormat() {
    WAVEFORMATEX wave{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    Bytes format(sizeof(wave));
    std::memcpy(format.data(), &wave, sizeof(wave));
    return format;
}

// Reads one sample in two steps: a call with a null buffer asks for the size, a second call
// fetches the bytes. Suits streams with sample size 0, where a sample is a whole chunk and may be
// empty.
Bytes ReadSample(PAVISTREAM stream, LONG position) {
    LONG needed = -1;
    EXPECT_EQ(AVIStreamRead(stream, position, 1, nullptr, 0, &needed, nullptr), AVIERR_OK);
    // At least one byte is allocated, since an empty vector may hand out a null pointer and the
    // second call would then be another size query. The lower bound also keeps a failed query,
    // which leaves -1, from becoming a huge size.
    Bytes sample(std::max<LONG>(needed, 1));
    LONG bytes = -1;
    LONG samples = -1;
    EXPECT_EQ(
        AVIStreamRead(stream, position, 1, sample.data(), LONG(sample.size()), &bytes, &samples),
        AVIERR_OK);
    EXPECT_EQ(samples, 1);
    // Cuts the buffer to what was really read, so an empty frame comes back as an empty vector
    // despite the one byte allocated above.
    sample.resize(std::max<LONG>(bytes, 0));
    return sample;
}

// Fetches the whole stream with one read, after a null-buffer call for the byte count. Because the
// sample count must equal the stream length, a read that stopped at a chunk boundary would be
// noticed.
Bytes ReadAllAudio(PAVISTREAM stream) {
    LONG bytes = 0;
    LONG samples = 0;
    LONG start = AVIStreamStart(stream);
    LONG length = AVIStreamLength(stream);
    EXPECT_EQ(AVIStreamRead(stream, start, length, nullptr, 0, &bytes, &samples), AVIERR_OK);
    Bytes audio(bytes);
    EXPECT_EQ(AVIStreamRead(stream, start, length, audio.data(), bytes, &bytes, &samples),
              AVIERR_OK);
    EXPECT_EQ(samples, length);
    return audio;
}

// What a test writes into one stream, and reads back.
struct WrittenStream {
    // With sample size 0 each entry of chunks is one sample. Otherwise the entries are just pieces
    // of a byte stream and may even split a sample. The keys list may be shorter than chunks;
    // entries past its end count as no key frame.
    AVISTREAMINFO info;
    Bytes format;
    std::vector<Bytes> chunks;
    std::vector<bool> keys;
};

// Writes in the order the library needs: create the stream, set its format, write, release the
// stream, and release the file last, which completes it. The ASSERTs return from this helper
// alone; the calling test records the failure but runs on.
void WriteAviFile(const std::string& path, const std::vector<WrittenStream>& streams) {
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE | OF_SHARE_DENY_WRITE, nullptr),
              AVIERR_OK);
    // Streams one after another, as the merge writes them: all of one, then the next.
    for (const WrittenStream& written : streams) {
        PAVISTREAM stream = nullptr;
        ASSERT_EQ(AVIFileCreateStream(file, &stream, &written.info), AVIERR_OK);
        ASSERT_EQ(AVIStreamSetFormat(stream, 0, written.format.data(), LONG(written.format.size())),
                  AVIERR_OK);
        for (size_t i = 0; i < written.chunks.size(); ++i) {
            // Audio and text streams leave keys empty, so the bounds check comes before the
            // lookup.
            bool key = i < written.keys.size() && written.keys[i];
            LONG samples = -1;
            LONG bytes = -1;
            // Positions count from 0 even for a stream whose dwStart is not 0; the start shows up
            // when reading. The sample count of 1 is passed for audio pieces as well, whose length
            // is nevertheless counted from their bytes.
            ASSERT_EQ(AVIStreamWrite(stream, LONG(i), 1, written.chunks[i].data(),
                                     LONG(written.chunks[i].size()), key ? AVIIF_KEYFRAME : 0,
                                     &samples, &bytes),
                      AVIERR_OK);
            EXPECT_EQ(bytes, LONG(written.chunks[i].size()));
        }
        EXPECT_EQ(AVIStreamRelease(stream), 0u);
    }
    EXPECT_EQ(AVIFileRelease(file), 0u);
}

// One stream of each kind, with sizes picked to hit edge cases: odd chunks that RIFF pads to an
// even offset, empty chunks, audio pieces that split a sample, and a start position other than 0.
std::vector<WrittenStream> ThreeStreams() {
    WrittenStream video{StreamInfo(streamtypeVIDEO, 1, 10, 0), VideoFormat(0), {}, {}};
    video.info.fccHandler = mmioFOURCC('T', 'V', 'I', 'D');
    video.info.dwQuality = 7500;
    video.info.rcFrame = {0, 0, 160, 120};
    std::strcpy(video.info.szName, "camera one");
    for (uint32_t i = 0; i < 12; ++i) {
        // Sizes run 301, 398, 495 and so on, with frame 4 empty.
        video.chunks.push_back(PatternBytes(i == 4 ? 0 : 301 + 97 * i, i));  // odd, even, empty
        // Key frames are 0, 5 and 10.
        video.keys.push_back(i % 5 == 0);
    }
    WrittenStream audio{StreamInfo(streamtypeAUDIO, 2, 16000, 2), AudioFormat(), {}, {}};
    audio.info.dwQuality = 10000;
    // The pieces add up to 290 bytes, or 145 samples of 2 bytes. The pieces of 7 and 33 bytes end
    // in the middle of a sample, which the next bytes complete.
    for (size_t size : {50, 50, 50, 7, 50, 0, 33, 50}) {
        audio.chunks.push_back(PatternBytes(size, uint32_t(100 + size)));
    }
    WrittenStream text{StreamInfo(streamtypeTEXT, 1, 10, 0), Bytes{1, 2, 3, 4}, {}, {}};
    // Five chunks from start 3 occupy positions 3 to 7 when read back.
    text.info.dwStart = 3;
    for (uint32_t i = 0; i < 5; ++i) {
        // 257 is odd, so each text chunk needs a padding byte in the file, which must not come
        // back as data.
        text.chunks.push_back(PatternBytes(257, 200 + i));
    }
    return {video, audio, text};
}

// The expected value for reads that ignore chunk borders.
Bytes Concatenated(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const Bytes& chunk : chunks) {
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    return all;
}

// Writes the three streams, reopens the file and compares header fields, format and data of each
// stream with what went in.
TEST(AviFileRoundTrip, StreamsHeadersFormatsAndSamplesComeBackAsWritten) {
    LibraryUse library;
    TempDir dir;
    std::vector<WrittenStream> written = ThreeStreams();
    WriteAviFile(dir / "three.avi", written);

    PAVIFILE file = nullptr;
    // Just a sharing flag is given here: OF_READ is zero in Win32, so this opens the file for
    // reading.
    ASSERT_EQ(AVIFileOpen(&file, (dir / "three.avi").c_str(), OF_SHARE_DENY_READ, nullptr),
              AVIERR_OK);
    for (LONG number = 0; number < 3; ++number) {
        SCOPED_TRACE(number);
        const WrittenStream& expected = written[number];
        PAVISTREAM stream = nullptr;
        // Type 0 matches any stream, so the number counts through the file in the order the
        // streams were created.
        ASSERT_EQ(AVIFileGetStream(file, &stream, 0, number), AVIERR_OK);
        AVISTREAMINFO info;
        ASSERT_EQ(AVIStreamInfo(stream, &info, sizeof(info)), AVIERR_OK);
        EXPECT_EQ(info.fccType, expected.info.fccType);
        EXPECT_EQ(info.fccHandler, expected.info.fccHandler);
        EXPECT_EQ(info.dwScale, expected.info.dwScale);
        EXPECT_EQ(info.dwRate, expected.info.dwRate);
        EXPECT_EQ(info.dwStart, expected.info.dwStart);
        EXPECT_EQ(info.dwQuality, expected.info.dwQuality);
        EXPECT_EQ(info.dwSampleSize, expected.info.dwSampleSize);
        EXPECT_EQ(info.rcFrame.right, expected.info.rcFrame.right);
        EXPECT_EQ(info.rcFrame.bottom, expected.info.rcFrame.bottom);
        EXPECT_STREQ(info.szName, expected.info.szName);
        EXPECT_EQ(LONG(info.dwLength), AVIStreamLength(stream));
        EXPECT_EQ(AVIStreamStart(stream), LONG(expected.info.dwStart));

        LONG formatSize = 0;
        // As with samples, a null buffer asks for the size, and the second call fills a buffer of
        // exactly that size.
        ASSERT_EQ(AVIStreamReadFormat(stream, 0, nullptr, &formatSize), AVIERR_OK);
        Bytes format(formatSize);
        ASSERT_EQ(AVIStreamReadFormat(stream, 0, format.data(), &formatSize), AVIERR_OK);
        EXPECT_EQ(format, expected.format);

        // Streams with a fixed sample size are compared as one run of bytes, since sample
        // positions there do not match the written pieces. The others are compared chunk by chunk.
        if (expected.info.dwSampleSize != 0) {
            EXPECT_EQ(ReadAllAudio(stream), Concatenated(expected.chunks));
        } else {
            ASSERT_EQ(AVIStreamLength(stream), LONG(expected.chunks.size()));
            for (size_t i = 0; i < expected.chunks.size(); ++i) {
                // Reading starts at the stream's start, so text chunk 0 is asked for at position
                // 3.
                EXPECT_EQ(ReadSample(stream, AVIStreamStart(stream) + LONG(i)), expected.chunks[i])
                    << "sample " << i;
            }
        }
        AVIStreamRelease(stream);
    }
    PAVISTREAM none = nullptr;
    // The streams are numbered 0 to 2, so 3 finds none, and the output pointer must stay null.
    EXPECT_EQ(AVIFileGetStream(file, &none, 0, 3), AVIERR_NODATA);
    EXPECT_EQ(none, nullptr);
    PAVISTREAM text = nullptr;
    // With a type given, the number counts within that type: the third stream of the file is text
    // stream 0.
    ASSERT_EQ(AVIFileGetStream(file, &text, streamtypeTEXT, 0), AVIERR_OK);
    EXPECT_EQ(AVIStreamLength(text), 5);
    AVIStreamRelease(text);
    // Zero means that no reference is left, so the stream references taken above no longer hold
    // the file.
    EXPECT_EQ(AVIFileRelease(file), 0u);
}

TEST(AviFileRoundTrip, ReadsReportSizesAndRefuseSmallBuffers) {
    LibraryUse library;
    TempDir dir;
    std::vector<WrittenStream> written = ThreeStreams();
    WriteAviFile(dir / "three.avi", written);
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpen(&file, (dir / "three.avi").c_str(), OF_READ, nullptr), AVIERR_OK);
    PAVISTREAM video = nullptr;
    PAVISTREAM audio = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &video, streamtypeVIDEO, 0), AVIERR_OK);
    ASSERT_EQ(AVIFileGetStream(file, &audio, streamtypeAUDIO, 0), AVIERR_OK);

    Bytes small(100);
    LONG bytes = 0;
    // Frame 1 has 398 bytes and the buffer 100. The call must fail but still report the size
    // needed, so that a caller can allocate and try again.
    EXPECT_EQ(AVIStreamRead(video, 1, 1, small.data(), 100, &bytes, nullptr),
              AVIERR_BUFFERTOOSMALL);
    EXPECT_EQ(bytes, LONG(written[0].chunks[1].size()));
    // Valid positions are 0 to 11; one past the end and one before the start are both refused as
    // bad parameters.
    EXPECT_EQ(AVIStreamRead(video, 12, 1, small.data(), 100, &bytes, nullptr), AVIERR_BADPARAM);
    EXPECT_EQ(AVIStreamRead(video, -1, 1, small.data(), 100, &bytes, nullptr), AVIERR_BADPARAM);

    // Audio: a read across chunk boundaries from an odd sample, as many samples as fit.
    Bytes all = Concatenated(written[1].chunks);
    LONG samples = 0;
    Bytes part(61);
    // Sample 20 begins at byte 40, inside the first 50-byte chunk. Of the 1000 samples asked for,
    // 61 bytes hold 30 whole ones, so bytes 40 to 99 are returned, crossing the border at 50, and
    // the last buffer byte stays unused.
    ASSERT_EQ(AVIStreamRead(audio, 20, 1000, part.data(), 61, &bytes, &samples), AVIERR_OK);
    EXPECT_EQ(samples, 30);
    EXPECT_EQ(bytes, 60);
    EXPECT_EQ(Bytes(part.begin(), part.begin() + 60), Bytes(all.begin() + 40, all.begin() + 100));
    // One byte cannot hold a 2-byte sample, so this is an error and not a successful read of
    // nothing.
    EXPECT_EQ(AVIStreamRead(audio, 0, 1, part.data(), 1, &bytes, &samples), AVIERR_BUFFERTOOSMALL);
    AVIStreamRelease(video);
    AVIStreamRelease(audio);
    AVIFileRelease(file);
}

// An independent reader checks the written file, so an error shared by our writer and our reader
// would still show.
TEST(AviFileRoundTrip, FfprobeReadsTheWrittenFile) {
    LibraryUse library;
    TempDir dir;
    std::vector<WrittenStream> written = ThreeStreams();
    WriteAviFile(dir / "three.avi", written);
    // The audio time base is 2/16000 in lowest terms, 1/8000, and ffprobe lists the text stream as
    // a subtitle.
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_type,time_base -of csv=p=0 " +
                         Quote(dir / "three.avi")),
              "video,1/10\naudio,1/8000\nsubtitle,1/10\n");
    std::ostringstream expected;
    // Builds one line per video packet, size and key flag, in ffprobe's own output form. Frame 4
    // is empty, so eleven lines remain of twelve frames.
    for (size_t i = 0; i < written[0].chunks.size(); ++i) {
        if (!written[0].chunks[i].empty()) {  // ffmpeg drops empty video chunks
            expected << written[0].chunks[i].size() << "," << (written[0].keys[i] ? "K_" : "__")
                     << "\n";
        }
    }
    EXPECT_EQ(
        RunCommand(
            "ffprobe -v error -select_streams v -show_entries packet=size,flags -of csv=p=0 " +
            Quote(dir / "three.avi")),
        expected.str());
    // The 7- and 33-byte pieces are padded in the file; comparing the joined payload shows that
    // the chunk sizes leave the padding out.
    EXPECT_EQ(ExtractPackets(dir / "three.avi", "a", "s16le", dir),
              Concatenated(written[1].chunks));
    EXPECT_EQ(ExtractPackets(dir / "three.avi", "s", "data", dir), Concatenated(written[2].chunks));
}

// The length must come from the total of bytes divided by the sample size. It is checked three
// times: while writing, after reopening, and in the raw stream header.
TEST(AviFileAudioLength, CountsSamplesOfTheSampleSizeWhateverTheWriteSizes) {
    struct Case {
        DWORD sampleSize;
        std::vector<size_t> writes;
        LONG samples;
    };
    // Two pieces of 7 bytes make 14 bytes, or 7 samples; rounding each piece down on its own would
    // give 3 + 3 = 6. The 120 bytes of the fourth case give 30 samples of 4 bytes, and a stream
    // without writes has length 0.
    const Case cases[] = {
        {2, {50, 50, 50}, 75}, {2, {50, 50, 20}, 60},
        {2, {7, 7}, 7},  // pieces that split samples still add up
        {4, {50, 50, 20}, 30}, {2, {}, 0},
    };
    LibraryUse library;
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        // Sample size and expected length together name the file, so a new case needs a pair not
        // yet used, or it writes over an earlier file.
        std::string path = dir / ("audio" + std::to_string(c.sampleSize) + "-" +
                                  std::to_string(c.samples) + ".avi");
        PAVIFILE file = nullptr;
        ASSERT_EQ(AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE, nullptr), AVIERR_OK);
        AVISTREAMINFO info =
            StreamInfo(streamtypeAUDIO, c.sampleSize, 8000 * c.sampleSize, c.sampleSize);
        PAVISTREAM stream = nullptr;
        ASSERT_EQ(AVIFileCreateStream(file, &stream, &info), AVIERR_OK);
        // The format keeps its 2-byte blocks even in the 4-byte case. The expected 30 samples
        // therefore follow from dwSampleSize in the stream header, not from the wave format.
        Bytes format = AudioFormat();
        ASSERT_EQ(AVIStreamSetFormat(stream, 0, format.data(), LONG(format.size())), AVIERR_OK);
        LONG k = 0;
        for (size_t size : c.writes) {
            Bytes piece = PatternBytes(size, uint32_t(k));
            // Each write claims one sample whatever its size, and the claim must not influence the
            // length.
            ASSERT_EQ(AVIStreamWrite(stream, k++, 1, piece.data(), LONG(size), 0, nullptr, nullptr),
                      AVIERR_OK);
        }
        // The length is already right while the file is being written, before anything is
        // released.
        EXPECT_EQ(AVIStreamLength(stream), c.samples);
        AVIStreamRelease(stream);
        AVIFileRelease(file);

        ASSERT_EQ(AVIFileOpen(&file, path.c_str(), OF_READ, nullptr), AVIERR_OK);
        ASSERT_EQ(AVIFileGetStream(file, &stream, streamtypeAUDIO, 0), AVIERR_OK);
        EXPECT_EQ(AVIStreamLength(stream), c.samples);
        // Looks at the bytes on disk without the library, so a wrong stored length cannot be
        // hidden by a reader that works it out anew.
        std::vector<RawStream> raw = ReadRawStreams(ReadBytes(path));
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(raw[0].Field(32), DWORD(c.samples));  // dwLength
        AVIStreamRelease(stream);
        AVIFileRelease(file);
    }
}

TEST(AviFileKeyFrames, FindSampleSearchesKeyFramesBothWays) {
    // Ten frames from position 5 (dwStart), key frames at 5, 8 and 12; frame 9 is empty.
    WrittenStream video{StreamInfo(streamtypeVIDEO, 1, 25, 0), VideoFormat(0), {}, {}};
    // The ten frames take positions 5 to 14, so index i in the loop below is position 5 + i.
    video.info.dwStart = 5;
    for (int i = 0; i < 10; ++i) {
        video.chunks.push_back(PatternBytes(i == 4 ? 0 : 64, uint32_t(i)));
        video.keys.push_back(i == 0 || i == 3 || i == 7);
    }
    struct Case {
        LONG position;
        LONG flags;
        LONG found;
    };
    // A backward search from 40 starts at the end and finds 12, while one from 4 lies before the
    // first frame and finds nothing. FIND_FROM_START ignores the position given. FIND_ANY skips
    // the empty frame 9, giving 10 forwards and 8 backwards. An unknown flag bit makes the whole
    // search fail with -1.
    const Case cases[] = {
        {5, FIND_KEY | FIND_PREV, 5},        {7, FIND_KEY | FIND_PREV, 5},
        {8, FIND_KEY | FIND_PREV, 8},        {11, FIND_KEY | FIND_PREV, 8},
        {12, FIND_KEY | FIND_PREV, 12},      {40, FIND_KEY | FIND_PREV, 12},
        {4, FIND_KEY | FIND_PREV, -1},       {6, FIND_KEY | FIND_NEXT, 8},
        {13, FIND_KEY | FIND_NEXT, -1},      {0, FIND_KEY | FIND_NEXT, 5},
        {11, FIND_KEY | FIND_FROM_START, 5}, {9, FIND_ANY | FIND_NEXT, 10},
        {9, FIND_ANY | FIND_PREV, 8},        {14, FIND_ANY | FIND_PREV, 14},
        {15, FIND_ANY | FIND_NEXT, -1},      {6, FIND_KEY | FIND_PREV | 0x1000, -1},
    };
    LibraryUse library;
    TempDir dir;
    WriteAviFile(dir / "keys.avi", {video});
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpen(&file, (dir / "keys.avi").c_str(), OF_READ, nullptr), AVIERR_OK);
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &stream, streamtypeVIDEO, 0), AVIERR_OK);
    for (const Case& c : cases) {
        EXPECT_EQ(AVIStreamFindSample(stream, c.position, c.flags), c.found)
            << "position " << c.position << " flags 0x" << std::hex << c.flags;
    }
    AVIStreamRelease(stream);
    AVIFileRelease(file);
}

// An existing file keeps its old content through creating, writing and releasing the stream;
// releasing the file itself is what replaces it.
TEST(AviFileWriting, TheFileReachesItsNameOnlyWhenComplete) {
    LibraryUse library;
    TempDir dir;
    WriteBytes(dir / "out.avi", Bytes{'o', 'l', 'd'});
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpen(&file, (dir / "out.avi").c_str(), OF_CREATE | OF_WRITE, nullptr),
              AVIERR_OK);
    AVISTREAMINFO info = StreamInfo(streamtypeVIDEO, 1, 10, 0);
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIFileCreateStream(file, &stream, &info), AVIERR_OK);
    // MJPEG is used here because ffprobe knows it and can name the codec in the check at the end.
    Bytes format = VideoFormat(0, mmioFOURCC('M', 'J', 'P', 'G'));
    ASSERT_EQ(AVIStreamSetFormat(stream, 0, format.data(), 40), AVIERR_OK);
    Bytes frame = PatternBytes(3000, 1);
    ASSERT_EQ(AVIStreamWrite(stream, 0, 1, frame.data(), 3000, AVIIF_KEYFRAME, nullptr, nullptr),
              AVIERR_OK);
    EXPECT_EQ(ReadBytes(dir / "out.avi"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Names(), std::set<std::string>{"out.avi"});  // the file being built has no name
    AVIStreamRelease(stream);
    EXPECT_EQ(ReadBytes(dir / "out.avi"), (Bytes{'o', 'l', 'd'}));  // the file holds a reference
    // The last reference goes here, so the headers and index are finished and the new file takes
    // the name, replacing the old content.
    AVIFileRelease(file);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"out.avi"});
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,nb_frames -of csv=p=0 " +
                         Quote(dir / "out.avi")),
              "mjpeg,1\n");
}

// Opens `path` for writing with one video stream and one frame written: a file half built.
PAVIFILE StartWriting(const std::string& path) {
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    // Failures are returned as null instead of asserted: gtest's ASSERT macros need a void
    // function, and one caller runs in a forked child whose test results would not reach the
    // parent.
    if (FAILED(AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE, nullptr))) {
        return nullptr;
    }
    AVISTREAMINFO info = StreamInfo(streamtypeVIDEO, 1, 10, 0);
    Bytes format = VideoFormat(0);
    Bytes frame = PatternBytes(3 << 20, 4);  // past the write buffer: on the disk already
    if (FAILED(AVIFileCreateStream(file, &stream, &info)) ||
        FAILED(AVIStreamSetFormat(stream, 0, format.data(), 40)) ||
        FAILED(AVIStreamWrite(stream, 0, 1, frame.data(), LONG(frame.size()), AVIIF_KEYFRAME,
                              nullptr, nullptr))) {
        AVIFileRelease(file);
        return nullptr;
    }
    // The file keeps the stream alive, so this reference is not needed any more. The caller owns
    // the returned file, and releasing it completes the file under its name.
    AVIStreamRelease(stream);
    return file;
}

// A child process builds half a file and is killed. The parent then checks that the folder holds
// nothing but the old file, unchanged.
TEST(AviFileWriting, AKilledWriterLeavesNothingBesideTheFile) {
    TempDir dir;
    WriteBytes(dir / "out.avi", Bytes{'o', 'l', 'd'});
    // The pipe carries one byte from child to parent, so the kill cannot come before the file is
    // half built.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The library is started in the child alone; the parent never uses it in this test.
        AVIFileInit();
        char built = StartWriting(dir / "out.avi") != nullptr ? 'y' : 'n';
        (void)!write(ready[1], &built, 1);
        pause();  // killed here, mid-file
        // Should pause ever return, _exit ends the child without running the destructors and exit
        // handlers it copied from the parent, such as the one that deletes the shared folder.
        _exit(0);
    }
    // The parent gives up its write end, so if the child dies early the read below returns 0
    // instead of blocking forever.
    close(ready[1]);
    char built = 0;
    ASSERT_EQ(read(ready[0], &built, 1), 1);
    close(ready[0]);
    // SIGKILL cannot be caught, so no cleanup code runs in the child; whatever tidies up must be
    // done by the system when it closes the child's files.
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, as its files may still be open right after the signal.
    waitpid(child, &status, 0);
    EXPECT_EQ(built, 'y');
    EXPECT_EQ(dir.Names(), std::set<std::string>{"out.avi"});
    EXPECT_EQ(ReadBytes(dir / "out.avi"), (Bytes{'o', 'l', 'd'}));
}

// A name counts as ours if it is ".avi-" followed by exactly eight hexadecimal digits in either
// case. The other names break this by seven digits, nine digits, a letter x, or something in
// front.
TEST(AviFileWriting, HiddenFilesLeftByAKilledWriterGoWhenTheNextFileIsCreated) {
    LibraryUse library;
    TempDir dir;
    // Left by a killed writer: ours by name and unlocked. Held by a live writer: locked.
    // Not of our naming: someone else's.
    for (const char* name : {".avi-0123abcd", ".avi-89ABCDEF", ".avi-00000001", ".avi-1234567",
                             ".avi-0123abcde", ".avi-0123abcx", "x.avi-01234567"}) {
        WriteBytes(dir / name, Bytes{'x'});
    }
    // A flock lock belongs to the open file, not to the process, so this lock also stands in the
    // way of the library's own attempt, though both run in the same process.
    int held = open((dir / ".avi-00000001").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    PAVIFILE file = StartWriting(dir / "out.avi");
    ASSERT_NE(file, nullptr);
    AVIFileRelease(file);
    // The lock is held until the new file is complete, so it covers every moment at which
    // leftovers might be removed.
    close(held);
    // Just the two unlocked files with matching names are gone; the locked one and the four with
    // other names remain.
    EXPECT_EQ(dir.Names(),
              (std::set<std::string>{"out.avi", ".avi-00000001", ".avi-1234567", ".avi-0123abcde",
                                     ".avi-0123abcx", "x.avi-01234567"}));
    EXPECT_EQ(RunCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
                         "-of csv=p=0 " +
                         Quote(dir / "out.avi")),
              "1\n");
}

// A write error in the middle must leave the old file as it was and no partial file next to it,
// even after the normal releases.
TEST(AviFileWriting, AFailedWriteLeavesNothingBehind) {
    LibraryUse library;
    TempDir dir;
    WriteBytes(dir / "out.avi", Bytes{'o', 'l', 'd'});
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpen(&file, (dir / "out.avi").c_str(), OF_CREATE | OF_WRITE, nullptr),
              AVIERR_OK);
    AVISTREAMINFO info = StreamInfo(streamtypeVIDEO, 1, 10, 0);
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIFileCreateStream(file, &stream, &info), AVIERR_OK);
    Bytes format = VideoFormat(0);
    ASSERT_EQ(AVIStreamSetFormat(stream, 0, format.data(), 40), AVIERR_OK);
    {
        // The disk "fills up" at 64 KiB, even for root.
        FileSizeLimit limit(64 * 1024);
        Bytes frame = PatternBytes(20000, 2);
        HRESULT last = AVIERR_OK;
        // Written data is buffered, so the error may surface some writes after the limit is
        // crossed. Eighty frames of 20000 bytes are 1.6 million bytes, far beyond 65536, and the
        // loop stops at the first failure.
        for (int i = 0; i < 80 && SUCCEEDED(last); ++i) {
            last = AVIStreamWrite(stream, i, 1, frame.data(), 20000, 0, nullptr, nullptr);
        }
        EXPECT_EQ(last, AVIERR_FILEWRITE);
        // Both releases happen while the limit still holds, so the failed file is also closed
        // under a full disk.
        AVIStreamRelease(stream);
        AVIFileRelease(file);
    }
    EXPECT_EQ(dir.Names(), std::set<std::string>{"out.avi"});
    EXPECT_EQ(ReadBytes(dir / "out.avi"), (Bytes{'o', 'l', 'd'}));
}

// Covers a missing folder, writing without creating, headers that do not fit, a format change
// after the first sample, and reading from a stream being written.
TEST(AviFileWriting, RefusesWhatItCannotWrite) {
    LibraryUse library;
    TempDir dir;
    PAVIFILE file = nullptr;
    EXPECT_EQ(AVIFileOpen(&file, (dir / "missing/out.avi").c_str(), OF_CREATE | OF_WRITE, nullptr),
              AVIERR_FILEOPEN);
    EXPECT_EQ(file, nullptr);
    // Without OF_CREATE this would mean changing a file in place, which the library does not
    // offer.
    EXPECT_EQ(AVIFileOpen(&file, (dir / "x.avi").c_str(), OF_WRITE, nullptr), AVIERR_UNSUPPORTED);
    ASSERT_EQ(AVIFileOpen(&file, (dir / "x.avi").c_str(), OF_CREATE | OF_WRITE, nullptr),
              AVIERR_OK);
    AVISTREAMINFO info = StreamInfo(streamtypeVIDEO, 1, 10, 0);
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIFileCreateStream(file, &stream, &info), AVIERR_OK);
    Bytes huge(9000);  // more than the space kept for the headers
    EXPECT_EQ(AVIStreamSetFormat(stream, 0, huge.data(), LONG(huge.size())), AVIERR_UNSUPPORTED);
    Bytes format = VideoFormat(0);
    // The refused format does no lasting harm: the same stream still accepts one that fits.
    ASSERT_EQ(AVIStreamSetFormat(stream, 0, format.data(), 40), AVIERR_OK);
    ASSERT_EQ(AVIStreamWrite(stream, 0, 1, format.data(), 40, 0, nullptr, nullptr), AVIERR_OK);
    // Sample 0 is already written, so a new format from position 1 on would be a change within the
    // stream.
    EXPECT_EQ(AVIStreamSetFormat(stream, 1, format.data(), 40), AVIERR_UNSUPPORTED);
    LONG bytes = 0;
    EXPECT_EQ(AVIStreamRead(stream, 0, 1, huge.data(), 40, &bytes, nullptr), AVIERR_UNSUPPORTED);
    AVIStreamRelease(stream);
    AVIFileRelease(file);
}

// Reads a file made by ffmpeg and compares frame sizes, key flags and payload with what ffmpeg's
// own tools report for it.
TEST(AviFileReading, FfmpegFileGivesTheFramesAndAudioFfmpegSees) {
    LibraryUse library;
    TempDir dir;
    ASSERT_TRUE(MakeFfmpegAvi(dir / "in.avi", "mpeg4"));
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpen(&file, (dir / "in.avi").c_str(), OF_READ, nullptr), AVIERR_OK);
    PAVISTREAM video = nullptr;
    PAVISTREAM audio = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &video, 0, 0), AVIERR_OK);
    ASSERT_EQ(AVIFileGetStream(file, &audio, 0, 1), AVIERR_OK);
    AVISTREAMINFO info;
    ASSERT_EQ(AVIStreamInfo(video, &info, sizeof(info)), AVIERR_OK);
    EXPECT_EQ(info.fccType, streamtypeVIDEO);
    ASSERT_EQ(AVIStreamInfo(audio, &info, sizeof(info)), AVIERR_OK);
    EXPECT_EQ(info.fccType, streamtypeAUDIO);
    EXPECT_EQ(info.dwSampleSize, 2u);

    std::ostringstream packets;
    std::vector<Bytes> frames;
    for (LONG j = AVIStreamStart(video); j < AVIStreamStart(video) + AVIStreamLength(video); ++j) {
        frames.push_back(ReadSample(video, j));
        // A backward search includes its starting position, so it returns j itself exactly when
        // frame j is a key frame.
        bool key = AVIStreamFindSample(video, j, FIND_KEY | FIND_PREV) == j;
        packets << frames.back().size() << "," << (key ? "K_" : "__") << "\n";
    }
    EXPECT_EQ(frames.size(), 15u);
    EXPECT_EQ(packets.str(), RunCommand("ffprobe -v error -select_streams v -show_entries "
                                        "packet=size,flags -of csv=p=0 " +
                                        Quote(dir / "in.avi")));
    EXPECT_EQ(Concatenated(frames), ExtractPackets(dir / "in.avi", "v", "rawvideo", dir));
    EXPECT_EQ(ReadAllAudio(audio), ExtractPackets(dir / "in.avi", "a", "s16le", dir));
    AVIStreamRelease(video);
    AVIStreamRelease(audio);
    AVIFileRelease(file);
}

// Input for files put together by BuildAviFile instead of our writer, so the reader is tested
// apart from it and can be given layouts of other programs.
std::vector<FixtureStream> FixtureStreams() {
    FixtureStream video{"vids", "TVID", 1, 10, 0, 0, 0, VideoFormat(0), {}, {}};
    FixtureStream audio{"auds", "", 2, 16000, 0, 0, 2, AudioFormat(), {}, {}};
    for (uint32_t i = 0; i < 6; ++i) {
        // Sizes 1000, 1333, 1666 and so on alternate between even and odd, so every second frame
        // needs padding. Key frames are 0 and 3; the audio chunks are all whole samples, 990 bytes
        // in total.
        video.samples.push_back(PatternBytes(1000 + 333 * i, i));
        video.keys.push_back(i % 3 == 0);
        audio.samples.push_back(PatternBytes(160 + 2 * i, 50 + i));
    }
    return {video, audio};
}

// Opens the file and compares both streams with the fixture. The counts are fixed to it: six
// frames, with a key frame at every third.
void ExpectFixtureSamples(const std::string& path, const std::vector<FixtureStream>& streams) {
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpen(&file, path.c_str(), OF_READ, nullptr), AVIERR_OK);
    PAVISTREAM video = nullptr;
    PAVISTREAM audio = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &video, streamtypeVIDEO, 0), AVIERR_OK);
    ASSERT_EQ(AVIFileGetStream(file, &audio, streamtypeAUDIO, 0), AVIERR_OK);
    ASSERT_EQ(AVIStreamLength(video), 6);
    for (LONG j = 0; j < 6; ++j) {
        EXPECT_EQ(ReadSample(video, j), streams[0].samples[j]);
        EXPECT_EQ(AVIStreamFindSample(video, j, FIND_KEY | FIND_PREV) == j, j % 3 == 0);
    }
    EXPECT_EQ(ReadAllAudio(audio), Concatenated(streams[1].samples));
    AVIStreamRelease(video);
    AVIStreamRelease(audio);
    AVIFileRelease(file);
}

// AVI files in the wild differ in two ways: index offsets may count from the start of the file or
// from the movi list, and chunks may be grouped in 'rec ' lists. Both layouts must give the same
// samples.
TEST(AviFileReading, IndexOffsetsFromTheFileStartAndRecordListsAreRead) {
    LibraryUse library;
    TempDir dir;
    std::vector<FixtureStream> streams = FixtureStreams();
    WriteBytes(dir / "absolute.avi", BuildAviFile(streams, {.absoluteOffsets = true}));
    WriteBytes(dir / "rec.avi", BuildAviFile(streams, {.recordLists = true}));
    ExpectFixtureSamples(dir / "absolute.avi", streams);
    ExpectFixtureSamples(dir / "rec.avi", streams);
}

// Damage done to a good file, and what opening it must give.
struct Mutilation {
    // The name also becomes part of the test name, so names must stay different once their
    // punctuation and spaces are replaced by underscores.
    const char* name;
    std::function<void(Bytes&)> damage;
    HRESULT result;
};

// The index size stands 4 bytes after this position and the first entry 8 bytes after it. An entry
// has 16 bytes: chunk id, flags, offset and size, 4 bytes each.
size_t IndexAt(const Bytes& file) {
    return FindFourcc(file, "idx1");
}

// Each entry damages a fresh copy of the same good file. Fixed offsets follow from the RIFF
// layout: 4 is the RIFF size, 8 the form type, 16 the size of the header list. A list's size
// stands 4 bytes before its type, a chunk's size 4 bytes after its id. Within the index, 8 + 16 +
// 8 is the offset field of the second entry and 8 + 16 + 12 its size field.
const Mutilation kMutilations[] = {
    {"empty", [](Bytes& f) { f.clear(); }, AVIERR_BADFORMAT},
    {"riff header only", [](Bytes& f) { f.resize(12); }, AVIERR_BADFORMAT},
    {"cut in the headers", [](Bytes& f) { f.resize(100); }, AVIERR_BADFORMAT},
    {"cut in the samples", [](Bytes& f) { f.resize(f.size() / 2); }, AVIERR_BADFORMAT},
    {"last byte missing", [](Bytes& f) { f.pop_back(); }, AVIERR_BADFORMAT},
    {"not an AVI", [](Bytes& f) { f[8] = 'W'; }, AVIERR_BADFORMAT},
    {"riff size beyond the file", [](Bytes& f) { Set32(f, 4, uint32_t(f.size())); },
     AVIERR_BADFORMAT},
    {"riff size huge", [](Bytes& f) { Set32(f, 4, 0xFFFFFFF0u); }, AVIERR_BADFORMAT},
    {"header list size huge", [](Bytes& f) { Set32(f, 16, 0xFFFFFF00u); }, AVIERR_BADFORMAT},
    {"stream list beyond the header list",
     [](Bytes& f) { Set32(f, FindFourcc(f, "strl") - 4, 0x7FFFFFF0u); }, AVIERR_BADFORMAT},
    {"stream header too short", [](Bytes& f) { Set32(f, FindFourcc(f, "strh") + 4, 20); },
     AVIERR_BADFORMAT},
    {"format size beyond its list", [](Bytes& f) { Set32(f, FindFourcc(f, "strf") + 4, 5000); },
     AVIERR_BADFORMAT},
    {"no main header", [](Bytes& f) { f[FindFourcc(f, "avih")] = 'x'; }, AVIERR_BADFORMAT},
    {"no movi list", [](Bytes& f) { f[FindFourcc(f, "movi") + 3] = 'x'; }, AVIERR_BADFORMAT},
    {"no index", [](Bytes& f) { f[IndexAt(f)] = 'x'; }, AVIERR_BADFORMAT},
    {"index size not whole entries",
     [](Bytes& f) { Set32(f, IndexAt(f) + 4, Get32(f, IndexAt(f) + 4) - 4); }, AVIERR_BADFORMAT},
    {"index entry beyond the samples",
     [](Bytes& f) { Set32(f, IndexAt(f) + 8 + 16 + 8, 0x00F00000u); }, AVIERR_BADFORMAT},
    {"index entry size huge", [](Bytes& f) { Set32(f, IndexAt(f) + 8 + 16 + 12, 0xFFFFFFF0u); },
     AVIERR_BADFORMAT},
    {"first index entry points nowhere", [](Bytes& f) { Set32(f, IndexAt(f) + 8 + 8, 2); },
     AVIERR_BADFORMAT},
    {"a further RIFF part",
     [](Bytes& f) {
         // A second RIFF part of 12 bytes, holding nothing but its type AVIX, as large AVI files
         // use. The first part stays intact, so the answer is "unsupported" and not "bad format".
         Bytes more = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', 'X'};
         f.insert(f.end(), more.begin(), more.end());
     },
     AVIERR_UNSUPPORTED},
};

// gtest finds this function through the type's namespace and prints the name for a failing case
// instead of the raw bytes of the structure.
void PrintTo(const Mutilation& mutilation, std::ostream* out) {
    *out << mutilation.name;
}

class AviFileDamaged : public testing::TestWithParam<Mutilation> {};

TEST_P(AviFileDamaged, IsRefusedAtOpen) {
    LibraryUse library;
    TempDir dir;
    Bytes file = BuildAviFile(FixtureStreams());
    // Several kinds of damage write relative to the index, so the fixture must have one before
    // they are applied.
    ASSERT_NE(IndexAt(file), std::string::npos);
    GetParam().damage(file);
    WriteBytes(dir / "damaged.avi", file);
    // Starts as a value that is not null, so the check below proves that a failed open clears the
    // pointer.
    PAVIFILE opened = reinterpret_cast<PAVIFILE>(1);
    EXPECT_EQ(AVIFileOpen(&opened, (dir / "damaged.avi").c_str(), OF_READ, nullptr),
              GetParam().result);
    EXPECT_EQ(opened, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Mutilations, AviFileDamaged, testing::ValuesIn(kMutilations),
                         [](const testing::TestParamInfo<Mutilation>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // gtest allows just letters, digits and underscores here, so "not
                                 // an AVI" becomes "not_an_AVI". The cast is needed because
                                 // isalnum is undefined for negative char values.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(AviFileReading, AChunkThatDisagreesWithTheIndexIsNotRead) {
    LibraryUse library;
    TempDir dir;
    std::vector<FixtureStream> streams = FixtureStreams();
    Bytes file = BuildAviFile(streams);
    // The third video frame's own header claims a different size than the index says.
    size_t frame = FindFourcc(file, "00dc", FindFourcc(file, "movi"));
    // Each search starts behind the 8-byte chunk header and the payload of the frame before, so
    // payload bytes that happen to spell "00dc" cannot be taken for a chunk.
    frame = FindFourcc(file, "00dc", frame + 8 + streams[0].samples[0].size());
    frame = FindFourcc(file, "00dc", frame + 8 + streams[0].samples[1].size());
    Set32(file, frame + 4, 0x7FFFFFFFu);
    WriteBytes(dir / "damaged.avi", file);

    PAVIFILE opened = nullptr;
    // Opening succeeds, because the index itself is sound; the disagreement comes to light when
    // the chunk is read.
    ASSERT_EQ(AVIFileOpen(&opened, (dir / "damaged.avi").c_str(), OF_READ, nullptr), AVIERR_OK);
    PAVISTREAM video = nullptr;
    ASSERT_EQ(AVIFileGetStream(opened, &video, streamtypeVIDEO, 0), AVIERR_OK);
    // Larger than any frame of the fixture, so the failure below cannot be a buffer that is too
    // small.
    Bytes buffer(10000);
    LONG bytes = -1;
    // The frame before the damaged one still reads normally: the damage costs one sample, not the
    // stream.
    EXPECT_EQ(AVIStreamRead(video, 1, 1, buffer.data(), 10000, &bytes, nullptr), AVIERR_OK);
    EXPECT_EQ(AVIStreamRead(video, 2, 1, buffer.data(), 10000, &bytes, nullptr), AVIERR_FILEREAD);
    // The byte count is reset on failure, so a caller that looks at it alone does not take old
    // buffer content for data.
    EXPECT_EQ(bytes, 0);
    AVIStreamRelease(video);
    AVIFileRelease(opened);
}

TEST(AviFileReading, AnEmptyFormatReadsAsNoBytes) {
    LibraryUse library;
    TempDir dir;
    std::vector<FixtureStream> streams = FixtureStreams();
    streams[0].format.clear();  // an empty 'strf'
    WriteBytes(dir / "empty-format.avi", BuildAviFile(streams));
    PAVIFILE opened = nullptr;
    ASSERT_EQ(AVIFileOpen(&opened, (dir / "empty-format.avi").c_str(), OF_READ, nullptr),
              AVIERR_OK);
    PAVISTREAM video = nullptr;
    ASSERT_EQ(AVIFileGetStream(opened, &video, 0, 0), AVIERR_OK);
    // Starts at -1 to show that the call really stores the 0.
    LONG size = -1;
    EXPECT_EQ(AVIStreamReadFormat(video, 0, nullptr, &size), AVIERR_OK);
    EXPECT_EQ(size, 0);
    // Filled with a pattern so that any byte written into the buffer would show, even a zero.
    Bytes format(40, 0xA5);
    size = 40;
    EXPECT_EQ(AVIStreamReadFormat(video, 0, format.data(), &size), AVIERR_OK);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(format, Bytes(40, 0xA5));
    AVIStreamRelease(video);
    AVIFileRelease(opened);
}

TEST(AviFileReading, WhatIsNotAnAviFileIsRefused) {
    LibraryUse library;
    TempDir dir;
    PAVIFILE file = nullptr;
    EXPECT_EQ(AVIFileOpen(&file, (dir / "missing.avi").c_str(), OF_READ, nullptr), AVIERR_FILEOPEN);
    // A folder exists under this name but is no file to read, so the answer is the same as for a
    // missing one.
    EXPECT_EQ(AVIFileOpen(&file, dir.path.c_str(), OF_READ, nullptr), AVIERR_FILEOPEN);
    // This file opens, but its content is no RIFF file, which gives a different error from one
    // that cannot be opened.
    WriteBytes(dir / "noise.avi", PatternBytes(5000, 9));
    EXPECT_EQ(AVIFileOpen(&file, (dir / "noise.avi").c_str(), OF_READ, nullptr), AVIERR_BADFORMAT);
    EXPECT_EQ(file, nullptr);
}

}  // namespace
