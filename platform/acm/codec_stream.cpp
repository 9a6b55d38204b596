/*
 * Runs one conversion stream over libavcodec's send and receive calls. Convert first writes output
 * left over from the previous call, then cuts the source into packets (Decode) or PCM frames
 * (Encode), sends each to the codec and drains whatever comes back through Emit. Emit fills the
 * caller's buffer and puts the excess into `pending`. Bytes in `pending` therefore mean that the
 * destination is full, which stops further source from being consumed and keeps the output in
 * order.
 */
#include "platform/acm/codec_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/acm/sample_convert.h"

namespace {

std::atomic<DWORD> nextSerial{1};

const AVCodec* FindCodec(const AcmDriver& driver, bool encoding) {
    // An encoder is looked up by name because one codec id can have several encoders, and the
    // driver relies on a particular one.
    return encoding ? avcodec_find_encoder_by_name(driver.EncoderName())
                    : avcodec_find_decoder(driver.CodecId());
}

// The first of the encoder's sample layouts that the converter writes.
AVSampleFormat EncoderSampleFormat(const AVCodec* codec) {
    if (codec->sample_fmts == nullptr) {
        return AV_SAMPLE_FMT_S16;
    }
    for (const AVSampleFormat* format = codec->sample_fmts; *format != AV_SAMPLE_FMT_NONE;
         ++format) {
        if (av_get_bytes_per_sample(*format) > 0) {
            return *format;
        }
    }
    return AV_SAMPLE_FMT_NONE;
}

}  // namespace

AcmStream::AcmStream(const AcmDriver& driver, bool encoding, const WaveFormat& coded)
    : serial(nextSerial.fetch_add(1)),
      driver(driver),
      encoding(encoding),
      coded(coded),
      channels(coded.head.nChannels) {}

// Also runs for a stream that Open gave up halfway; these libav functions accept null pointers.
AcmStream::~AcmStream() {
    CloseCodec();
    av_packet_free(&packet);
    av_frame_free(&frame);
    av_buffer_pool_uninit(&packetPool);
}

MMRESULT AcmStream::Open(const AcmDriver& driver, bool encoding, const WaveFormat& coded,
                         std::unique_ptr<AcmStream>* opened) {
    std::unique_ptr<AcmStream> stream(new AcmStream(driver, encoding, coded));
    stream->packet = av_packet_alloc();
    stream->frame = av_frame_alloc();
    // Sized for the largest packet the driver can return; SendPacket refuses anything larger.
    stream->packetPoolSize = std::max<size_t>(driver.MaxSourcePacketBytes(coded), 64);
    stream->packetPool =
        av_buffer_pool_init(stream->packetPoolSize + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
    if (stream->packet == nullptr || stream->frame == nullptr || stream->packetPool == nullptr) {
        return MMSYSERR_NOMEM;
    }
    if (!stream->OpenCodec()) {
        return ACMERR_NOTPOSSIBLE;
    }
    *opened = std::move(stream);
    return MMSYSERR_NOERROR;
}

// Used by Open and again by Convert to replace a drained encoder. On failure the context is closed
// and null.
bool AcmStream::OpenCodec() {
    const AVCodec* codec = FindCodec(driver, encoding);
    if (codec == nullptr) {
        return false;
    }
    context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        return false;
    }
    context->sample_rate = static_cast<int>(coded.head.nSamplesPerSec);
    av_channel_layout_default(&context->ch_layout, channels);
    // The format counts bytes per second, libavcodec bits: 4096 becomes 32768. The cast widens
    // before multiplying.
    context->bit_rate = static_cast<int64_t>(coded.head.nAvgBytesPerSec) * 8;
    AVDictionary* options = nullptr;
    if (encoding) {
        context->sample_fmt = EncoderSampleFormat(codec);
        driver.SetUpEncoder(context, &options, coded);
    } else {
        context->block_align = coded.head.nBlockAlign;
        driver.SetUpDecoder(context, coded);
    }
    const int result = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    // Encode cuts its input by frame_size, so an encoder without a fixed frame size cannot be used
    // here.
    if (result < 0 ||
        (encoding && (context->frame_size <= 0 || !driver.EncoderMatches(context, coded)))) {
        CloseCodec();
        return false;
    }
    if (encoding) {
        // On a reopen the frame still holds the previous encoder's buffer. Format, sample count
        // and layout must be set before av_frame_get_buffer, which sizes the new buffer from them.
        av_frame_unref(frame);
        frame->format = context->sample_fmt;
        frame->nb_samples = context->frame_size;
        frame->sample_rate = context->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
            av_frame_get_buffer(frame, 0) < 0) {
            CloseCodec();
            return false;
        }
        samples.resize(static_cast<size_t>(context->frame_size) * channels);
    }
    // Cleared only on success, so after a failed reopen the next Convert tries again.
    drained = false;
    return true;
}

