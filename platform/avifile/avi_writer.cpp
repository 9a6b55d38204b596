// Writing AVI files. Chunks go to the movi list as they come, behind a fixed space kept for
// the headers, since streams may be added after others have written samples. The index and
// the headers (with their totals) are written when the file is completed; only then, after
// the data reached the disk, does the file take its name.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "platform/avifile/avi_file_object.h"

namespace {

// The headers and a JUNK chunk filling the rest take the bytes before the movi list, whose
// first chunk then starts at 8192.
constexpr uint64_t kMoviListPosition = 8192 - 12;
constexpr uint64_t kFirstChunkPosition = kMoviListPosition + 12;

// RIFF sizes are 32-bit: the whole file stays within 4 GB.
constexpr uint64_t kMaxFileBytes = std::numeric_limits<DWORD>::max();

// Writes are gathered up to this many bytes (audio comes in pieces of a few dozen bytes).
constexpr size_t kPendingBytes = 1u << 20;

constexpr uint64_t kWritebackBytes = 8u << 20;

bool WriteAt(int fd, const void* data, size_t size, uint64_t position) {
    auto* in = static_cast<const BYTE*>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, in, size, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        in += n;
        size -= static_cast<size_t>(n);
        position += static_cast<uint64_t>(n);
    }
    return true;
}

// Starts the disk writing what was written so far, every few megabytes, so that the wait
// for the disk when the file is completed covers only the last few.
void StartWriteback(AviFile& file, uint64_t writtenEnd) {
    if (writtenEnd - file.writebackStart >= kWritebackBytes) {
        sync_file_range(file.fd, static_cast<off_t>(file.writebackStart),
                        static_cast<off_t>(writtenEnd - file.writebackStart),
                        SYNC_FILE_RANGE_WRITE);
        file.writebackStart = writtenEnd;
    }
}

bool FlushPending(AviFile& file) {
    uint64_t position = file.writePosition - file.pending.size();
    bool written = WriteAt(file.fd, file.pending.data(), file.pending.size(), position);
    file.pending.clear();
    StartWriteback(file, file.writePosition);
    return written;
}

