#pragma once
// The objects behind PAVIFILE and PAVISTREAM, shared by the reader (avi_reader.cpp) and the
// writer (avi_writer.cpp). A file owns its streams; every stream reference also holds a
// reference to its file, so the file goes when its last reference of either kind does.
// Used by one thread at a time (see avifile.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/avifile/avi_records.h"

struct AviChunk {
    uint64_t position;   // file offset of the chunk header
    DWORD ckid;          // as the index names it
    DWORD size;          // payload bytes
    DWORD flags;         // AVIIF_*
    uint64_t firstByte;  // the stream's bytes before this chunk
};

struct AviStream {
    AviFile* file = nullptr;
    DWORD references = 0;
    DWORD number = 0;      // its place among the file's streams
    AVISTREAMINFO info{};  // dwLength always follows the chunks
    std::vector<BYTE> format;
    std::vector<AviChunk> chunks;
    std::vector<LONG> keyChunks;  // chunk numbers flagged AVIIF_KEYFRAME, ascending
    uint64_t totalBytes = 0;
};

struct AviFile {
    DWORD references = 1;
    int fd = -1;
    bool writing = false;
    std::vector<std::unique_ptr<AviStream>> streams;

    // Writing only: the name it reaches when complete, the name it is built under, the
    // end of what was written so far, bytes not yet written, the index, and whether a write
    // failed (then the file is deleted instead of completed).
    std::string path;
    std::string temporaryPath;
    uint64_t writePosition = 0;
    std::vector<BYTE> pending;
    std::vector<AviIndexRecord> index;
    uint64_t writebackStart = 0;  // bytes before this were handed to the disk already
    bool failed = false;
    bool unnamed = false;  // built as an unnamed file (temporaryPath empty), linked at the end
};

// Samples of a stream: chunks, or bytes / dwSampleSize for a stream with a sample size.
uint64_t StreamSampleCount(const AviStream& stream);

// Appends a chunk to the stream's bookkeeping (chunks, key chunks, bytes, dwLength).
void RecordChunk(AviStream& stream, const AviChunk& chunk);

// Keeps what failed for AVIFileLastError: `step` and the text of errno.
void NoteSystemError(const char* step);
// Keeps a failure without a system error.
void NoteFailure(const char* reason);

// avi_reader.cpp
// Reads `size` bytes at `position` whole; false (with the reason noted) otherwise.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t position);
// Checks that the chunk's own header in the file is what the index says.
HRESULT CheckChunkHeader(const AviFile& file, const AviChunk& chunk);
HRESULT OpenAviFileForReading(const char* path, std::unique_ptr<AviFile>& file);
HRESULT ReadAviSamples(AviStream& stream, LONG start, LONG samples, void* buffer, LONG bufferSize,
                       LONG* bytes, LONG* samplesRead);
LONG FindAviSample(const AviStream& stream, LONG position, LONG flags);

// avi_writer.cpp
HRESULT CreateAviFileForWriting(const char* path, std::unique_ptr<AviFile>& file);
HRESULT AddAviStream(AviFile& file, const AVISTREAMINFO& info, AviStream*& stream);
HRESULT SetAviStreamFormat(AviStream& stream, const void* format, LONG size);
HRESULT WriteAviChunk(AviStream& stream, const void* data, LONG size, DWORD flags,
                      LONG* samplesWritten, LONG* bytesWritten);
HRESULT CopyAviChunks(AviStream& target, const AviStream& source, DWORD flagsKept,
                      DWORD minimumSize);

// Writes the index and the headers and gives the file its name, or deletes it when a write
// failed or the completion itself fails. Closes the file either way.
void CompleteAviFile(AviFile& file);
