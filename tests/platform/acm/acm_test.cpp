// The codec manager against the field's formats and against ffmpeg as an independent peer.

#include "platform/acm/acm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/platform/acm/codec_test_support.h"

namespace {

using codec_test::Bytes;
using codec_test::Samples;

// The tests enumerate the formats that the drivers offer, open conversion streams on them and
// compare sizes, error codes and audio with fixed values or with ffmpeg's results. Offered
// collects a tag's formats, PcmFor derives the PCM side, Stream owns the open handle, and
// ConvertAll feeds a whole signal through ConvertOnce, which takes one header from prepare to
// unprepare. Tests pick formats by position, so they depend on the offer order that
// EachDriverOffersItsFormatsInItsOrder pins down. Whether a driver is enabled is state that
// outlives a single call, so a test that disables one must enable it again.
constexpr WORD kAdpcm = 0x0002, kMp3 = 0x0055, kWma = 0x0161, kGsm = 0x0031, kG723 = 0x0042;

// Holds its own copy of a format, extra bytes included, because the enumeration reuses one buffer
// for successive formats.
struct Offer {
    Bytes format;
    HACMDRIVERID driver;
    // The reference points into format, so it is good only while this Offer lives and its bytes
    // are not reallocated.
    const WAVEFORMATEX& Head() const {
        return *reinterpret_cast<const WAVEFORMATEX*>(format.data());
    }
    // Offsets count from byte 18, where the codec's own fields start after the WAVEFORMATEX head.
    // The low byte comes first: F4 01 reads as 0x01F4, which is 500. Both bytes must lie within
    // cbSize.
    WORD Extra16(size_t offset) const {
        return static_cast<WORD>(format[18 + offset] | format[19 + offset] << 8);
    }
    // Built from two 16-bit reads, low half first, so the field need not be aligned to four bytes.
    DWORD Extra32(size_t offset) const { return Extra16(offset) | Extra16(offset + 2) << 16; }
};

// The instance value carries the address of the caller's vector. The copy spans the head plus
// cbSize bytes, 18 + 32 = 50 for ADPCM, and returning TRUE asks for the next format.
BOOL Collect(HACMDRIVERID driver, ACMFORMATDETAILS* details, DWORD_PTR instance, DWORD) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(details->pwfx);
    reinterpret_cast<std::vector<Offer>*>(instance)->push_back(
        {Bytes(bytes, bytes + sizeof(WAVEFORMATEX) + details->pwfx->cbSize), driver});
    return TRUE;
}

// Without a result pointer a failed enumeration fails the test. With one, the code goes to the
// caller, which is how a test can expect an error.
std::vector<Offer> Offered(WORD tag, MMRESULT* result = nullptr) {
    std::vector<Offer> offers;
    // The alignment makes the bytes usable as a WAVEFORMATEX, and 256 bytes is well above the 50
    // of the largest format.
    alignas(8) uint8_t buffer[256] = {};
    ACMFORMATDETAILS details{};
    details.cbStruct = sizeof(details);
    details.dwFormatTag = tag;
    details.pwfx = reinterpret_cast<WAVEFORMATEX*>(buffer);
    // The tag has to stand in both the record and the format; acmFormatEnum refuses a request
    // where they differ.
    details.pwfx->wFormatTag = tag;
    details.cbwfx = sizeof(buffer);
    const MMRESULT enumerated =
        acmFormatEnum(nullptr, &details, Collect, reinterpret_cast<DWORD_PTR>(&offers),
                      ACM_FORMATENUMF_WFORMATTAG);
    if (result != nullptr) {
        *result = enumerated;
    } else {
        EXPECT_EQ(enumerated, MMSYSERR_NOERROR);
    }
    return offers;
}

// Keeps the coded format's rate and channels, since the drivers do not resample, and sets 16-bit
// samples. For 44100 Hz stereo that gives 4-byte blocks and 44100 * 2 * 2 = 176400 bytes per
// second.
WAVEFORMATEX PcmFor(const WAVEFORMATEX& coded) {
    return {WAVE_FORMAT_PCM,
            coded.nChannels,
            coded.nSamplesPerSec,
            coded.nSamplesPerSec * 2 * coded.nChannels,
            static_cast<WORD>(2 * coded.nChannels),
            16,
            0};
}

// Ties an open stream to a scope, so it is closed even when a fatal assertion leaves the test
// early. The outcome of opening is kept in result for the test to judge.
class Stream {
  public:
    Stream(const WAVEFORMATEX* source, const WAVEFORMATEX* destination) {
        result = acmStreamOpen(&handle, nullptr, source, destination, nullptr, 0, 0, 0);
    }
    ~Stream() {
        // A refused open leaves the handle null, and then there is nothing to close.
        if (handle != nullptr) {
            EXPECT_EQ(acmStreamClose(handle, 0), MMSYSERR_NOERROR);
        }
    }
    HACMSTREAM handle = nullptr;
    MMRESULT result;
};

// One conversion into a destination of `room` bytes; what was consumed and produced.
struct Converted {
    MMRESULT result;
    DWORD used;
    Bytes output;
};

