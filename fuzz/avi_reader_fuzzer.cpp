// Opens arbitrary bytes as an AVI file and reads it as the merge does: every stream's
// description and format, its start and length, the size and bytes of its samples, and the
// key frame before each. A file the reader accepts must give what its own index says.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/avifile/avifile.h"

namespace {

// Samples read per stream: the first ones and the last ones.
constexpr int64_t kSamplesReadAtEachEnd = 48;

// The bytes as a file that can be opened by name, without touching the disk.
class MemoryFile {
  public:
    // The descriptor is -1 when the memory file cannot be created; the entry point tests for that
    // before it uses the path.
    MemoryFile() : fd(memfd_create("avi-fuzz", MFD_CLOEXEC)) {
        // Opening this name gives the reader its own file offset, and 40 bytes hold the prefix of
        // 14 characters with any int.
        std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    }
    ~MemoryFile() { close(fd); }

    // Replaces the whole content. Cutting the file to zero first drops the tail of a longer
    // earlier input: 10 bytes after 100 leave a file of 10. A short write counts as failure.
    bool Hold(const uint8_t* data, size_t size) {
        return ftruncate(fd, 0) == 0 &&
               (size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    }

    int fd;
    char path[40];
};

// Asks for the format's size with a null buffer, then reads it into a buffer one byte larger. For
// a size of 16 the reader is offered 17 bytes, must report 16 and must leave byte 16 at 0xA5.
void ReadFormat(PAVISTREAM stream) {
    LONG size = -1;
    FUZZ_CHECK(SUCCEEDED(AVIStreamReadFormat(stream, 0, nullptr, &size)));
    FUZZ_CHECK(size >= 0);
    std::vector<BYTE> format(static_cast<size_t>(size) + 1, 0xA5);
    LONG given = static_cast<LONG>(format.size());
    FUZZ_CHECK(SUCCEEDED(AVIStreamReadFormat(stream, 0, format.data(), &given)));
    FUZZ_CHECK(given == size);
    FUZZ_CHECK(format[static_cast<size_t>(size)] == 0xA5);  // nothing past the format
}

// Reads one sample in two calls, size first and bytes second, then searches from the same
// position. A position whose size query fails is skipped, which lets the caller pass one past the
// end.
void ReadSample(PAVISTREAM stream, const AVISTREAMINFO& info, LONG position,
                std::vector<BYTE>& buffer) {
    LONG needed = 0;
    LONG samples = 0;
    if (FAILED(AVIStreamRead(stream, position, 1, nullptr, 0, &needed, &samples))) {
        return;
    }
    FUZZ_CHECK(needed >= 0);
    if (info.dwSampleSize == 0) {
        FUZZ_CHECK(samples == 1);
    }
    // A sample of variable size gets exactly the room the size query reported, so a longer write
    // leaves the allocation. A size of zero still gets one byte, which keeps data() from being
    // null.
    const size_t room = static_cast<size_t>(needed) + (info.dwSampleSize == 0 ? 0 : 1);
    buffer.assign(std::max<size_t>(room, 1), 0);
    LONG bytes = 0;
    HRESULT read = AVIStreamRead(stream, position, 1, buffer.data(),
                                 static_cast<LONG>(buffer.size()), &bytes, &samples);
    if (SUCCEEDED(read)) {
        FUZZ_CHECK(bytes >= 0 && static_cast<size_t>(bytes) <= buffer.size());
        if (info.dwSampleSize == 0) {
            FUZZ_CHECK(bytes == needed);
        }
    } else {
        // The second read may fail for other reasons, but not for lack of room, since the first
        // call named the size.
        FUZZ_CHECK(read != AVIERR_BUFFERTOOSMALL);
    }
    // Both searches give -1 when they find nothing; otherwise the backward one may not pass the
    // position and the forward one may not fall before it.
    const LONG key = AVIStreamFindSample(stream, position, FIND_KEY | FIND_PREV);
    FUZZ_CHECK(key == -1 || key <= position);
    const LONG next = AVIStreamFindSample(stream, position, FIND_ANY | FIND_NEXT);
    FUZZ_CHECK(next == -1 || next >= position);
}

void ReadStream(PAVISTREAM stream) {
    AVISTREAMINFO info;
    FUZZ_CHECK(SUCCEEDED(AVIStreamInfo(stream, &info, sizeof(info))));
    ReadFormat(stream);
    const int64_t start = AVIStreamStart(stream);
    const int64_t length = AVIStreamLength(stream);
    FUZZ_CHECK(start >= 0 && length >= 0);
    FUZZ_CHECK(static_cast<uint64_t>(length) == info.dwLength);
    std::vector<DWORD> sizes;
    FUZZ_CHECK(SUCCEEDED(AVIStreamChunkSizes(stream, &sizes)));
    // With variable sizes each sample is a chunk of its own; with a fixed size one chunk can hold
    // many samples, so the counts are not compared.
    if (info.dwSampleSize == 0) {
        FUZZ_CHECK(static_cast<int64_t>(sizes.size()) == length);
    }
    std::vector<BYTE> buffer;
    // Start plus length can exceed a 32-bit LONG, so the positions are kept in 64 bits and limited
    // just before each call.
    const int64_t end = start + length;
    const int64_t lastPosition = 0x7FFFFFFF;
    for (int64_t j = start; j < end && j <= lastPosition; ++j) {
        // Jumps over the middle of a long stream, to bound the time one input takes. With start 0
        // and length 200 it reads 0 to 47, then 152 to 199; a length of 96 or less is read whole.
        if (j - start == kSamplesReadAtEachEnd && end - j > kSamplesReadAtEachEnd) {
            j = end - kSamplesReadAtEachEnd;
        }
        ReadSample(stream, info, static_cast<LONG>(std::min(j, lastPosition)), buffer);
    }
    // One read at the end position itself, where no sample is left.
    ReadSample(stream, info, static_cast<LONG>(std::min(end, lastPosition)), buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One memory file serves all inputs of the process; Hold replaces its content each time.
    static MemoryFile file;
    if (file.fd < 0 || !file.Hold(data, size)) {
        return 0;
    }
    AVIFileInit();
    PAVIFILE avi = nullptr;
    if (SUCCEEDED(AVIFileOpen(&avi, file.path, OF_READ | OF_SHARE_DENY_READ, nullptr))) {
        for (LONG number = 0;; ++number) {
            PAVISTREAM stream = nullptr;
            if (FAILED(AVIFileGetStream(avi, &stream, 0, number))) {
                break;
            }
            ReadStream(stream);
            AVIStreamRelease(stream);
        }
        // The release must bring the reference count to zero: each stream was released above, so
        // none may still hold the file.
        FUZZ_CHECK(AVIFileRelease(avi) == 0);
    } else {
        FUZZ_CHECK(avi == nullptr);
    }
    AVIFileExit();
    return 0;
}
