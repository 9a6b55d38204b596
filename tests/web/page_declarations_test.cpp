// The repository's tarvo.d.ts is the one the control's type information gives: a member
// added to the control and not to the declarations fails here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(PageDeclarations, TheRepositorysTarvoDtsIsTheGeneratedOne) {
    const char* source = std::getenv("TARVO_TEST_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string kept = ReadFile(std::string(source) + "/web/page/tarvo.d.ts");
    const std::string generated = ReadFile(TARVO_WEB_GENERATED_DIR "/tarvo.d.ts");
    ASSERT_FALSE(generated.empty());
    EXPECT_EQ(kept, generated)
        << "web/page/tarvo.d.ts differs from the control's type information: copy "
        << TARVO_WEB_GENERATED_DIR "/tarvo.d.ts over it";
    for (const char* member : {"HQMConnect(IPAddress: string", "IPAddress: Promise<string>",
                               "HQMEvent: (EventID: number", "GetAudioPlayingTime(): Promise<{"}) {
        EXPECT_NE(kept.find(member), std::string::npos) << member;
    }
}

}  // namespace