Converted ConvertOnce(HACMSTREAM stream, const uint8_t* source, DWORD length, DWORD room,
                      DWORD flags) {
    // The header takes a pointer to writable bytes, so the const source is copied first.
    Bytes input(source, source + length);
    // At least one byte is allocated so that a room of 0 still has a valid pointer; the header
    // states the real room.
    Bytes output(std::max<DWORD>(room, 1));
    // Zeroing the header matters because its status flags must not claim that it is prepared
    // already.
    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof(header);
    header.pbSrc = input.data();
    header.cbSrcLength = length;
    header.pbDst = output.data();
    header.cbDstLength = room;
    EXPECT_EQ(acmStreamPrepareHeader(stream, &header, 0), MMSYSERR_NOERROR);
    const MMRESULT result = acmStreamConvert(stream, &header, flags);
    // The done flag is expected whatever the conversion returned; the return code itself is passed
    // on for the caller to check.
    EXPECT_TRUE(header.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
    EXPECT_LE(header.cbDstLengthUsed, room);
    // Trims the buffer to the bytes written, so output.size() is the amount produced.
    output.resize(header.cbDstLengthUsed);
    // Must come before input and output go out of scope, as the header points into both.
    EXPECT_EQ(acmStreamUnprepareHeader(stream, &header, 0), MMSYSERR_NOERROR);
    return {result, header.cbSrcLengthUsed, output};
}

// A whole signal through one stream in pieces of `piece` bytes, the last with END,
// resubmitting what a conversion left unconsumed, with destinations sized by the stream.
Bytes ConvertAll(HACMSTREAM stream, const Bytes& source, DWORD piece) {
    Bytes result;
    size_t at = 0;
    while (at < source.size()) {
        // The final piece is cut to what remains. With 1920 bytes and pieces of 1000, the lengths
        // are 1000 and 920.
        const DWORD length = static_cast<DWORD>(std::min<size_t>(piece, source.size() - at));
        const bool last = at + length == source.size();
        DWORD room = 0;
        // The room is asked for again in each round because length changes with the last piece and
        // when piece grows.
        EXPECT_EQ(acmStreamSize(stream, length, &room, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
        const Converted converted =
            ConvertOnce(stream, &source[at], length, room, last ? ACM_STREAMCONVERTF_END : 0);
        EXPECT_EQ(converted.result, MMSYSERR_NOERROR);
        result.insert(result.end(), converted.output.begin(), converted.output.end());
        // Growing the piece is what keeps the loop moving when nothing was consumed. An ADPCM
        // encoder with 1000-byte blocks takes nothing from a piece of 600; the next try offers
        // 1200 and 1000 are consumed. The larger piece stays in use for the rest of the signal.
        if (converted.used == 0 && !last) {
            // Less than one codec block: take it with the next piece.
            piece += length;
            continue;
        }
        // Advances by what was consumed, not by what was offered, so an unconsumed tail is offered
        // again at the start of the next piece.
        at += converted.used;
        // END has to consume everything. Leaving the loop here keeps a stream that breaks this
        // rule from being asked for ever.
        if (last && converted.used < length) {
            ADD_FAILURE() << "END left " << length - converted.used << " bytes";
            break;
        }
    }
    return result;
}

TEST(AcmFormats, LargestFormatIsTheAdpcmOneWithItsCoefficients) {
    DWORD size = 0;
    ASSERT_EQ(acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size), MMSYSERR_NOERROR);
    // 18 bytes of head plus the 32 extra bytes of ADPCM.
    EXPECT_EQ(size, 50u);
    EXPECT_NE(acmMetrics(nullptr, 999, &size), MMSYSERR_NOERROR);
    EXPECT_NE(acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, nullptr), MMSYSERR_NOERROR);
}

// The offer order and the key fields of every format, per tag.
TEST(AcmFormats, EachDriverOffersItsFormatsInItsOrder) {
    struct Expected {
        WORD channels;
        DWORD rate, avgBytes;
        WORD blockAlign;
    };
    // The average rates are the block size times blocks per second, rounded down. ADPCM at 11025
    // Hz mono has 500 samples in 256 bytes, so 11025 * 256 / 500 = 5644.8 gives 5644; GSM at 11025
    // Hz has 320 samples in 65 bytes, so 2239.45 gives 2239.
    const struct {
        WORD tag;
        std::vector<Expected> formats;
    } drivers[] = {
        {kAdpcm,
         {{2, 44100, 44359, 2048},
          {1, 44100, 22179, 1024},
          {2, 22050, 22311, 1024},
          {1, 22050, 11155, 512},
          {2, 11025, 11289, 512},
          {1, 11025, 5644, 256},
          {2, 8000, 8192, 512},
          {1, 8000, 4096, 256}}},
        {kMp3,
         {{1, 22050, 4000, 1},
          {1, 11025, 2000, 1},
          {1, 11025, 1000, 1},
          {2, 8000, 2000, 1},
          {1, 8000, 2000, 1},
          {1, 8000, 1000, 1}}},
        {kWma,
         {{2, 44100, 16000, 743},
          {1, 22050, 2500, 116},
          {1, 16000, 2000, 64},
          {1, 8000, 3000, 192},
          {1, 11025, 1000, 46},
          {2, 8000, 1000, 64},
          {1, 8000, 1000, 64}}},
        {kGsm,
         {{1, 8000, 1625, 65}, {1, 11025, 2239, 65}, {1, 22050, 4478, 65}, {1, 44100, 8957, 65}}},
        {kG723, {{1, 8000, 800, 24}, {1, 8000, 666, 20}}},
    };
    for (const auto& driver : drivers) {
        const std::vector<Offer> offers = Offered(driver.tag);
        // Fatal, because the loop below uses the index of an offer to read the expected table.
        ASSERT_EQ(offers.size(), driver.formats.size()) << std::hex << driver.tag;
        for (size_t i = 0; i < offers.size(); ++i) {
            const WAVEFORMATEX& head = offers[i].Head();
            SCOPED_TRACE(testing::Message() << std::hex << driver.tag << std::dec << " #" << i);
            EXPECT_EQ(head.wFormatTag, driver.tag);
            EXPECT_EQ(head.nChannels, driver.formats[i].channels);
            EXPECT_EQ(head.nSamplesPerSec, driver.formats[i].rate);
            EXPECT_EQ(head.nAvgBytesPerSec, driver.formats[i].avgBytes);
            EXPECT_EQ(head.nBlockAlign, driver.formats[i].blockAlign);
        }
    }
}

TEST(AcmFormats, ExtraFieldsAreThoseOfTheFieldsDrivers) {
    const Offer adpcm = Offered(kAdpcm).back();  // 8000 Hz mono
    EXPECT_EQ(adpcm.Head().wBitsPerSample, 4);
    EXPECT_EQ(adpcm.Head().cbSize, 32);
    // A mono block has a 7-byte header that already holds two samples; the other 249 bytes hold
    // two each, so 2 + 498 = 500.
    EXPECT_EQ(adpcm.Extra16(0), 500);  // samples per block
    EXPECT_EQ(adpcm.Extra16(2), 7);    // coefficient pairs
    const short coefficients[] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
    // The fourteen values start at offset 4, and the last one is read at offset 30, which ends
    // exactly at the 32 extra bytes. The cast restores the sign that the unsigned read drops.
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(static_cast<short>(adpcm.Extra16(4 + 2 * i)), coefficients[i]) << i;
    }

    const Offer mp3 = Offered(kMp3).back();  // 8000 Hz mono, 8 kbit/s
    EXPECT_EQ(mp3.Head().cbSize, 12);
    EXPECT_EQ(mp3.Head().wBitsPerSample, 0);
    EXPECT_EQ(mp3.Extra16(0), 1);      // MPEG
    EXPECT_EQ(mp3.Extra32(2), 2u);     // padding off: 72-byte frames exactly
    // A frame at this rate carries 576 samples, or 72 ms; at 8000 bits per second that is 576
    // bits, 72 bytes.
    EXPECT_EQ(mp3.Extra16(6), 72);     // bytes per frame
    EXPECT_EQ(mp3.Extra16(8), 1);      // frames per block
    EXPECT_EQ(mp3.Extra16(10), 1393);  // codec delay

    const Offer gsm = Offered(kGsm).front();
    EXPECT_EQ(gsm.Head().cbSize, 2);
    // Samples per 65-byte block.
    EXPECT_EQ(gsm.Extra16(0), 320);

    const Offer wma = Offered(kWma).back();
    EXPECT_EQ(wma.Head().cbSize, 10);
    EXPECT_EQ(wma.Extra16(4), 1);  // encoder options
}

