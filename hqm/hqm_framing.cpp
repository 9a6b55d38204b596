/*
 * Turns message bodies into length-prefixed byte streams and back, over send and receive calls
 * that may move fewer bytes than asked. Both directions loop until the full count has moved, and a
 * failure part way leaves the stream in mid-message, so the connection cannot carry another
 * message afterwards. Nothing is kept between calls.
 */
#include "hqm/hqm_framing.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

constexpr size_t kLengthWordSize = 4;
constexpr size_t kDropChunkSize = 512;

// The borrowed calls take an int, so a larger count is capped here and the callers' loops move the
// remainder.
int ChunkLength(size_t remaining) {
    return static_cast<int>(std::min<size_t>(remaining, INT_MAX));
}

BOOL SendAll(HQMSendFn send, const BYTE* data, size_t length) {
    while (length > 0) {
        const int chunk = ChunkLength(length);
        const int sent = send(data, chunk);
        // A send that reports nothing sent would repeat for ever; it counts as a failure.
        if (sent <= 0 || sent > chunk) {
            return FALSE;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return TRUE;
}

}  // namespace

BOOL HQMReceiveExactly(HQMReceiveFn receive, BYTE* buffer, size_t length) {
    while (length > 0) {
        const int chunk = ChunkLength(length);
        const int received = receive(buffer, chunk);
        // A count above chunk would wrap the unsigned length and push buffer past its end, so it
        // fails like a close or an error.
        if (received <= 0 || received > chunk) {
            return FALSE;
        }
        buffer += received;
        length -= static_cast<size_t>(received);
    }
    return TRUE;
}

BOOL HQMSendOpeningByte(HQMSendFn send, BYTE opening) {
    return send(&opening, 1) == 1 ? TRUE : FALSE;
}

BOOL HQMSendFramed(HQMSendFn send, std::span<const BYTE> body) {
    if (body.empty() || body.size() > UINT32_MAX - kLengthWordSize) {
        return FALSE;
    }
    // The length word and the body in one buffer, so that a socket sends them in one call
    // (one segment for a small message).
    const auto length = static_cast<uint32_t>(body.size());
    std::vector<BYTE> message(kLengthWordSize + body.size());
    message[0] = static_cast<BYTE>(length);
    message[1] = static_cast<BYTE>(length >> 8);
    message[2] = static_cast<BYTE>(length >> 16);
    message[3] = static_cast<BYTE>(length >> 24);
    std::copy(body.begin(), body.end(), message.begin() + kLengthWordSize);
    return SendAll(send, message.data(), message.size());
}

BOOL HQMReceiveFramed(HQMReceiveFn receive, std::span<BYTE> area, HQMFrameLimits limits,
                      DWORD* bodyLength) {
    BYTE lengthWord[kLengthWordSize];
    if (!HQMReceiveExactly(receive, lengthWord, kLengthWordSize)) {
        return FALSE;
    }
    // Low byte first: C4 09 00 00 gives 0x09C4, or 2500.
    const DWORD length =
        static_cast<DWORD>(lengthWord[0]) | static_cast<DWORD>(lengthWord[1]) << 8 |
        static_cast<DWORD>(lengthWord[2]) << 16 | static_cast<DWORD>(lengthWord[3]) << 24;
    if (length == 0 || length < limits.minLength || length > limits.maxLength) {
        return FALSE;
    }
    const size_t kept = std::min<size_t>(length, area.size());
    if (!HQMReceiveExactly(receive, area.data(), kept)) {
        return FALSE;
    }
    // The tail must be consumed, or the next call would take body bytes for a length word. With
    // length 1300 and an 80-byte area, the 1220 left go in chunks of 512, 512 and 196.
    BYTE dropped[kDropChunkSize];
    for (size_t rest = length - kept; rest > 0;) {
        const size_t chunk = std::min(rest, kDropChunkSize);
        if (!HQMReceiveExactly(receive, dropped, chunk)) {
            return FALSE;
        }
        rest -= chunk;
    }
    // Written on success only; a failed call may already have overwritten part of area.
    if (bodyLength != nullptr) {
        *bodyLength = static_cast<DWORD>(kept);
    }
    return TRUE;
}