void AcmStream::CloseCodec() {
    avcodec_free_context(&context);
}

MMRESULT AcmStream::Size(DWORD input, DWORD* output, DWORD flags) const {
    DWORD size = 0;
    if (flags == ACM_STREAMSIZEF_SOURCE) {
        size = encoding ? driver.EncodedBytesFor(input / (2 * channels), coded)
                        : driver.DecodedBytesFor(input, coded);
        // Leftover output is written first and needs room too. It is not added to a zero estimate,
        // which must still end as ACMERR_NOTPOSSIBLE.
        if (size != 0) {
            size += static_cast<DWORD>(pending.size());
        }
    } else if (flags == ACM_STREAMSIZEF_DESTINATION) {
        size = encoding ? driver.PcmBytesFitting(input, coded)
                        : driver.SourceBytesFitting(input, coded);
    } else {
        return MMSYSERR_INVALFLAG;
    }
    if (size == 0) {
        return ACMERR_NOTPOSSIBLE;
    }
    *output = size;
    return MMSYSERR_NOERROR;
}

// Success does not mean that all input was consumed: the caller must read cbSrcLengthUsed and
// offer the rest again.
MMRESULT AcmStream::Convert(ACMSTREAMHEADER& header, DWORD flags) {
    const bool end = (flags & ACM_STREAMCONVERTF_END) != 0;
    if ((flags & ACM_STREAMCONVERTF_START) != 0) {
        // START abandons the old stream, including output that was never delivered. A decoder is
        // only flushed, while an encoder is reopened through the `drained` branch below, so this
        // block must come first.
        pending.clear();
        if (encoding) {
            drained = true;  // a fresh encoder
        } else if (context != nullptr) {
            avcodec_flush_buffers(context);
        }
    }
    if (drained) {
        CloseCodec();
        if (!OpenCodec()) {
            return ACMERR_NOTPOSSIBLE;
        }
    }
    output = header.pbDst;
    outputRoom = header.cbDstLength;
    outputUsed = 0;
    // Must precede the conversion to keep the bytes in order. With 3000 bytes pending and room for
    // 1000, 2000 stay behind and normally no source is consumed.
    EmitPending();
    DWORD used = 0;
    if (encoding) {
        Encode(header.pbSrc, header.cbSrcLength, &used, end);
    } else {
        Decode(header.pbSrc, header.cbSrcLength, &used, end);
    }
    header.cbSrcLengthUsed = used;
    header.cbDstLengthUsed = outputUsed;
    output = nullptr;
    return MMSYSERR_NOERROR;
}

// Packets as the driver finds them, while the destination has room. A packet that the
// codec refuses (damaged data) is dropped and decoding goes on with the next one. END
// does not drain the decoder: frames of one stream follow one another, and a decoder's
// overlap (WMA holds back half a frame) belongs at the start of the next conversion.
void AcmStream::Decode(const BYTE* source, DWORD length, DWORD* used, bool end) {
    // Room is checked before each packet, not for its whole output, so the last packet may spill
    // into `pending`.
    while (!DestinationFull() && *used < length) {
        const PacketSpan span = driver.NextPacket(source + *used, length - *used, end, coded);
        *used += static_cast<DWORD>(span.skip);
        if (span.size == 0) {
            break;
        }
        if (SendPacket(source + *used, span.size)) {
            ReceiveFrames();
        }
        *used += static_cast<DWORD>(span.size);
    }
}

