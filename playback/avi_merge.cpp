// The merge of a side audio file into its video file. The new file is built complete under
// the merged name, read back and checked to hold every frame and text record of the video
// file and every byte of the side file, then replaces the video file in one rename, so that
// at every moment the video file's name holds either the old file or the whole new one.
// A merge that fails says which step failed, and why, in the debug output.

#include "playback/avi_merge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "common/pcm_format.h"
#include "platform/avifile/avifile.h"
#include "platform/debug/debug_output.h"

namespace {

namespace fs = std::filesystem;

// The side file goes into the audio stream in pieces of this many bytes, one chunk each.
constexpr size_t kAudioPieceBytes = 50;
// Text samples are copied as records of at least 257 bytes (zero-filled after a shorter
// sample, a longer one whole).
constexpr DWORD kTextSampleBytes = 257;
constexpr size_t kVideoFormatBytes = sizeof(BITMAPINFOHEADER);
constexpr size_t kTextFormatBytes = 4;

size_t SeparatorAfter(const std::string& path) {
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? 0 : separator + 1;
}

// Why a merge failed: the step, and what the AVI operations or the system said.
std::string Failure(const std::string& step) {
    std::string cause = AVIFileLastError();
    return cause.empty() ? step : step + " (" + cause + ")";
}

// The library's use for one merge.
struct LibraryUse {
    LibraryUse() { AVIFileInit(); }
    ~LibraryUse() { AVIFileExit(); }
};

// The video file open for reading, from the start of the merge to its very end: held open
// across the rename, it keeps the replaced file's storage until after the merge reported
// success (giving back a large cached file takes about as long as copying half of it).
struct OpenVideo {
    PAVIFILE file = nullptr;
    ~OpenVideo() { AVIFileRelease(file); }
};

// The streams and the new file of one merge, released in that order however it ends.
struct MergeHandles {
    PAVIFILE merged = nullptr;
    std::vector<PAVISTREAM> streams;

