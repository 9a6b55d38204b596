/*
 * Converts script values in both directions: JsonToVariant checks an argument against the
 * parameter's type and reports a mismatch as text, while VariantToJson turns results and event
 * arguments back into JSON. Both pass strings through a pair of inverse functions that map one
 * 8-bit character to one byte. JsonNestingDepth and Base64 work on raw text and bytes and stand
 * apart from this. The functions share no state, so they can be called in any order.
 */
#include "host_values.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

// The integer a JSON number holds, or nullopt when it is not an integer; *fits tells
// whether it lies in [low, high].
std::optional<int64_t> IntegerIn(const nlohmann::json& value, int64_t low, int64_t high,
                                 bool* fits) {
    // Tested first because is_number_integer is also true for unsigned values, and a number above
    // the int64_t range would wrap if read as signed. An unsigned value cannot lie below low,
    // which is negative for both callers' ranges, so only high is compared.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        *fits = number <= static_cast<uint64_t>(high);
        return *fits ? std::optional<int64_t>(static_cast<int64_t>(number)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        *fits = number >= low && number <= high;
        return *fits ? std::optional<int64_t>(number) : std::nullopt;
    }
    *fits = false;
    return std::nullopt;
}

}  // namespace

// Conversion is strict: a number is not accepted for text, nor 0 or 1 for a BOOL. *error is set
// only on failure and is a phrase without a subject, for the caller to put a name in front.
std::optional<VARIANT> JsonToVariant(const nlohmann::json& value, VARTYPE vt, std::string* error) {
    switch (vt) {
        case VT_BSTR:
            if (!value.is_string()) {
                *error = "must be text (a JSON string)";
                return std::nullopt;
            }
            {
                std::optional<std::string> bytes =
                    JsonTextToBytes(value.get_ref<const std::string&>());
                if (!bytes) {
                    *error = "holds a character above U+00FF (texts are 8-bit)";
                    return std::nullopt;
                }
                return VariantFromText(std::move(*bytes));
            }
        case VT_BOOL:
            if (!value.is_boolean()) {
                *error = "must be a BOOL (true or false)";
                return std::nullopt;
            }
            return VariantFromBool(value.get<bool>() ? TRUE : FALSE);
        case VT_I2:
        case VT_I4: {
            const bool narrow = vt == VT_I2;
            const int64_t low = narrow ? INT16_MIN : INT32_MIN;
            const int64_t high = narrow ? INT16_MAX : INT32_MAX;
            bool fits = false;
            const std::optional<int64_t> number = IntegerIn(value, low, high, &fits);
            // IntegerIn returns nullopt both for a wrong type and for a number out of range, so
            // the type is tested first to pick the right message. For VT_I2, 3.5 is not an
            // integer, while 40000 is one but exceeds 32767 and gets the range message.
            if (!value.is_number_integer()) {
                *error = std::string("must be a ") + VariantTypeName(vt) + " (a JSON integer)";
                return std::nullopt;
            }
            if (!fits) {
                *error = std::string("is out of range for a ") + VariantTypeName(vt) + " (" +
                         std::to_string(low) + " to " + std::to_string(high) + ")";
                return std::nullopt;
            }
            return narrow ? VariantFromI2(static_cast<SHORT>(*number))
                          : VariantFromI4(static_cast<LONG>(*number));
        }
        case VT_R4: {
            // Integers are accepted here as well, so 5 becomes 5.0.
            if (!value.is_number()) {
                *error = "must be a float (a JSON number)";
                return std::nullopt;
            }
            const double number = value.get<double>();
            // The range is checked on the double, because converting a value beyond the float
            // range is undefined. 1e39 is refused; 0.1 passes and is rounded to the nearest float.
            if (!std::isfinite(number) || std::fabs(number) > FLT_MAX) {
                *error = "is out of range for a float";
                return std::nullopt;
            }
            return VariantFromR4(static_cast<float>(number));
        }
        default:
            *error = "is an address, which a script cannot give";
            return std::nullopt;
    }
}

HostJson VariantToJson(const VARIANT& value) {
    switch (value.vt) {
        case VT_I2:
            return value.iVal;
        case VT_I4:
            return value.lVal;
        case VT_BOOL:
            // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE and any nonzero
            // value counts as true.
            return value.boolVal != VARIANT_FALSE;
        case VT_R4:
            // Widening is exact, so the script sees the float's real value: 0.1 comes back as
            // 0.10000000149011612.
            return static_cast<double>(value.fltVal);
        case VT_BSTR:
            return BytesToJsonText(value.bstrVal);
        case VT_DISPATCH | VT_BYREF:
            if (value.byref == nullptr) {
                return nullptr;
            }
            return SystemTimeToJson(*static_cast<const SYSTEMTIME*>(value.byref));
        // A variant without a value, or of a type not handled above, becomes null rather than an
        // error.
        default:
            return nullptr;
    }
}

HostJson SystemTimeToJson(const SYSTEMTIME& time) {
    // HostJson keeps insertion order, so the fields are written in the order they are assigned
    // here.
    HostJson record;
    record["year"] = time.wYear;
    record["month"] = time.wMonth;
    record["dayOfWeek"] = time.wDayOfWeek;
    record["day"] = time.wDay;
    record["hour"] = time.wHour;
    record["minute"] = time.wMinute;
    record["second"] = time.wSecond;
    record["milliseconds"] = time.wMilliseconds;
    return record;
}

std::optional<std::string> JsonTextToBytes(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            bytes += static_cast<char>(lead);
            continue;
        }
        // U+0080-U+00FF are the two-byte sequences C2 80 to C3 BF; anything else is above.
        if ((lead != 0xC2 && lead != 0xC3) || i + 1 >= text.size()) {
            return std::nullopt;
        }
        // The index moves onto the second byte, which must have the form 10xxxxxx. For C3 A9, the
        // low two bits of C3 give C0 and the low six of A9 give 29, together E9.
        const auto trail = static_cast<unsigned char>(text[++i]);
        if ((trail & 0xC0) != 0x80) {
            return std::nullopt;
        }
        bytes += static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3F));
    }
    return bytes;
}

std::string BytesToJsonText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x80) {
            text += byte;
        } else {
            // The reverse split: E9 >> 6 is 3, giving C3, and its low six bits are 29, giving A9.
            // Text of such bytes grows to twice its size, so the reserve is only a lower bound.
            text += static_cast<char>(0xC0 | (value >> 6));
            text += static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    return text;
}

// Only counts brackets and does not validate. The scan stops at the first level past the limit, so
// the result is at most limit + 1: "[[[[" with limit 2 returns 3.
size_t JsonNestingDepth(std::string_view text, size_t limit) {
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skipping the escaped character keeps \" from ending the string; otherwise
                // brackets inside the text would be counted.
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::string Base64(const unsigned char* data, size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for missing ones, and cuts them into
        // four 6-bit indexes. The two bytes 4D 61 give 19, 22 and 4, then padding: "TWE=". Empty
        // input gives empty text.
        const uint32_t chunk = static_cast<uint32_t>(data[i]) << 16 |
                               (i + 1 < size ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                               (i + 2 < size ? static_cast<uint32_t>(data[i + 2]) : 0);
        text += kAlphabet[(chunk >> 18) & 63];
        text += kAlphabet[(chunk >> 12) & 63];
        text += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
        text += i + 2 < size ? kAlphabet[chunk & 63] : '=';
    }
    return text;
}
