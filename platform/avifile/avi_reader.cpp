// Reading AVI files. The headers and the index are read once, at open, and every size in
// them is checked against what holds it, so a corrupt or truncated file is refused there.
// Samples are then read by position through the index, and each chunk's own header is
// checked against its index entry before any of its bytes are handed out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/avifile/avi_file_object.h"

namespace {

// hdrl holds a few hundred bytes per stream; anything near this is not a real header.
constexpr uint64_t kMaxHeaderListBytes = 16u << 20;

// The pointer may stand at any byte of a block, so the value is copied out instead of read through
// a DWORD pointer. The caller makes sure four bytes are there.
DWORD LoadDword(const BYTE* bytes) {
    DWORD value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// The chunks of a block in memory, one by one; each payload given lies whole inside it.
class ChunkWalker {
  public:
    // Keeps the pointer without copying, so the block must outlive the walker and the payload
    // pointers it hands out.
    ChunkWalker(const BYTE* data, size_t size) : data(data), size(size) {}

    // Gives false both at the end of the block and at damage, so a caller has to look at `failed`
    // after its loop. The three outputs are set only when it gives true.
    bool Next(DWORD& id, const BYTE*& payload, size_t& payloadSize) {
        // A 3-byte payload in an 11-byte block moves offset to 8 + 4 = 12, one past the size,
        // which is accepted as a missing pad byte. Other leftovers of one to seven bytes cannot be
        // a chunk and count as damage.
        if (offset + sizeof(ChunkHeader) > size) {
            failed = offset != size && offset != size + 1;  // a last pad byte may be missing
            return false;
        }
        ChunkHeader header;
        std::memcpy(&header, data + offset, sizeof(header));
        size_t left = size - offset - sizeof(header);
        if (header.size > left) {
            failed = true;
            return false;
        }
        id = header.id;
        payload = data + offset + sizeof(header);
        payloadSize = header.size;
        offset += sizeof(header) + PaddedSize(header.size);
        return true;
    }

    bool failed = false;

  private:
    const BYTE* data;
    size_t size;
    size_t offset = 0;
};

// Fields beyond the end of a short header stay zero: a 48-byte one gives an empty rcFrame. Bytes
// past the 56 known ones are ignored.
void TakeStreamHeader(const BYTE* payload, size_t size, AVISTREAMINFO& info) {
    AviStreamHeader header{};
    std::memcpy(&header, payload, std::min(size, sizeof(header)));
    info.fccType = header.fccType;
    info.fccHandler = header.fccHandler;
    info.dwFlags = header.dwFlags;
    info.wPriority = header.wPriority;
    info.wLanguage = header.wLanguage;
    info.dwInitialFrames = header.dwInitialFrames;
    info.dwScale = header.dwScale;
    info.dwRate = header.dwRate;
    info.dwStart = header.dwStart;
    info.dwSuggestedBufferSize = header.dwSuggestedBufferSize;
    info.dwQuality = header.dwQuality;
    info.dwSampleSize = header.dwSampleSize;
    info.rcFrame = {header.left, header.top, header.right, header.bottom};
    // dwLength comes from the index: it counts what can actually be read.
}

// The header is required, but a missing format is accepted and leaves `format` empty. The first
// strh and the first non-empty strf count, while a later strn replaces an earlier one.
HRESULT ParseStreamList(const BYTE* data, size_t size, AviStream& stream) {
    ChunkWalker walker(data, size);
    DWORD id;
    const BYTE* payload;
    size_t payloadSize;
    bool haveHeader = false;
    while (walker.Next(id, payload, payloadSize)) {
        if (id == kFourccStrh && !haveHeader) {
            if (payloadSize < kShortStreamHeaderSize) {
                return AVIERR_BADFORMAT;
            }
            TakeStreamHeader(payload, payloadSize, stream.info);
            haveHeader = true;
        } else if (id == kFourccStrf && stream.format.empty()) {
            stream.format.assign(payload, payload + payloadSize);
        } else if (id == kFourccStrn) {
            // One byte is kept back for the terminator, and the next step cuts the name at its
            // first zero byte, if it has one. So the result is terminated even when the file's
            // name is not.
            size_t length = std::min(payloadSize, sizeof(stream.info.szName) - 1);
            length = std::find(payload, payload + length, '\0') - payload;
            std::memcpy(stream.info.szName, payload, length);
            stream.info.szName[length] = '\0';
        }
    }
    return walker.failed || !haveHeader ? AVIERR_BADFORMAT : AVIERR_OK;
}

// Streams are numbered in the order of their strl lists, the same number that the two digits of a
// chunk id refer to. ParseIndex relies on this to use the number as a position in file.streams.
HRESULT ParseHeaderList(const BYTE* data, size_t size, AviFile& file) {
    ChunkWalker walker(data, size);
    DWORD id;
    const BYTE* payload;
    size_t payloadSize;
    bool haveMainHeader = false;
    while (walker.Next(id, payload, payloadSize)) {
        if (id == kFourccAvih) {
            // Only the size of the main header is checked. The stream count comes from the strl
            // lists found, not from its dwStreams.
            haveMainHeader = payloadSize >= sizeof(AviMainHeader);
        } else if (id == kFourccList && payloadSize >= 4 && LoadDword(payload) == kFourccStrl) {
            if (file.streams.size() == kMaxStreams) {
                return AVIERR_BADFORMAT;
            }
            auto stream = std::make_unique<AviStream>();
            // The stream points back at its file, so the AviFile must stay at this address.
            // OpenAviFileForReading allocates it on the heap and hands over only the owning
            // pointer.
            stream->file = &file;
            stream->number = static_cast<DWORD>(file.streams.size());
            HRESULT result = ParseStreamList(payload + 4, payloadSize - 4, *stream);
            if (FAILED(result)) {
                return result;
            }
            file.streams.push_back(std::move(stream));
        }
    }
    return walker.failed || !haveMainHeader ? AVIERR_BADFORMAT : AVIERR_OK;
}

// The stream number of a chunk id ("01wb" is stream 1), or -1 for other chunks.
int StreamNumberOf(DWORD ckid) {
    // The first character of an id is its lowest byte: for "12dc" the low byte gives 1 and the
    // next one 2, so the stream is 12.
    int tens = static_cast<int>(ckid & 0xFF) - '0';
    int units = static_cast<int>((ckid >> 8) & 0xFF) - '0';
    if (tens < 0 || tens > 9 || units < 0 || units > 9) {
        return -1;
    }
    return tens * 10 + units;
}

// Both are positions from the start of the file. The first chunk can start four bytes after
// typePosition, behind the list type.
struct MoviList {
    uint64_t typePosition = 0;  // where 'movi' stands; index offsets usually count from here
    uint64_t end = 0;           // the end of the list's payload
};

bool ChunkHeaderMatches(int fd, const MoviList& movi, uint64_t position,
                        const AviIndexRecord& record) {
    // The range is tested before reading, so a wrong guess at the offset base that points outside
    // the list is turned down without touching the file. A failed read counts as no match.
    if (position < movi.typePosition + 4 || position + sizeof(ChunkHeader) > movi.end) {
        return false;
    }
    ChunkHeader header;
    return ReadAt(fd, &header, sizeof(header), position) && header.id == record.ckid &&
           header.size == record.dwChunkLength;
}

// Needs file.streams already filled, since entries for streams that do not exist are skipped, as
// are list entries and ids without a stream number. An empty index is accepted and leaves the
// streams without chunks.
HRESULT ParseIndex(const std::vector<BYTE>& index, const MoviList& movi, AviFile& file) {
    if (index.size() % sizeof(AviIndexRecord) != 0) {
        return AVIERR_BADFORMAT;
    }
    std::optional<uint64_t> base;
    for (size_t at = 0; at < index.size(); at += sizeof(AviIndexRecord)) {
        AviIndexRecord record;
        std::memcpy(&record, index.data() + at, sizeof(record));
        int number = StreamNumberOf(record.ckid);
        if ((record.dwFlags & AVIIF_LIST) || number < 0 ||
            number >= static_cast<int>(file.streams.size())) {
            continue;
        }
        // Settled once, by the first usable entry, and kept for the rest. With the list type at
        // 8188 and the first chunk at 8192, an offset of 4 matches from the list type, while an
        // offset of 8192 matches only from the file's start.
        if (!base) {
            // Offsets count from the 'movi' list type in most files, from the file's start
            // in some; the first chunk's own header tells which.
            if (ChunkHeaderMatches(file.fd, movi, movi.typePosition + record.dwChunkOffset,
                                   record)) {
                base = movi.typePosition;
            } else if (ChunkHeaderMatches(file.fd, movi, record.dwChunkOffset, record)) {
                base = 0;
            } else {
                return AVIERR_BADFORMAT;
            }
        }
        uint64_t position = *base + record.dwChunkOffset;
        // The whole chunk, header included, must lie inside the movi list. The sums are 64-bit, so
        // 32-bit offsets and lengths cannot wrap around. Apart from the entry that settled the
        // base, headers are compared only when a chunk is read.
        if (position < movi.typePosition + 4 ||
            position + sizeof(ChunkHeader) + record.dwChunkLength > movi.end) {
            return AVIERR_BADFORMAT;
        }
        RecordChunk(*file.streams[number],
                    {position, record.ckid, record.dwChunkLength, record.dwFlags, 0});
    }
    return AVIERR_OK;
}

// Reads the top-level chunks of the RIFF: the header list, where the movi list lies, and
// the index.
HRESULT ParseRiff(AviFile& file, uint64_t fileSize) {
    DWORD head[3];
    if (!ReadAt(file.fd, head, sizeof(head), 0) || head[0] != kFourccRiff ||
        head[2] != kFourccAvi) {
        return AVIERR_BADFORMAT;
    }
    // The RIFF size does not count the id and the size field themselves, hence the 8. The sum is
    // 64-bit so that a size near 4 GB does not wrap to a small one.
    uint64_t riffEnd = 8 + static_cast<uint64_t>(head[1]);
    if (head[1] < 4 || riffEnd > fileSize) {
        return AVIERR_BADFORMAT;  // truncated
    }
    DWORD next = 0;
    if (PaddedSize(riffEnd) + 4 <= fileSize &&
        ReadAt(file.fd, &next, sizeof(next), PaddedSize(riffEnd)) && next == kFourccRiff) {
        return AVIERR_UNSUPPORTED;  // further RIFF parts hold frames the index does not list
    }

    std::vector<BYTE> headerList;
    std::vector<BYTE> index;
    bool haveHeaderList = false;
    bool haveIndex = false;
    std::optional<MoviList> movi;
    // Starts behind the 12 bytes of the RIFF head. Each round moves on by at least a chunk header,
    // so the loop ends even on chunks of size zero. Fewer than eight bytes left at the end are
    // ignored.
    for (uint64_t position = 12; position + sizeof(ChunkHeader) <= riffEnd;) {
        ChunkHeader header;
        if (!ReadAt(file.fd, &header, sizeof(header), position)) {
            return AVIERR_FILEREAD;
        }
        uint64_t payload = position + sizeof(header);
        if (payload + header.size > riffEnd) {
            return AVIERR_BADFORMAT;
        }
        // Stays zero for chunks that are not lists, so they cannot match hdrl or movi below. A
        // list too small for its type is refused, which also keeps `header.size - 4` from going
        // below zero.
        DWORD listType = 0;
        if (header.id == kFourccList &&
            (header.size < 4 || !ReadAt(file.fd, &listType, sizeof(listType), payload))) {
            return AVIERR_BADFORMAT;
        }
        if (listType == kFourccHdrl && !haveHeaderList) {
            // Tested before the resize, so that a false size cannot ask for a huge allocation. The
            // index has no such limit of its own, but the check against riffEnd keeps it within
            // the file's size.
            if (header.size > kMaxHeaderListBytes) {
                return AVIERR_BADFORMAT;
            }
            headerList.resize(header.size - 4);
            if (!ReadAt(file.fd, headerList.data(), headerList.size(), payload + 4)) {
                return AVIERR_FILEREAD;
            }
            haveHeaderList = true;
        } else if (listType == kFourccMovi && !movi) {
            movi = MoviList{payload, payload + header.size};
        } else if (header.id == kFourccIdx1 && !haveIndex) {
            index.resize(header.size);
            if (!ReadAt(file.fd, index.data(), index.size(), payload)) {
                return AVIERR_FILEREAD;
            }
            haveIndex = true;
        }
        position = payload + PaddedSize(header.size);
    }
    if (!haveHeaderList || !movi || !haveIndex) {
        return AVIERR_BADFORMAT;
    }
    // Parsed only after the walk because the index needs the streams and the movi range, whatever
    // order the chunks stand in on disk.
    HRESULT result = ParseHeaderList(headerList.data(), headerList.size(), file);
    if (FAILED(result)) {
        return result;
    }
    return ParseIndex(index, *movi, file);
}

// Copies `count` bytes from `offset` within a chunk, after checking the chunk's header.
HRESULT ReadChunkBytes(const AviFile& file, const AviChunk& chunk, uint64_t offset, size_t count,
                       BYTE* out) {
    HRESULT checked = CheckChunkHeader(file, chunk);
    if (FAILED(checked)) {
        return checked;
    }
    // A count of zero still had the chunk's header checked above. The caller keeps offset plus
    // count within the chunk's size, as this is not tested here.
    if (count > 0 && !ReadAt(file.fd, out, count, chunk.position + sizeof(ChunkHeader) + offset)) {
        return AVIERR_FILEREAD;
    }
    return AVIERR_OK;
}

// For streams whose samples vary in size, where one chunk is one sample. `number` must be below
// the chunk count.
HRESULT ReadWholeChunk(AviStream& stream, uint64_t number, void* buffer, LONG bufferSize,
                       LONG* bytes, LONG* samplesRead) {
    const AviChunk& chunk = stream.chunks[number];
    // Set before the buffer is looked at, so a caller passing no buffer, or one too small, learns
    // the size needed. Without a buffer nothing is read from the file.
    if (bytes != nullptr) {
        *bytes =
            static_cast<LONG>(std::min<uint64_t>(chunk.size, std::numeric_limits<LONG>::max()));
    }
    if (buffer == nullptr) {
        if (samplesRead != nullptr) {
            *samplesRead = 1;
        }
        return AVIERR_OK;
    }
    if (static_cast<uint64_t>(bufferSize) < chunk.size) {
        return AVIERR_BUFFERTOOSMALL;
    }
    HRESULT result = ReadChunkBytes(*stream.file, chunk, 0, chunk.size, static_cast<BYTE*>(buffer));
    if (FAILED(result)) {
        if (bytes != nullptr) {
            *bytes = 0;
        }
        return result;
    }
    if (samplesRead != nullptr) {
        *samplesRead = 1;
    }
    return AVIERR_OK;
}

// For samples of a fixed size, laid end to end across the chunks, so that one sample may begin in
// one chunk and end in the next. dwSampleSize must not be zero here, as it is a divisor.
HRESULT ReadSampleRange(AviStream& stream, uint64_t first, uint64_t count, void* buffer,
                        LONG bufferSize, LONG* bytes, LONG* samplesRead) {
    const uint64_t sampleSize = stream.info.dwSampleSize;
    if (buffer != nullptr) {
        // Only whole samples are given: with 4-byte samples a 10-byte buffer takes two. If not
        // even one fits, the size of a single sample is reported.
        uint64_t fit = static_cast<uint64_t>(bufferSize) / sampleSize;
        if (fit == 0) {
            if (bytes != nullptr) {
                *bytes = static_cast<LONG>(sampleSize);
            }
            return AVIERR_BUFFERTOOSMALL;
        }
        count = std::min(count, fit);
        uint64_t from = first * sampleSize;
        const uint64_t to = from + count * sampleSize;
        auto out = static_cast<BYTE*>(buffer);
        // Finds the first chunk starting after `from`; the one before it holds that byte. With
        // chunks starting at 0, 100 and 250 and `from` at 120, the search stops at 250, and the
        // step back gives 100, so reading begins 20 bytes in.
        auto chunk = std::upper_bound(
            stream.chunks.begin(), stream.chunks.end(), from,
            [](uint64_t byte, const AviChunk& candidate) { return byte < candidate.firstByte; });
        for (--chunk; from < to; ++chunk) {
            uint64_t within = from - chunk->firstByte;
            // Stops at the end of the chunk or of the request, whichever comes first. An empty
            // chunk on the way gives zero and is passed over.
            uint64_t take = std::min<uint64_t>(chunk->size - within, to - from);
            HRESULT result = ReadChunkBytes(*stream.file, *chunk, within, take, out);
            if (FAILED(result)) {
                return result;
            }
            out += take;
            from += take;
        }
    }
    // Matters when no buffer was given, since a buffer already bounds the count. It keeps the byte
    // total within a LONG and a multiple of the sample size: for 4-byte samples at most 536870911
    // samples, 2147483644 bytes.
    count = std::min<uint64_t>(count, std::numeric_limits<LONG>::max() / sampleSize);
    if (bytes != nullptr) {
        *bytes = static_cast<LONG>(count * sampleSize);
    }
    if (samplesRead != nullptr) {
        *samplesRead = static_cast<LONG>(count);
    }
    return AVIERR_OK;
}

// With fixed-size samples `number` counts samples, not chunks, so the size test must come first to
// keep it from being used as a chunk index. IsNonEmptySample has the same order for the same
// reason.
bool IsKeySample(const AviStream& stream, uint64_t number) {
    return stream.info.dwSampleSize != 0 || (stream.chunks[number].flags & AVIIF_KEYFRAME);
}

bool IsNonEmptySample(const AviStream& stream, uint64_t number) {
    return stream.info.dwSampleSize != 0 || stream.chunks[number].size > 0;
}

}  // namespace

// Gives all the bytes or fails, going on after short reads and interrupted calls. The position is
// passed with each read, so the descriptor's own file offset is neither used nor moved.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t position) {
    auto* out = static_cast<BYTE*>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd, out, size, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            NoteSystemError("read of the AVI file");
            return false;
        }
        // Zero bytes read means the end of the file. Without this exit the loop would repeat the
        // same read for ever.
        if (n == 0) {
            NoteFailure("read of the AVI file: the file ends early");
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
        position += static_cast<uint64_t>(n);
    }
    return true;
}

