#pragma once
// The IPv4 address of the HQM server, for both HQM connections. Any thread; it may block
// while a host name is resolved.

#include <string>

#include "platform/net/winsock.h"

// A dotted IPv4 address is used as it stands; any other text is resolved as a host name and
// its first address is used. FALSE (and *networkAddress untouched) when the name does not
// resolve. The address is in network byte order, ready for sockaddr_in.
BOOL HQMResolveServerAddress(const std::string& address, ULONG* networkAddress);
