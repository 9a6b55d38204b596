// The module's version information, carried in the shared module's section ".tarvo.version"
// as "Name=Value" entries separated by NUL bytes: `readelf -p .tarvo.version libtarvo.so`.

#include <array>
#include <string_view>

#include "resources/version_info.h"

namespace {

constexpr std::string_view kEntries[][2] = {
    {"FileVersion", kFileVersion},           {"ProductVersion", kProductVersion},
    {"FileDescription", kFileDescription},   {"InternalName", kInternalName},
    {"OriginalFilename", kOriginalFilename}, {"ProductName", kProductName},
};

constexpr size_t BlockSize() {
    size_t size = 0;
    for (const auto& entry : kEntries) {
        size += entry[0].size() + 1 + entry[1].size() + 1;
    }
    return size;
}

constexpr std::array<char, BlockSize()> Block() {
    std::array<char, BlockSize()> block{};
    size_t at = 0;
    for (const auto& entry : kEntries) {
        for (char c : entry[0]) {
            block[at++] = c;
        }
        block[at++] = '=';
        for (char c : entry[1]) {
            block[at++] = c;
        }
        block[at++] = '\0';
    }
    return block;
}

[[gnu::used, gnu::section(".tarvo.version")]] constexpr std::array<char, BlockSize()>
    kVersionBlock = Block();

}  // namespace
