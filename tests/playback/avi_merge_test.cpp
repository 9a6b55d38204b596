// The merge of a side audio file into its video file, checked with ffprobe and ffmpeg:
// the new file's streams, headers and samples, and the video left untouched whenever a
// step fails.

#include "playback/avi_merge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "common/pcm_format.h"
#include "platform/avifile/avifile.h"
#include "platform/debug/debug_output.h"
#include "tests/platform/avifile/riff_fixture.h"
#include "tests/platform/avifile/test_files.h"

using namespace avi_test;

namespace {

// The merge tests build a video file in a TempDir, write raw PCM beside it at the path
// AudioFilePathFor gives, run MergeAudioIntoVideoFile and compare the outcome with what was noted
// before the call. Source streams must be captured first, because a successful merge replaces the
// file under the same name. ExpectCopied then captures again from the merged file, where recorded
// audio is stream 0 and the kept streams follow, so source stream 0 is looked up as stream 1. The
// failure cases instead compare a snapshot of the whole directory and check the debug text.
struct PathCase {
    const char* video;
    const char* directory;
    const char* base;
    const char* audio;
    const char* merged;
};

TEST(AviMergePaths, FollowTheVideoFileNameWithEitherSeparator) {
    // The rows pin down where a path is cut. The last separator of either kind ends the directory,
    // and only the last dot after it starts an extension: "cam.01.avi" keeps "cam.01", and the dot
    // in "/rec.d/cam01" is not an extension. A path that ends in a separator has an empty base
    // name, which leaves ".aud" and "tmp.avi".
    const PathCase cases[] = {
        {"/rec/cam01.avi", "/rec/", "cam01", "/rec/cam01.aud", "/rec/cam01tmp.avi"},
        {"C:\\rec\\cam01.avi", "C:\\rec\\", "cam01", "C:\\rec\\cam01.aud", "C:\\rec\\cam01tmp.avi"},
        {"cam01.avi", "", "cam01", "cam01.aud", "cam01tmp.avi"},
        {"/rec.d/cam01", "/rec.d/", "cam01", "/rec.d/cam01.aud", "/rec.d/cam01tmp.avi"},
        {"/rec/a\\b/cam.01.avi", "/rec/a\\b/", "cam.01", "/rec/a\\b/cam.01.aud",
         "/rec/a\\b/cam.01tmp.avi"},
        {"/rec/", "/rec/", "", "/rec/.aud", "/rec/tmp.avi"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(VideoFileDirectory(c.video), c.directory) << c.video;
        EXPECT_EQ(VideoFileBaseName(c.video), c.base) << c.video;
        EXPECT_EQ(AudioFilePathFor(c.video), c.audio) << c.video;
        EXPECT_EQ(MergedFilePathFor(c.video), c.merged) << c.video;
    }
}

// The stream header and format the merge gives the recorded audio, as bytes.
RawStream ExpectedAudioStream(size_t sideBytes) {
    RawStream expected;
    Put32(expected.header, Fourcc("auds"));
    // Rate over scale is 16000 / 2 = 8000 samples a second. The length counts 2-byte samples, so
    // 24011 side bytes give 12005 and the odd last byte is left out of the count. The values after
    // the quality are the sample size of 2 and an empty frame rectangle.
    for (uint32_t field :
         {0u, 0u, 0u, 0u, 2u, 16000u, 0u, uint32_t(sideBytes / 2), 0u, 10000u, 2u, 0u, 0u}) {
        Put32(expected.header, field);  // handler, flags, priority+language, initial frames,
    }                                   // scale, rate, start, length, buffer, quality, ...
    expected.format.resize(sizeof(kPcmFormat));
    std::memcpy(expected.format.data(), &kPcmFormat, sizeof(kPcmFormat));
    return expected;
}

void ExpectRecordedAudio(const std::string& merged, const Bytes& side, TempDir& dir) {
    std::vector<RawStream> streams = ReadRawStreams(ReadBytes(merged));
    // A fatal assertion in a void helper leaves only the helper. It keeps streams[0] from being
    // read out of an empty list, while the calling test goes on with its other checks.
    ASSERT_FALSE(streams.empty());
    RawStream expected = ExpectedAudioStream(side.size());
    EXPECT_EQ(streams[0].header, expected.header);
    EXPECT_EQ(streams[0].format, expected.format);
    EXPECT_EQ(RunCommand("ffprobe -v error -select_streams a -show_entries "
                         "stream=codec_name,sample_rate,channels,bits_per_sample -of csv=p=0 " +
                         Quote(merged)),
              "pcm_s16le,8000,1,16\n");  // the only audio stream
    // Every byte of the side file is in the stream, though an odd last byte makes no sample.
    EXPECT_EQ(ExtractPackets(merged, "a", "s16le", dir), side);
}

// What a merge must keep of one source stream: its header, format and packets.
struct SourceStream {
    RawStream raw;
    std::string packets;
    Bytes bytes;
};

// `number` counts all streams of the file, while `select` picks by type, so the caller must pass a
// pair that names the same stream: merged text is number 2 but still "s". A number past the last
// stream makes at() throw, which fails the test instead of reading beyond the list.
SourceStream Capture(const std::string& file, size_t number, const std::string& select,
                     const std::string& format, TempDir& dir) {
    return {ReadRawStreams(ReadBytes(file)).at(number), PacketList(file, select),
            ExtractPackets(file, select, format, dir)};
}

// `number` is the stream's place in the merged file, not in the source. The source must have been
// captured with the same `select` and `format`, or the packets and bytes are not comparable.
void ExpectCopied(const SourceStream& source, const std::string& merged, size_t number,
                  const std::string& select, const std::string& format, TempDir& dir) {
    SourceStream copy = Capture(merged, number, select, format, dir);
    EXPECT_EQ(copy.raw.header, source.raw.header);
    EXPECT_EQ(copy.raw.format, source.raw.format);
    EXPECT_EQ(copy.packets, source.packets);
    // Two empty lists are equal, so without this check a stream that yields no packets before and
    // after the merge would pass as copied.
    EXPECT_FALSE(copy.packets.empty());
    EXPECT_EQ(copy.bytes, source.bytes);
}

class AviMergeOfFfmpegFile : public testing::TestWithParam<const char*> {};

TEST_P(AviMergeOfFfmpegFile, GivesRecordedAudioThenTheVideoAndDropsTheOldAudio) {
    TempDir dir;
    const std::string video = dir / "cam01.avi";
    ASSERT_TRUE(MakeFfmpegAvi(video, GetParam()));
    // With the common umask of 022 a new file gets mode 0644. Setting 0640 here makes the last
    // check show that the merged file takes over the video's mode and does not merely keep the one
    // it was created with.
    std::filesystem::permissions(video, std::filesystem::perms(0640));
    SourceStream source = Capture(video, 0, "v", "rawvideo", dir);
    const Bytes side = PatternBytes(24011, 7);  // 1.5 s, and an odd byte
    WriteBytes(AudioFilePathFor(video), side);

    ASSERT_TRUE(MergeAudioIntoVideoFile(video, AudioFilePathFor(video)));

    EXPECT_EQ(StreamList(video), "pcm_s16le,audio\n" + std::string(GetParam()) + ",video\n");
    ExpectRecordedAudio(video, side, dir);
    ExpectCopied(source, video, 1, "v", "rawvideo", dir);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"cam01.avi"});  // side and new file gone
    EXPECT_EQ(std::filesystem::status(video).permissions(), std::filesystem::perms(0640));
}