// Where ffmpeg writes the same format, its fmt chunk and ours agree.
TEST(AcmFormats, AgreeWithTheFormatsFfmpegWrites) {
    codec_test::TempDir dir;
    const std::string tone = "-f lavfi -i sine=f=700:r=8000 -t 0.5 -ac 1 ";
    // Each pair joins ffmpeg options with the offer that should describe the same coding. The tone
    // is 8000 Hz mono, so the offers chosen are the 8000 Hz mono ones.
    struct {
        std::string options;
        Offer offer;
        bool compareAverage;
    } cases[] = {
        {"-c:a adpcm_ms -block_size 256", Offered(kAdpcm).back(), false},
        {"-c:a libgsm_ms", Offered(kGsm).front(), true},
        {"-c:a g723_1 -b:a 6300", Offered(kG723).front(), true},
    };
    for (auto& each : cases) {
        const std::string file = dir.File("format.wav");
        ASSERT_TRUE(codec_test::Ffmpeg(tone + each.options + " " + file));
        codec_test::Wav wav = codec_test::ReadWav(file);
        // Equal sizes are required before the patch and the byte comparison below.
        ASSERT_EQ(wav.format.size(), each.offer.format.size()) << each.options;
        // Bytes 8 to 11 hold nAvgBytesPerSec. Copying ours over them takes that field out of the
        // comparison and leaves the others in.
        if (!each.compareAverage) {
            // ffmpeg writes the PCM rate there for ADPCM; the field's drivers the real one.
            std::memcpy(&wav.format[8], &each.offer.format[8], 4);
        }
        EXPECT_EQ(wav.format, each.offer.format) << each.options;
    }
}

