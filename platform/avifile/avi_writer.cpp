// Writing AVI files. Chunks go to the movi list as they come, behind a fixed space kept for
// the headers, since streams may be added after others have written samples. The index and
// the headers (with their totals) are written when the file is completed; only then, after
// the data reached the disk, does the file take its name.
//
// The file is built without a name (O_TMPFILE) and linked into its directory when complete,
// so that a killed process leaves nothing behind. Where the file system has no unnamed
// files it is built under a hidden name of ours, locked while it is written; such files
// found unlocked are a killed writer's and are removed when the next file is created there.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// Copied chunks reach the new file through a pipe of this size (see ChunkPipe).
constexpr int kPipeBytes = 1 << 20;
constexpr uint64_t kPageBytes = 4096;

// Hidden names of files being built: ".avi-" and eight hex digits.
constexpr char kTemporaryPrefix[] = ".avi-";
constexpr size_t kTemporaryNameLength = sizeof(kTemporaryPrefix) - 1 + 8;

bool WriteAt(int fd, const void* data, size_t size, uint64_t position) {
    auto* in = static_cast<const BYTE*>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, in, size, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            NoteSystemError("write of the new AVI file");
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

bool IsTemporaryName(const char* name) {
    if (std::strlen(name) != kTemporaryNameLength ||
        std::strncmp(name, kTemporaryPrefix, sizeof(kTemporaryPrefix) - 1) != 0) {
        return false;
    }
    return std::all_of(name + sizeof(kTemporaryPrefix) - 1, name + kTemporaryNameLength,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Removes the files of our hidden naming in `directory` that no writer holds locked: a
// killed process left them.
void RemoveAbandonedFiles(const std::string& directory) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        if (!IsTemporaryName(entry->d_name)) {
            continue;
        }
        int fd = openat(dirfd(listing), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat status;
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlinkat(dirfd(listing), entry->d_name, 0);
        }
        close(fd);
    }
    closedir(listing);
}

bool SameFile(int fd, const std::string& path) {
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A new file of a hidden name no one else uses, next to `path` so that a rename can move it
// there, locked for as long as it is open.
int CreateNamedTemporaryFile(const std::string& directory, std::string& temporaryPath) {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof(name), "/%s%08x", kTemporaryPrefix,
                      static_cast<unsigned>(random()));
        temporaryPath = directory + name;
        int fd = open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            NoteSystemError("creation of the new AVI file");
            return -1;
        }
        // A cleaner that took the file for abandoned between its creation and the lock
        // removed its name: then take another one.
        if (flock(fd, LOCK_EX) == 0 && SameFile(fd, temporaryPath)) {
            return fd;
        }
        close(fd);
    }
    NoteFailure("creation of the new AVI file: no free name");
    return -1;
}

// The new file for `path`: unnamed where the file system allows it (`unnamed` set),
// otherwise under a hidden name.
int CreateTemporaryFile(const std::string& path, std::string& temporaryPath, bool& unnamed) {
    const std::string directory = DirectoryOf(path);
    RemoveAbandonedFiles(directory);
    temporaryPath.clear();
    // Linking an unnamed file needs its name under /proc (or a privilege we do not assume).
    if (access("/proc/self/fd", X_OK) == 0) {
        int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            unnamed = true;
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            NoteSystemError("creation of the new AVI file");
            return -1;
        }
    }
    unnamed = false;
    return CreateNamedTemporaryFile(directory, temporaryPath);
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

// Gives the unnamed file `fd` the name `path`, replacing a file of that name: a link of
// its own where the name is free, else a link under a hidden name renamed over it.
bool LinkUnnamedFile(int fd, const std::string& path) {
    char self[40];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        NoteSystemError("link of the new AVI file");
        return false;
    }
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof(name), "/%s%08x", kTemporaryPrefix,
                      static_cast<unsigned>(random()));
        const std::string linked = DirectoryOf(path) + name;
        if (linkat(AT_FDCWD, self, AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            NoteSystemError("link of the new AVI file");
            return false;
        }
        if (rename(linked.c_str(), path.c_str()) == 0) {
            return true;
        }
        NoteSystemError("rename of the new AVI file");
        unlink(linked.c_str());
        return false;
    }
    NoteFailure("link of the new AVI file: no free name");
    return false;
}