INSTANTIATE_TEST_SUITE_P(Codecs, AviMergeOfFfmpegFile, testing::Values("mjpeg", "mpeg4"));

Bytes VideoFormat(uint32_t imageSize) {
    Bytes format;
    // These ten values fill the 40-byte bitmap header that the first of them announces. 0x00180001
    // packs two 16-bit fields in little-endian order: 1 plane in the low half and 24 bits per
    // pixel in the high half.
    for (uint32_t field :
         {40u, 160u, 120u, 0x00180001u, Fourcc("TVID"), imageSize, 0u, 0u, 0u, 0u}) {
        Put32(format, field);
    }
    return format;
}

// Streams vids, txts, auds, as a recorder writes them: compressed frames larger than the
// format's image size (one of them large enough to be copied from file to file by the
// kernel, and odd), 257-byte text records, and audio that the merge must drop.
std::vector<FixtureStream> RecorderStreams(uint32_t imageSize) {
    // The numbers are scale, rate, start, quality and sample size. Video and text run at 10 / 1 =
    // 10 samples a second, and their sample size of 0 means that sizes vary from sample to sample.
    // Audio has a fixed size of 2 bytes.
    FixtureStream video{"vids", "TVID", 1, 10, 0, 9000, 0, VideoFormat(imageSize), {}, {}};
    FixtureStream text{"txts", "", 1, 10, 0, 0, 0, Bytes{'T', 'X', 0, 0}, {}, {}};
    FixtureStream audio{"auds", "", 2, 16000, 0, 10000, 2, {}, {}, {}};
    audio.format.resize(sizeof(kPcmFormat));
    std::memcpy(audio.format.data(), &kPcmFormat, sizeof(kPcmFormat));
    for (uint32_t i = 0; i < 8; ++i) {
        // The frame sizes come out as 99, 800, 1501, 0, 2903, 3604, 70001 and 5006 bytes, so there
        // are odd sizes, an empty frame and one very large frame. The seeds i, 100 + i and 200 + i
        // differ between streams and samples, so a sample copied to the wrong place is noticed.
        video.samples.push_back(PatternBytes(i == 3 ? 0 : i == 6 ? 70001 : 99 + 701 * i, i));
        video.keys.push_back(i % 4 == 0);
        text.samples.push_back(PatternBytes(257, 100 + i));
        // 1600 bytes are 800 samples, or 0.1 s at 8000 a second, which is the duration of one
        // video frame.
        audio.samples.push_back(PatternBytes(1600, 200 + i));
    }
    return {video, text, audio};
}