    ~MergeHandles() {
        for (PAVISTREAM stream : streams) {
            AVIStreamRelease(stream);
        }
        if (merged != nullptr) {
            AVIFileRelease(merged);
        }
    }
};

// What the new file must hold: the side file's bytes, then per copied stream its type and
// the size of each of its chunks.
struct ExpectedContent {
    uint64_t audioBytes = 0;
    std::vector<DWORD> types;
    std::vector<std::vector<DWORD>> chunkSizes;
};

PAVISTREAM CreateStream(MergeHandles& handles, const AVISTREAMINFO& info, const void* format,
                        size_t formatSize) {
    PAVISTREAM stream = nullptr;
    if (FAILED(AVIFileCreateStream(handles.merged, &stream, &info))) {
        return nullptr;
    }
    handles.streams.push_back(stream);
    if (FAILED(AVIStreamSetFormat(stream, 0, format, static_cast<LONG>(formatSize)))) {
        return nullptr;
    }
    return stream;
}

bool WriteRecordedAudio(MergeHandles& handles, std::ifstream& audioFile, ExpectedContent& expected,
                        std::string& failure) {
    AVISTREAMINFO info{};
    info.fccType = streamtypeAUDIO;
    info.dwScale = kPcmFormat.nBlockAlign;
    info.dwRate = kPcmFormat.nAvgBytesPerSec;
    info.dwQuality = 10000;
    info.dwSampleSize = kPcmFormat.nBlockAlign;
    PAVISTREAM stream = CreateStream(handles, info, &kPcmFormat, sizeof(kPcmFormat));
    if (stream == nullptr) {
        failure = Failure("creating the audio stream");
        return false;
    }
    char piece[kAudioPieceBytes];
    for (LONG k = 0;; ++k) {
        audioFile.read(piece, sizeof(piece));
        std::streamsize got = audioFile.gcount();
        if (got == 0) {
            break;
        }
        if (FAILED(
                AVIStreamWrite(stream, k, 1, piece, static_cast<LONG>(got), 0, nullptr, nullptr))) {
            failure = Failure("writing the recorded audio");
            return false;
        }
        expected.audioBytes += static_cast<uint64_t>(got);
    }
    if (!audioFile.eof() || audioFile.bad()) {
        failure = std::string("reading the side file (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

// The stream's whole format, at least `minimum` bytes (zero-filled past a shorter one).
bool ReadFormat(PAVISTREAM source, size_t minimum, std::vector<BYTE>& format) {
    LONG size = 0;
    if (FAILED(AVIStreamReadFormat(source, AVIStreamStart(source), nullptr, &size))) {
        return false;
    }
    format.assign(std::max<size_t>(size, minimum), 0);
    return SUCCEEDED(AVIStreamReadFormat(source, AVIStreamStart(source), format.data(), &size));
}

// Copies a video stream's frames whole with their key-frame flags, or a text stream's
// records; chunk by chunk, so that no sample position (which may pass 2^31 after a large
// dwStart) is ever computed.
bool CopyStream(MergeHandles& handles, PAVISTREAM source, const AVISTREAMINFO& info,
                ExpectedContent& expected, std::string& failure) {
    const bool video = info.fccType == streamtypeVIDEO;
    const char* kind = video ? "video" : "text";
    std::vector<BYTE> format;
    if (!ReadFormat(source, video ? kVideoFormatBytes : kTextFormatBytes, format)) {
        failure = Failure(std::string("reading the ") + kind + " format");
        return false;
    }
    PAVISTREAM copy = CreateStream(handles, info, format.data(), format.size());
    if (copy == nullptr) {
        failure = Failure(std::string("creating the ") + kind + " stream");
        return false;
    }
    std::vector<DWORD> sizes;
    if (FAILED(AVIStreamChunkSizes(source, &sizes))) {
        failure = Failure(std::string("listing the ") + kind + " samples");
        return false;
    }
    const DWORD minimumSize = video ? 0 : kTextSampleBytes;
    for (DWORD& size : sizes) {
        size = std::max(size, minimumSize);
    }
    if (FAILED(AVIStreamCopyChunks(copy, source, video ? AVIIF_KEYFRAME : 0, minimumSize))) {
        failure = Failure(std::string("copying the ") + kind + " samples");
        return false;
    }
    expected.types.push_back(info.fccType);
    expected.chunkSizes.push_back(std::move(sizes));
    return true;
}

// Builds the merged file from the open video file; it reaches `mergedPath` only when every
// step succeeded.
bool BuildMergedFile(PAVIFILE video, const std::string& audioFilePath,
                     const std::string& mergedPath, ExpectedContent& expected,
                     std::string& failure) {
    std::ifstream audioFile(audioFilePath, std::ios::binary);
    if (!audioFile) {
        failure = std::string("opening the side file (") + std::strerror(errno) + ")";
        return false;
    }
    MergeHandles handles;
    // Only the video file's first two streams are examined.
    std::vector<PAVISTREAM> sources;
    for (LONG number = 0; number < 2; ++number) {
        PAVISTREAM source = nullptr;
        if (FAILED(AVIFileGetStream(video, &source, 0, number))) {
            break;
        }
        handles.streams.push_back(source);
        sources.push_back(source);
    }
    if (FAILED(AVIFileOpen(&handles.merged, mergedPath.c_str(),
                           OF_CREATE | OF_WRITE | OF_SHARE_DENY_WRITE, nullptr))) {
        failure = Failure("creating the merged file");
        return false;
    }
    if (!WriteRecordedAudio(handles, audioFile, expected, failure)) {
        return false;
    }
    for (PAVISTREAM source : sources) {
        AVISTREAMINFO info;
        if (FAILED(AVIStreamInfo(source, &info, sizeof(info)))) {
            failure = Failure("reading a stream header");
            return false;
        }
        if ((info.fccType == streamtypeVIDEO || info.fccType == streamtypeTEXT) &&
            !CopyStream(handles, source, info, expected, failure)) {
            return false;
        }
    }
    return true;
}

// Reads the merged file back: it must hold the side file's bytes and every frame and record
// of the copied streams, each of its size.
bool HoldsExpectedContent(const std::string& mergedPath, const ExpectedContent& expected,
                          std::string& failure) {
    MergeHandles handles;
    if (FAILED(AVIFileOpen(&handles.merged, mergedPath.c_str(), OF_READ, nullptr))) {
        failure = Failure("reading the merged file back");
        return false;
    }
    for (size_t number = 0; number <= expected.types.size(); ++number) {
        PAVISTREAM stream = nullptr;
        AVISTREAMINFO info;
        std::vector<DWORD> sizes;
        if (FAILED(AVIFileGetStream(handles.merged, &stream, 0, static_cast<LONG>(number)))) {
            failure = "checking the merged file: a stream is missing";
            return false;
        }
        handles.streams.push_back(stream);
        if (FAILED(AVIStreamInfo(stream, &info, sizeof(info))) ||
            FAILED(AVIStreamChunkSizes(stream, &sizes))) {
            failure = Failure("checking the merged file");
            return false;
        }
        bool matches;
        if (number == 0) {
            uint64_t bytes = 0;
            for (DWORD size : sizes) {
                bytes += size;
            }
            matches = info.fccType == streamtypeAUDIO && bytes == expected.audioBytes;
        } else {
            matches = info.fccType == expected.types[number - 1] &&
                      sizes == expected.chunkSizes[number - 1];
        }
        if (!matches) {
            failure = "checking the merged file: stream " + std::to_string(number) +
                      " does not hold every sample of its source";
            return false;
        }
    }
    return true;
}

bool MergeInto(const std::string& videoFileName, const std::string& audioFilePath,
               const std::string& mergedPath, const std::function<void()>& replaced,
               std::string& failure) {
    std::error_code error;
    // A file of the merged name that is not ours (or a side file that is the video file
    // itself) must not be overwritten or deleted.
    if (audioFilePath == videoFileName) {
        failure = "the side file is the video file";
        return false;
    }
    if (fs::symlink_status(mergedPath, error).type() != fs::file_type::not_found) {
        failure = "the merged file's name " + mergedPath + " is taken";
        return false;
    }
    LibraryUse library;
    OpenVideo video;
    if (FAILED(AVIFileOpen(&video.file, videoFileName.c_str(), OF_SHARE_DENY_READ, nullptr))) {
        failure = Failure("opening the video file");
        return false;
    }
    ExpectedContent expected;
    bool built = BuildMergedFile(video.file, audioFilePath, mergedPath, expected, failure);
    // The writer gives the file its name only once it is complete.
    if (built && !fs::is_regular_file(mergedPath, error)) {
        failure = Failure("completing the merged file");
        built = false;
    }
    built = built && HoldsExpectedContent(mergedPath, expected, failure);
    if (!built) {
        fs::remove(mergedPath, error);
        return false;
    }
    fs::file_status status = fs::status(videoFileName, error);
    if (!error) {
        fs::permissions(mergedPath, status.permissions(), error);  // kept as the user set them
    }
    fs::rename(mergedPath, videoFileName, error);
    if (error) {
        failure = "replacing the video file (" + error.message() + ")";
        fs::remove(mergedPath, error);
        return false;
    }
    fs::remove(audioFilePath, error);  // the merge is complete even if this fails
    if (replaced) {
        replaced();
    }
    return true;  // the replaced file's storage goes with `video`, after the report
}

}  // namespace

std::string VideoFileDirectory(const std::string& videoFileName) {
    return videoFileName.substr(0, SeparatorAfter(videoFileName));
}

std::string VideoFileBaseName(const std::string& videoFileName) {
    std::string name = videoFileName.substr(SeparatorAfter(videoFileName));
    return name.substr(0, name.rfind('.'));
}

std::string AudioFilePathFor(const std::string& videoFileName) {
    return VideoFileDirectory(videoFileName) + VideoFileBaseName(videoFileName) + ".aud";
}

std::string MergedFilePathFor(const std::string& videoFileName) {
    return VideoFileDirectory(videoFileName) + VideoFileBaseName(videoFileName) + "tmp.avi";
}

BOOL MergeAudioIntoVideoFile(const std::string& videoFileName, const std::string& audioFilePath,
                             const std::function<void()>& replaced) {
    std::string failure;
    if (!MergeInto(videoFileName, audioFilePath, MergedFilePathFor(videoFileName), replaced,
                   failure)) {
        OutputDebugStringF("AVI merge of %s failed: %s\n", videoFileName.c_str(), failure.c_str());
        return FALSE;
    }
    return TRUE;
}
