#pragma once
// CAudioEncoder: turns captured PCM into encoded audio in the format that the last
// compression type code selected, as one codec stream per talk-back run. The conversion
// stream stays open from the first region of a run to the last, so codec state carries
// from one region to the next; each call hands out the codec units (ADPCM or GSM blocks,
// MP3 or G.723.1 frames) that its PCM completed, and PCM that does not fill a unit waits
// in the input area for the next call. Nothing is padded or flushed: a run ends by
// Restart (or a new selection), and what the stream still held goes with it. Example, MS
// ADPCM with 500 samples a block: 960 samples give one block and keep 460; the next 960
// give two blocks (1420 samples) and keep 420.
//
// Threads: SelectFormat, SetSourceFormat and Restart come from the thread that controls
// capture while the capture thread is not encoding (the compressor hands its Restart to
// the capture thread); Encode from the capture thread alone. No lock of its own.

#include "platform/acm/acm.h"
#include "platform/win_types.h"

class CAudioEncoder {
  public:
    // One call's PCM (what waits included) and its encoded size are bounded by 40,000
    // bytes each.
    static constexpr DWORD kWorkAreaSize = 40000;

    CAudioEncoder();
    virtual ~CAudioEncoder();
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    // Codes 1..5 pick the first format of the code's tag that its rule accepts; any other
    // code changes nothing and returns TRUE. When the enumeration itself fails, codes 3
    // and 4 show the box " Destination Format assign Fail" first; FALSE. A selection ends
    // the codec stream.
    BOOL SelectFormat(int code);
    BOOL SetSourceFormat(WAVEFORMATEX format);
    // The next Encode begins a new codec stream; PCM still waiting is dropped.
    void Restart();
    // Whether a codec stream from the source format to the last selection can be opened
    // (the manager is asked; nothing stays open). Same threads as SelectFormat.
    BOOL CanOpenStream() const;

    // Encodes `pcm` after what waits from earlier calls. On TRUE with *outputLength > 0,
    // *output is a new zero-filled global buffer that the caller owns (ReleaseGlobalBuffer);
    // TRUE with *output null and *outputLength 0 when no codec unit was completed (the PCM
    // waits). On FALSE both keep what they held; a conversion that failed also ends the
    // stream, so the next call begins a new one.
    BOOL Encode(const BYTE* pcm, DWORD byteCount, BYTE** output, DWORD* outputLength);
    // The same for a region given in two parts (a region that wraps the capture ring), the
    // first part first; `part2` may be null with `bytes2` 0.
    BOOL EncodeRegion(const BYTE* part1, DWORD bytes1, const BYTE* part2, DWORD bytes2,
                      BYTE** output, DWORD* outputLength);

    WAVEFORMATEX* destFormat = nullptr;  // destFormatSize bytes: the last selection
    DWORD destFormatSize = 0;            // the manager's largest format description
    WAVEFORMATEX sourceFormat{};

  private:
    bool OpenStream();
    void CloseStream();

    HACMSTREAM stream = nullptr;  // the run's codec stream; null until the first Encode
    DWORD waitingBytes = 0;       // PCM at the start of inputArea that fills no unit yet
    BYTE inputArea[kWorkAreaSize];
    BYTE outputArea[kWorkAreaSize];
};