TEST(AviMergeOfRecorderFile, CopiesVideoAndTextWholeAndDropsTheOldAudio) {
    TempDir dir;
    const std::string video = dir / "cam02.avi";
    WriteBytes(video, BuildAviFile(RecorderStreams(0)));
    // In the source the video is stream 0 and the text stream 1. The recorded audio goes in front
    // of both, so they are checked below as 1 and 2.
    SourceStream sourceVideo = Capture(video, 0, "v", "rawvideo", dir);
    SourceStream sourceText = Capture(video, 1, "s", "data", dir);
    const Bytes side = PatternBytes(16000, 3);
    WriteBytes(AudioFilePathFor(video), side);

    ASSERT_TRUE(MergeAudioIntoVideoFile(video, AudioFilePathFor(video)));

    EXPECT_EQ(
        RunCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Quote(video)),
        "audio\nvideo\nsubtitle\n");
    ExpectRecordedAudio(video, side, dir);
    ExpectCopied(sourceVideo, video, 1, "v", "rawvideo", dir);
    ExpectCopied(sourceText, video, 2, "s", "data", dir);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"cam02.avi"});
}

// Sample `position` of the stream of `type` in `path`, read whole.
Bytes ReadSample(const std::string& path, DWORD type, LONG position) {
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    // The buffer must exceed the largest fixture sample, 70001 bytes, or the read itself would cut
    // the sample and look like a fault of the merge.
    Bytes sample(100000);
    // Stays 0 when the stream cannot be found, so the resize below then gives an empty result. An
    // empty result therefore stands for both a missing stream and a sample of no bytes.
    LONG bytes = 0;
    if (FAILED(AVIFileOpen(&file, path.c_str(), OF_READ, nullptr))) {
        return {};
    }
    if (SUCCEEDED(AVIFileGetStream(file, &stream, type, 0))) {
        AVIStreamRead(stream, position, 1, sample.data(), LONG(sample.size()), &bytes, nullptr);
        AVIStreamRelease(stream);
    }
    AVIFileRelease(file);
    sample.resize(bytes);
    return sample;
}

