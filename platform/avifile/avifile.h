#pragma once
// AVI files read and written through the AVIFile operations: RIFF AVI 1.0 with an idx1
// index. A file opened for reading gives its streams, their headers and formats, and their
// samples by position; a file created for writing takes streams, formats and samples and
// is built in the same directory without a name (or under a hidden one, see AVIFileOpen),
// reaching its own name only when its last reference is released, every write succeeded
// and its data reached the disk (otherwise it is deleted).
//
// Threads: AVIFileInit and AVIFileExit are safe on any thread. One file and its streams
// belong to one thread at a time; different files may be used on different threads.

#include <string>
#include <vector>

#include "platform/win_types.h"

inline constexpr DWORD mmioFOURCC(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<BYTE>(a)) |
           (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) |
           (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) |
           (static_cast<DWORD>(static_cast<BYTE>(d)) << 24);
}

inline constexpr DWORD streamtypeVIDEO = mmioFOURCC('v', 'i', 'd', 's');
inline constexpr DWORD streamtypeAUDIO = mmioFOURCC('a', 'u', 'd', 's');
inline constexpr DWORD streamtypeMIDI = mmioFOURCC('m', 'i', 'd', 's');
inline constexpr DWORD streamtypeTEXT = mmioFOURCC('t', 'x', 't', 's');

// Open modes. Sharing modes are accepted and have no effect on this system.
inline constexpr UINT OF_READ = 0x0000;
inline constexpr UINT OF_WRITE = 0x0001;
inline constexpr UINT OF_READWRITE = 0x0002;
inline constexpr UINT OF_SHARE_EXCLUSIVE = 0x0010;
inline constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
inline constexpr UINT OF_SHARE_DENY_READ = 0x0030;
inline constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
inline constexpr UINT OF_CREATE = 0x1000;

// Index flags of a sample.
inline constexpr DWORD AVIIF_LIST = 0x00000001;
inline constexpr DWORD AVIIF_KEYFRAME = 0x00000010;
inline constexpr DWORD AVIIF_NO_TIME = 0x00000100;

// AVIStreamFindSample: a direction, a kind of sample, and what to return (positions only).
inline constexpr LONG FIND_NEXT = 0x0001;
inline constexpr LONG FIND_PREV = 0x0004;
inline constexpr LONG FIND_FROM_START = 0x0008;
inline constexpr LONG FIND_KEY = 0x0010;
inline constexpr LONG FIND_ANY = 0x0020;
inline constexpr LONG FIND_FORMAT = 0x0040;
inline constexpr LONG FIND_POS = 0x0000;

inline constexpr HRESULT MakeAviError(int code) {
    return static_cast<HRESULT>(0x80040000u | static_cast<DWORD>(0x4000 + code));
}
inline constexpr HRESULT AVIERR_OK = S_OK;
inline constexpr HRESULT AVIERR_UNSUPPORTED = MakeAviError(101);
inline constexpr HRESULT AVIERR_BADFORMAT = MakeAviError(102);
inline constexpr HRESULT AVIERR_MEMORY = MakeAviError(103);
inline constexpr HRESULT AVIERR_BADFLAGS = MakeAviError(105);
inline constexpr HRESULT AVIERR_BADPARAM = MakeAviError(106);
inline constexpr HRESULT AVIERR_BADSIZE = MakeAviError(107);
inline constexpr HRESULT AVIERR_BADHANDLE = MakeAviError(108);
inline constexpr HRESULT AVIERR_FILEREAD = MakeAviError(109);
inline constexpr HRESULT AVIERR_FILEWRITE = MakeAviError(110);
inline constexpr HRESULT AVIERR_FILEOPEN = MakeAviError(111);
inline constexpr HRESULT AVIERR_READONLY = MakeAviError(114);
inline constexpr HRESULT AVIERR_NODATA = MakeAviError(115);
inline constexpr HRESULT AVIERR_BUFFERTOOSMALL = MakeAviError(116);

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// A stream's description: 140 bytes. dwLength counts samples; a stream with dwSampleSize
// bytes per sample (audio) counts bytes / dwSampleSize, whatever the size of each chunk.
struct AVISTREAMINFO {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    char szName[64];
};
static_assert(sizeof(AVISTREAMINFO) == 140);

// The 40-byte format of a video stream.
#pragma pack(push, 1)
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;  // bytes of one frame; 0 is allowed for compressed video
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct AviFile;
struct AviStream;
using PAVIFILE = AviFile*;
using PAVISTREAM = AviStream*;

