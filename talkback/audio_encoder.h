#pragma once
// CAudioEncoder: turns one block of PCM into encoded audio in the format that the last
// compression type code selected. Each block is encoded on its own: a conversion stream is
// opened and closed for it, so no codec state carries from one block to the next. The
// block is converted whole: a last partial codec block is padded with silence and the
// codec's look-ahead is flushed, since the stream goes with the block.
//
// Threads: SelectFormat and SetSourceFormat come from the thread that controls capture
// while capture is stopped; Encode from the capture thread alone. No lock of its own.

#include "platform/win_types.h"

class CAudioEncoder {
  public:
    // One input block and its encoded size are bounded by 40,000 bytes each.
    static constexpr DWORD kWorkAreaSize = 40000;

    CAudioEncoder();
    virtual ~CAudioEncoder();
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    // Codes 1..5 pick the first format of the code's tag that its rule accepts; any other
    // code changes nothing and returns TRUE. When the enumeration itself fails, codes 3
    // and 4 show the box " Destination Format assign Fail" first; FALSE.
    BOOL SelectFormat(int code);
    BOOL SetSourceFormat(WAVEFORMATEX format);
    // On TRUE, *output is a new zero-filled global buffer of *outputLength bytes that the
    // caller owns (ReleaseGlobalBuffer); on FALSE both keep what they held.
    BOOL Encode(const BYTE* pcm, DWORD byteCount, BYTE** output, DWORD* outputLength);

    WAVEFORMATEX* destFormat = nullptr;  // destFormatSize bytes: the last selection
    DWORD destFormatSize = 0;            // the manager's largest format description
    WAVEFORMATEX sourceFormat{};

  private:
    BYTE inputArea[kWorkAreaSize];
    BYTE outputArea[kWorkAreaSize];
};