// Run before each chunk is read or copied, because opening compares only one entry with its chunk.
// It also notices a header that changed after the file was opened. A mismatch and a failed read
// give the same error code.
HRESULT CheckChunkHeader(const AviFile& file, const AviChunk& chunk) {
    ChunkHeader header;
    if (!ReadAt(file.fd, &header, sizeof(header), chunk.position)) {
        return AVIERR_FILEREAD;
    }
    if (header.id != chunk.ckid || header.size != chunk.size) {
        NoteFailure("a chunk's header disagrees with the index");
        return AVIERR_FILEREAD;
    }
    return AVIERR_OK;
}

HRESULT OpenAviFileForReading(const char* path, std::unique_ptr<AviFile>& file) {
    auto opened = std::make_unique<AviFile>();
    opened->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (opened->fd < 0) {
        NoteSystemError("open of the AVI file");
        return AVIERR_FILEOPEN;
    }
    struct stat status;
    // Stands for the two failures below that end before parsing; ParseRiff replaces it.
    HRESULT result = AVIERR_FILEOPEN;
    if (fstat(opened->fd, &status) != 0) {
        NoteSystemError("status of the AVI file");
    } else if (!S_ISREG(status.st_mode)) {
        NoteFailure("open of the AVI file: not a regular file");
    } else {
        result = ParseRiff(*opened, static_cast<uint64_t>(status.st_size));
        // Only these two codes get a note here; for a failed read ReadAt has already noted the
        // more exact cause.
        if (result == AVIERR_BADFORMAT || result == AVIERR_UNSUPPORTED) {
            NoteFailure(result == AVIERR_BADFORMAT ? "the file is not a well-formed AVI 1.0 file"
                                                   : "the file continues in further RIFF parts");
        }
    }
    if (FAILED(result)) {
        close(opened->fd);
        return result;
    }
    // The caller's pointer is changed only on success. The descriptor stays open, since samples
    // are read through it later.
    file = std::move(opened);
    return AVIERR_OK;
}

