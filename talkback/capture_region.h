#pragma once
// Taking the audio recorded since the last wake-up out of the capture ring: the region from
// `nextOffset` up to the read position, locked as one part, or two when it wraps past the end
// of the ring (the tail first, then the start). Both parts go to the compressor as one region,
// stamped with one reading of the UTC clock, so a wake-up gives at most one chunk. Example:
// in a 3840-byte ring with nextOffset 3000 and the read position at 200, the region is bytes
// 3000..3839 followed by 0..199, encoded into one chunk; the result is 200.
//
// Called by the capture thread alone; it holds no lock (the chunk ring has its own).

#include "platform/sound/dsound_capture.h"
#include "platform/win_types.h"
#include "talkback/audio_compressor.h"

// Returns the new nextOffset; nextOffset itself when nothing could be taken (no read
// position, an empty region, a failed lock).
DWORD TakeCapturedRegion(IDirectSoundCaptureBuffer* buffer, DWORD bufferSize, DWORD nextOffset,
                         CAudioCompressor& compressor);
