#pragma once
// The IPv4 address of a server named by a dotted address or a host name, as the
// connections give it to sockaddr_in. Any thread; it may block while a name is resolved.

#include "platform/net/winsock.h"

// A dotted IPv4 address is used as it stands; any other text is resolved as a host name
// (getaddrinfo, thread-safe) and its first address is used. FALSE (and *networkAddress
// untouched) when the name does not resolve. The address is in network byte order.
BOOL ResolveIPv4Address(const char* address, ULONG* networkAddress);
