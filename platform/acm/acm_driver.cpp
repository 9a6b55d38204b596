/*
 * Supplies the defaults for a codec whose packets are fixed blocks: one packet is nBlockAlign
 * bytes and decodes to FrameSamples samples per channel. The size estimates build on the virtual
 * FrameSamples, MaxPacketBytes and DelayFrames, so a driver that overrides one of these changes
 * the estimates too. The rest builds the shared driver list on first use and finds an enabled
 * driver by format tag.
 */
#include "platform/acm/acm_driver.h"

#include "platform/acm/codec_log.h"

namespace {

// Rounds up, so a partial block counts as a whole one: 1500 bytes in blocks of 1024 give 2.
DWORD CeilDiv(DWORD value, DWORD divisor) {
    return divisor == 0 ? 0 : (value + divisor - 1) / divisor;
}

DWORD PcmFrameBytes(const AcmDriver& driver, const WaveFormat& format) {
    return driver.FrameSamples(format) * 2 * format.head.nChannels;
}

}  // namespace

AcmDriver::AcmDriver(WORD formatTag, const char* name, std::vector<WaveFormat> formats)
    : formatTag(formatTag), name(name), formats(std::move(formats)) {}

bool AcmDriver::CanDecode(const WaveFormat& format) const {
    const WAVEFORMATEX& head = format.head;
    return head.wFormatTag == formatTag && (head.nChannels == 1 || head.nChannels == 2) &&
           head.nSamplesPerSec > 0 && head.nSamplesPerSec <= 48000 && head.nBlockAlign > 0 &&
           head.nAvgBytesPerSec > 0;
}

void AcmDriver::SetUpDecoder(AVCodecContext* context, const WaveFormat& format) const {
    if (format.extra.empty()) {
        return;
    }
    // libavcodec frees extradata together with the context, so it must come from its own
    // allocator. Its bit readers may read past the end, hence the zeroed padding, which
    // extradata_size leaves out.
    context->extradata =
        static_cast<uint8_t*>(av_mallocz(format.extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata != nullptr) {
        std::memcpy(context->extradata, format.extra.data(), format.extra.size());
        context->extradata_size = static_cast<int>(format.extra.size());
    }
}

void AcmDriver::SetUpEncoder(AVCodecContext*, AVDictionary**, const WaveFormat&) const {}

// With blocks of 1024 and 1500 bytes available, the first call returns {0, 1024}. The 476 bytes
// left then give {476, 0} when final, which drops them, and otherwise {0, 0}, which leaves them
// unconsumed for the caller.
PacketSpan AcmDriver::NextPacket(const BYTE*, size_t available, bool final,
                                 const WaveFormat& format) const {
    const size_t block = format.head.nBlockAlign;
    if (available >= block) {
        return {0, block};
    }
    return final ? PacketSpan{available, 0} : PacketSpan{0, 0};
}

DWORD AcmDriver::MaxPacketBytes(const WaveFormat& format) const {
    return format.head.nBlockAlign;
}

DWORD AcmDriver::DelayFrames(const WaveFormat&) const {
    return 0;
}

DWORD AcmDriver::MaxSourcePacketBytes(const WaveFormat& format) const {
    return format.head.nBlockAlign;
}

DWORD AcmDriver::DecodedBytesFor(DWORD sourceBytes, const WaveFormat& format) const {
    return CeilDiv(sourceBytes, format.head.nBlockAlign) * PcmFrameBytes(*this, format);
}

DWORD AcmDriver::EncodedBytesFor(DWORD samples, const WaveFormat& format) const {
    return (CeilDiv(samples, FrameSamples(format)) + DelayFrames(format)) * MaxPacketBytes(format);
}

DWORD AcmDriver::SourceBytesFitting(DWORD pcmBytes, const WaveFormat& format) const {
    const DWORD frameBytes = PcmFrameBytes(*this, format);
    // Dividing first rounds down to whole frames, so the result is 0 when not even one frame fits.
    return frameBytes == 0 ? 0 : pcmBytes / frameBytes * MaxSourcePacketBytes(format);
}

DWORD AcmDriver::PcmBytesFitting(DWORD encodedBytes, const WaveFormat& format) const {
    const DWORD packetBytes = MaxPacketBytes(format);
    return packetBytes == 0 ? 0 : encodedBytes / packetBytes * PcmFrameBytes(*this, format);
}

const std::vector<const AcmDriver*>& AcmDrivers() {
    static const std::vector<const AcmDriver*> drivers = [] {
        RouteCodecLog();
        return std::vector<const AcmDriver*>{&AdpcmDriver(), &Mp3Driver(), &WmaDriver(),
                                             &GsmDriver(), &G723Driver()};
    }();
    return drivers;
}

const AcmDriver* FindEnabledDriver(WORD formatTag) {
    for (const AcmDriver* driver : AcmDrivers()) {
        // The flag is read at each lookup, so disabling a driver does not touch a stream that
        // already holds it.
        if (driver->formatTag == formatTag && driver->enabled.load()) {
            return driver;
        }
    }
    return nullptr;
}
