#pragma once
// The server's listening IPv4 TCP socket. Used by the main thread only: it opens the socket,
// then accepts until another thread (or a signal handler) makes the wake-up descriptor
// readable.

#include <cstdint>
#include <string>

class TcpListener {
  public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds `address` (dotted IPv4 or a host name) and `port` (0: any free port) and listens.
    // false with a readable reason in *error.
    bool Open(const std::string& address, uint16_t port, std::string* error);

    // Waits for the next connection and returns its socket with the peer as "ADDR:PORT";
    // -1 once `wakeFd` is readable.
    int Accept(int wakeFd, std::string* peer);

    // "ADDR:PORT" actually bound, with the port the system picked.
    std::string BoundName() const;

  private:
    int socket = -1;
};
