/*
 * Makes a token by writing random bytes as hexadecimal digits, and compares a given token with the
 * expected one without stopping at the first difference.
 */
#include "web/access_token.h"

#include <random>

std::string NewAccessToken() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device source;  // /dev/urandom (getrandom) on Linux
    std::string token;
    for (int i = 0; i < 32; ++i) {
        const unsigned byte = source() & 0xFF;
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0xF];
    }
    return token;
}

bool SameToken(std::string_view given, std::string_view expected) {
    // Remembers a wrong length and goes on, so a longer text that merely begins with the token
    // still fails.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(other ^ expected[i]);
    }
    return difference == 0;
}