// Puts the complete, flushed file under its name.
bool NameCompleteFile(AviFile& file) {
    if (file.unnamed) {
        return LinkUnnamedFile(file.fd, file.path);
    }
    if (rename(file.temporaryPath.c_str(), file.path.c_str()) != 0) {
        NoteSystemError("rename of the new AVI file");
        return false;
    }
    return true;
}

}  // namespace

HRESULT CreateAviFileForWriting(const char* path, std::unique_ptr<AviFile>& file) {
    auto created = std::make_unique<AviFile>();
    created->writing = true;
    created->path = path;
    created->fd = CreateTemporaryFile(created->path, created->temporaryPath, created->unnamed);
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

namespace {

// Whether a chunk of `size` payload bytes still fits with the index; notes why not.
bool ChunkFits(const AviFile& file, uint64_t size) {
    const uint64_t chunkBytes = sizeof(ChunkHeader) + PaddedSize(size);
    const uint64_t indexBytes =
        sizeof(ChunkHeader) + (file.index.size() + 1) * sizeof(AviIndexRecord);
    if (file.writePosition + chunkBytes + indexBytes > kMaxFileBytes) {
        NoteFailure("the new AVI file would pass 4 GB");
        return false;
    }
    return true;
}

// Puts the chunk's header in the gathering buffer; its payload follows at writePosition.
uint64_t BeginChunk(AviFile& file, DWORD ckid, DWORD size) {
    const uint64_t position = file.writePosition;
    Append(file.pending, ChunkHeader{ckid, size});
    file.writePosition += sizeof(ChunkHeader);
    return position;
}

// After the payload: the pad byte, the buffer's flush when full, and the bookkeeping.
bool EndChunk(AviStream& stream, uint64_t position, DWORD ckid, DWORD size, DWORD flags,
              bool written) {
    AviFile& file = *stream.file;
    if (size & 1) {
        file.pending.push_back(0);
        file.writePosition += 1;
    }
    if (written && file.pending.size() >= kPendingBytes) {
        written = FlushPending(file);
    }
    if (!written) {
        file.failed = true;
        return false;
    }
    RecordChunk(stream, {position, ckid, size, flags, 0});
    file.index.push_back({ckid, flags, static_cast<DWORD>(position - kMoviListPosition - 8), size});
    return true;
}

// Carries copied chunks into the new file through a pipe: payloads spliced from the source
// enter it as references to the source's page-cache pages (no copy), headers and padding as
// small writes, and the new file takes everything in writes of up to a megabyte. So the
// bytes are copied once, inside the kernel, in pieces large enough for the page cache to
// handle them in large folios (a write per frame costs twice as much).
//
// The pipe is blocking for its reader and writer; the slots its contents may take (a page
// or part of one each) are counted from above, and it is emptied into the file before an
// addition could overfill it, so that no write into it can wait for ever.
class ChunkPipe {
  public:
    explicit ChunkPipe(AviFile& file) : file(file) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ends[0] = ends[1] = -1;
            return;
        }
        fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);  // refused: a smaller pipe, smaller writes
        const int size = fcntl(ends[1], F_GETPIPE_SZ);
        slots = size > 0 ? static_cast<uint64_t>(size) / kPageBytes : 0;
    }
    ~ChunkPipe() {
        if (ends[0] >= 0) {
            close(ends[0]);
            close(ends[1]);
        }
    }
    ChunkPipe(const ChunkPipe&) = delete;
    ChunkPipe& operator=(const ChunkPipe&) = delete;

    // Whether bytes of `from` can be spliced at all (not on every file system): one byte is
    // tried and thrown away.
    bool CanSpliceFrom(int from, uint64_t position) {
        if (ends[0] < 0 || slots < 4) {
            return false;
        }
        loff_t offset = static_cast<loff_t>(position);
        if (splice(from, &offset, ends[1], nullptr, 1, 0) != 1) {  // the pipe is empty
            return false;
        }
        BYTE discarded;
        return read(ends[0], &discarded, 1) == 1;
    }

    // The pipe's bytes go to the new file from `position` on.
    void StartAt(uint64_t position) { drainPosition = position; }

    // At most a page. Gathered with the small writes that follow it up to the next splice
    // (a chunk's padding and the next chunk's header go in one write).
    bool Write(const void* data, size_t size) {
        if (gathered + size > sizeof(gathering) && !WriteGathered()) {
            return false;
        }
        std::memcpy(gathering + gathered, data, size);
        gathered += size;
        return true;
    }

    bool Splice(int from, uint64_t position, uint64_t size) {
        if (!WriteGathered()) {
            return false;
        }
        while (size > 0) {
            if (usedSlots + 2 > slots && !Drain()) {
                return false;
            }
            // As many bytes as the free slots surely hold: whole pages after a partial one.
            const uint64_t firstPage = kPageBytes - position % kPageBytes;
            const uint64_t room = firstPage + (slots - usedSlots - 1) * kPageBytes;
            const uint64_t piece = std::min(size, room);
            loff_t offset = static_cast<loff_t>(position);
            ssize_t n = splice(from, &offset, ends[1], nullptr, piece, SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    NoteFailure("copy into the new AVI file: the source ends early");
                } else {
                    NoteSystemError("copy into the new AVI file");
                }
                return false;
            }
            const uint64_t moved = static_cast<uint64_t>(n);
            usedSlots += (position + moved - 1) / kPageBytes - position / kPageBytes + 1;
            position += moved;
            size -= moved;
            held += moved;
        }
        return true;
    }

    // Empties the pipe into the file and starts the disk writing it.
    bool Drain() {
        if (!WriteGathered()) {
            return false;
        }
        while (held > 0) {
            loff_t offset = static_cast<loff_t>(drainPosition);
            ssize_t n = splice(ends[0], nullptr, file.fd, &offset, held, SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    errno = ENOSPC;
                }
                NoteSystemError("write of the new AVI file");
                return false;
            }
            held -= static_cast<uint64_t>(n);
            drainPosition += static_cast<uint64_t>(n);
        }
        usedSlots = 0;
        StartWriteback(file, drainPosition);
        return true;
    }

  private:
    // Puts the gathered bytes (at most a page) into the pipe.
    bool WriteGathered() {
        if (gathered == 0) {
            return true;
        }
        size_t size = gathered;
        gathered = 0;
        if (usedSlots + 2 > slots && !Drain()) {
            return false;
        }
        usedSlots += 2;  // a write of at most a page takes two slots at most
        const BYTE* bytes = gathering;
        while (size > 0) {
            ssize_t n = write(ends[1], bytes, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                NoteSystemError("copy into the new AVI file");
                return false;
            }
            bytes += n;
            size -= static_cast<size_t>(n);
            held += static_cast<uint64_t>(n);
        }
        return true;
    }

    AviFile& file;
    int ends[2] = {-1, -1};
    uint64_t slots = 0;
    uint64_t usedSlots = 0;
    uint64_t held = 0;
    uint64_t drainPosition = 0;
    BYTE gathering[kPageBytes];
    size_t gathered = 0;
};

}  // namespace

