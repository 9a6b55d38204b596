/*
 * Converts a GUID to its 38-character braced text and back. Parsing checks the length and
 * punctuation first, then reads each field at a fixed offset through ReadHex, which relies on that
 * length check because it does no bounds checking of its own.
 */
#include "platform/com/guid_text.h"

#include <cstdio>

std::string StringFromGUID(const GUID& guid) {
    // 32 digits, 4 dashes and 2 braces make 38 characters, plus the terminating null.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads `digits` hexadecimal digits at text[at]; false on anything else.
bool ReadHex(const std::string& text, size_t at, size_t digits, uint32_t* value) {
    *value = 0;
    // Each digit shifts the earlier ones up four bits: "1A" gives 1, then 1 * 16 + 10 = 26. Eight
    // digits fill the 32-bit value.
    for (size_t i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[at + i]);
        if (digit < 0) {
            return false;
        }
        *value = (*value << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

}  // namespace

HRESULT CLSIDFromString(const std::string& text, GUID* guid) {
    if (guid == nullptr) {
        return E_POINTER;
    }
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-' || text[37] != '}') {
        return CO_E_CLASSSTRING;
    }
    // Parsing goes into a local so that *guid keeps its old value when a later field is malformed.
    GUID parsed{};
    uint32_t value = 0;
    if (!ReadHex(text, 1, 8, &value)) {
        return CO_E_CLASSSTRING;
    }
    parsed.Data1 = value;
    if (!ReadHex(text, 10, 4, &value)) {
        return CO_E_CLASSSTRING;
    }
    parsed.Data2 = static_cast<uint16_t>(value);
    if (!ReadHex(text, 15, 4, &value)) {
        return CO_E_CLASSSTRING;
    }
    parsed.Data3 = static_cast<uint16_t>(value);
    // Two bytes before the last dash, six after it.
    const size_t byteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    // The offsets skip the dash at 24; the last pair occupies 35 and 36, just before the closing
    // brace.
    for (size_t i = 0; i < 8; ++i) {
        if (!ReadHex(text, byteAt[i], 2, &value)) {
            return CO_E_CLASSSTRING;
        }
        parsed.Data4[i] = static_cast<uint8_t>(value);
    }
    *guid = parsed;
    return S_OK;
}