TEST(AviMergeOfRecorderFile, SamplesLargerThanTheirBuffersAreNotCut) {
    TempDir dir;
    const std::string video = dir / "cam03.avi";
    std::vector<FixtureStream> streams = RecorderStreams(700);  // frames past 700 bytes
    // Both differ from the 257 bytes of the other records: 300 checks that a longer record is not
    // cut, 100 what becomes of a shorter one.
    streams[1].samples[2] = PatternBytes(300, 1);  // a long text record, and a short one
    streams[1].samples[5] = PatternBytes(100, 2);
    WriteBytes(video, BuildAviFile(streams));
    WriteBytes(AudioFilePathFor(video), PatternBytes(100, 1));
    ASSERT_TRUE(MergeAudioIntoVideoFile(video, AudioFilePathFor(video)));

    // ReadSample goes through the AVIFile library, which has to be initialised before its first
    // call here. The AVIFileExit at the end balances this.
    AVIFileInit();
    for (LONG j = 0; j < 8; ++j) {
        EXPECT_EQ(ReadSample(video, streamtypeVIDEO, j), streams[0].samples[j]) << "frame " << j;
    }
    EXPECT_EQ(ReadSample(video, streamtypeTEXT, 2), streams[1].samples[2]);
    Bytes padded = streams[1].samples[5];
    // The short record comes back with the usual 257 bytes: its own 100 followed by 157 zeros. The
    // 300-byte record above keeps its exact length.
    padded.resize(257, 0);
    EXPECT_EQ(ReadSample(video, streamtypeTEXT, 5), padded);
    AVIFileExit();
}

TEST(AviMergeOfRecorderFile, ReportsSuccessOnceTheVideoFileHoldsTheMergedFile) {
    TempDir dir;
    const std::string video = dir / "cam06.avi";
    WriteBytes(video, BuildAviFile(RecorderStreams(0)));
    WriteBytes(AudioFilePathFor(video), PatternBytes(3000, 6));
    // The callback notes the state of the disk at the moment of the report. Looking only after the
    // merge has returned could not tell a report that came too early from one that came in time.
    int reports = 0;
    std::string streamsWhenReported;
    std::set<std::string> namesWhenReported;
    ASSERT_TRUE(MergeAudioIntoVideoFile(video, AudioFilePathFor(video), [&] {
        ++reports;
        streamsWhenReported = StreamList(video);
        namesWhenReported = dir.Names();
    }));
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(streamsWhenReported, "pcm_s16le,audio\nunknown,video\nunknown,subtitle\n");
    EXPECT_EQ(namesWhenReported, std::set<std::string>{"cam06.avi"});
}

TEST(AviMergeOfRecorderFile, AnEmptySideFileGivesAnEmptyAudioStream) {
    TempDir dir;
    const std::string video = dir / "cam04.avi";
    ASSERT_TRUE(MakeFfmpegAvi(video, "mjpeg", 0.5));
    SourceStream source = Capture(video, 0, "v", "rawvideo", dir);
    // No recorded audio is a valid input. The expected header then has a length of 0 / 2 = 0, but
    // the stream and its full format must still be present.
    WriteBytes(AudioFilePathFor(video), {});
    ASSERT_TRUE(MergeAudioIntoVideoFile(video, AudioFilePathFor(video)));
    EXPECT_EQ(StreamList(video), "pcm_s16le,audio\nmjpeg,video\n");
    ExpectRecordedAudio(video, {}, dir);
    EXPECT_EQ(PacketList(video, "a"), "");
    ExpectCopied(source, video, 1, "v", "rawvideo", dir);
}

// A source whose stream headers start late: positions from dwStart on pass 2^31.
struct LateStart {
    const char* name;
    // Written into the stream header as dwStart. The value is unsigned, so 0xFFFFFFF0 is a
    // position just below 2^32, though read as a signed 32-bit number it would be -16.
    uint32_t start;
    bool recorder;  // the recorder's video and text streams, else an ffmpeg MJPEG file
};

class AviMergeOfLateStreams : public testing::TestWithParam<LateStart> {};