TEST(AcmEnumeration, StopsWhenTheCallbackSaysSoAndNumbersTheFormats) {
    struct Seen {
        std::vector<DWORD> indexes;
    } seen;
    // The lambda captures nothing so that it converts to a plain callback pointer; its state
    // travels through the instance value instead.
    auto stopAtThird = [](HACMDRIVERID, ACMFORMATDETAILS* details, DWORD_PTR instance,
                          DWORD support) -> BOOL {
        EXPECT_EQ(support, ACMDRIVERDETAILS_SUPPORTF_CODEC);
        EXPECT_EQ(details->dwFormatTag, kAdpcm);
        EXPECT_GT(std::strlen(details->szFormat), 0u);
        auto* seen = reinterpret_cast<Seen*>(instance);
        seen->indexes.push_back(details->dwFormatIndex);
        // True for the first two formats and false for the third, which ends the enumeration with
        // indexes 0, 1 and 2 seen.
        return seen->indexes.size() < 3;
    };
    alignas(8) uint8_t buffer[64] = {};
    ACMFORMATDETAILS details{};
    details.cbStruct = sizeof(details);
    details.dwFormatTag = kAdpcm;
    details.pwfx = reinterpret_cast<WAVEFORMATEX*>(buffer);
    details.pwfx->wFormatTag = kAdpcm;
    // Exactly the size ADPCM needs; one byte less is refused, as the next test shows.
    details.cbwfx = 50;
    // Stopping early counts as success, not as an error.
    EXPECT_EQ(acmFormatEnum(nullptr, &details, stopAtThird, reinterpret_cast<DWORD_PTR>(&seen),
                            ACM_FORMATENUMF_WFORMATTAG),
              MMSYSERR_NOERROR);
    EXPECT_EQ(seen.indexes, (std::vector<DWORD>{0, 1, 2}));
    // The third format stays in the buffer: 22050 Hz stereo.
    EXPECT_EQ(details.pwfx->nSamplesPerSec, 22050u);
    EXPECT_EQ(details.pwfx->nChannels, 2);
}

// One record is changed from step to step, so each refusal depends on the values the earlier steps
// left in it. The callback fails the test if a request gets as far as a format.
TEST(AcmEnumeration, RefusesBadRequestsWithoutCallingBack) {
    auto never = [](HACMDRIVERID, ACMFORMATDETAILS*, DWORD_PTR, DWORD) -> BOOL {
        ADD_FAILURE() << "called back";
        return FALSE;
    };
    alignas(8) uint8_t buffer[64] = {};
    ACMFORMATDETAILS details{};
    details.cbStruct = sizeof(details);
    details.pwfx = reinterpret_cast<WAVEFORMATEX*>(buffer);
    details.cbwfx = sizeof(buffer);
    // No tag (a code outside the table fills none in).
    EXPECT_EQ(acmFormatEnum(nullptr, &details, never, 0, ACM_FORMATENUMF_WFORMATTAG),
              MMSYSERR_INVALPARAM);
    // The record's tag and the format's differ.
    details.dwFormatTag = kGsm;
    details.pwfx->wFormatTag = kAdpcm;
    EXPECT_EQ(acmFormatEnum(nullptr, &details, never, 0, ACM_FORMATENUMF_WFORMATTAG),
              MMSYSERR_INVALPARAM);
    // A buffer too small for the tag's formats (ADPCM needs 50 bytes).
    details.dwFormatTag = kAdpcm;
    details.cbwfx = 49;
    EXPECT_EQ(acmFormatEnum(nullptr, &details, never, 0, ACM_FORMATENUMF_WFORMATTAG),
              MMSYSERR_INVALPARAM);
    // A tag that no driver serves.
    details.dwFormatTag = details.pwfx->wFormatTag = 0x1234;
    // Restores the size so that the unserved tag is the only reason left to refuse.
    details.cbwfx = sizeof(buffer);
    EXPECT_EQ(acmFormatEnum(nullptr, &details, never, 0, ACM_FORMATENUMF_WFORMATTAG),
              ACMERR_NOTPOSSIBLE);
    // The tag is still one that no driver serves, yet the answer changes to an invalid parameter:
    // the record's size is judged before the tag is looked up.
    details.cbStruct = 10;
    EXPECT_EQ(acmFormatEnum(nullptr, &details, never, 0, ACM_FORMATENUMF_WFORMATTAG),
              MMSYSERR_INVALPARAM);
}

TEST(AcmEnumeration, ADisabledDriverOffersAndOpensNothing) {
    // Taken while the driver is still enabled, because the disabled driver offers no format and no
    // driver id to work with.
    const Offer gsm = Offered(kGsm).front();
    ASSERT_EQ(acmDriverPriority(gsm.driver, 0, ACM_DRIVERPRIORITYF_DISABLE), MMSYSERR_NOERROR);
    MMRESULT result = MMSYSERR_NOERROR;
    // Passing a result pointer keeps Offered from reporting the expected error as a failure.
    EXPECT_TRUE(Offered(kGsm, &result).empty());
    EXPECT_EQ(result, ACMERR_NOTPOSSIBLE);
    const WAVEFORMATEX pcm = PcmFor(gsm.Head());
    HACMSTREAM stream = nullptr;
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &gsm.Head(), &pcm, nullptr, 0, 0, 0),
              ACMERR_NOTPOSSIBLE);
    // The checks above are non-fatal, so this line is reached even if they fail; otherwise later
    // tests would find no GSM driver.
    ASSERT_EQ(acmDriverPriority(gsm.driver, 0, ACM_DRIVERPRIORITYF_ENABLE), MMSYSERR_NOERROR);
    EXPECT_EQ(Offered(kGsm).size(), 4u);
}