HRESULT ReadAviSamples(AviStream& stream, LONG start, LONG samples, void* buffer, LONG bufferSize,
                       LONG* bytes, LONG* samplesRead) {
    // Callers count from the stream's dwStart: with dwStart 10, sample 12 is number 2 inside. A
    // start before the first sample or past the last one is refused, and so is any start in an
    // empty stream.
    const int64_t first = static_cast<int64_t>(start) - stream.info.dwStart;
    const uint64_t length = StreamSampleCount(stream);
    if (first < 0 || static_cast<uint64_t>(first) >= length || bufferSize < 0) {
        return AVIERR_BADPARAM;
    }
    // Here `samples` is not looked at: one call gives one chunk.
    if (stream.info.dwSampleSize == 0) {
        return ReadWholeChunk(stream, first, buffer, bufferSize, bytes, samplesRead);
    }
    // Fewer than one sample asked: as many as the buffer holds.
    uint64_t count = length - first;
    if (samples > 0) {
        count = std::min<uint64_t>(count, samples);
    }
    return ReadSampleRange(stream, first, count, buffer, bufferSize, bytes, samplesRead);
}

// Gives a position in the caller's numbering, which begins at dwStart, or -1 when nothing fits or
// the flags are not supported.
LONG FindAviSample(const AviStream& stream, LONG position, LONG flags) {
    const LONG kind = flags & 0xF0;
    const uint64_t length = StreamSampleCount(stream);
    if ((flags & 0xF000) != FIND_POS || (kind != FIND_KEY && kind != FIND_ANY) || length == 0) {
        return -1;
    }
    const int64_t start = stream.info.dwStart;
    const int64_t last = start + static_cast<int64_t>(length) - 1;
    // Searching from the start goes forward even if FIND_PREV is set too.
    const bool backward = (flags & FIND_PREV) && !(flags & FIND_FROM_START);
    int64_t at = (flags & FIND_FROM_START) ? start : position;
    // A position beyond the end the search starts from is moved to that end; beyond the other end
    // there is nothing to find. With positions 10 to 14, searching back from 20 starts at 14,
    // while searching forward from 20 gives -1.
    if (backward) {
        at = std::min(at, last);
    } else {
        at = std::max(at, start);
    }
    if (at < start || at > last) {
        return -1;
    }
    // keyChunks holds chunk numbers counted from zero and must be ascending for the binary search.
    // With keys 0, 12 and 24, number 15 gives 12 backward and 24 forward, and number 12 gives
    // itself both ways.
    if (kind == FIND_KEY && stream.info.dwSampleSize == 0) {
        const auto& keys = stream.keyChunks;
        const LONG number = static_cast<LONG>(at - start);
        auto found = backward ? std::upper_bound(keys.begin(), keys.end(), number)
                              : std::lower_bound(keys.begin(), keys.end(), number);
        if (backward) {
            return found == keys.begin() ? -1 : static_cast<LONG>(start + *(found - 1));
        }
        return found == keys.end() ? -1 : static_cast<LONG>(start + *found);
    }
    // With fixed-size samples the first one tried is taken. Only a search for any sample in a
    // stream of varying sizes really walks, passing over empty chunks.
    for (; at >= start && at <= last; at += backward ? -1 : 1) {
        bool wanted = kind == FIND_KEY ? IsKeySample(stream, at - start)
                                       : IsNonEmptySample(stream, at - start);
        if (wanted) {
            return static_cast<LONG>(at);
        }
    }
    return -1;
}
