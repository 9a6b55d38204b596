#pragma once
// One accepted TCP connection of the server. It owns the socket and closes it when
// destroyed. The thread serving the connection receives and sends; the main thread may call
// Interrupt from outside to make a pending receive or send fail at once (at shutdown).
// Nagle's algorithm is off: every message leaves in one send and at once, so no reply waits
// for the client's delayed acknowledgement of an earlier segment.

#include <span>
#include <string>
#include <vector>

#include "platform/win_types.h"

class ServerConnection {
  public:
    ServerConnection(int socket, int id, std::string peer);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // As the framing reader and writer expect: bytes moved, 0 when the peer closed, -1 on an
    // error or an expired receive time-out.
    int Receive(BYTE* buffer, int length);
    int Send(const BYTE* data, int length);

    // One framed message, its length word and body in a single buffer and send; whether
    // every byte was sent. Only the thread serving the connection sends.
    bool SendFramed(std::span<const BYTE> body);

    // A receive waits at most this long; 0 waits without limit.
    void SetReceiveTimeout(int seconds);

    // Shuts the socket down in both directions; safe from any thread.
    void Interrupt();

    // Why the last failed message failed, for the log: the client closed, a receive error
    // or time-out, or else a length word that the message kind does not accept.
    std::string FailureText() const;

    const int id;
    const std::string peer;  // "ADDR:PORT" of the client

  private:
    const int socket;
    int lastReceived = 1;        // result of the last receive
    int lastError = 0;           // errno of the last failed receive
    std::vector<BYTE> outgoing;  // the message being sent, kept for the next one
};
