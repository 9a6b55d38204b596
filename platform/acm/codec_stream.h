#pragma once
// One open conversion stream of the codec manager: a libavcodec decoder or encoder kept
// open for the stream's life, so codec state (an MP3 bit reservoir, a GSM filter memory)
// carries from one conversion to the next. Output that does not fit the caller's
// destination waits in `pending` and comes first at the next conversion.
//
// Threads: one thread at a time per stream; no lock.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <vector>

#include "platform/acm/acm.h"
#include "platform/acm/acm_driver.h"

struct AcmStream {
  public:
    // ACMERR_NOTPOSSIBLE when the codec refuses the format.
    static MMRESULT Open(const AcmDriver& driver, bool encoding, const WaveFormat& coded,
                         std::unique_ptr<AcmStream>* opened);
    ~AcmStream();
    AcmStream(const AcmStream&) = delete;
    AcmStream& operator=(const AcmStream&) = delete;

    MMRESULT Size(DWORD input, DWORD* output, DWORD flags) const;
    MMRESULT Convert(ACMSTREAMHEADER& header, DWORD flags);

    const DWORD serial;  // tells the headers prepared for this stream from others

  private:
    AcmStream(const AcmDriver& driver, bool encoding, const WaveFormat& coded);
    bool OpenCodec();
    void CloseCodec();
    void Decode(const BYTE* source, DWORD length, DWORD* used, bool end);
    void Encode(const BYTE* source, DWORD length, DWORD* used, bool end);
    bool SendPacket(const BYTE* data, size_t size);
    void ReceiveFrames();
    bool SendFrame(const BYTE* pcm, int samples);
    void ReceivePackets();
    void Emit(const BYTE* bytes, size_t count);
    void EmitPending();
    bool DestinationFull() const { return !pending.empty() || outputUsed == outputRoom; }

    const AcmDriver& driver;
    const bool encoding;
    const WaveFormat coded;
    const int channels;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVBufferPool* packetPool = nullptr;  // padded packet buffers, reused
    size_t packetPoolSize = 0;
    bool drained = false;  // the encoder was flushed: reopen before converting again
    std::vector<BYTE> pending;
    std::vector<int16_t> samples;  // one frame of PCM, aligned

    // The conversion in progress.
    BYTE* output = nullptr;
    DWORD outputRoom = 0;
    DWORD outputUsed = 0;
};
