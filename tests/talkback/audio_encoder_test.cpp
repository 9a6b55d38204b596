// CAudioEncoder: the formats the codes select, the failures, and one codec stream per run.

#include "talkback/audio_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "platform/acm/acm.h"
#include "platform/ui/presenter.h"
#include "tests/platform/acm/codec_test_support.h"

namespace {

using codec_test::Bytes;

class RecordingPresenter : public Presenter {
  public:
    int ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override {
        boxes.push_back({text, caption, type});
        return IDOK;
    }
    void ShowDialog(const std::string&, const std::string&) override {}

    struct Box {
        std::string text, caption;
        UINT type;
    };
    std::vector<Box> boxes;
};

BOOL FirstDriver(HACMDRIVERID driver, ACMFORMATDETAILS*, DWORD_PTR instance, DWORD) {
    *reinterpret_cast<HACMDRIVERID*>(instance) = driver;
    return FALSE;
}

// Disables the driver of one tag for the scope, as a user may in the system's settings.
class DisabledDriver {
  public:
    explicit DisabledDriver(WORD tag) {
        alignas(8) uint8_t buffer[64] = {};
        ACMFORMATDETAILS details{};
        details.cbStruct = sizeof(details);
        details.dwFormatTag = tag;
        details.pwfx = reinterpret_cast<WAVEFORMATEX*>(buffer);
        details.pwfx->wFormatTag = tag;
        details.cbwfx = sizeof(buffer);
        acmFormatEnum(nullptr, &details, FirstDriver, reinterpret_cast<DWORD_PTR>(&driver),
                      ACM_FORMATENUMF_WFORMATTAG);
        EXPECT_EQ(acmDriverPriority(driver, 0, ACM_DRIVERPRIORITYF_DISABLE), MMSYSERR_NOERROR);
    }
    ~DisabledDriver() { acmDriverPriority(driver, 0, ACM_DRIVERPRIORITYF_ENABLE); }

    HACMDRIVERID driver = nullptr;
};

Bytes FormatBytes(const CAudioEncoder& encoder) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(encoder.destFormat);
    return Bytes(bytes, bytes + encoder.destFormatSize);
}

struct Encoded {
    BOOL ok;
    Bytes bytes;
};

Encoded EncodeBlock(CAudioEncoder& encoder, const Bytes& pcm) {
    BYTE* output = nullptr;
    DWORD length = 0;
    const BOOL ok = encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &output, &length);
    Encoded encoded{ok, {}};
    if (ok) {
        EXPECT_EQ(GlobalSize(output), length);
        encoded.bytes.assign(output, output + length);
        ReleaseGlobalBuffer(output);
    }
    return encoded;
}

