#pragma once
// A TCP listener on 127.0.0.1 with a port the system chose, for tests that need a peer.
// It speaks plain POSIX descriptors and is declared without any socket header, so a test
// of the socket layer can include both this and the layer's own header.

#include <atomic>
#include <cstdint>
#include <string>

class LoopbackListener {
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t Port() const { return port; }
    // Waits for the next connection; -1 on failure.
    int Accept();
    // Stops listening: later connects are refused. May run while another thread is in
    // Accept or has just left it.
    void Close();
    // Wakes an Accept that waits on another thread (it returns -1) without touching the
    // descriptor that thread reads; Close it once that thread is done.
    void Shutdown();

  private:
    std::atomic<int> fd{-1};
    uint16_t port = 0;
};

// Blocking helpers over an accepted descriptor.
bool WriteAll(int fd, const std::string& bytes);
std::string ReadExactly(int fd, size_t count);
void CloseDescriptor(int fd);
// Closes with a reset (RST) instead of an orderly end.
void ResetDescriptor(int fd);
// A loopback port on which nothing listens (it was just bound and released).
uint16_t UnusedLoopbackPort();
