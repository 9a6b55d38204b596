/*
 * Implements the output device and its buffer as thin, reference-counted fronts. DirectSoundCreate
 * opens a device slot and wraps it in a device object; CreateSoundBuffer then has a ring built on
 * that slot and wraps the ring in a buffer. The buffer checks arguments and capability flags
 * itself and leaves positions, locking, playing and volume to the ring. Out pointers are cleared
 * before the later checks, so a caller finds null after those fail.
 */
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/sound/dsound.h"
#include "platform/sound/sound_notify.h"
#include "platform/sound/sound_ring.h"

namespace {

// The size of the buffer description in the original 32-bit layout.
constexpr DWORD kBufferDescriptionSize32 = 36;

// A secondary output buffer: its ring plays through the device's stream. Any thread may call
// it; the ring's lock guards its state (the reference count is atomic).
class CDirectSoundBuffer : public IDirectSoundBuffer {
  public:
    CDirectSoundBuffer(std::shared_ptr<CSoundRing> ring, DWORD flags)
        : ring(std::move(ring)), flags(flags) {}

    DWORD AddRef() override { return ++references; }
    // The result of the one atomic decrement decides who deletes. With two holders releasing at
    // once, one gets 1 and the other 0; reading `references` again could touch an object already
    // deleted. `left` is a local, so it can still be returned after the delete.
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
        // The notify interface is the only one answered, and only if the buffer was created with
        // the flag for it. The new object is built on the ring, not on this buffer, so the count
        // here stays as it is.
        if (iid != IID_IDirectSoundNotify || (flags & DSBCAPS_CTRLPOSITIONNOTIFY) == 0) {
            return DSERR_NOINTERFACE;
        }
        *object = static_cast<IDirectSoundNotify*>(new CSoundNotify(ring));
        return DS_OK;
    }

    HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) override {
        ring->GetPositions(playCursor, writeCursor);
        return DS_OK;
    }

    HRESULT Lock(DWORD offset, DWORD bytes, void** audio1, DWORD* bytes1, void** audio2,
                 DWORD* bytes2, DWORD lockFlags) override {
        return ring->Lock(offset, bytes, audio1, bytes1, audio2, bytes2,
                          (lockFlags & DSBLOCK_FROMWRITECURSOR) != 0,
                          (lockFlags & DSBLOCK_ENTIREBUFFER) != 0);
    }

    HRESULT Unlock(void* audio1, DWORD bytes1, void* audio2, DWORD bytes2) override {
        return ring->Unlock(audio1, bytes1, audio2, bytes2);
    }

    HRESULT Play(DWORD reserved, DWORD priority, DWORD playFlags) override {
        if (reserved != 0 || priority != 0) {
            return DSERR_INVALIDPARAM;
        }
        // Only the looping bit is looked at; other play flags are accepted without effect.
        ring->Start((playFlags & DSBPLAY_LOOPING) != 0);
        return DS_OK;
    }

    HRESULT Stop() override {
        ring->Stop();
        return DS_OK;
    }

    HRESULT SetCurrentPosition(DWORD newPosition) override {
        return ring->SetPosition(newPosition);
    }

    HRESULT SetVolume(LONG volume) override {
        // The capability is checked before the value, so a buffer created without volume control
        // answers DSERR_CONTROLUNAVAIL even for a volume out of range. Both limits are themselves
        // valid; -600 means 6 dB quieter, about half the amplitude.
        if ((flags & DSBCAPS_CTRLVOLUME) == 0) {
            return DSERR_CONTROLUNAVAIL;
        }
        if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) {
            return DSERR_INVALIDPARAM;
        }
        ring->SetVolume(volume);
        return DS_OK;
    }

    HRESULT GetVolume(LONG* volume) override {
        if ((flags & DSBCAPS_CTRLVOLUME) == 0) {
            return DSERR_CONTROLUNAVAIL;
        }
        if (volume == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *volume = ring->Volume();
        return DS_OK;
    }

    HRESULT GetStatus(DWORD* status) override {
        if (status == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        // One call gives both answers, so a Stop from another thread cannot fall between them. The
        // looping bit is reported only together with the playing bit; a stopped buffer reports 0.
        bool looping = false;
        const bool playing = ring->IsRunning(&looping);
        *status = playing ? (DSBSTATUS_PLAYING | (looping ? DSBSTATUS_LOOPING : 0)) : 0;
        return DS_OK;
    }

  private:
    // Being private, the destructor leaves Release as the way to end the object; it cannot live on
    // the stack or be deleted from outside.
    ~CDirectSoundBuffer() override = default;

    // The count starts at 1 for the caller that receives the new object, who therefore owes a
    // Release without having called AddRef.
    std::atomic<DWORD> references{1};
    const std::shared_ptr<CSoundRing> ring;
    // Fixed at creation, so any thread can read it without a lock.
    const DWORD flags;
};

// An output device: the stream its choice named, and at most one buffer on it at a
// time. Any thread may call it; the slot's flag (atomic) says whether a buffer is open.
class CDirectSound : public IDirectSound {
  public:
    explicit CDirectSound(std::shared_ptr<CSoundDeviceSlot> slot) : slot(std::move(slot)) {}

    DWORD AddRef() override { return ++references; }
    DWORD Release() override {
        const DWORD left = --references;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT SetCooperativeLevel(void* /*window*/, DWORD level) override {
        // The level is checked but not stored, so it changes nothing in how buffers play.
        return level >= DSSCL_NORMAL && level <= DSSCL_WRITEPRIMARY ? DS_OK : DSERR_INVALIDPARAM;
    }

    HRESULT CreateSoundBuffer(const DSBUFFERDESC* description, IDirectSoundBuffer** buffer,
                              void* outer) override {
        if (buffer == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *buffer = nullptr;
        if (outer != nullptr) {
            return DSERR_NOAGGREGATION;
        }
        // Where pointers take 8 bytes, the struct is 16 + 8 + 16 = 40 bytes, while the 32-bit
        // layout has 36. Either size passes, but the fields are read through this build's struct
        // in both cases, so the size must not be taken as a sign of another layout.
        if (description == nullptr || (description->dwSize != sizeof(DSBUFFERDESC) &&
                                       description->dwSize != kBufferDescriptionSize32)) {
            return DSERR_INVALIDPARAM;
        }
        if ((description->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0) {
            return DSERR_UNSUPPORTED;
        }
        std::shared_ptr<CSoundRing> ring;
        // The device keeps its own hold on the slot, so it can try for another buffer later. On
        // failure the ring's error goes back unchanged and no buffer object is made.
        const HRESULT created = CreateRing(SoundDirection::kOutput, slot, description->lpwfxFormat,
                                           description->dwBufferBytes, &ring);
        if (FAILED(created)) {
            return created;
        }
        *buffer = new CDirectSoundBuffer(std::move(ring), description->dwFlags);
        return DS_OK;
    }

  private:
    ~CDirectSound() override = default;

    std::atomic<DWORD> references{1};
    const std::shared_ptr<CSoundDeviceSlot> slot;
};

}  // namespace

HRESULT DirectSoundCreate(const SoundDeviceChoice* device, IDirectSound** directSound,
                          void* outer) {
    if (directSound == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    *directSound = nullptr;
    if (outer != nullptr) {
        return DSERR_NOAGGREGATION;
    }
    // OpenDeviceSlot has to put an error here whenever it returns null; otherwise the caller would
    // get DS_OK along with a null device.
    HRESULT result = DS_OK;
    // A null device stands for a default-constructed choice.
    auto slot = OpenDeviceSlot(SoundDirection::kOutput,
                               device != nullptr ? *device : SoundDeviceChoice{}, &result);
    if (slot == nullptr) {
        return result;
    }
    *directSound = new CDirectSound(std::move(slot));
    return DS_OK;
}