TEST(EncoderSelection, EachCodePicksTheFormatItsRuleAccepts) {
    const struct {
        int code;
        WORD tag;
        DWORD avgBytes;
        WORD blockAlign;
    } cases[] = {
        {1, 0x0002, 4096, 256}, {2, 0x0055, 1000, 1}, {3, 0x0161, 1000, 64},
        {4, 0x0031, 1625, 65},  {5, 0x0042, 800, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CAudioEncoder encoder;
        EXPECT_EQ(encoder.destFormatSize, 50u);
        EXPECT_TRUE(encoder.SelectFormat(c.code));
        EXPECT_EQ(encoder.destFormat->wFormatTag, c.tag);
        EXPECT_EQ(encoder.destFormat->nChannels, 1);
        EXPECT_EQ(encoder.destFormat->nSamplesPerSec, 8000u);
        EXPECT_EQ(encoder.destFormat->nAvgBytesPerSec, c.avgBytes);
        EXPECT_EQ(encoder.destFormat->nBlockAlign, c.blockAlign);
    }
}

TEST(EncoderSelection, CodesOutsideTheTableChangeNothing) {
    CAudioEncoder encoder;
    ASSERT_TRUE(encoder.SelectFormat(4));
    const Bytes before = FormatBytes(encoder);
    for (int code : {0, 6, -1}) {
        EXPECT_TRUE(encoder.SelectFormat(code)) << code;
        EXPECT_EQ(FormatBytes(encoder), before) << code;
    }
}

// When the manager cannot enumerate a tag, codes 3 and 4 tell the user; 1, 2 and 5 do not.
TEST(EncoderSelection, AFailedEnumerationShowsTheBoxForCodes3And4Only) {
    RecordingPresenter presenter;
    SetPresenter(&presenter);
    const struct {
        int code;
        WORD tag;
        bool box;
    } cases[] = {{1, 0x0002, false},
                 {2, 0x0055, false},
                 {3, 0x0161, true},
                 {4, 0x0031, true},
                 {5, 0x0042, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CAudioEncoder encoder;
        presenter.boxes.clear();
        {
            DisabledDriver disabled(c.tag);
            EXPECT_FALSE(encoder.SelectFormat(c.code));
        }
        ASSERT_EQ(presenter.boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(presenter.boxes[0].text, " Destination Format assign Fail");
            EXPECT_EQ(presenter.boxes[0].caption, "Error");
            EXPECT_EQ(presenter.boxes[0].type, MB_OK);
        }
        EXPECT_TRUE(encoder.SelectFormat(c.code));  // the driver is back
    }
    SetPresenter(nullptr);
}

TEST(EncoderEncode, FailuresLeaveTheOutputsAsTheyWere) {
    CAudioEncoder encoder;
    encoder.SetSourceFormat(kPcmFormat);
    ASSERT_TRUE(encoder.SelectFormat(1));
    Bytes pcm(40001, 0);
    BYTE* output = pcm.data();
    DWORD length = 77;
    EXPECT_FALSE(encoder.Encode(pcm.data(), 0, &output, &length));
    EXPECT_FALSE(encoder.Encode(pcm.data(), 40001, &output, &length));  // beyond the work area
    // Code 3 selects WMA at 1000 bytes/s, which the codec decodes but cannot encode.
    ASSERT_TRUE(encoder.SelectFormat(3));
    EXPECT_FALSE(encoder.Encode(pcm.data(), 1920, &output, &length));
    EXPECT_EQ(output, pcm.data());
    EXPECT_EQ(length, 77u);
}

// One codec stream per run: regions of a wake-up each (960 samples) give exactly the units
// they completed, nothing padded, and joined they are byte for byte the stream that all the
// PCM gives in one call. A region that completes no unit gives TRUE and no buffer; Restart
// begins the stream anew.
TEST(EncoderEncode, RegionsOfARunFormOneStreamOfWholeUnits) {
    const struct {
        int code;
        size_t unitSamples, unitBytes;
    } cases[] = {{1, 500, 256}, {4, 320, 65}, {5, 240, 24}, {2, 576, 72}};
    const Bytes tone = codec_test::ToBytes(codec_test::Tone(700, 9600));  // 1.2 s
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CAudioEncoder whole, pieces;
        for (CAudioEncoder* encoder : {&whole, &pieces}) {
            encoder->SetSourceFormat(kPcmFormat);
            ASSERT_TRUE(encoder->SelectFormat(c.code));
        }
        const Encoded all = EncodeBlock(whole, tone);
        ASSERT_TRUE(all.ok);
        Bytes joined;
        size_t samplesIn = 0;
        for (size_t at = 0; at < tone.size(); at += 1920) {
            const Encoded region =
                EncodeBlock(pieces, Bytes(tone.begin() + at, tone.begin() + at + 1920));
            ASSERT_TRUE(region.ok);
            samplesIn += 960;
            EXPECT_EQ(region.bytes.size() % c.unitBytes, 0u);
            joined.insert(joined.end(), region.bytes.begin(), region.bytes.end());
            if (c.code != 2) {  // MP3 holds its look-ahead back
                EXPECT_EQ(joined.size(), samplesIn / c.unitSamples * c.unitBytes);
            }
        }
        EXPECT_EQ(joined, all.bytes);
        EXPECT_GE(joined.size(), (9600 - 1700) / c.unitSamples * c.unitBytes);

        // Less than a unit waits; the next region completes it.
        pieces.Restart();
        BYTE marker = 0;
        BYTE* output = &marker;
        DWORD length = 5;
        ASSERT_TRUE(pieces.Encode(tone.data(), 2 * 100, &output, &length));
        EXPECT_EQ(output, nullptr);
        EXPECT_EQ(length, 0u);
        if (c.code != 2) {
            const Encoded rest =
                EncodeBlock(pieces, Bytes(tone.begin() + 200, tone.begin() + 2 * c.unitSamples));
            EXPECT_EQ(rest.bytes, Bytes(all.bytes.begin(), all.bytes.begin() + c.unitBytes));
        }
    }
}

// MP3 frames carry their own main data (no bit reservoir), so a peer can decode any chunk
// with a fresh decoder: main_data_begin, the 8 bits after the header of an MPEG-2.5 mono
// frame without CRC, is 0 in every frame.
TEST(EncoderEncode, Mp3FramesNeverBorrowFromEarlierFrames) {
    CAudioEncoder encoder;
    encoder.SetSourceFormat(kPcmFormat);
    ASSERT_TRUE(encoder.SelectFormat(2));
    Bytes speechLike;
    for (double hertz : {300.0, 1200.0, 500.0, 2500.0}) {
        const Bytes part = codec_test::ToBytes(codec_test::Tone(hertz, 4000, 14000));
        speechLike.insert(speechLike.end(), part.begin(), part.end());
    }
    const Encoded stream = EncodeBlock(encoder, speechLike);
    ASSERT_TRUE(stream.ok);
    ASSERT_GE(stream.bytes.size(), 20 * 72u);
    ASSERT_EQ(stream.bytes.size() % 72, 0u);
    for (size_t frame = 0; frame < stream.bytes.size(); frame += 72) {
        SCOPED_TRACE(frame / 72);
        ASSERT_EQ(stream.bytes[frame], 0xFF);
        EXPECT_EQ(stream.bytes[frame + 4], 0);
    }
}

}  // namespace