bool AcmStream::SendPacket(const BYTE* data, size_t size) {
    if (size > packetPoolSize) {
        return false;
    }
    packet->buf = av_buffer_pool_get(packetPool);
    if (packet->buf == nullptr) {
        return false;
    }
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(size);
    std::memcpy(packet->data, data, size);
    // Pool buffers are reused and may hold old data, so the padding is cleared for each packet.
    std::memset(packet->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    const int result = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    return result == 0;
}

void AcmStream::ReceiveFrames() {
    // Reading until the decoder has nothing more leaves it ready to accept the next packet.
    while (avcodec_receive_frame(context, frame) == 0) {
        const size_t count = static_cast<size_t>(frame->nb_samples) * channels;
        // Decoding does not size this buffer in OpenCodec; it grows here to the largest frame
        // seen.
        if (samples.size() < count) {
            samples.resize(count);
        }
        if (FrameToPcm16(frame, channels, samples.data())) {
            Emit(reinterpret_cast<const BYTE*>(samples.data()), count * sizeof(int16_t));
        }
        av_frame_unref(frame);
    }
}

// Whole codec frames while the destination has room; with `end` the remainder too (as a
// short last frame where the codec takes one, padded with silence elsewhere), then the
// encoder's delay is flushed and a fresh encoder is opened for the next conversion.
void AcmStream::Encode(const BYTE* source, DWORD length, DWORD* used, bool end) {
    const DWORD frameSamples = static_cast<DWORD>(context->frame_size);
    const DWORD frameBytes = frameSamples * 2 * channels;
    while (!DestinationFull() && length - *used >= frameBytes) {
        if (SendFrame(source + *used, static_cast<int>(frameSamples))) {
            ReceivePackets();
        }
        *used += frameBytes;
    }
    // Whole frames can remain when the destination filled up. Nothing is flushed then, even with
    // END, and the caller has to convert again with END for the rest.
    if (!end || length - *used >= frameBytes) {
        return;
    }
    // With 500-sample mono frames, 2500 bytes make two frames and leave 250 samples. Bytes short
    // of a whole sample are dropped, yet count as used.
    const DWORD restSamples = (length - *used) / (2 * channels);
    if (restSamples > 0) {
        std::vector<BYTE> last(frameBytes, 0);
        std::memcpy(last.data(), source + *used, restSamples * 2 * channels);
        const bool shortFrame = (context->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
        if (SendFrame(last.data(), static_cast<int>(shortFrame ? restSamples : frameSamples))) {
            ReceivePackets();
        }
    }
    *used = length;
    if ((context->codec->capabilities & AV_CODEC_CAP_DELAY) != 0) {
        if (avcodec_send_frame(context, nullptr) == 0) {
            ReceivePackets();
        }
        // After the null frame an encoder takes no more input, so it must be reopened before the
        // next conversion.
        drained = true;
    }
}

bool AcmStream::SendFrame(const BYTE* pcm, int count) {
    // The encoder may still hold a reference to the previous frame's buffer, which must not be
    // overwritten.
    if (av_frame_make_writable(frame) < 0) {
        return false;
    }
    std::memcpy(samples.data(), pcm, static_cast<size_t>(count) * channels * sizeof(int16_t));
    frame->nb_samples = count;
    if (!Pcm16ToFrame(samples.data(), count, channels, frame)) {
        return false;
    }
    const int result = avcodec_send_frame(context, frame);
    // Restores the full size after a short frame, because av_frame_make_writable sizes a
    // replacement buffer by this count.
    frame->nb_samples = context->frame_size;
    return result == 0;
}

void AcmStream::ReceivePackets() {
    while (avcodec_receive_packet(context, packet) == 0) {
        Emit(packet->data, static_cast<size_t>(packet->size));
        av_packet_unref(packet);
    }
}

void AcmStream::Emit(const BYTE* bytes, size_t count) {
    // With 300 bytes free, 512 bytes split into 300 written and 212 pending. outputUsed never
    // exceeds outputRoom, so the subtraction cannot wrap.
    const size_t fits = std::min<size_t>(count, outputRoom - outputUsed);
    if (fits > 0) {
        std::memcpy(output + outputUsed, bytes, fits);
        outputUsed += static_cast<DWORD>(fits);
    }
    pending.insert(pending.end(), bytes + fits, bytes + count);
}

void AcmStream::EmitPending() {
    if (pending.empty()) {
        return;
    }
    const size_t fits = std::min<size_t>(pending.size(), outputRoom - outputUsed);
    if (fits == 0) {
        return;
    }
    std::memcpy(output + outputUsed, pending.data(), fits);
    outputUsed += static_cast<DWORD>(fits);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(fits));
}
