/*
 * Turns text into an address in two steps: first the dotted parse, which needs neither the network
 * nor a started socket layer, then the resolver, which fails until WSAStartup has succeeded.
 */
#include "platform/net/address_resolution.h"

BOOL ResolveIPv4Address(const char* address, ULONG* networkAddress) {
    if (address == nullptr) {
        return FALSE;
    }
    const ULONG dotted = inet_addr(address);
    if (dotted != INADDR_NONE) {
        *networkAddress = dotted;
        return TRUE;
    }
    // 255.255.255.255 reads as INADDR_NONE too; the resolver below gives it back as it is.
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOA* found = nullptr;
    if (getaddrinfo(address, nullptr, &hints, &found) != 0 || found == nullptr) {
        return FALSE;
    }
    // The address lives in the list's own memory, so it is copied out before the list is freed.
    sockaddr_in first{};
    const bool usable = found->ai_addr != nullptr && found->ai_addrlen >= sizeof first;
    if (usable) {
        first = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    }
    freeaddrinfo(found);
    if (!usable) {
        return FALSE;
    }
    *networkAddress = first.sin_addr.s_addr;
    return TRUE;
}
