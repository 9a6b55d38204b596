/*
 * Moves sound between a byte ring and a device stream, counting per stretch the frames exchanged
 * with the stream and the frames the cursor has passed. Both counts start from baseFrame, so a
 * place in the ring is their sum modulo frameCount. Starting, stopping or jumping while running
 * changes the stretch number under the lock; Run notices, ends or begins the stream to match, and
 * otherwise calls Step for one chunk at a time. The format must be set before a ring is built,
 * because its constructor starts the thread that uses the stream.
 */
#include "platform/sound/sound_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// How often the cursor thread looks at the clock when no notification is due sooner.
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr DWORD kMaxNotifications = 100000;

}  // namespace

HRESULT CheckBufferFormat(const WAVEFORMATEX* format, DWORD bytes) {
    if (format == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    // The derived fields must agree with the basic ones: 8000 Hz mono 16-bit needs nBlockAlign 2
    // and nAvgBytesPerSec 16000.
    const bool pcm = format->wFormatTag == WAVE_FORMAT_PCM &&
                     (format->nChannels == 1 || format->nChannels == 2) &&
                     (format->wBitsPerSample == 8 || format->wBitsPerSample == 16) &&
                     format->nBlockAlign == format->nChannels * format->wBitsPerSample / 8 &&
                     format->nSamplesPerSec >= 1000 && format->nSamplesPerSec <= 192000 &&
                     format->nAvgBytesPerSec == format->nSamplesPerSec * format->nBlockAlign;
    if (!pcm) {
        return DSERR_BADFORMAT;
    }
    // Only whole frames are accepted, so frameCount times frameBytes is exactly the ring's size.
    if (bytes < DSBSIZE_MIN || bytes > DSBSIZE_MAX || bytes % format->nBlockAlign != 0) {
        return DSERR_INVALIDPARAM;
    }
    return DS_OK;
}

std::shared_ptr<CSoundDeviceSlot> OpenDeviceSlot(SoundDirection direction,
                                                 const SoundDeviceChoice& device, HRESULT* result) {
    *result = DS_OK;
    auto slot = std::make_shared<CSoundDeviceSlot>();
    slot->stream = OpenSoundStream(direction, device, result);
    return slot->stream == nullptr ? nullptr : slot;
}

HRESULT CreateRing(SoundDirection direction, const std::shared_ptr<CSoundDeviceSlot>& slot,
                   const WAVEFORMATEX* format, DWORD bytes, std::shared_ptr<CSoundRing>* ring) {
    const HRESULT checked = CheckBufferFormat(format, bytes);
    if (FAILED(checked)) {
        return checked;
    }
    // The value the exchange expects to find. Test and claim are one atomic step, so of two
    // threads creating a buffer at once only one gets past here.
    bool free = false;
    if (!slot->bufferOpen.compare_exchange_strong(free, true)) {
        return DSERR_ALLOCATED;
    }
    // The claim comes first because the stream may still belong to another ring's cursor thread
    // until bufferOpen is false.
    const HRESULT formatted = slot->stream->SetFormat(*format);
    if (FAILED(formatted)) {
        // No ring exists yet whose destructor would clear the claim, so it is given back here.
        slot->bufferOpen = false;
        return formatted;
    }
    *ring = std::make_shared<CSoundRing>(direction, slot, *format, bytes);
    return DS_OK;
}

// The initializers depend on the order of the fields: stream reads the member slot, since the
// parameter has been moved from, leadFrames needs stream, and scratch needs chunkFrames. The ring
// starts as silence, which is 0x80 for unsigned 8-bit samples and 0 for signed 16-bit ones.
CSoundRing::CSoundRing(SoundDirection direction, std::shared_ptr<CSoundDeviceSlot> slot,
                       const WAVEFORMATEX& format, DWORD bytes)
    : direction(direction),
      slot(std::move(slot)),
      stream(this->slot->stream.get()),
      frameBytes(format.nBlockAlign),
      sampleBits(format.wBitsPerSample),
      rate(format.nSamplesPerSec),
      frameCount(bytes / format.nBlockAlign),
      chunkFrames(std::max<DWORD>(1, format.nSamplesPerSec / 100)),
      leadFrames(direction == SoundDirection::kOutput ? stream->LeadFrames() : 0),
      ring(bytes, format.wBitsPerSample == 8 ? 0x80 : 0x00),
      scratch(static_cast<size_t>(chunkFrames) * format.nBlockAlign) {
    // Above the engines' refill threads, so the cursor keeps time when they are busy.
    thread = AfxBeginThread(&CSoundRing::CursorThread, this, THREAD_PRIORITY_TIME_CRITICAL, 0,
                            CREATE_SUSPENDED);
    // Every field, thread included, has its value before Run can look at it.
    thread->ResumeThread();
}

CSoundRing::~CSoundRing() {
    {
        // Setting quit under the lock keeps the wake from falling between Run's test of its
        // condition and its wait.
        std::lock_guard<std::mutex> held(lock);
        quit = true;
    }
    wake.notify_all();
    // Run may still call End on its way out, so the slot is freed only after the thread has
    // finished; a new buffer could otherwise set the format during that call.
    thread->Wait(INFINITE);
    delete thread;
    slot->bufferOpen = false;
}

UINT CSoundRing::CursorThread(void* ring) {
    static_cast<CSoundRing*>(ring)->Run();
    return 0;
}

void CSoundRing::Start(bool loop) {
    std::lock_guard<std::mutex> held(lock);
    looping = loop;
    // A second Start changes only the looping flag, which Step reads on its next turn; cursor and
    // clock carry on undisturbed.
    if (running) {
        return;
    }
    running = true;
    ++stretch;
    origin = Clock::now();
    doneFrames = aheadFrames = 0;
    delayFrames = 0;
    wake.notify_all();
}

void CSoundRing::Stop() {
    std::lock_guard<std::mutex> held(lock);
    if (!running) {
        return;
    }
    running = false;
    ++stretch;
    // The frames passed are folded into baseFrame, so the next Start resumes at the cursor. Frames
    // handed over but not yet counted as played are forgotten here and sent again then.
    baseFrame = static_cast<DWORD>((baseFrame + doneFrames) % frameCount);
    doneFrames = aheadFrames = 0;
    for (CEvent* event : stopEvents) {
        event->SetEvent();
    }
    wake.notify_all();
}

HRESULT CSoundRing::SetPosition(DWORD offset) {
    if (offset >= frameCount * frameBytes) {
        return DSERR_INVALIDPARAM;
    }
    std::lock_guard<std::mutex> held(lock);
    // An offset inside a frame is rounded down to its start: byte 7 with 4-byte frames gives frame
    // 1.
    baseFrame = offset / frameBytes;
    doneFrames = aheadFrames = 0;
    if (running) {
        // What the device holds from the old position is dropped and the clock starts anew.
        ++stretch;
        origin = Clock::now();
        delayFrames = 0;
        wake.notify_all();
    }
    return DS_OK;
}

void CSoundRing::GetPositions(DWORD* cursor, DWORD* ahead) {
    std::lock_guard<std::mutex> held(lock);
    if (cursor != nullptr) {
        *cursor = static_cast<DWORD>((baseFrame + doneFrames) % frameCount) * frameBytes;
    }
    if (ahead != nullptr) {
        *ahead = static_cast<DWORD>((baseFrame + aheadFrames) % frameCount) * frameBytes;
    }
}

bool CSoundRing::IsRunning(bool* loop) {
    std::lock_guard<std::mutex> held(lock);
    *loop = looping;
    return running;
}

HRESULT CSoundRing::Lock(DWORD offset, DWORD bytes, void** audio1, DWORD* bytes1, void** audio2,
                         DWORD* bytes2, bool fromAhead, bool entire) {
    const DWORD size = frameCount * frameBytes;
    if (audio1 == nullptr || bytes1 == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    if (entire) {
        offset = 0;
        bytes = size;
    } else if (fromAhead) {
        // GetPositions takes the lock itself, so this method must not hold it here: the mutex is
        // not recursive.
        GetPositions(nullptr, &offset);
    }
    if (offset >= size || bytes == 0 || bytes > size) {
        return DSERR_INVALIDPARAM;
    }
    // A region past the end continues at the start: in a ring of 8000 bytes, 4000 bytes from
    // offset 6000 become 2000 at 6000 and 2000 at 0. A caller that passes no audio2 gets just the
    // first part.
    const DWORD first = std::min(bytes, size - offset);
    *audio1 = ring.data() + offset;
    *bytes1 = first;
    const bool wraps = first < bytes && audio2 != nullptr;
    if (audio2 != nullptr) {
        *audio2 = wraps ? ring.data() : nullptr;
    }
    if (bytes2 != nullptr) {
        *bytes2 = wraps ? bytes - first : 0;
    }
    return DS_OK;
}

HRESULT CSoundRing::Unlock(void* audio1, DWORD bytes1, void* audio2, DWORD bytes2) {
    const auto inRing = [this](void* audio, DWORD bytes) {
        const BYTE* at = static_cast<const BYTE*>(audio);
        // The size is compared with the room left after the pointer, so a huge count cannot
        // overflow an addition.
        return at >= ring.data() && at <= ring.data() + ring.size() &&
               bytes <= static_cast<size_t>(ring.data() + ring.size() - at);
    };
    if (audio1 == nullptr || !inRing(audio1, bytes1) ||
        (audio2 != nullptr && !inRing(audio2, bytes2))) {
        return DSERR_INVALIDPARAM;
    }
    std::lock_guard<std::mutex> held(lock);
    return DS_OK;
}

HRESULT CSoundRing::SetNotifications(DWORD count, const DSBPOSITIONNOTIFY* notifies) {
    if ((count > 0 && notifies == nullptr) || count > kMaxNotifications) {
        return DSERR_INVALIDPARAM;
    }
    const DWORD size = frameCount * frameBytes;
    // The whole list is checked before anything is replaced, so a refused call leaves the earlier
    // notifications in force. A count of 0 clears them.
    for (DWORD i = 0; i < count; ++i) {
        if (notifies[i].hEventNotify == nullptr ||
            (notifies[i].dwOffset >= size && notifies[i].dwOffset != DSBPN_OFFSETSTOP)) {
            return DSERR_INVALIDPARAM;
        }
    }
    std::lock_guard<std::mutex> held(lock);
    if (running) {
        return DSERR_INVALIDCALL;
    }
    positions.clear();
    stopEvents.clear();
    for (DWORD i = 0; i < count; ++i) {
        if (notifies[i].dwOffset == DSBPN_OFFSETSTOP) {
            stopEvents.push_back(notifies[i].hEventNotify);
        } else {
            positions.push_back({notifies[i].dwOffset / frameBytes, notifies[i].hEventNotify});
        }
    }
    // MoveCursor's binary search needs this order. The stable sort keeps events on the same frame
    // in the order the caller gave them.
    std::stable_sort(positions.begin(), positions.end(),
                     [](const Position& a, const Position& b) { return a.frame < b.frame; });
    return DS_OK;
}

void CSoundRing::SetVolume(LONG newVolume) {
    std::lock_guard<std::mutex> held(lock);
    volume = newVolume;
    // Volume is in hundredths of a decibel: -2000 gives a factor of 0.1, stored as 6554. The
    // minimum becomes a true 0 instead of a very small factor.
    gain = newVolume <= DSBVOLUME_MIN
               ? 0
               : static_cast<int32_t>(std::lround(std::pow(10.0, newVolume / 2000.0) * 65536.0));
}

LONG CSoundRing::Volume() {
    std::lock_guard<std::mutex> held(lock);
    return volume;
}

uint64_t CSoundRing::ClockFrames(Clock::time_point now) const {
    if (now <= origin) {
        return 0;
    }
    const uint64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count();
    // Whole seconds and the remainder are scaled apart, because ns * rate would overflow 64 bits
    // after about 27 hours at 192000 Hz. At 44100 Hz, 1.5 s gives 44100 + 22050 = 66150 frames.
    return ns / 1000000000u * rate + ns % 1000000000u * rate / 1000000000u;
}

CSoundRing::Clock::duration CSoundRing::FramesDuration(uint64_t frames) const {
    // Rounded up, so that at the returned time the clock has reached `frames`.
    const uint64_t ns =
        frames / rate * 1000000000u + (frames % rate * 1000000000u + rate - 1) / rate;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

CSoundRing::Clock::time_point CSoundRing::NextNotificationTime() const {
    const DWORD cursor = static_cast<DWORD>((baseFrame + doneFrames) % frameCount);
    uint64_t nearest = UINT64_MAX;
    for (const Position& position : positions) {
        // The extra 1 is there because an offset counts as passed once its own frame has been: one
        // directly at the cursor needs one frame of movement.
        const uint64_t needed = (position.frame + frameCount - cursor) % frameCount + 1;
        nearest = std::min(nearest, needed);
    }
    if (nearest == UINT64_MAX) {
        return Clock::time_point::max();
    }
    return origin + FramesDuration(doneFrames + nearest);
}

// Moves the cursor to `toFrames` of the stretch, setting the events of the offsets passed, in
// the order the cursor meets them.
void CSoundRing::MoveCursor(uint64_t toFrames) {
    // The counts are unsigned, so toFrames must not be below doneFrames; Step calls this only when
    // it is above.
    const uint64_t moved = toFrames - doneFrames;
    const DWORD from = static_cast<DWORD>((baseFrame + doneFrames) % frameCount);
    doneFrames = toFrames;
    if (positions.empty()) {
        return;
    }
    // The first offset at or after the cursor. If there is none, start equals the list's size and
    // the modulo below wraps it to the first entry.
    const auto first = std::lower_bound(
        positions.begin(), positions.end(), from,
        [](const Position& position, DWORD frame) { return position.frame < frame; });
    const size_t start = static_cast<size_t>(first - positions.begin());
    for (size_t i = 0; i < positions.size(); ++i) {
        const Position& position = positions[(start + i) % positions.size()];
        const uint64_t distance = (position.frame + frameCount - from) % frameCount;
        // The frames passed are from up to, but not including, from + moved. With 100 frames, from
        // 90 and moved 20, offsets 95 and 9 are set and 10 is left for the next move. Each entry
        // is set at most once per call.
        if (distance >= moved) {
            break;
        }
        position.event->SetEvent();
    }
}

// Copies `frames` frames from the ring at `atFrame` into scratch, with the volume applied.
void CSoundRing::CopyOut(DWORD atFrame, DWORD frames) {
    const BYTE* from = ring.data() + static_cast<size_t>(atFrame) * frameBytes;
    const size_t bytes = static_cast<size_t>(frames) * frameBytes;
    // At full volume the bytes are copied unchanged.
    if (gain == 65536) {
        std::memcpy(scratch.data(), from, bytes);
        return;
    }
    if (sampleBits == 8) {
        for (size_t i = 0; i < bytes; ++i) {
            // Unsigned samples are scaled around their midpoint of 128. Adding 32768, half of
            // 65536, rounds the result: byte 28 at gain 6554 is -100 scaled to -10, stored as 118.
            const int32_t centred = static_cast<int32_t>(from[i]) - 128;
            scratch[i] = static_cast<BYTE>(((centred * gain + 32768) >> 16) + 128);
        }
        return;
    }
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const int32_t sample = static_cast<int16_t>(from[i] | from[i + 1] << 8);
        const auto scaled = static_cast<int16_t>((sample * gain + 32768) >> 16);
        scratch[i] = static_cast<BYTE>(scaled & 0xFF);
        scratch[i + 1] = static_cast<BYTE>((scaled >> 8) & 0xFF);
    }
}

void CSoundRing::Run() {
    std::unique_lock<std::mutex> held(lock);
    bool streamActive = false;
    uint64_t streamStretch = 0;
    while (!quit) {
        if (!running) {
            if (streamActive) {
                streamActive = false;
                held.unlock();
                stream->End();
                held.lock();
                // Start may have been called while the lock was free, so the state is looked at
                // afresh.
                continue;
            }
            wake.wait(held, [this] { return quit || running; });
            continue;
        }
        if (!streamActive || streamStretch != stretch) {
            // The number is read before the lock is released. If the stretch changes during End or
            // Begin, the next pass sees the difference and restarts the stream again.
            const uint64_t starting = stretch;
            const bool ending = streamActive;
            held.unlock();
            if (ending) {
                stream->End();
            }
            stream->Begin();
            held.lock();
            streamActive = true;
            streamStretch = starting;
            continue;
        }
        Step(held, streamStretch);
    }
    if (streamActive) {
        held.unlock();
        stream->End();
    }
}

// One turn of the cursor thread in a running stretch: moves at most one chunk between the
// ring and the stream, moves the cursor, then sleeps until the next chunk or notification is
// due (or the device has room or data).
void CSoundRing::Step(std::unique_lock<std::mutex>& held, uint64_t current) {
    const bool output = direction == SoundDirection::kOutput;
    // Without looping, the stretch ends where the cursor next meets the end of the ring.
    const uint64_t endFrames =
        looping ? UINT64_MAX : ((baseFrame + doneFrames) / frameCount + 1) * frameCount - baseFrame;
    // In a ring of 8000 frames with baseFrame 6000 and nothing done, endFrames is 2000. Output may
    // run leadFrames ahead of the clock, capture not at all.
    const uint64_t limit = std::min(ClockFrames(Clock::now()) + leadFrames, endFrames);
    bool deviceWait = false;
    if (aheadFrames < limit) {
        const DWORD at = static_cast<DWORD>((baseFrame + aheadFrames) % frameCount);
        // A chunk stops at the ring's end so that it is one contiguous copy: at frame 7950 of
        // 8000, a chunk of 80 is cut to 50.
        const DWORD frames = static_cast<DWORD>(
            std::min<uint64_t>({limit - aheadFrames, chunkFrames, frameCount - at}));
        if (output) {
            CopyOut(at, frames);
        }
        held.unlock();
        const long moved = stream->Transfer(scratch.data(), frames);
        const DWORD delay = output ? stream->DelayFrames() : 0;
        held.lock();
        // The lock was free during the transfer. After a stop or jump the counts belong to another
        // stretch, so this chunk must not be added to them.
        if (current != stretch || !running) {
            return;
        }
        // With 800 frames exchanged at 8000 Hz, origin becomes 100 ms ago and the clock reads 800.
        // The current chunk is not counted, so the next turn tries it again.
        if (moved == kStreamRestarted) {
            // The device played (or captured) all it had: its clock is where ours must be.
            origin = Clock::now() - FramesDuration(aheadFrames);
            delayFrames = 0;
            return;
        }
        if (moved > 0 && !output) {
            std::memcpy(ring.data() + static_cast<size_t>(at) * frameBytes, scratch.data(),
                        static_cast<size_t>(moved) * frameBytes);
        }
        aheadFrames += static_cast<uint64_t>(std::max(0L, moved));
        delayFrames = delay;
        deviceWait = moved == 0;
    } else if (leadFrames > 0) {
        // Nothing may be sent yet, but the device goes on playing, so its delay is read again to
        // let the cursor advance.
        held.unlock();
        const DWORD delay = stream->DelayFrames();
        held.lock();
        if (current != stretch || !running) {
            return;
        }
        delayFrames = delay;
    }

    const Clock::time_point now = Clock::now();
    // The cursor follows the slower of clock and device: with 1200 frames sent, 400 still held and
    // the clock at 900, it reaches 800. The inner min keeps a delay larger than aheadFrames from
    // wrapping below zero.
    uint64_t reached =
        std::min(ClockFrames(now), aheadFrames - std::min<uint64_t>(aheadFrames, delayFrames));
    reached = std::min(reached, endFrames);
    // A delay that has grown would put the cursor behind where it was; it then stays put.
    if (reached > doneFrames) {
        MoveCursor(reached);
    }
    if (doneFrames >= endFrames) {
        // A buffer that does not loop stops by itself at its end, with the cursor at 0.
        running = false;
        ++stretch;
        baseFrame = 0;
        doneFrames = aheadFrames = 0;
        for (CEvent* event : stopEvents) {
            event->SetEvent();
        }
        return;
    }
    // There is more to move already, so the next turn follows without sleeping.
    if (aheadFrames < limit && !deviceWait) {
        return;
    }
    // At least 1 ms, because a notification can be overdue by the clock while the device lags, and
    // the thread would otherwise spin.
    const Clock::time_point due =
        std::max(now + std::chrono::milliseconds(1), std::min(now + kTick, NextNotificationTime()));
    if (deviceWait) {
        // A notify on wake does not end this wait, but due is at most 10 ms away, so a stop or
        // quit is noticed soon after.
        held.unlock();
        stream->Wait(
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
        held.lock();
        return;
    }
    wake.wait_until(held, due, [this, current] { return quit || current != stretch; });
}
