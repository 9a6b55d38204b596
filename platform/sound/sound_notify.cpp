/*
 * Deletes the object with its last reference, returning a count saved beforehand.
 */
#include "platform/sound/sound_notify.h"

DWORD CSoundNotify::Release() {
    const DWORD left = --references;
    if (left == 0) {
        delete this;
    }
    return left;
}
