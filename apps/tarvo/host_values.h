#pragma once
// Values between JSON and the dispatch interface, as the script host speaks them: text <->
// string, 16/32-bit <-> integer (out of range is an error, not a wrap), BOOL <-> true/false,
// float <-> number, no value <-> null, a time record <-> an object of its eight fields.
// The control's texts are 8-bit: a JSON string maps to bytes one character per byte
// (U+0000-U+00FF <-> 0x00-0xFF), so every byte a server sends comes back losslessly.

#include <optional>
#include <string>
#include <string_view>

#include "common/system_time.h"
#include "host_output.h"
#include "platform/com/variant.h"

// The argument for a parameter of type `vt`, or nullopt with *error saying what is wrong
// ("must be text", "is out of range for a 16-bit integer").
std::optional<VARIANT> JsonToVariant(const nlohmann::json& value, VARTYPE vt, std::string* error);

// A result or an event argument. Addresses of time records (VT_DISPATCH | VT_BYREF) become
// the record they point at (null for a null address).
HostJson VariantToJson(const VARIANT& value);

HostJson SystemTimeToJson(const SYSTEMTIME& time);

// The 8-bit text of a JSON string (UTF-8), or nullopt when it holds a character above U+00FF.
std::optional<std::string> JsonTextToBytes(const std::string& text);
// A JSON string (UTF-8) of an 8-bit text: byte 0xE9 becomes U+00E9.
std::string BytesToJsonText(std::string_view bytes);

// How deeply the arrays and objects of a raw JSON text nest (a bare value is 0, {} is 1),
// counted without recursion and stopping once it exceeds `limit`, so that no line can take
// the stack.
size_t JsonNestingDepth(std::string_view text, size_t limit);

std::string Base64(const unsigned char* data, size_t size);
