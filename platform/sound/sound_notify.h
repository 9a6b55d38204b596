#pragma once
// CSoundNotify: the IDirectSoundNotify of an output or capture buffer. It keeps the buffer's
// ring alive until released. Any thread may call it; the ring's lock guards the positions.

#include <atomic>
#include <memory>

#include "platform/sound/sound_ring.h"

class CSoundNotify : public IDirectSoundNotify {
  public:
    explicit CSoundNotify(std::shared_ptr<CSoundRing> ring) : ring(std::move(ring)) {}

    DWORD AddRef() override { return ++references; }
    DWORD Release() override;
    HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) override {
        return ring->SetNotifications(count, positions);
    }

  private:
    std::atomic<DWORD> references{1};
    const std::shared_ptr<CSoundRing> ring;
};
