#pragma once
// Sound output: a device (IDirectSound) and its secondary buffers (IDirectSoundBuffer), each a
// looping ring of PCM bytes that a play cursor crosses in real time. The bytes the cursor
// passes over go, with the buffer's volume applied, to the output backend that the device's
// choice names (ALSA, null, wav:PATH). Position notifications (IDirectSoundNotify)
// set a CEvent when the cursor passes an offset, and DSBPN_OFFSETSTOP's when the buffer stops.
//
// Every operation may be called from any thread; each buffer guards its state with a lock of
// its own, and a cursor thread per buffer moves the cursor and sets the events. An object
// lives until its last Release; a buffer keeps its device's backend open.
//
// Example: a 4000-byte buffer of 16-bit mono at 8000 samples/s lasts 250 ms; notifications at
// 1999 and 3999 are set 125 ms and 250 ms after Play, then every 250 ms while it loops.

#include "platform/sound/dsound_types.h"
#include "platform/sound/sound_device_choice.h"
#include "platform/thread/event.h"

struct DSBUFFERDESC {
    DWORD dwSize;         // sizeof(DSBUFFERDESC), or 36, the size of the original 32-bit layout
    DWORD dwFlags;        // DSBCAPS_*
    DWORD dwBufferBytes;  // a whole number of sample frames, DSBSIZE_MIN to DSBSIZE_MAX
    DWORD dwReserved;
    WAVEFORMATEX* lpwfxFormat;  // PCM, 8 or 16 bits, 1 or 2 channels
    BYTE guid3DAlgorithm[16];   // unused
};

struct DSBPOSITIONNOTIFY {
    DWORD dwOffset;  // a byte offset in the buffer, or DSBPN_OFFSETSTOP
    CEvent* hEventNotify;
};

class IDirectSoundNotify {
  public:
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;
    // Replaces the buffer's notification positions (0 clears them). Only while the buffer
    // stands stopped: DSERR_INVALIDCALL otherwise. The events must outlive the buffer.
    virtual HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) = 0;

  protected:
    virtual ~IDirectSoundNotify() = default;
};

class IDirectSoundBuffer {
  public:
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;
    // IID_IDirectSoundNotify (needs DSBCAPS_CTRLPOSITIONNOTIFY): *object is an
    // IDirectSoundNotify*, released by the caller.
    virtual HRESULT QueryInterface(DSIID iid, void** object) = 0;

    // Play cursor: the byte the listener hears now. Write cursor: the first byte not yet
    // handed to the device; the bytes between the two must not be changed. Either may be null.
    virtual HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) = 0;
    // Gives `bytes` bytes from `offset` as one part, or as two when the region wraps past the
    // end (the second part begins at offset 0; *bytes2 is 0 when there is none, and a wrap
    // with a null audio2 gives the first part only). DSBLOCK_FROMWRITECURSOR starts at the
    // write cursor, DSBLOCK_ENTIREBUFFER takes the whole buffer.
    virtual HRESULT Lock(DWORD offset, DWORD bytes, void** audio1, DWORD* bytes1, void** audio2,
                         DWORD* bytes2, DWORD flags) = 0;
    // Ends a Lock: the written bytes become visible to the cursor thread.
    virtual HRESULT Unlock(void* audio1, DWORD bytes1, void* audio2, DWORD bytes2) = 0;
    // Starts (or keeps) the cursor moving from where it stands. DSBPLAY_LOOPING loops; without
    // it the buffer stops by itself at its end. reserved and priority must be 0.
    virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    // Stops the cursor where it stands; a playing buffer sets its DSBPN_OFFSETSTOP events.
    virtual HRESULT Stop() = 0;
    virtual HRESULT SetCurrentPosition(DWORD newPosition) = 0;
    // Attenuation in hundredths of a decibel, DSBVOLUME_MIN (silence) to DSBVOLUME_MAX (full),
    // applied to the samples as the cursor reaches them. Needs DSBCAPS_CTRLVOLUME.
    virtual HRESULT SetVolume(LONG volume) = 0;
    virtual HRESULT GetVolume(LONG* volume) = 0;
    // DSBSTATUS_PLAYING, with DSBSTATUS_LOOPING when it loops.
    virtual HRESULT GetStatus(DWORD* status) = 0;

  protected:
    virtual ~IDirectSoundBuffer() = default;
};

class IDirectSound {
  public:
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;
    // The window is kept for the record only: no window owns the sound here (null is fine).
    virtual HRESULT SetCooperativeLevel(void* window, DWORD level) = 0;
    // One secondary buffer per device at a time (DSERR_ALLOCATED for a second one); outer
    // must be null. Fails with an error HRESULT when the backend refuses the format.
    virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* description, IDirectSoundBuffer** buffer,
                                      void* outer) = 0;

  protected:
    virtual ~IDirectSound() = default;
};

// Opens the output device that `device` names; null opens the default device (ALSA's
// default). outer must be null. Without a usable device it fails at once with an error
// HRESULT (DSERR_NODRIVER), writing why to the debug output.
HRESULT DirectSoundCreate(const SoundDeviceChoice* device, IDirectSound** directSound, void* outer);
