/*
 * Exercises the global memory calls: allocation, size, freeing, and the helper that frees a block
 * and reports a failure as debug text. The fixture collects that text, so a test can tell a silent
 * release from a reported one.
 */
#include "common/global_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/debug/debug_output.h"

namespace {

class GlobalMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink holds a pointer to this fixture, so TearDown has to remove it before the
        // fixture is gone.
        SetDebugOutputSink([this](std::string_view text) { debugText += text; });
    }
    void TearDown() override { SetDebugOutputSink(nullptr); }

    std::string debugText;
};

TEST_F(GlobalMemory, BlocksAreZeroFilledAndSized) {
    HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 4000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 4000u);
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < 4000; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(GlobalFree(block), nullptr);
    // A freed block is no longer known and has size 0.
    EXPECT_EQ(GlobalSize(block), 0u);
}

TEST_F(GlobalMemory, ZeroByteBlocksAreDistinct) {
    HGLOBAL first = GlobalAlloc(GMEM_ZEROINIT, 0);
    HGLOBAL second = GlobalAlloc(GMEM_ZEROINIT, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(GlobalFree(first), nullptr);
    EXPECT_EQ(GlobalFree(second), nullptr);
}

TEST_F(GlobalMemory, FreeingAnUnknownOrFreedBlockFailsCleanly) {
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, 16);
    ReleaseGlobalBuffer(block);
    EXPECT_EQ(debugText, "");

    ReleaseGlobalBuffer(block);  // already freed
    EXPECT_EQ(debugText, "++Failed++ global free...\n");

    int onTheStack = 0;
    // GlobalFree returns null on success and the handle itself on failure.
    EXPECT_EQ(GlobalFree(&onTheStack), &onTheStack);

    // Cleared so that the earlier message cannot hide new text.
    debugText.clear();
    ReleaseGlobalBuffer(nullptr);  // ignored, silently
    EXPECT_EQ(debugText, "");
}

}  // namespace