HRESULT WriteAviChunk(AviStream& stream, const void* data, LONG size, DWORD flags,
                      LONG* samplesWritten, LONG* bytesWritten) {
    AviFile& file = *stream.file;
    if (file.failed) {
        return AVIERR_FILEWRITE;
    }
    if (!ChunkFits(file, static_cast<uint64_t>(size))) {
        return AVIERR_FILEWRITE;  // the file stays complete without this chunk
    }
    const DWORD ckid = ChunkIdOf(stream);
    const uint64_t position = BeginChunk(file, ckid, static_cast<DWORD>(size));
    bool written = true;
    if (static_cast<size_t>(size) >= kPendingBytes / 2) {
        written = FlushPending(file) && WriteAt(file.fd, data, size, file.writePosition);
        StartWriteback(file, file.writePosition + size);
    } else {
        const auto* bytes = static_cast<const BYTE*>(data);
        file.pending.insert(file.pending.end(), bytes, bytes + size);
    }
    file.writePosition += size;
    if (!EndChunk(stream, position, ckid, static_cast<DWORD>(size), flags, written)) {
        return AVIERR_FILEWRITE;
    }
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

HRESULT CopyAviChunks(AviStream& target, const AviStream& source, DWORD flagsKept,
                      DWORD minimumSize) {
    AviFile& file = *target.file;
    const AviFile& from = *source.file;
    if (file.failed) {
        return AVIERR_FILEWRITE;
    }
    const DWORD ckid = ChunkIdOf(target);
    ChunkPipe pipe(file);
    const bool piped =
        !source.chunks.empty() && pipe.CanSpliceFrom(from.fd, source.chunks.front().position);
    if (piped) {
        if (!FlushPending(file)) {
            file.failed = true;
            return AVIERR_FILEWRITE;
        }
        pipe.StartAt(file.writePosition);
    }
    static constexpr BYTE kZeros[kPageBytes] = {};
    HRESULT result = AVIERR_OK;
    for (const AviChunk& chunk : source.chunks) {
        const DWORD size = std::max(chunk.size, minimumSize);
        if (!ChunkFits(file, size)) {
            result = AVIERR_FILEWRITE;
            break;
        }
        result = CheckChunkHeader(from, chunk);
        if (FAILED(result)) {
            break;
        }
        const uint64_t payload = chunk.position + sizeof(ChunkHeader);
        if (!piped) {
            const uint64_t position = BeginChunk(file, ckid, size);
            const size_t at = file.pending.size();
            file.pending.resize(at + size, 0);
            if (!ReadAt(from.fd, file.pending.data() + at, chunk.size, payload)) {
                file.pending.resize(at);
                result = AVIERR_FILEREAD;
                break;
            }
            file.writePosition += size;
            if (!EndChunk(target, position, ckid, size, chunk.flags & flagsKept, true)) {
                return AVIERR_FILEWRITE;
            }
            continue;
        }
        const uint64_t position = file.writePosition;
        const ChunkHeader header{ckid, size};
        bool written =
            pipe.Write(&header, sizeof(header)) && pipe.Splice(from.fd, payload, chunk.size);
        // Zeros after a short record, and the pad byte after an odd size.
        for (uint64_t fill = size - chunk.size + (size & 1); written && fill > 0;) {
            const uint64_t piece = std::min<uint64_t>(fill, sizeof(kZeros));
            written = pipe.Write(kZeros, piece);
            fill -= piece;
        }
        if (!written) {
            result = AVIERR_FILEWRITE;
            break;
        }
        file.writePosition += sizeof(ChunkHeader) + PaddedSize(size);
        RecordChunk(target, {position, ckid, size, chunk.flags & flagsKept, 0});
        file.index.push_back({ckid, chunk.flags & flagsKept,
                              static_cast<DWORD>(position - kMoviListPosition - 8), size});
    }
    if (piped && !pipe.Drain() && SUCCEEDED(result)) {
        result = AVIERR_FILEWRITE;
    }
    if (FAILED(result)) {
        file.failed = true;  // chunks were given up halfway: the file cannot be completed
    }
    return result;
}

void CompleteAviFile(AviFile& file) {
    bool complete = !file.failed && WriteIndexAndHeaders(file);
    if (complete && fsync(file.fd) != 0) {
        NoteSystemError("flush of the new AVI file to the disk");
        complete = false;
    }
    // The name comes only after the data reached the disk.
    complete = complete && NameCompleteFile(file);
    if (close(file.fd) != 0 && complete) {
        NoteSystemError("close of the new AVI file");
    }
    file.fd = -1;
    if (complete) {
        SyncDirectory(file.path);
        return;
    }
    if (!file.unnamed) {
        unlink(file.temporaryPath.c_str());
    }
}