TEST_P(AviMergeOfLateStreams, CopiesEveryFrameAndRecord) {
    TempDir dir;
    const std::string video = dir / "cam05.avi";
    if (GetParam().recorder) {
        std::vector<FixtureStream> streams = RecorderStreams(0);
        // Video and text get the same start, so positions in both streams cross the limit in a
        // single merge.
        streams[0].start = streams[1].start = GetParam().start;
        WriteBytes(video, BuildAviFile(streams));
    } else {
        ASSERT_TRUE(MakeFfmpegAvi(video, "mjpeg", 10));  // 100 frames
        Bytes file = ReadBytes(video);
        // The first "strh" belongs to stream 0, the video. Its data begins 8 bytes on, after the
        // chunk's name and size, and seven 4-byte fields, 28 bytes in all, come before dwStart.
        Set32(file, FindFourcc(file, "strh") + 8 + 28, GetParam().start);  // the video's dwStart
        WriteBytes(video, file);
    }
    SourceStream sourceVideo = Capture(video, 0, "v", "rawvideo", dir);
    // The ffmpeg file must have a second stream for this call as well, although the result is
    // compared only for the recorder's file.
    SourceStream sourceText = Capture(video, 1, "s", "data", dir);
    WriteBytes(AudioFilePathFor(video), PatternBytes(1000, 4));

    ASSERT_TRUE(MergeAudioIntoVideoFile(video, AudioFilePathFor(video)));

    ExpectCopied(sourceVideo, video, 1, "v", "rawvideo", dir);
    // The list has one line for each packet. The recorder's 8 frames give 7 because frame 3 has 0
    // bytes. Counting the source packets makes sure that all of them were seen at these positions,
    // which comparing two equally short lists would not show.
    EXPECT_EQ(std::count(sourceVideo.packets.begin(), sourceVideo.packets.end(), '\n'),
              GetParam().recorder ? 7 : 100);  // an empty frame is no packet
    if (GetParam().recorder) {
        ExpectCopied(sourceText, video, 2, "s", "data", dir);
    }
    EXPECT_EQ(dir.Names(), std::set<std::string>{"cam05.avi"});
}

// From 0x7FFFFFF0 the frame at index 16 of 100 reaches 2^31, and from 0xFFFFFFF0 the same frame
// reaches 2^32. The recorder's file has only 8 frames, so it starts 5 below 2^31 and frames 5 to 7
// lie at or past it. The names become part of the test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Starts, AviMergeOfLateStreams,
                         testing::Values(LateStart{"ffmpeg_below_2_31", 0x7FFFFFF0u, false},
                                         LateStart{"ffmpeg_near_2_32", 0xFFFFFFF0u, false},
                                         LateStart{"recorder_below_2_31", 0x7FFFFFFBu, true}),
                         [](const testing::TestParamInfo<LateStart>& info) {
                             return std::string(info.param.name);
                         });

// A merge that must fail, how the directory is made to fail it, and what the debug output
// must say about it.
struct FailureCase {
    const char* name;
    // Runs once both files exist and before the snapshot, so whatever it removes or damages counts
    // as the state the merge has to leave alone.
    std::function<void(TempDir&)> prepare;
    // Searched for anywhere in the debug text, so it may be just the telling part of the message.
    const char* reason;
    // Joined to the directory's path. Naming cam01.avi here passes the video file as its own side
    // file.
    const char* audioName = "cam01.aud";
    bool limitFileSize = false;
};

// Changes the size in frame `number`'s own header, so that it disagrees with the index:
// found only while copying.
void DamageFrameHeader(TempDir& dir, int number) {
    Bytes file = ReadBytes(dir / "cam01.avi");
    size_t at = FindFourcc(file, "movi");
    for (int frame = 0; frame <= number; ++frame) {
        // Searching from at + 4 steps past the name just found, which would otherwise be found
        // again. For `number` 5 the loop makes six searches and ends at the sixth video chunk.
        at = FindFourcc(file, "00dc", at + 4);
    }
    // Only the chunk's own size changes. Frame 5 now claims 3606 bytes while the index still says
    // 3604. Adding 2 keeps the size odd or even as it was.
    Set32(file, at + 4, Get32(file, at + 4) + 2);
    WriteBytes(dir / "cam01.avi", file);
}

