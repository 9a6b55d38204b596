#pragma once
// The token of one run of the bridge: a page needs it to open a control. Fresh for every
// run, 32 random bytes from the system's generator, written as 64 hexadecimal digits (so
// it is a valid subprotocol name, "tarvo-token.<token>").

#include <string>
#include <string_view>

std::string NewAccessToken();

// Compares in time that depends only on the lengths, never on where the texts differ.
bool SameToken(std::string_view given, std::string_view expected);