// Counted start and end of the library; the operations below work between them.
// AVIFileInit also forgets this thread's last error (AVIFileLastError).
void AVIFileInit();
void AVIFileExit();

// What made this thread's last failed system call inside these operations fail: the call
// and the system's text ("write of the new file: No space left on device"), or a short
// reason for a failure without a system error. Empty when nothing failed since AVIFileInit.
std::string AVIFileLastError();

// OF_READ (with any sharing mode) opens an existing file; a file that is not a whole,
// well-formed AVI 1.0 file is refused (AVIERR_FILEOPEN, AVIERR_BADFORMAT, AVIERR_FILEREAD,
// AVIERR_UNSUPPORTED for a file that continues past 1 GB in further RIFF parts).
// OF_CREATE | OF_WRITE creates a new file (replacing one of that name when it is complete).
// The new file has no name while it is built where the file system allows it (a killed
// process leaves nothing); elsewhere it has a hidden name of its own (".avi-" and eight hex
// digits) and a lock, and such files left unlocked by a killed process are removed when the
// next file is created in that directory.
// `handler` must be null.
HRESULT AVIFileOpen(PAVIFILE* file, const char* path, UINT mode, const void* handler);

// Stream number `index` among those of type `fccType` (0: any type); AVIERR_NODATA when
// there is none. Each stream obtained is released with AVIStreamRelease.
HRESULT AVIFileGetStream(PAVIFILE file, PAVISTREAM* stream, DWORD fccType, LONG index);

// A new stream with the header fields of `info` (dwLength and dwSuggestedBufferSize
// follow what is written); set its format before its first sample.
HRESULT AVIFileCreateStream(PAVIFILE file, PAVISTREAM* stream, const AVISTREAMINFO* info);

// Copies min(size, 140) bytes of the stream's description.
HRESULT AVIStreamInfo(PAVISTREAM stream, AVISTREAMINFO* info, LONG size);

// In: *formatSize = bytes at `format`. Out: the bytes copied, or the format's full size
// when `format` is null.
HRESULT AVIStreamReadFormat(PAVISTREAM stream, LONG position, void* format, LONG* formatSize);
HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG position, const void* format, LONG size);

LONG AVIStreamStart(PAVISTREAM stream);
LONG AVIStreamLength(PAVISTREAM stream);

// Reads from sample `start`: one whole sample of a stream without a sample size, or up to
// `samples` samples (as many as fit) of a stream with one. With a null buffer, *bytes is
// the size needed. A buffer smaller than one sample gives AVIERR_BUFFERTOOSMALL and the
// size needed in *bytes. A chunk whose header disagrees with the index gives AVIERR_FILEREAD.
HRESULT AVIStreamRead(PAVISTREAM stream, LONG start, LONG samples, void* buffer, LONG bufferSize,
                      LONG* bytes, LONG* samplesRead);

// Appends `size` bytes as one chunk at the stream's end (`start` is where the caller puts
// it; chunks always follow one another). `flags` go to the index (AVIIF_KEYFRAME).
// A stream with a sample size counts size / dwSampleSize samples, otherwise `samples`.
HRESULT AVIStreamWrite(PAVISTREAM stream, LONG start, LONG samples, const void* buffer, LONG size,
                       DWORD flags, LONG* samplesWritten, LONG* bytesWritten);

// Appends every chunk of `source` (a stream of a file opened for reading) to `target` (a
// stream of a file being written), in order: each with the source index's flags masked by
// `flagsKept`, zero-filled to at least `minimumSize` bytes. The bytes go from file to file
// inside the kernel where the file systems allow it. Each source chunk's own header is
// checked against the index first, as AVIStreamRead does (AVIERR_FILEREAD).
HRESULT AVIStreamCopyChunks(PAVISTREAM target, PAVISTREAM source, DWORD flagsKept,
                            DWORD minimumSize);

// The payload size of each chunk of the stream, in order: what its index lists.
HRESULT AVIStreamChunkSizes(PAVISTREAM stream, std::vector<DWORD>* sizes);

// The position found from `position` as `flags` ask, or -1 when there is none.
LONG AVIStreamFindSample(PAVISTREAM stream, LONG position, LONG flags);

// Reference counts that remain; the last release of a file created for writing completes it.
DWORD AVIStreamRelease(PAVISTREAM stream);
DWORD AVIFileRelease(PAVIFILE file);
