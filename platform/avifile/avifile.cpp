// The AVIFile operations: handle checks and reference counts over the reader and the writer.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/avifile/avi_file_object.h"

namespace {

// Atomic because AVIFileInit and AVIFileExit may run on any thread at once.
std::atomic<int> libraryUsers{0};

// One text per thread, so no lock is needed. A success does not clear it, so it can describe a
// failure older than the latest call.
thread_local std::string lastError;

// Counts are kept in 64 bits but reported as LONG. A count of 3,000,000,000 comes back as
// 2,147,483,647 instead of wrapping to a negative number.
LONG ClampToLong(uint64_t value) {
    return static_cast<LONG>(std::min<uint64_t>(value, std::numeric_limits<LONG>::max()));
}

}  // namespace

// Dividing the stream's total, not each chunk, lets a sample straddle two chunks: with 4-byte
// samples, two chunks of 6 bytes make 3 samples. A trailing partial sample is not counted, so 10
// bytes make 2.
uint64_t StreamSampleCount(const AviStream& stream) {
    if (stream.info.dwSampleSize != 0) {
        return stream.totalBytes / stream.info.dwSampleSize;
    }
    return stream.chunks.size();
}

// Keeps the chunk list, key list, byte total and dwLength in step. The caller's firstByte is
// overwritten: chunks of 100 and 50 bytes get firstByte 0 and 100, and the total becomes 150.
void RecordChunk(AviStream& stream, const AviChunk& chunk) {
    // The list size before the push is the number this chunk is about to get, so this must come
    // first. It also leaves keyChunks in ascending order.
    if (chunk.flags & AVIIF_KEYFRAME) {
        stream.keyChunks.push_back(static_cast<LONG>(stream.chunks.size()));
    }
    stream.chunks.push_back(chunk);
    // Must be taken before the total grows, or it would give the chunk's end.
    stream.chunks.back().firstByte = stream.totalBytes;
    stream.totalBytes += chunk.size;
    stream.info.dwLength = static_cast<DWORD>(ClampToLong(StreamSampleCount(stream)));
}

void NoteSystemError(const char* step) {
    // Saved first because building the string may change errno. For the same reason, call this
    // straight after the failed step.
    const int error = errno;
    lastError = std::string(step) + ": " + std::strerror(error);
}

void NoteFailure(const char* reason) {
    lastError = reason;
}

void AVIFileInit() {
    libraryUsers.fetch_add(1);
    lastError.clear();
}

std::string AVIFileLastError() {
    return lastError;
}

void AVIFileExit() {
    int users = libraryUsers.load();
    // A failed exchange reloads users, so the test for a positive count is repeated on the fresh
    // value. Surplus exits therefore leave the count at zero.
    while (users > 0 && !libraryUsers.compare_exchange_weak(users, users - 1)) {
    }
}

HRESULT AVIFileOpen(PAVIFILE* file, const char* path, UINT mode, const void* handler) {
    if (file == nullptr) {
        return AVIERR_BADPARAM;
    }
    *file = nullptr;
    if (path == nullptr || handler != nullptr) {
        return AVIERR_BADPARAM;
    }
    std::unique_ptr<AviFile> opened;
    HRESULT result;
    if (mode & OF_CREATE) {
        // OF_READ is 0, so OF_CREATE on its own carries no write bit and is refused.
        if ((mode & (OF_WRITE | OF_READWRITE)) == 0) {
            return AVIERR_BADFLAGS;
        }
        result = CreateAviFileForWriting(path, opened);
    } else if (mode & (OF_WRITE | OF_READWRITE)) {
        return AVIERR_UNSUPPORTED;  // files are built whole, never changed in place
    } else {
        result = OpenAviFileForReading(path, opened);
    }
    // Ownership passes to the caller only on success; otherwise the unique_ptr frees whatever was
    // built.
    if (SUCCEEDED(result)) {
        *file = opened.release();
    }
    return result;
}

HRESULT AVIFileGetStream(PAVIFILE file, PAVISTREAM* stream, DWORD fccType, LONG index) {
    if (stream == nullptr) {
        return AVIERR_BADPARAM;
    }
    *stream = nullptr;
    if (file == nullptr) {
        return AVIERR_BADHANDLE;
    }
    LONG seen = 0;
    for (auto& candidate : file->streams) {
        if (fccType != 0 && candidate->info.fccType != fccType) {
            continue;
        }
        // Only streams that pass the type filter advance seen. With video, audio, audio, asking
        // for audio index 1 gives the third stream. A negative index matches nothing and ends in
        // AVIERR_NODATA.
        if (seen++ == index) {
            candidate->references++;
            // Each stream reference also holds one on the file, so the stream stays valid after
            // the caller releases the file handle. AVIStreamRelease gives both back.
            file->references++;
            *stream = candidate.get();
            return AVIERR_OK;
        }
    }
    return AVIERR_NODATA;
}

HRESULT AVIFileCreateStream(PAVIFILE file, PAVISTREAM* stream, const AVISTREAMINFO* info) {
    if (stream == nullptr || info == nullptr) {
        return AVIERR_BADPARAM;
    }
    *stream = nullptr;
    if (file == nullptr) {
        return AVIERR_BADHANDLE;
    }
    if (!file->writing) {
        return AVIERR_READONLY;
    }
    AviStream* created = nullptr;
    HRESULT result = AddAviStream(*file, *info, created);
    if (SUCCEEDED(result)) {
        created->references = 1;
        file->references++;
        *stream = created;
    }
    return result;
}

