#pragma once
// Sound capture: a device (IDirectSoundCapture) and its capture buffer
// (IDirectSoundCaptureBuffer), a looping ring that the capture backend the device's choice
// names (ALSA, silence, tone:HZ, wav:PATH) fills in real time. Two positions: the capture position,
// where the backend writes next, and the read position, up to which the audio is complete and
// may be read; here they are the same byte. Position notifications are set when the capture
// position passes an offset, and DSBPN_OFFSETSTOP's when capturing stops.
//
// Every operation may be called from any thread; each buffer guards its state with a lock of
// its own, and a cursor thread per buffer fills the ring and sets the events. An object lives
// until its last Release; a buffer keeps its device's backend open.
//
// Example: a 3840-byte buffer of 16-bit mono at 8000 samples/s holds 240 ms; notifications at
// 1919 and 3839 are set 120 ms and 240 ms after Start, then every 240 ms while it loops.

#include "platform/sound/dsound.h"

struct DSCBUFFERDESC {
    DWORD dwSize;         // sizeof(DSCBUFFERDESC), or 28, the size of the original 32-bit layout
    DWORD dwFlags;        // DSCBCAPS_WAVEMAPPED or 0
    DWORD dwBufferBytes;  // a whole number of sample frames, DSBSIZE_MIN to DSBSIZE_MAX
    DWORD dwReserved;
    WAVEFORMATEX* lpwfxFormat;  // PCM, 8 or 16 bits, 1 or 2 channels
    DWORD dwFXCount;            // must be 0: no capture effects
    void* lpDSCFXDesc;
};

class IDirectSoundCaptureBuffer {
  public:
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;
    // IID_IDirectSoundNotify: *object is an IDirectSoundNotify*, released by the caller.
    virtual HRESULT QueryInterface(DSIID iid, void** object) = 0;

    // Either pointer may be null. Both are byte offsets in the buffer.
    virtual HRESULT GetCurrentPosition(DWORD* capturePosition, DWORD* readPosition) = 0;
    // Gives `bytes` bytes from `offset` as one part, or as two when the region wraps past the
    // end (the second part begins at offset 0; *bytes2 is 0 when there is none, and a wrap
    // with a null audio2 gives the first part only). DSCBLOCK_ENTIREBUFFER takes it all.
    virtual HRESULT Lock(DWORD offset, DWORD bytes, void** audio1, DWORD* bytes1, void** audio2,
                         DWORD* bytes2, DWORD flags) = 0;
    virtual HRESULT Unlock(void* audio1, DWORD bytes1, void* audio2, DWORD bytes2) = 0;
    // Starts capturing at the capture position. DSCBSTART_LOOPING loops; without it the buffer
    // stops by itself when full. Starting a capturing buffer changes only the looping flag.
    virtual HRESULT Start(DWORD flags) = 0;
    // Stops where it stands; a capturing buffer sets its DSBPN_OFFSETSTOP events.
    virtual HRESULT Stop() = 0;
    // DSCBSTATUS_CAPTURING, with DSCBSTATUS_LOOPING when it loops.
    virtual HRESULT GetStatus(DWORD* status) = 0;

  protected:
    virtual ~IDirectSoundCaptureBuffer() = default;
};

class IDirectSoundCapture {
  public:
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;
    // One capture buffer per device at a time (DSERR_ALLOCATED for a second one); outer must
    // be null. Fails with an error HRESULT when the backend refuses the format.
    virtual HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* description,
                                        IDirectSoundCaptureBuffer** buffer, void* outer) = 0;

  protected:
    virtual ~IDirectSoundCapture() = default;
};

// Opens the capture device that `device` names; null opens the default device (ALSA's
// default). outer must be null. Without a usable device it fails at once with an error
// HRESULT (DSERR_NODRIVER), writing why to the debug output.
HRESULT DirectSoundCaptureCreate(const SoundDeviceChoice* device, IDirectSoundCapture** capture,
                                 void* outer);
