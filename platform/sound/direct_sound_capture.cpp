/*
 * Implements the capture device and its buffer as reference-counted fronts over a slot and a ring.
 * DirectSoundCaptureCreate opens the slot for capture, and CreateCaptureBuffer has a ring built on
 * it for the requested format and size. From then on the buffer object mostly translates flags and
 * passes calls to the ring, which holds the recorded bytes and the running state. Each object is
 * handed out with one reference that the caller must release.
 */
#include <atomic>
#include <memory>

#include "platform/sound/dsound_capture.h"
#include "platform/sound/sound_notify.h"
#include "platform/sound/sound_ring.h"

namespace {

// The size of the capture buffer description in the original 32-bit layout.
constexpr DWORD kCaptureDescriptionSize32 = 28;

// A capture buffer: its ring is filled from the device's stream. Any thread may call it; the
// ring's lock guards its state (the reference count is atomic).
class CDirectSoundCaptureBuffer : public IDirectSoundCaptureBuffer {
  public:
    explicit CDirectSoundCaptureBuffer(std::shared_ptr<CSoundRing> ring) : ring(std::move(ring)) {}

    DWORD AddRef() override { return ++references; }
    // Threads may release at the same time, so the decision rests on the value this decrement
    // returned: from 2, one thread sees 1 and the other sees 0 and deletes. No member may be
    // touched after the delete, only the local.
    DWORD Release() override {
        const DWORD left = --references;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT QueryInterface(DSIID iid, void** object) override {
        if (object == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *object = nullptr;
        // Unlike an output buffer, a capture buffer needs no creation flag for notifications.
        // `object` is already null here, so an unknown id leaves no stale pointer with the caller.
        if (iid != IID_IDirectSoundNotify) {
            return DSERR_NOINTERFACE;
        }
        *object = static_cast<IDirectSoundNotify*>(new CSoundNotify(ring));
        return DS_OK;
    }

    HRESULT GetCurrentPosition(DWORD* capturePosition, DWORD* readPosition) override {
        // The ring's first position serves as the capture position and its second as the read
        // position, in the same order in which an output buffer gets its play and write cursors.
        ring->GetPositions(capturePosition, readPosition);
        return DS_OK;
    }

    HRESULT Lock(DWORD offset, DWORD bytes, void** audio1, DWORD* bytes1, void** audio2,
                 DWORD* bytes2, DWORD flags) override {
        // The fixed false is the choice to start from the write cursor, which is not offered for
        // capture: the caller's offset is passed on, and only the entire-buffer flag is
        // translated.
        return ring->Lock(offset, bytes, audio1, bytes1, audio2, bytes2, false,
                          (flags & DSCBLOCK_ENTIREBUFFER) != 0);
    }

    HRESULT Unlock(void* audio1, DWORD bytes1, void* audio2, DWORD bytes2) override {
        return ring->Unlock(audio1, bytes1, audio2, bytes2);
    }

    HRESULT Start(DWORD flags) override {
        // Without the looping bit the ring is started for a single pass; other flag bits are
        // ignored.
        ring->Start((flags & DSCBSTART_LOOPING) != 0);
        return DS_OK;
    }

    HRESULT Stop() override {
        ring->Stop();
        return DS_OK;
    }

    HRESULT GetStatus(DWORD* status) override {
        if (status == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        bool looping = false;
        // `looping` counts only while the ring runs. A looping capture reports both bits, a single
        // pass only DSCBSTATUS_CAPTURING, and a stopped buffer 0.
        const bool capturing = ring->IsRunning(&looping);
        *status = capturing ? (DSCBSTATUS_CAPTURING | (looping ? DSCBSTATUS_LOOPING : 0)) : 0;
        return DS_OK;
    }

  private:
    // Private so that outside code cannot delete a buffer that others still hold; Release does it
    // from within.
    ~CDirectSoundCaptureBuffer() override = default;

    std::atomic<DWORD> references{1};
    const std::shared_ptr<CSoundRing> ring;
};

// A capture device: the stream its choice named, and at most one buffer on it at a
// time. Any thread may call it; the slot's flag (atomic) says whether a buffer is open.
class CDirectSoundCapture : public IDirectSoundCapture {
  public:
    explicit CDirectSoundCapture(std::shared_ptr<CSoundDeviceSlot> slot) : slot(std::move(slot)) {}

    DWORD AddRef() override { return ++references; }
    DWORD Release() override {
        const DWORD left = --references;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* description,
                                IDirectSoundCaptureBuffer** buffer, void* outer) override {
        if (buffer == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *buffer = nullptr;
        if (outer != nullptr) {
            return DSERR_NOAGGREGATION;
        }
        // Two sizes are accepted, this build's struct and the 32-bit layout. The null test has to
        // stand first, since the size is read through the pointer.
        if (description == nullptr || (description->dwSize != sizeof(DSCBUFFERDESC) &&
                                       description->dwSize != kCaptureDescriptionSize32)) {
            return DSERR_INVALIDPARAM;
        }
        // Capture effects are refused outright rather than dropped silently, so a caller does not
        // record without an effect it asked for.
        if (description->dwFXCount != 0) {
            return DSERR_UNSUPPORTED;
        }
        std::shared_ptr<CSoundRing> ring;
        // `ring` is used only if this succeeds. The error is returned as it came, with the
        // caller's buffer pointer already null.
        const HRESULT created = CreateRing(SoundDirection::kCapture, slot, description->lpwfxFormat,
                                           description->dwBufferBytes, &ring);
        if (FAILED(created)) {
            return created;
        }
        *buffer = new CDirectSoundCaptureBuffer(std::move(ring));
        return DS_OK;
    }

  private:
    ~CDirectSoundCapture() override = default;

    std::atomic<DWORD> references{1};
    // Shared and never reassigned, so the slot lives at least as long as this device object.
    const std::shared_ptr<CSoundDeviceSlot> slot;
};

}  // namespace

HRESULT DirectSoundCaptureCreate(const SoundDeviceChoice* device, IDirectSoundCapture** capture,
                                 void* outer) {
    if (capture == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    *capture = nullptr;
    if (outer != nullptr) {
        return DSERR_NOAGGREGATION;
    }
    // The starting DS_OK must be replaced by OpenDeviceSlot when it returns null, as this value is
    // then the caller's only account of the failure.
    HRESULT result = DS_OK;
    auto slot = OpenDeviceSlot(SoundDirection::kCapture,
                               device != nullptr ? *device : SoundDeviceChoice{}, &result);
    if (slot == nullptr) {
        return result;
    }
    *capture = new CDirectSoundCapture(std::move(slot));
    return DS_OK;
}