template <typename T>
void Append(std::vector<BYTE>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void AppendChunk(std::vector<BYTE>& out, DWORD id, const void* payload, size_t size) {
    Append(out, ChunkHeader{id, static_cast<DWORD>(size)});
    const auto* bytes = static_cast<const BYTE*>(payload);
    out.insert(out.end(), bytes, bytes + size);
    if (size & 1) {
        out.push_back(0);
    }
}

// The place of a list's size field, to be filled once its payload is in.
size_t BeginList(std::vector<BYTE>& out, DWORD type) {
    Append(out, ChunkHeader{kFourccList, 0});
    Append(out, type);
    return out.size() - 8;
}

void EndList(std::vector<BYTE>& out, size_t sizeAt) {
    DWORD size = static_cast<DWORD>(out.size() - sizeAt - 4);
    std::memcpy(out.data() + sizeAt, &size, sizeof(size));
}

DWORD ChunkIdOf(const AviStream& stream) {
    char tens = static_cast<char>('0' + stream.number / 10);
    char units = static_cast<char>('0' + stream.number % 10);
    switch (stream.info.fccType) {
        case streamtypeVIDEO:
            return mmioFOURCC(tens, units, 'd', 'c');
        case streamtypeAUDIO:
            return mmioFOURCC(tens, units, 'w', 'b');
        case streamtypeTEXT:
            return mmioFOURCC(tens, units, 't', 'x');
        default:
            return mmioFOURCC(tens, units, 'd', 'd');
    }
}

int16_t ClampToShort(LONG value) {
    return static_cast<int16_t>(std::clamp<LONG>(value, INT16_MIN, INT16_MAX));
}

AviStreamHeader StreamHeaderOf(const AviStream& stream) {
    const AVISTREAMINFO& info = stream.info;
    return AviStreamHeader{
        .fccType = info.fccType,
        .fccHandler = info.fccHandler,
        .dwFlags = info.dwFlags,
        .wPriority = info.wPriority,
        .wLanguage = info.wLanguage,
        .dwInitialFrames = info.dwInitialFrames,
        .dwScale = info.dwScale,
        .dwRate = info.dwRate,
        .dwStart = info.dwStart,
        .dwLength = info.dwLength,
        .dwSuggestedBufferSize = info.dwSuggestedBufferSize,
        .dwQuality = info.dwQuality,
        .dwSampleSize = info.dwSampleSize,
        .left = ClampToShort(info.rcFrame.left),
        .top = ClampToShort(info.rcFrame.top),
        .right = ClampToShort(info.rcFrame.right),
        .bottom = ClampToShort(info.rcFrame.bottom),
    };
}

const AviStream* FirstVideoStream(const AviFile& file) {
    for (const auto& stream : file.streams) {
        if (stream->info.fccType == streamtypeVIDEO) {
            return stream.get();
        }
    }
    return nullptr;
}

AviMainHeader MainHeaderOf(const AviFile& file) {
    AviMainHeader header{};
    header.dwFlags = AVIF_HASINDEX;
    header.dwStreams = static_cast<DWORD>(file.streams.size());
    double bytesPerSecond = 0;
    for (const auto& stream : file.streams) {
        const AVISTREAMINFO& info = stream->info;
        for (const AviChunk& chunk : stream->chunks) {
            header.dwSuggestedBufferSize = std::max(header.dwSuggestedBufferSize, chunk.size);
        }
        if (info.dwLength > 0 && info.dwRate > 0 && info.dwScale > 0) {
            double seconds = static_cast<double>(info.dwLength) * info.dwScale / info.dwRate;
            bytesPerSecond += static_cast<double>(stream->totalBytes) / seconds;
        }
    }
    header.dwMaxBytesPerSec =
        static_cast<DWORD>(std::min<double>(bytesPerSecond, std::numeric_limits<DWORD>::max()));
    const AviStream* video = FirstVideoStream(file);
    const AviStream* main = video != nullptr       ? video
                            : file.streams.empty() ? nullptr
                                                   : file.streams.front().get();
    if (main != nullptr) {
        header.dwTotalFrames = main->info.dwLength;
    }
    if (video != nullptr) {
        const AVISTREAMINFO& info = video->info;
        if (info.dwRate > 0) {
            header.dwMicroSecPerFrame =
                static_cast<DWORD>(uint64_t{info.dwScale} * 1000000 / info.dwRate);
        }
        header.dwWidth = static_cast<DWORD>(info.rcFrame.right - info.rcFrame.left);
        header.dwHeight = static_cast<DWORD>(info.rcFrame.bottom - info.rcFrame.top);
        if (header.dwWidth == 0 && video->format.size() >= sizeof(BITMAPINFOHEADER)) {
            BITMAPINFOHEADER bitmap;
            std::memcpy(&bitmap, video->format.data(), sizeof(bitmap));
            header.dwWidth = static_cast<DWORD>(bitmap.biWidth);
            header.dwHeight =
                static_cast<DWORD>(bitmap.biHeight < 0 ? -bitmap.biHeight : bitmap.biHeight);
        }
    }
    return header;
}

// RIFF header, hdrl with its streams: everything before the JUNK that pads to the movi list.
std::vector<BYTE> HeaderBytes(const AviFile& file) {
    std::vector<BYTE> out;
    Append(out, kFourccRiff);
    Append(out, DWORD{0});
    Append(out, kFourccAvi);
    size_t headerList = BeginList(out, kFourccHdrl);
    AviMainHeader main = MainHeaderOf(file);
    AppendChunk(out, kFourccAvih, &main, sizeof(main));
    for (const auto& stream : file.streams) {
        size_t streamList = BeginList(out, kFourccStrl);
        AviStreamHeader header = StreamHeaderOf(*stream);
        AppendChunk(out, kFourccStrh, &header, sizeof(header));
        AppendChunk(out, kFourccStrf, stream->format.data(), stream->format.size());
        size_t nameLength = strnlen(stream->info.szName, sizeof(stream->info.szName));
        if (nameLength > 0) {
            AppendChunk(out, kFourccStrn, stream->info.szName, nameLength);
        }
        EndList(out, streamList);
    }
    EndList(out, headerList);
    return out;
}

// The headers must fit before the movi list with room for a JUNK chunk header, or exactly.
bool HeadersFit(const AviFile& file) {
    size_t size = HeaderBytes(file).size();
    return size + sizeof(ChunkHeader) <= kMoviListPosition || size == kMoviListPosition;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file of a name no one else uses, next to `path` so that a rename can move it there.
int CreateTemporaryFile(const std::string& path, std::string& temporaryPath) {
    std::string directory = DirectoryOf(path);
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof(name), "/.avi-%08x", static_cast<unsigned>(random()));
        temporaryPath = directory + name;
        int fd = open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

bool WriteIndexAndHeaders(AviFile& file) {
    if (!FlushPending(file)) {
        return false;
    }
    const uint64_t moviEnd = file.writePosition;
    std::vector<BYTE> index;
    AppendChunk(index, kFourccIdx1, file.index.data(), file.index.size() * sizeof(AviIndexRecord));
    if (!WriteAt(file.fd, index.data(), index.size(), moviEnd)) {
        return false;
    }
    const uint64_t fileEnd = moviEnd + index.size();

    std::vector<BYTE> head = HeaderBytes(file);
    DWORD riffSize = static_cast<DWORD>(fileEnd - 8);
    std::memcpy(head.data() + 4, &riffSize, sizeof(riffSize));
    if (head.size() < kMoviListPosition) {
        std::vector<BYTE> junk(kMoviListPosition - head.size() - sizeof(ChunkHeader));
        AppendChunk(head, kFourccJunk, junk.data(), junk.size());
    }
    Append(head, ChunkHeader{kFourccList, static_cast<DWORD>(moviEnd - kMoviListPosition - 8)});
    Append(head, kFourccMovi);
    return head.size() == kFirstChunkPosition && WriteAt(file.fd, head.data(), head.size(), 0);
}

void SyncDirectory(const std::string& path) {
    int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

HRESULT CreateAviFileForWriting(const char* path, std::unique_ptr<AviFile>& file) {
    auto created = std::make_unique<AviFile>();
    created->writing = true;
    created->path = path;
    created->fd = CreateTemporaryFile(created->path, created->temporaryPath);
    if (created->fd < 0) {
        return AVIERR_FILEOPEN;
    }
    created->writePosition = kFirstChunkPosition;
    created->pending.reserve(kPendingBytes);
    file = std::move(created);
    return AVIERR_OK;
}

HRESULT AddAviStream(AviFile& file, const AVISTREAMINFO& info, AviStream*& stream) {
    if (file.streams.size() == kMaxStreams) {
        return AVIERR_UNSUPPORTED;
    }
    auto added = std::make_unique<AviStream>();
    added->file = &file;
    added->number = static_cast<DWORD>(file.streams.size());
    added->info = info;
    added->info.dwLength = 0;
    added->info.szName[sizeof(added->info.szName) - 1] = '\0';
    file.streams.push_back(std::move(added));
    if (!HeadersFit(file)) {
        file.streams.pop_back();
        return AVIERR_UNSUPPORTED;
    }
    stream = file.streams.back().get();
    return AVIERR_OK;
}

HRESULT SetAviStreamFormat(AviStream& stream, const void* format, LONG size) {
    if (!stream.chunks.empty()) {
        return AVIERR_UNSUPPORTED;  // one format per stream, set before its samples
    }
    std::vector<BYTE> previous = std::move(stream.format);
    const auto* bytes = static_cast<const BYTE*>(format);
    stream.format.assign(bytes, bytes + size);
    if (!HeadersFit(*stream.file)) {
        stream.format = std::move(previous);
        return AVIERR_UNSUPPORTED;
    }
    return AVIERR_OK;
}

HRESULT WriteAviChunk(AviStream& stream, const void* data, LONG size, DWORD flags,
                      LONG* samplesWritten, LONG* bytesWritten) {
    AviFile& file = *stream.file;
    if (file.failed) {
        return AVIERR_FILEWRITE;
    }
    const uint64_t chunkBytes = sizeof(ChunkHeader) + PaddedSize(size);
    const uint64_t indexBytes =
        sizeof(ChunkHeader) + (file.index.size() + 1) * sizeof(AviIndexRecord);
    if (file.writePosition + chunkBytes + indexBytes > kMaxFileBytes) {
        return AVIERR_FILEWRITE;  // the file stays complete without this chunk
    }
    const DWORD ckid = ChunkIdOf(stream);
    const uint64_t position = file.writePosition;
    Append(file.pending, ChunkHeader{ckid, static_cast<DWORD>(size)});
    file.writePosition += sizeof(ChunkHeader);
    bool written = true;
    if (static_cast<size_t>(size) >= kPendingBytes / 2) {
        written = FlushPending(file) && WriteAt(file.fd, data, size, file.writePosition);
        StartWriteback(file, file.writePosition + size);
    } else {
        const auto* bytes = static_cast<const BYTE*>(data);
        file.pending.insert(file.pending.end(), bytes, bytes + size);
    }
    file.writePosition += size;
    if (size & 1) {
        file.pending.push_back(0);
        file.writePosition += 1;
    }
    if (written && file.pending.size() >= kPendingBytes) {
        written = FlushPending(file);
    }
    if (!written) {
        file.failed = true;
        return AVIERR_FILEWRITE;
    }
    RecordChunk(stream, {position, ckid, static_cast<DWORD>(size), flags, 0});
    file.index.push_back({ckid, flags, static_cast<DWORD>(position - kMoviListPosition - 8),
                          static_cast<DWORD>(size)});
    const uint64_t samples =
        stream.info.dwSampleSize != 0 ? static_cast<uint64_t>(size) / stream.info.dwSampleSize : 1;
    if (samplesWritten != nullptr) {
        *samplesWritten = static_cast<LONG>(samples);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = size;
    }
    return AVIERR_OK;
}

void CompleteAviFile(AviFile& file) {
    bool complete = !file.failed && WriteIndexAndHeaders(file) && fsync(file.fd) == 0;
    complete = close(file.fd) == 0 && complete;
    file.fd = -1;
    if (complete && rename(file.temporaryPath.c_str(), file.path.c_str()) == 0) {
        SyncDirectory(file.path);
        return;
    }
    unlink(file.temporaryPath.c_str());
}