// Every offered format decodes; the encoders open only where libavcodec encodes the format:
// not below 24 kbit/s for WMA, GSM at 8 kHz only, G.723.1 at 6.3 kbit/s only.
TEST(AcmStreams, EveryFormatDecodesAndTheCodecsDecideWhatEncodes) {
    // The flags follow the offer order. For WMA, entry 0 is 16000 bytes per second, or 128 kbit/s,
    // and entry 3 is 3000, or 24 kbit/s; the others are below 24 kbit/s and do not encode.
    const struct {
        WORD tag;
        std::vector<bool> encodes;
    } drivers[] = {
        {kAdpcm, {true, true, true, true, true, true, true, true}},
        {kMp3, {true, true, true, true, true, true}},
        {kWma, {true, false, false, true, false, false, false}},
        {kGsm, {true, false, false, false}},
        {kG723, {true, false}},
    };
    for (const auto& driver : drivers) {
        const std::vector<Offer> offers = Offered(driver.tag);
        ASSERT_EQ(offers.size(), driver.encodes.size());
        for (size_t i = 0; i < offers.size(); ++i) {
            SCOPED_TRACE(testing::Message() << std::hex << driver.tag << std::dec << " #" << i);
            const WAVEFORMATEX pcm = PcmFor(offers[i].Head());
            Stream decoding(&offers[i].Head(), &pcm);
            EXPECT_EQ(decoding.result, MMSYSERR_NOERROR);
            // The same pair of formats with source and destination exchanged, so a difference
            // between the two results is due to direction alone.
            Stream encoding(&pcm, &offers[i].Head());
            EXPECT_EQ(encoding.result == MMSYSERR_NOERROR, driver.encodes[i]);
            if (!driver.encodes[i]) {
                EXPECT_EQ(encoding.result, ACMERR_NOTPOSSIBLE);
                EXPECT_EQ(encoding.handle, nullptr);
            }
        }
    }
}

TEST(AcmStreams, OpenRefusesWhatNoDriverConverts) {
    const Offer adpcm = Offered(kAdpcm).back();
    WAVEFORMATEX pcm = PcmFor(adpcm.Head());
    HACMSTREAM stream = nullptr;
    WAVEFORMATEX otherRate = pcm;
    otherRate.nSamplesPerSec = 11025;
    // Changed along with the rate, 11025 * 2 = 22050, so the format stays consistent in itself and
    // only the mismatch with the ADPCM rate is tested.
    otherRate.nAvgBytesPerSec = 22050;
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &adpcm.Head(), &otherRate, nullptr, 0, 0, 0),
              ACMERR_NOTPOSSIBLE);
    WAVEFORMATEX eightBit = pcm;
    eightBit.wBitsPerSample = 8;
    // Block size and average rate follow the 8-bit width, so the sample width is the sole cause of
    // refusal.
    eightBit.nBlockAlign = 1;
    eightBit.nAvgBytesPerSec = 8000;
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &eightBit, &adpcm.Head(), nullptr, 0, 0, 0),
              ACMERR_NOTPOSSIBLE);
    const WAVEFORMATEX zero{};
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &adpcm.Head(), &zero, nullptr, 0, 0, 0),
              ACMERR_NOTPOSSIBLE);
    // PCM on both sides involves no codec, and the manager does not offer a plain copy.
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &pcm, &pcm, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
    // None of the refusals above stored a handle.
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(
        acmStreamOpen(nullptr, nullptr, &adpcm.Head(), &pcm, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
        MMSYSERR_NOERROR);
}