HRESULT AVIStreamInfo(PAVISTREAM stream, AVISTREAMINFO* info, LONG size) {
    if (stream == nullptr) {
        return AVIERR_BADHANDLE;
    }
    if (info == nullptr || size < 0) {
        return AVIERR_BADPARAM;
    }
    // A size above 140 leaves the rest of the caller's buffer untouched. Negative sizes had to be
    // refused earlier, since as size_t they would become huge.
    std::memcpy(info, &stream->info, std::min<size_t>(size, sizeof(AVISTREAMINFO)));
    return AVIERR_OK;
}

HRESULT AVIStreamReadFormat(PAVISTREAM stream, LONG, void* format, LONG* formatSize) {
    if (stream == nullptr) {
        return AVIERR_BADHANDLE;
    }
    // With a null format, *formatSize is output only, so its incoming value is not checked.
    if (formatSize == nullptr || (format != nullptr && *formatSize < 0)) {
        return AVIERR_BADPARAM;
    }
    if (format == nullptr) {
        *formatSize = static_cast<LONG>(stream->format.size());
        return AVIERR_OK;
    }
    // A short buffer gets a truncated format and still AVIERR_OK. Callers learn the full size by
    // asking with a null format first.
    size_t copied = std::min<size_t>(*formatSize, stream->format.size());
    if (copied > 0) {  // an empty format has no bytes to copy from
        std::memcpy(format, stream->format.data(), copied);
    }
    *formatSize = static_cast<LONG>(copied);
    return AVIERR_OK;
}

HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG, const void* format, LONG size) {
    if (stream == nullptr) {
        return AVIERR_BADHANDLE;
    }
    if (!stream->file->writing) {
        return AVIERR_READONLY;
    }
    if (size < 0 || (format == nullptr && size > 0)) {
        return AVIERR_BADPARAM;
    }
    return SetAviStreamFormat(*stream, format, size);
}

LONG AVIStreamStart(PAVISTREAM stream) {
    return stream == nullptr ? -1 : ClampToLong(stream->info.dwStart);
}

LONG AVIStreamLength(PAVISTREAM stream) {
    return stream == nullptr ? -1 : ClampToLong(StreamSampleCount(*stream));
}

HRESULT AVIStreamRead(PAVISTREAM stream, LONG start, LONG samples, void* buffer, LONG bufferSize,
                      LONG* bytes, LONG* samplesRead) {
    // Both counts are cleared before any check, so an early error return never leaves stale values
    // in them.
    if (bytes != nullptr) {
        *bytes = 0;
    }
    if (samplesRead != nullptr) {
        *samplesRead = 0;
    }
    if (stream == nullptr) {
        return AVIERR_BADHANDLE;
    }
    if (stream->file->writing) {
        return AVIERR_UNSUPPORTED;
    }
    return ReadAviSamples(*stream, start, samples, buffer, bufferSize, bytes, samplesRead);
}

HRESULT AVIStreamWrite(PAVISTREAM stream, LONG, LONG, const void* buffer, LONG size, DWORD flags,
                       LONG* samplesWritten, LONG* bytesWritten) {
    if (samplesWritten != nullptr) {
        *samplesWritten = 0;
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if (stream == nullptr) {
        return AVIERR_BADHANDLE;
    }
    if (!stream->file->writing) {
        return AVIERR_READONLY;
    }
    if (size < 0 || (buffer == nullptr && size > 0)) {
        return AVIERR_BADPARAM;
    }
    return WriteAviChunk(*stream, buffer, size, flags, samplesWritten, bytesWritten);
}

// The target's file must be in writing mode and the source's must not, so the two streams can
// never belong to the same file.
HRESULT AVIStreamCopyChunks(PAVISTREAM target, PAVISTREAM source, DWORD flagsKept,
                            DWORD minimumSize) {
    if (target == nullptr || source == nullptr) {
        return AVIERR_BADHANDLE;
    }
    if (!target->file->writing) {
        return AVIERR_READONLY;
    }
    if (source->file->writing) {
        return AVIERR_UNSUPPORTED;
    }
    return CopyAviChunks(*target, *source, flagsKept, minimumSize);
}

HRESULT AVIStreamChunkSizes(PAVISTREAM stream, std::vector<DWORD>* sizes) {
    if (stream == nullptr) {
        return AVIERR_BADHANDLE;
    }
    if (sizes == nullptr) {
        return AVIERR_BADPARAM;
    }
    // Earlier contents are replaced, but only once the arguments have passed; on an error the
    // vector is unchanged.
    sizes->clear();
    sizes->reserve(stream->chunks.size());
    for (const AviChunk& chunk : stream->chunks) {
        sizes->push_back(chunk.size);
    }
    return AVIERR_OK;
}

LONG AVIStreamFindSample(PAVISTREAM stream, LONG position, LONG flags) {
    return stream == nullptr ? -1 : FindAviSample(*stream, position, flags);
}

DWORD AVIStreamRelease(PAVISTREAM stream) {
    // A stream already at zero must not take another reference from the file, which may belong to
    // a different holder.
    if (stream == nullptr || stream->references == 0) {
        return 0;
    }
    // Kept in a local because the file release below may delete the file and this stream with it.
    // At zero the stream itself is not destroyed: it stays in the file's list and AVIFileGetStream
    // can hand it out again.
    DWORD remaining = --stream->references;
    AVIFileRelease(stream->file);
    return remaining;
}

DWORD AVIFileRelease(PAVIFILE file) {
    if (file == nullptr) {
        return 0;
    }
    // This count covers file handles and stream references alike, so whichever release comes last,
    // of either kind, ends the file.
    DWORD remaining = --file->references;
    if (remaining == 0) {
        // Completion needs the file's streams and chunk lists, so it runs before the delete.
        if (file->writing) {
            CompleteAviFile(*file);
        } else if (file->fd >= 0) {
            close(file->fd);
        }
        delete file;
    }
    return remaining;
}
