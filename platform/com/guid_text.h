#pragma once
// Class, interface and category identifiers as text: "{6D1C4A52-2F0B-4E8A-9C37-51A80E447B10}",
// the form the registry file keys them by. Pure functions.

#include <string>

#include "platform/com/unknown.h"

// Upper-case hexadecimal in braces.
std::string StringFromGUID(const GUID& guid);

// Accepts the braced form in either case; CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(const std::string& text, GUID* guid);
