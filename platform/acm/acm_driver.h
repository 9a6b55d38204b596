#pragma once
// One codec driver of the manager: the format tag it serves, the formats it offers in the
// order it offers them, and how libavcodec decodes and encodes those formats. The drivers
// are built once and shared by all threads; only `enabled` ever changes.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <vector>

#include "platform/acm/wave_format.h"

// Where the next codec packet lies in a run of source bytes.
struct PacketSpan {
    size_t skip = 0;  // bytes to drop first: they cannot start a packet
    size_t size = 0;  // the packet after them; 0 when no whole packet follows
};

class AcmDriver {
  public:
    AcmDriver(WORD formatTag, const char* name, std::vector<WaveFormat> formats);
    virtual ~AcmDriver() = default;
    AcmDriver(const AcmDriver&) = delete;
    AcmDriver& operator=(const AcmDriver&) = delete;

    virtual AVCodecID CodecId() const = 0;
    virtual const char* EncoderName() const = 0;

    // Whether the format's own fields allow a stream; the codec may still refuse to open.
    virtual bool CanDecode(const WaveFormat& format) const;
    virtual bool CanEncode(const WaveFormat& format) const = 0;

    // Parameters beyond rate, channels, block align and bit rate, which the stream sets.
    virtual void SetUpDecoder(AVCodecContext* context, const WaveFormat& format) const;
    virtual void SetUpEncoder(AVCodecContext* context, AVDictionary** options,
                              const WaveFormat& format) const;
    // Whether the opened encoder writes exactly the bit stream that the format describes.
    virtual bool EncoderMatches(const AVCodecContext* context, const WaveFormat& format) const = 0;

    // The next packet among `available` bytes. `final`: nothing follows them, so a trailing
    // partial block is offered when the codec decodes one, and dropped otherwise.
    virtual PacketSpan NextPacket(const BYTE* data, size_t available, bool final,
                                  const WaveFormat& format) const;

    // Samples per channel of one codec frame (one encoder input frame; one decoded packet).
    virtual DWORD FrameSamples(const WaveFormat& format) const = 0;
    // Largest encoded packet of one frame, in bytes.
    virtual DWORD MaxPacketBytes(const WaveFormat& format) const;
    // Frames that the encoder holds back before its first packet.
    virtual DWORD DelayFrames(const WaveFormat& format) const;
    // Largest packet that NextPacket can return.
    virtual DWORD MaxSourcePacketBytes(const WaveFormat& format) const;

    // Upper bounds: PCM bytes decoded from `sourceBytes`; encoded bytes of `samples` input
    // samples per channel, the encoder's delay included.
    virtual DWORD DecodedBytesFor(DWORD sourceBytes, const WaveFormat& format) const;
    DWORD EncodedBytesFor(DWORD samples, const WaveFormat& format) const;
    // Source bytes whose PCM fits `pcmBytes` (decoding); PCM bytes whose encoded bytes fit
    // `encodedBytes` (encoding).
    DWORD SourceBytesFitting(DWORD pcmBytes, const WaveFormat& format) const;
    DWORD PcmBytesFitting(DWORD encodedBytes, const WaveFormat& format) const;

    const WORD formatTag;
    const char* const name;
    const std::vector<WaveFormat> formats;  // in offer order
    mutable std::atomic<bool> enabled{true};
};

// Every driver, in a fixed order: MS ADPCM, MPEG Layer-3, WMA, GSM 6.10, G.723.1.
const std::vector<const AcmDriver*>& AcmDrivers();

// nullptr when no enabled driver serves the tag.
const AcmDriver* FindEnabledDriver(WORD formatTag);

const AcmDriver& AdpcmDriver();
const AcmDriver& Mp3Driver();
const AcmDriver& WmaDriver();
const AcmDriver& GsmDriver();
const AcmDriver& G723Driver();
