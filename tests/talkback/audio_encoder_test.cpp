// CAudioEncoder: the formats the codes select, the failures, and one block's encoding.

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

// Each block is encoded on its own, so the same block always gives the same bytes; a last
// partial codec block is padded, not dropped.
TEST(EncoderEncode, EachBlockIsEncodedWholeAndOnItsOwn) {
    const struct {
        int code;
        size_t bytes1920, bytes3840;
    } cases[] = {
        {1, 2 * 256, 4 * 256},  // 960 samples: 500 + a padded block; 1920: 4 blocks
        {4, 3 * 65, 6 * 65},
        {5, 4 * 24, 8 * 24},
    };
    const Bytes tone = codec_test::ToBytes(codec_test::Tone(700, 1920));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CAudioEncoder encoder;
        encoder.SetSourceFormat(kPcmFormat);
        ASSERT_TRUE(encoder.SelectFormat(c.code));
        const Bytes half(tone.begin(), tone.begin() + 1920);
        const Encoded first = EncodeBlock(encoder, half);
        const Encoded again = EncodeBlock(encoder, half);
        ASSERT_TRUE(first.ok);
        EXPECT_EQ(first.bytes.size(), c.bytes1920);
        EXPECT_EQ(again.bytes, first.bytes);
        EXPECT_EQ(EncodeBlock(encoder, tone).bytes.size(), c.bytes3840);
    }
    // MP3: the encoder's look-ahead is flushed with the block, so even 120 ms gives frames.
    CAudioEncoder mp3;
    mp3.SetSourceFormat(kPcmFormat);
    ASSERT_TRUE(mp3.SelectFormat(2));
    const Encoded frames = EncodeBlock(mp3, Bytes(tone.begin(), tone.begin() + 1920));
    ASSERT_TRUE(frames.ok);
    EXPECT_GE(frames.bytes.size(), 2 * 72u);
    EXPECT_EQ(frames.bytes.size() % 72, 0u);
}

}  // namespace
