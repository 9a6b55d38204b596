#pragma once
// CAudioDecoder: turns one compressed frame from the server into PCM through the codec
// manager. One conversion stream stays open for all frames until the source or the
// destination format changes or Close is called, so codec state (an MP3 bit reservoir)
// carries from frame to frame. A frame whose PCM does not fit the destination work area
// is converted in several passes, each within the work areas.
//
// Threads: used by one thread at a time (its queue's writer, the HQM data thread, which
// also selects the source); no lock of its own.

#include <cstdint>
#include <vector>

#include "platform/acm/acm.h"
#include "platform/win_types.h"

class CAudioDecoder {
  public:
    // The source work area holds one whole frame; the destination area one pass of its PCM.
    static constexpr DWORD kWorkAreaSize = 40000;

    CAudioDecoder();
    virtual ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder&) = delete;
    CAudioDecoder& operator=(const CAudioDecoder&) = delete;

    // Picks the first format of the code's tag that its rule accepts, then reopens the
    // stream. FALSE for a code outside 1..5 (the open stream stays as it was) or when the
    // stream does not open (no stream is open then).
    BOOL SelectSource(int code);
    // Copies the 18 bytes of `format` and reopens the stream.
    BOOL SetDestFormat(const WAVEFORMATEX* format);
    // On TRUE, *output is a new zero-filled global buffer of *outputLength bytes that the
    // caller owns (ReleaseGlobalBuffer): the frame's PCM, however many passes through the
    // destination area it took, up to twice the stream's estimate for the frame. Frames above
    // 40,000 bytes fail, and so does a frame the stream cannot convert, each with a debug text.
    BOOL Decode(const BYTE* data, DWORD length, BYTE** output, DWORD* outputLength);
    BOOL Close();

    WAVEFORMATEX* sourceFormat = nullptr;  // sourceFormatSize bytes, zero-filled
    DWORD sourceFormatSize = 0;            // the manager's largest format description
    WAVEFORMATEX destFormat{};
    BOOL streamOpen = FALSE;
    HACMSTREAM stream = nullptr;
    ACMSTREAMHEADER header{};  // reused for every frame

  private:
    BOOL OpenStream();
    BOOL ConvertInPasses(DWORD length, uint64_t room);

    // The PCM of the frame being decoded, pass after pass; it keeps its capacity, so it
    // grows only until it has held the largest frame.
    std::vector<BYTE> framePcm;

    BYTE sourceArea[kWorkAreaSize];
    BYTE destArea[kWorkAreaSize];
};
