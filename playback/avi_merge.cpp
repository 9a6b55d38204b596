// The merge of a side audio file into its video file. The new file is built complete under
// the merged name, then replaces the video file in one rename, so that at every moment the
// video file's name holds either the old file or the whole new one.

#include "playback/avi_merge.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/pcm_format.h"
#include "platform/avifile/avifile.h"

namespace {

namespace fs = std::filesystem;

// The side file goes into the audio stream in pieces of this many bytes, one chunk each.
constexpr size_t kAudioPieceBytes = 50;
// Text samples are copied as 257-byte records (zero-filled after a shorter sample).
constexpr size_t kTextSampleBytes = 257;
constexpr size_t kVideoFormatBytes = sizeof(BITMAPINFOHEADER);
constexpr size_t kTextFormatBytes = 4;
constexpr size_t kImageSizeOffset = 20;  // biSizeImage in the video format

size_t SeparatorAfter(const std::string& path) {
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? 0 : separator + 1;
}

// The streams and files of one merge, released in that order however the merge ends.
struct MergeHandles {
    PAVIFILE video = nullptr;
    PAVIFILE merged = nullptr;
    std::vector<PAVISTREAM> streams;

    ~MergeHandles() {
        for (PAVISTREAM stream : streams) {
            AVIStreamRelease(stream);
        }
        if (merged != nullptr) {
            AVIFileRelease(merged);
        }
        if (video != nullptr) {
            AVIFileRelease(video);
        }
    }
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

BOOL WriteRecordedAudio(MergeHandles& handles, std::ifstream& audioFile) {
    AVISTREAMINFO info{};
    info.fccType = streamtypeAUDIO;
    info.dwScale = kPcmFormat.nBlockAlign;
    info.dwRate = kPcmFormat.nAvgBytesPerSec;
    info.dwQuality = 10000;
    info.dwSampleSize = kPcmFormat.nBlockAlign;
    PAVISTREAM stream = CreateStream(handles, info, &kPcmFormat, sizeof(kPcmFormat));
    if (stream == nullptr) {
        return FALSE;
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
            return FALSE;
        }
    }
    return audioFile.eof() && !audioFile.bad();
}

// The stream's whole format, at least `minimum` bytes (zero-filled past a shorter one).
BOOL ReadFormat(PAVISTREAM source, size_t minimum, std::vector<BYTE>& format) {
    LONG size = 0;
    if (FAILED(AVIStreamReadFormat(source, AVIStreamStart(source), nullptr, &size))) {
        return FALSE;
    }
    format.assign(std::max<size_t>(size, minimum), 0);
    return SUCCEEDED(AVIStreamReadFormat(source, AVIStreamStart(source), format.data(), &size));
}

// Reads sample `position` whole into `buffer`, growing it when the sample is larger.
BOOL ReadWholeSample(PAVISTREAM source, LONG position, std::vector<BYTE>& buffer, LONG& bytes) {
    LONG needed = 0;
    if (FAILED(AVIStreamRead(source, position, 1, nullptr, 0, &needed, nullptr))) {
        return FALSE;
    }
    if (static_cast<size_t>(needed) > buffer.size()) {
        buffer.resize(needed);
    }
    return SUCCEEDED(AVIStreamRead(source, position, 1, buffer.data(),
                                   static_cast<LONG>(buffer.size()), &bytes, nullptr));
}

BOOL CopyVideoStream(MergeHandles& handles, PAVISTREAM source, const AVISTREAMINFO& info) {
    std::vector<BYTE> format;
    if (!ReadFormat(source, kVideoFormatBytes, format)) {
        return FALSE;
    }
    PAVISTREAM copy = CreateStream(handles, info, format.data(), format.size());
    if (copy == nullptr) {
        return FALSE;
    }
    DWORD imageSize;
    std::memcpy(&imageSize, format.data() + kImageSizeOffset, sizeof(imageSize));
    // The image size is only a first guess: compressed frames may be larger (or it is 0).
    std::vector<BYTE> frame(imageSize);
    const LONG start = AVIStreamStart(source);
    const LONG end = start + AVIStreamLength(source);
    LONG output = 0;
    for (LONG j = start; j < end; ++j) {
        LONG bytes = 0;
        if (!ReadWholeSample(source, j, frame, bytes)) {
            return FALSE;
        }
        DWORD flags =
            AVIStreamFindSample(source, j, FIND_KEY | FIND_PREV) == j ? AVIIF_KEYFRAME : 0;
        if (FAILED(
                AVIStreamWrite(copy, output++, 1, frame.data(), bytes, flags, nullptr, nullptr))) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CopyTextStream(MergeHandles& handles, PAVISTREAM source, const AVISTREAMINFO& info) {
    std::vector<BYTE> format;
    if (!ReadFormat(source, kTextFormatBytes, format)) {
        return FALSE;
    }
    PAVISTREAM copy = CreateStream(handles, info, format.data(), format.size());
    if (copy == nullptr) {
        return FALSE;
    }
    std::vector<BYTE> sample;
    const LONG start = AVIStreamStart(source);
    const LONG end = start + AVIStreamLength(source);
    for (LONG j = start; j < end; ++j) {
        sample.assign(kTextSampleBytes, 0);
        LONG bytes = 0;
        if (!ReadWholeSample(source, j, sample, bytes)) {
            return FALSE;
        }
        if (FAILED(AVIStreamWrite(copy, j, 1, sample.data(), static_cast<LONG>(sample.size()), 0,
                                  nullptr, nullptr))) {
            return FALSE;
        }
    }
    return TRUE;
}

// Builds the merged file; it reaches `mergedPath` only when every step succeeded.
BOOL BuildMergedFile(const std::string& videoFileName, const std::string& audioFilePath,
                     const std::string& mergedPath) {
    std::ifstream audioFile(audioFilePath, std::ios::binary);
    if (!audioFile) {
        return FALSE;
    }
    MergeHandles handles;
    if (FAILED(AVIFileOpen(&handles.video, videoFileName.c_str(), OF_SHARE_DENY_READ, nullptr))) {
        return FALSE;
    }
    // Only the video file's first two streams are examined.
    std::vector<PAVISTREAM> sources;
    for (LONG number = 0; number < 2; ++number) {
        PAVISTREAM source = nullptr;
        if (FAILED(AVIFileGetStream(handles.video, &source, 0, number))) {
            break;
        }
        handles.streams.push_back(source);
        sources.push_back(source);
    }
    if (FAILED(AVIFileOpen(&handles.merged, mergedPath.c_str(),
                           OF_CREATE | OF_WRITE | OF_SHARE_DENY_WRITE, nullptr))) {
        return FALSE;
    }
    if (!WriteRecordedAudio(handles, audioFile)) {
        return FALSE;
    }
    for (PAVISTREAM source : sources) {
        AVISTREAMINFO info;
        if (FAILED(AVIStreamInfo(source, &info, sizeof(info)))) {
            return FALSE;
        }
        BOOL copied = TRUE;
        if (info.fccType == streamtypeVIDEO) {
            copied = CopyVideoStream(handles, source, info);
        } else if (info.fccType == streamtypeTEXT) {
            copied = CopyTextStream(handles, source, info);
        }
        if (!copied) {
            return FALSE;
        }
    }
    return TRUE;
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

BOOL MergeAudioIntoVideoFile(const std::string& videoFileName, const std::string& audioFilePath) {
    const std::string mergedPath = MergedFilePathFor(videoFileName);
    std::error_code error;
    // A file of the merged name that is not ours (or a side file that is the video file
    // itself) must not be overwritten or deleted.
    if (audioFilePath == videoFileName ||
        fs::symlink_status(mergedPath, error).type() != fs::file_type::not_found) {
        return FALSE;
    }
    AVIFileInit();
    BOOL built = BuildMergedFile(videoFileName, audioFilePath, mergedPath);
    AVIFileExit();
    // The writer gives the file its name only once it is complete.
    if (!built || !fs::is_regular_file(mergedPath, error)) {
        fs::remove(mergedPath, error);
        return FALSE;
    }
    fs::file_status video = fs::status(videoFileName, error);
    if (!error) {
        fs::permissions(mergedPath, video.permissions(), error);  // kept as the user set them
    }
    fs::rename(mergedPath, videoFileName, error);
    if (error) {
        fs::remove(mergedPath, error);
        return FALSE;
    }
    fs::remove(audioFilePath, error);  // the merge is complete even if this fails
    return TRUE;
}