const FailureCase kFailures[] = {
    {"no_video_file", [](TempDir& dir) { std::filesystem::remove(dir / "cam01.avi"); },
     "opening the video file (open of the AVI file: No such file or directory)"},
    {"no_side_file", [](TempDir& dir) { std::filesystem::remove(dir / "cam01.aud"); },
     "opening the side file (No such file or directory)"},
    {"truncated_video_file",
     [](TempDir& dir) { std::filesystem::resize_file(dir / "cam01.avi", 20000); },
     "opening the video file (the file is not a well-formed AVI 1.0 file)"},
    {"video_file_of_noise",
     [](TempDir& dir) { WriteBytes(dir / "cam01.avi", PatternBytes(50000, 5)); },
     "opening the video file (the file is not a well-formed AVI 1.0 file)"},
    {"damaged_frame_midway", [](TempDir& dir) { DamageFrameHeader(dir, 5); },
     "copying the video samples (a chunk's header disagrees with the index)"},
    {"damaged_large_frame", [](TempDir& dir) { DamageFrameHeader(dir, 6); },
     "copying the video samples (a chunk's header disagrees with the index)"},
    {"merged_name_taken",
     [](TempDir& dir) {
         // These four bytes are part of the snapshot, so the merge may neither overwrite the file
         // nor delete it while clearing up after the failure.
         WriteBytes(dir / "cam01tmp.avi", Bytes{'m', 'i', 'n', 'e'});
     },
     "is taken"},
    {"side_file_is_the_video_file", [](TempDir&) {}, "the side file is the video file",
     "cam01.avi"},
    {"disk_full", [](TempDir&) {}, "(write of the new AVI file: File too large)", "cam01.aud",
     true},  // below the merged file's size
    {"directory_not_writable",
     [](TempDir& dir) {
         std::filesystem::permissions(dir.path, std::filesystem::perms(0555));
         std::string probe = dir / "probe";
         if (FILE* file = std::fopen(probe.c_str(), "w")) {
             std::fclose(file);
             std::filesystem::remove(probe);
             // The skip returns from this lambda alone, so the test body has to ask IsSkipped()
             // and return by itself.
             GTEST_SKIP() << "running as root, where permissions do not stop writes; "
                             "disk_full covers a write that fails";
         }
     },
     "creating the merged file (creation of the new AVI file: Permission denied)"},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of FailureCase.
// Without it a failing case would be printed as the raw bytes of the structure.
void PrintTo(const FailureCase& failure, std::ostream* out) {
    *out << failure.name;
}

// Names map to whole contents, so comparing two snapshots shows a file that was removed, changed
// or left behind, such as a half-written cam01tmp.avi.
std::map<std::string, Bytes> Snapshot(TempDir& dir) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : dir.Names()) {
        files[name] = ReadBytes(dir / name);
    }
    return files;
}

class AviMergeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AviMergeFailure, LeavesEveryFileAsItWas) {
    TempDir dir;
    WriteBytes(dir / "cam01.avi", BuildAviFile(RecorderStreams(0)));
    WriteBytes(dir / "cam01.aud", PatternBytes(80000, 2));
    GetParam().prepare(dir);
    if (IsSkipped()) {
        return;
    }
    std::map<std::string, Bytes> before = Snapshot(dir);
    std::string debugText;
    // The sink refers to debugText on this stack frame, so it is taken out again right after the
    // merge.
    SetDebugOutputSink([&](std::string_view text) { debugText += text; });
    bool reported = false;
    auto report = [&] { reported = true; };
    BOOL merged;
    if (GetParam().limitFileSize) {
        // The side audio alone is 80000 bytes and the limit is 65536, so the merged file cannot be
        // completed. The limit sits in its own block so that it covers the merge and not the
        // checks that follow.
        FileSizeLimit limit(64 * 1024);
        merged = MergeAudioIntoVideoFile(dir / "cam01.avi", dir / GetParam().audioName, report);
    } else {
        merged = MergeAudioIntoVideoFile(dir / "cam01.avi", dir / GetParam().audioName, report);
    }
    SetDebugOutputSink({});
    EXPECT_FALSE(merged);
    EXPECT_FALSE(reported);
    // Deleting files needs write permission on their directory, so the mode 0555 of one case has
    // to be undone before the directory can be cleaned up.
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all);
    EXPECT_EQ(Snapshot(dir), before);
    const std::string opening = "AVI merge of " + dir / "cam01.avi" + " failed: ";
    EXPECT_EQ(debugText.substr(0, opening.size()), opening);
    EXPECT_NE(debugText.find(GetParam().reason), std::string::npos) << debugText;
    EXPECT_EQ(debugText.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Cases, AviMergeFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