TEST(AcmStreams, HeadersMustBePreparedForTheStreamAndHandlesMustBeLive) {
    const Offer gsm = Offered(kGsm).front();
    const WAVEFORMATEX pcm = PcmFor(gsm.Head());
    Stream first(&gsm.Head(), &pcm);
    Stream second(&gsm.Head(), &pcm);
    // One GSM block: 65 bytes decode to 320 samples, which are 640 bytes of 16-bit PCM.
    uint8_t source[65] = {}, destination[640];
    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof(header);
    header.pbSrc = source;
    header.cbSrcLength = sizeof(source);
    header.pbDst = destination;
    header.cbDstLength = sizeof(destination);
    EXPECT_EQ(acmStreamConvert(first.handle, &header, 0), ACMERR_UNPREPARED);
    ASSERT_EQ(acmStreamPrepareHeader(first.handle, &header, 0), MMSYSERR_NOERROR);
    // The formats are the same, but preparation binds a header to one stream, so the second stream
    // refuses it.
    EXPECT_EQ(acmStreamConvert(second.handle, &header, 0), ACMERR_UNPREPARED);
    header.cbDstLength = sizeof(destination) + 1;  // larger than prepared
    EXPECT_EQ(acmStreamConvert(first.handle, &header, 0), MMSYSERR_INVALPARAM);
    // The prepared length has to be back in place before the conversion that is meant to succeed.
    header.cbDstLength = sizeof(destination);
    EXPECT_EQ(acmStreamConvert(first.handle, &header, ACM_STREAMCONVERTF_END), MMSYSERR_NOERROR);
    EXPECT_EQ(header.cbSrcLengthUsed, 65u);
    EXPECT_EQ(header.cbDstLengthUsed, 640u);
    EXPECT_EQ(acmStreamUnprepareHeader(first.handle, &header, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamUnprepareHeader(first.handle, &header, 0), ACMERR_UNPREPARED);

    // A bare handle is used because a Stream would close it a second time in its destructor.
    HACMSTREAM closed = nullptr;
    ASSERT_EQ(acmStreamOpen(&closed, nullptr, &gsm.Head(), &pcm, nullptr, 0, 0, 0),
              MMSYSERR_NOERROR);
    ASSERT_EQ(acmStreamClose(closed, 0), MMSYSERR_NOERROR);
    DWORD size = 0;
    // A closed handle is recognised and answered with an error, for sizes as well as for another
    // close.
    EXPECT_EQ(acmStreamSize(closed, 65, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamClose(closed, 0), MMSYSERR_INVALHANDLE);
}

TEST(AcmStreams, SizesCoverWholeBlocksBothWays) {
    const Offer adpcm = Offered(kAdpcm).back();
    const WAVEFORMATEX pcm = PcmFor(adpcm.Head());
    Stream decoding(&adpcm.Head(), &pcm);
    DWORD size = 0;
    // 512 bytes are two 256-byte blocks, each decoding to 500 samples or 1000 bytes. One byte more
    // counts as a third block, giving 3000.
    ASSERT_EQ(acmStreamSize(decoding.handle, 512, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    EXPECT_EQ(size, 2000u);
    ASSERT_EQ(acmStreamSize(decoding.handle, 513, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    EXPECT_EQ(size, 3000u);
    // In this direction the size rounds down, because the answer is how much source surely fits:
    // 2999 bytes hold two decoded blocks, and 999 hold none, which is an error instead of a size
    // of 0.
    ASSERT_EQ(acmStreamSize(decoding.handle, 2999, &size, ACM_STREAMSIZEF_DESTINATION),
              MMSYSERR_NOERROR);
    EXPECT_EQ(size, 512u);  // two whole blocks of 1000 bytes
    EXPECT_EQ(acmStreamSize(decoding.handle, 999, &size, ACM_STREAMSIZEF_DESTINATION),
              ACMERR_NOTPOSSIBLE);
    Stream encoding(&pcm, &adpcm.Head());
    ASSERT_EQ(acmStreamSize(encoding.handle, 1920, &size, ACM_STREAMSIZEF_SOURCE),
              MMSYSERR_NOERROR);
    EXPECT_EQ(size, 512u);  // 960 samples: one block and a padded one
}

// Without END only whole blocks are consumed; with END the rest is padded with silence.
TEST(AcmConvert, EncodingConsumesWholeBlocksUntilTheEnd) {
    const Offer adpcm = Offered(kAdpcm).back();
    const WAVEFORMATEX pcm = PcmFor(adpcm.Head());
    Stream encoding(&pcm, &adpcm.Head());
    const Bytes input = codec_test::ToBytes(codec_test::Tone(700, 960));
    // There is room for more output, so the missing END flag alone keeps the 920 bytes left over
    // from being encoded.
    const Converted partial = ConvertOnce(encoding.handle, input.data(), 1920, 4000, 0);
    EXPECT_EQ(partial.result, MMSYSERR_NOERROR);
    EXPECT_EQ(partial.used, 1000u);  // one block of 500 samples
    EXPECT_EQ(partial.output.size(), 256u);
    // Continues where the first call stopped. The 460 samples left are filled up to a 500-sample
    // block, but the used count covers only the 920 bytes really supplied.
    const Converted last =
        ConvertOnce(encoding.handle, input.data() + 1000, 920, 4000, ACM_STREAMCONVERTF_END);
    EXPECT_EQ(last.used, 920u);
    EXPECT_EQ(last.output.size(), 256u);
}

// Output that does not fit the destination is not lost: it comes first next time.
TEST(AcmConvert, OutputBeyondTheDestinationComesWithTheNextConversion) {
    const Offer gsm = Offered(kGsm).front();
    const WAVEFORMATEX pcm = PcmFor(gsm.Head());
    Stream whole(&gsm.Head(), &pcm), split(&gsm.Head(), &pcm);
    Bytes blocks(65 * 3);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A fixed pattern of varied bytes makes the blocks differ, so lost, repeated or swapped
        // output would show in the comparison.
        blocks[i] = static_cast<uint8_t>(i * 37);
    }
    // Three blocks of 640 bytes fit exactly, which makes this the result to compare with.
    const Converted reference =
        ConvertOnce(whole.handle, blocks.data(), 195, 1920, ACM_STREAMCONVERTF_END);
    ASSERT_EQ(reference.output.size(), 1920u);
    // 700 bytes take one decoded block and 60 bytes of the second; the remaining 580 bytes stay in
    // the stream.
    const Converted first =
        ConvertOnce(split.handle, blocks.data(), 195, 700, ACM_STREAMCONVERTF_END);
    EXPECT_EQ(first.output.size(), 700u);
    EXPECT_LT(first.used, 195u);
    // Only the source not yet consumed is passed on; offering the consumed blocks again would
    // decode them twice.
    const Converted second = ConvertOnce(split.handle, blocks.data() + first.used, 195 - first.used,
                                         1920, ACM_STREAMCONVERTF_END);
    Bytes joined = first.output;
    joined.insert(joined.end(), second.output.begin(), second.output.end());
    EXPECT_EQ(joined, reference.output);
}

// The codec state carries across conversions of one stream: MP3 cut at arbitrary bytes and
// fed in pieces decodes exactly as in one piece, bit reservoir included.
TEST(AcmConvert, Mp3StateCarriesAcrossConversions) {
    codec_test::TempDir dir;
    const std::string mp3 = dir.File("tone.mp3");
    // The options leave out the ID3 tag and the Xing frame, so the file holds just the audio
    // frames.
    ASSERT_TRUE(
        codec_test::Ffmpeg("-f lavfi -i sine=f=700:r=8000 -t 2 -ac 1 -c:a libmp3lame "
                           "-b:a 16k -write_xing 0 -id3v2_version 0 " +
                           mp3));
    const Bytes stream = codec_test::ReadFile(mp3);
    const Offer format = Offered(kMp3)[4];  // 8000 Hz mono, 16 kbit/s
    const WAVEFORMATEX pcm = PcmFor(format.Head());
    Stream once(&format.Head(), &pcm), pieces(&format.Head(), &pcm);
    const Bytes whole = ConvertAll(once.handle, stream, static_cast<DWORD>(stream.size()));
    // At 16 kbit/s a frame here is 144 bytes, so pieces of 101 cut through frames and do not line
    // up with them.
    const Bytes cut = ConvertAll(pieces.handle, stream, 101);
    // Two seconds are 32000 bytes, of which 90 percent, 28800, must arrive. Without this, two
    // empty results would pass as equal.
    EXPECT_GT(whole.size(), 2 * 8000u * 2 * 9 / 10);
    EXPECT_EQ(cut, whole);
}

// Decoding through the manager gives what ffmpeg gives for the same bytes.
struct DecodeCase {
    const char* name;
    WORD tag;
    const char* options;  // ffmpeg encoder options
    DWORD piece;          // bytes per conversion
    // Added to our count when lengths are compared: ffmpeg flushes its decoder at the end, while
    // the stream is closed with these samples still inside.
    size_t heldBack;      // samples the decoder still holds when the stream closes
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

class AcmDecodeAgainstFfmpeg : public testing::TestWithParam<DecodeCase> {};

TEST_P(AcmDecodeAgainstFfmpeg, SampleExact) {
    const DecodeCase& c = GetParam();
    codec_test::TempDir dir;
    const std::string wavPath = dir.File("coded.wav");
    ASSERT_TRUE(codec_test::Ffmpeg(std::string("-f lavfi -i sine=f=700:r=8000 -t 2 -ac 1 ") +
                                   c.options + " " + wavPath));
    const codec_test::Wav wav = codec_test::ReadWav(wavPath);
    // Confirms that ffmpeg wrote the coding that the case is about before its format goes to the
    // manager.
    ASSERT_EQ(wav.Head().wFormatTag, c.tag);
    const WAVEFORMATEX pcm = PcmFor(wav.Head());
    Stream decoding(reinterpret_cast<const WAVEFORMATEX*>(wav.format.data()), &pcm);
    ASSERT_EQ(decoding.result, MMSYSERR_NOERROR);
    const Samples ours = codec_test::ToSamples(ConvertAll(decoding.handle, wav.data, c.piece));
    const Samples theirs = codec_test::FfmpegDecode(wavPath);
    // Two seconds at 8000 Hz are about 16000 samples; a much shorter reference would make the
    // match below mean little.
    ASSERT_GT(theirs.size(), 15000u);
    EXPECT_EQ(ours.size() + c.heldBack, theirs.size());
    // Compares over our length only, so the held-back tail is left out. The signal-to-noise ratio
    // is a hint for the failure message and does not decide the result.
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin()))
        << "SNR " << codec_test::SnrDb(theirs, ours) << " dB";
}

// The pieces are whole blocks of each coding: 1024 is four of 256, 650 is ten of 65, 480 is twenty
// of 24 and 1920 is ten of 192.
INSTANTIATE_TEST_SUITE_P(
    Codecs, AcmDecodeAgainstFfmpeg,
    testing::Values(DecodeCase{"Adpcm", kAdpcm, "-c:a adpcm_ms -block_size 256", 1024, 0},
                    DecodeCase{"Gsm", kGsm, "-c:a libgsm_ms", 650, 0},
                    DecodeCase{"G723", kG723, "-c:a g723_1 -b:a 6300", 480, 0},
                    DecodeCase{"Wma24k", kWma, "-c:a wmav2 -b:a 24k", 1920, 512}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The server's frames are each converted with END on one open stream; the decoder's state
// must survive that. WMA holds half a frame back: all but that last tail matches ffmpeg.
TEST(AcmConvert, FramesEachWithEndDecodeAsOneStream) {
    codec_test::TempDir dir;
    const std::string wavPath = dir.File("wma.wav");
    ASSERT_TRUE(codec_test::Ffmpeg("-f lavfi -i sine=f=700:r=8000 -t 2 -ac 1 -c:a wmav2 -b:a 24k " +
                                   wavPath));
    const codec_test::Wav wav = codec_test::ReadWav(wavPath);
    const WAVEFORMATEX pcm = PcmFor(wav.Head());
    Stream decoding(reinterpret_cast<const WAVEFORMATEX*>(wav.format.data()), &pcm);
    ASSERT_EQ(decoding.result, MMSYSERR_NOERROR);
    Bytes ours;
    // Four codec blocks go into each conversion; the last one may be shorter when the data runs
    // out.
    const DWORD frameBytes = 4 * wav.Head().nBlockAlign;
    for (size_t at = 0; at < wav.data.size(); at += frameBytes) {
        const DWORD length = static_cast<DWORD>(std::min<size_t>(frameBytes, wav.data.size() - at));
        DWORD room = 0;
        ASSERT_EQ(acmStreamSize(decoding.handle, length, &room, ACM_STREAMSIZEF_SOURCE),
                  MMSYSERR_NOERROR);
        // Twice the computed room leaves slack, so a short destination cannot be why a frame is
        // not consumed whole.
        const Converted converted =
            ConvertOnce(decoding.handle, &wav.data[at], length, 2 * room, ACM_STREAMCONVERTF_END);
        ASSERT_EQ(converted.used, length);
        ours.insert(ours.end(), converted.output.begin(), converted.output.end());
    }
    const Samples theirs = codec_test::FfmpegDecode(wavPath);
    const Samples mine = codec_test::ToSamples(ours);
    // Fatal, because the unsigned subtraction below would wrap if ours were longer.
    ASSERT_LE(mine.size(), theirs.size());
    EXPECT_EQ(theirs.size() - mine.size(), 512u);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), theirs.begin()));
}

// Encoding through the manager gives audio that ffmpeg decodes back to the tone.
struct EncodeCase {
    const char* name;
    WORD tag;
    // Must point to a mono format that the codec can encode; the test asserts both before
    // converting.
    size_t index;  // in the driver's offer order
};

void PrintTo(const EncodeCase& c, std::ostream* out) {
    *out << c.name;
}

class AcmEncodeForFfmpeg : public testing::TestWithParam<EncodeCase> {};

TEST_P(AcmEncodeForFfmpeg, DecodesToTheTone) {
    const Offer format = Offered(GetParam().tag)[GetParam().index];
    const WAVEFORMATEX pcm = PcmFor(format.Head());
    ASSERT_EQ(format.Head().nChannels, 1);
    Stream encoding(&pcm, &format.Head());
    ASSERT_EQ(encoding.result, MMSYSERR_NOERROR);
    const int rate = static_cast<int>(format.Head().nSamplesPerSec);
    // Two seconds at the format's own rate, so 16000 samples at 8000 Hz.
    const Bytes input = codec_test::ToBytes(codec_test::Tone(700, 2 * rate, 12000, rate));
    // Pieces of 1920 samples need not match codec blocks. For ADPCM at 8000 Hz, 3840 bytes are
    // three blocks of 1000 with 840 left for the next round.
    const Bytes coded = ConvertAll(encoding.handle, input, 3840);
    ASSERT_FALSE(coded.empty());
    codec_test::TempDir dir;
    const std::string wavPath = dir.File("ours.wav");
    codec_test::WriteWav(wavPath, &format.Head(), coded);
    const Samples decoded = codec_test::FfmpegDecode(wavPath);
    // Lossy coding and codec delay rule out a comparison by samples, so the test asks for 90
    // percent of the length, a frequency within 10 Hz of 700 and a close fit to the tone.
    EXPECT_GT(decoded.size(), static_cast<size_t>(2 * rate * 9 / 10));
    EXPECT_NEAR(codec_test::ToneFrequency(decoded, rate), 700, 10);
    EXPECT_GT(codec_test::ToneFit(decoded, 700, rate), 0.9);
}

// The indexes count from 0 in the offer table: ADPCM 7 and 5 are the mono formats at 8000 and
// 11025 Hz, and WMA 3 is the mono one at 24 kbit/s.
INSTANTIATE_TEST_SUITE_P(
    Codecs, AcmEncodeForFfmpeg,
    testing::Values(EncodeCase{"Adpcm8k", kAdpcm, 7}, EncodeCase{"Adpcm11k", kAdpcm, 5},
                    EncodeCase{"Mp3At8k8kbps", kMp3, 5}, EncodeCase{"Mp3At22k32kbps", kMp3, 0},
                    EncodeCase{"Wma8k24kbps", kWma, 3}, EncodeCase{"Gsm", kGsm, 0},
                    EncodeCase{"G723", kG723, 0}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

}  // namespace
