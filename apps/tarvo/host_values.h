#pragma once
// Values between JSON and the dispatch interface, as the script host speaks them: text <->
// string, 16/32-bit <-> integer (out of range is an error, not a wrap), BOOL <-> true/false,
// float <-> number, no value <-> null, a time record <-> an object of its eight fields.

#include <optional>
#include <string>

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

std::string Base64(const unsigned char* data, size_t size);
