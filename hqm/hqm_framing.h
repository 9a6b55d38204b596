#pragma once
// HQM framing: the unframed opening byte, and every other message as a 32-bit little-endian
// length L followed by exactly L body bytes. The reader and writer run over borrowed
// "receive up to N bytes" and "send up to N bytes" calls, so they work over a socket as well
// as over a byte span in a test or a fuzzer. They keep no state; each call is used by the one
// thread that owns its connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "platform/win_types.h"

// A borrowed call `int(BYTE* buffer, int length)` that receives 1..length bytes, returns 0
// when the peer closed the connection and a negative value on an error. The callable must
// outlive every use of this reference (pass a lambda straight into the reader).
class HQMReceiveFn {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, HQMReceiveFn> &&
             std::is_invocable_r_v<int, F&, BYTE*, int>) HQMReceiveFn(F&& receive)
        : callable(const_cast<void*>(static_cast<const void*>(std::addressof(receive)))),
          call([](void* object, BYTE* buffer, int length) -> int {
              return (*static_cast<std::remove_reference_t<F>*>(object))(buffer, length);
          }) {}

    int operator()(BYTE* buffer, int length) const { return call(callable, buffer, length); }

  private:
    void* callable;
    int (*call)(void*, BYTE*, int);
};

// A borrowed call `int(const BYTE* data, int length)` that sends 1..length bytes, returns
// the count sent, or a negative value on an error.
class HQMSendFn {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, HQMSendFn> &&
             std::is_invocable_r_v<int, F&, const BYTE*, int>) HQMSendFn(F&& send)
        : callable(const_cast<void*>(static_cast<const void*>(std::addressof(send)))),
          call([](void* object, const BYTE* data, int length) -> int {
              return (*static_cast<std::remove_reference_t<F>*>(object))(data, length);
          }) {}

    int operator()(const BYTE* data, int length) const { return call(callable, data, length); }

  private:
    void* callable;
    int (*call)(void*, const BYTE*, int);
};

// Body lengths a message kind accepts, bounds included. L = 0 is refused for every kind.
struct HQMFrameLimits {
    DWORD minLength;
    DWORD maxLength;
};

// Greetings and data login replies longer than the part the control reads are read whole
// and the rest dropped, up to 64 KiB; longer ones are refused.
inline constexpr DWORD kHQMDroppedTailLimit = 65536;
inline constexpr HQMFrameLimits kHQMGreetingLimits{80, kHQMDroppedTailLimit};
inline constexpr HQMFrameLimits kHQMDataLoginReplyLimits{20, kHQMDroppedTailLimit};
inline constexpr HQMFrameLimits kHQMPlayReplyLimits{1, 10240};
inline constexpr HQMFrameLimits kHQMAudioFrameLimits{1, 4040};

// Sends the opening byte (kHQMCommandOpening or kHQMDataOpening). FALSE on an error or
// when no byte went out.
BOOL HQMSendOpeningByte(HQMSendFn send, BYTE opening);

// Sends the length word and the body as one buffer, repeated until every byte is out (the
// socket layer's send takes it whole in one call). FALSE on an error, a send that sends
// nothing, or an empty body.
BOOL HQMSendFramed(HQMSendFn send, std::span<const BYTE> body);

// Receives one message: the 4 length bytes in full, then L body bytes in full, across any
// number of receives. A length of 0 or outside `limits` is refused before any body byte is
// read. The first area.size() bytes land in `area`; bytes beyond it are read and dropped.
// On TRUE *bodyLength is the count stored in `area` (min(L, area.size())). FALSE when the
// peer closed, on an error, or for a refused length.
BOOL HQMReceiveFramed(HQMReceiveFn receive, std::span<BYTE> area, HQMFrameLimits limits,
                      DWORD* bodyLength);

// Receives exactly `length` bytes (FALSE when the peer closes first or on an error).
BOOL HQMReceiveExactly(HQMReceiveFn receive, BYTE* buffer, size_t length);
