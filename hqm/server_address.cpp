/*
 * Turns the server's address text into an IPv4 number, trying inet_addr first and asking
 * getaddrinfo only when that fails, so a dotted address needs no lookup.
 */
#include "hqm/server_address.h"

BOOL HQMResolveServerAddress(const std::string& address, ULONG* networkAddress) {
    const ULONG dotted = inet_addr(address.c_str());
    if (dotted != INADDR_NONE) {
        *networkAddress = dotted;
        return TRUE;
    }
    // 255.255.255.255 reads as INADDR_NONE too; the resolver below gives it back as it is.
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOA* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return FALSE;
    }
    sockaddr_in first{};
    const bool usable = found->ai_addr != nullptr && found->ai_addrlen >= sizeof first;
    if (usable) {
        // Copied out before freeaddrinfo releases the list that found points into; the result is
        // stored only afterwards.
        first = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    }
    freeaddrinfo(found);
    if (!usable) {
        return FALSE;
    }
    *networkAddress = first.sin_addr.s_addr;
    return TRUE;
}
