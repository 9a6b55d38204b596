#include "platform/sound/sound_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/debug/debug_output.h"

namespace {

// The longest the clock leaves a running ring alone when nothing is due sooner: what a
// `wav:` output has played reaches its file, and no look at the ring has much to catch up.
constexpr auto kLongestSleep = std::chrono::milliseconds(500);
constexpr DWORD kMaxNotifications = 100000;
// The cursor moves in steps of this many milliseconds from the start of a stretch, as a
// sound card's position does in its transfer granules, and stops on each notification's
// offset on the way: a reader woken by a notification finds the cursor just past its offset,
// not a few frames beyond, and the notification itself comes on time.
constexpr DWORD kStepMilliseconds = 10;
// Capture regions locked and never unlocked are forgotten beyond this many, oldest first.
constexpr size_t kMaxHeldRegions = 16;

}  // namespace

HRESULT CheckBufferFormat(const WAVEFORMATEX* format, DWORD bytes) {
    if (format == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    const bool pcm = format->wFormatTag == WAVE_FORMAT_PCM &&
                     (format->nChannels == 1 || format->nChannels == 2) &&
                     (format->wBitsPerSample == 8 || format->wBitsPerSample == 16) &&
                     format->nBlockAlign == format->nChannels * format->wBitsPerSample / 8 &&
                     format->nSamplesPerSec >= 1000 && format->nSamplesPerSec <= 192000 &&
                     format->nAvgBytesPerSec == format->nSamplesPerSec * format->nBlockAlign;
    if (!pcm) {
        return DSERR_BADFORMAT;
    }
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
    bool free = false;
    if (!slot->bufferOpen.compare_exchange_strong(free, true)) {
        return DSERR_ALLOCATED;
    }
    const HRESULT formatted = slot->stream->SetFormat(*format);
    if (FAILED(formatted)) {
        slot->bufferOpen = false;
        return formatted;
    }
    *ring = std::make_shared<CSoundRing>(direction, slot, *format, bytes);
    return DS_OK;
}

CSoundRing::CSoundRing(SoundDirection direction, std::shared_ptr<CSoundDeviceSlot> slot,
                       const WAVEFORMATEX& format, DWORD bytes)
    : direction(direction),
      slot(std::move(slot)),
      stream(this->slot->stream.get()),
      frameBytes(format.nBlockAlign),
      sampleBits(format.wBitsPerSample),
      rate(format.nSamplesPerSec),
      frameCount(bytes / format.nBlockAlign),
      chunkFrames(std::max<DWORD>(1, format.nSamplesPerSec / 20)),
      stepFrames(std::max<DWORD>(1, format.nSamplesPerSec * kStepMilliseconds / 1000)),
      leadFrames(direction == SoundDirection::kOutput ? stream->LeadFrames() : 0),
      periodFrames(stream->PeriodFrames()),
      clock(CSoundClock::Instance()),
      ring(bytes, format.wBitsPerSample == 8 ? 0x80 : 0x00),
      scratch(static_cast<size_t>(chunkFrames) * format.nBlockAlign) {}

CSoundRing::~CSoundRing() {
    clock.Withdraw(this);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (running) {
            stream->End();
        }
    }
    slot->bufferOpen = false;
}

void CSoundRing::Start(bool loop) {
    std::lock_guard<std::mutex> hold(lock);
    const Clock::time_point now = Clock::now();
    if (running) {
        // Looping on or off moves the end of the stretch: the clock looks again now.
        Advance(now);
        looping = loop;
        clock.Schedule(this, now);
        return;
    }
    looping = loop;
    running = true;
    stream->Begin();
    BeginStretch(now);
}

// A stretch begins at the cursor's frame: the clock counts from `now` and ticks the ring at
// once, so that a device is fed before its first period.
void CSoundRing::BeginStretch(Clock::time_point now) {
    origin = now;
    doneFrames = aheadFrames = 0;
    delayFrames = 0;
    clock.Schedule(this, now);
}

void CSoundRing::Stop() {
    std::lock_guard<std::mutex> hold(lock);
    if (!running) {
        return;
    }
    Advance(Clock::now());
    if (running) {
        EndStretch(static_cast<DWORD>((baseFrame + doneFrames) % frameCount));
    }
}

// Ends the running stretch with the cursor at `cursorFrame`: the device drops what it holds
// and the stop events are set.
void CSoundRing::EndStretch(DWORD cursorFrame) {
    running = false;
    baseFrame = cursorFrame;
    doneFrames = aheadFrames = 0;
    stream->End();
    clock.Schedule(this, Clock::time_point::max());
    for (CEvent* event : stopEvents) {
        event->SetEvent();
    }
}

HRESULT CSoundRing::SetPosition(DWORD offset) {
    if (offset >= frameCount * frameBytes) {
        return DSERR_INVALIDPARAM;
    }
    std::lock_guard<std::mutex> hold(lock);
    const Clock::time_point now = Clock::now();
    if (running) {
        // The events the cursor passed before the jump are set first.
        Advance(now);
    }
    baseFrame = offset / frameBytes;
    doneFrames = aheadFrames = 0;
    if (running) {
        // What the device holds from the old position is dropped and the clock starts anew.
        stream->End();
        stream->Begin();
        BeginStretch(now);
    }
    return DS_OK;
}

void CSoundRing::GetPositions(DWORD* cursor, DWORD* ahead) {
    std::lock_guard<std::mutex> hold(lock);
    if (running) {
        Advance(Clock::now());
    }
    if (cursor != nullptr) {
        *cursor = static_cast<DWORD>((baseFrame + doneFrames) % frameCount) * frameBytes;
    }
    if (ahead != nullptr) {
        *ahead = static_cast<DWORD>((baseFrame + aheadFrames) % frameCount) * frameBytes;
    }
}

bool CSoundRing::IsRunning(bool* loop) {
    std::lock_guard<std::mutex> hold(lock);
    if (running) {
        // A buffer that does not loop may have reached its end since the last tick.
        Advance(Clock::now());
    }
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
        GetPositions(nullptr, &offset);
    }
    if (offset >= size || bytes == 0 || bytes > size) {
        return DSERR_INVALIDPARAM;
    }
    const DWORD first = std::min(bytes, size - offset);
    const bool wraps = first < bytes && audio2 != nullptr;
    const DWORD second = wraps ? bytes - first : 0;
    BYTE* part1 = ring.data() + offset;
    BYTE* part2 = ring.data();
    if (direction == SoundDirection::kCapture) {
        std::lock_guard<std::mutex> hold(lock);
        if (running) {
            Advance(Clock::now());
        }
        auto region = std::make_unique<HeldRegion>();
        region->copy.resize(static_cast<size_t>(first) + second);
        std::memcpy(region->copy.data(), ring.data() + offset, first);
        std::memcpy(region->copy.data() + first, ring.data(), second);
        region->firstFrame = offset / frameBytes;
        region->frames = (offset % frameBytes + first + second + frameBytes - 1) / frameBytes;
        part1 = region->copy.data();
        part2 = part1 + first;
        if (held.size() == kMaxHeldRegions) {
            held.erase(held.begin());
        }
        held.push_back(std::move(region));
    }
    *audio1 = part1;
    *bytes1 = first;
    if (audio2 != nullptr) {
        *audio2 = wraps ? part2 : nullptr;
    }
    if (bytes2 != nullptr) {
        *bytes2 = second;
    }
    return DS_OK;
}

HRESULT CSoundRing::Unlock(void* audio1, DWORD bytes1, void* audio2, DWORD bytes2) {
    if (direction == SoundDirection::kCapture) {
        std::lock_guard<std::mutex> hold(lock);
        const auto found = std::find_if(held.begin(), held.end(), [audio1](const auto& region) {
            return region->copy.data() == audio1;
        });
        if (found == held.end() ||
            static_cast<size_t>(bytes1) + (audio2 != nullptr ? bytes2 : 0) >
                (*found)->copy.size() ||
            (audio2 != nullptr && audio2 != (*found)->copy.data() + bytes1)) {
            return DSERR_INVALIDPARAM;
        }
        if ((*found)->overwritten) {
            lostCaptureBytes += (*found)->copy.size();
            OutputDebugStringF(
                "Sound: the capture wrote over a region before it was read: "
                "%u bytes lost\n",
                static_cast<unsigned>((*found)->copy.size()));
        }
        held.erase(found);
        return DS_OK;
    }
    const auto inRing = [this](void* audio, DWORD bytes) {
        const BYTE* at = static_cast<const BYTE*>(audio);
        return at >= ring.data() && at <= ring.data() + ring.size() &&
               bytes <= static_cast<size_t>(ring.data() + ring.size() - at);
    };
    if (audio1 == nullptr || !inRing(audio1, bytes1) ||
        (audio2 != nullptr && !inRing(audio2, bytes2))) {
        return DSERR_INVALIDPARAM;
    }
    std::lock_guard<std::mutex> hold(lock);
    return DS_OK;
}

uint64_t CSoundRing::LostCaptureBytes() {
    std::lock_guard<std::mutex> hold(lock);
    return lostCaptureBytes;
}

HRESULT CSoundRing::SetNotifications(DWORD count, const DSBPOSITIONNOTIFY* notifies) {
    if ((count > 0 && notifies == nullptr) || count > kMaxNotifications) {
        return DSERR_INVALIDPARAM;
    }
    const DWORD size = frameCount * frameBytes;
    for (DWORD i = 0; i < count; ++i) {
        if (notifies[i].hEventNotify == nullptr ||
            (notifies[i].dwOffset >= size && notifies[i].dwOffset != DSBPN_OFFSETSTOP)) {
            return DSERR_INVALIDPARAM;
        }
    }
    std::lock_guard<std::mutex> hold(lock);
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
    std::stable_sort(positions.begin(), positions.end(),
                     [](const Position& a, const Position& b) { return a.frame < b.frame; });
    return DS_OK;
}

void CSoundRing::SetVolume(LONG newVolume) {
    std::lock_guard<std::mutex> hold(lock);
    volume = newVolume;
    gain = newVolume <= DSBVOLUME_MIN
               ? 0
               : static_cast<int32_t>(std::lround(std::pow(10.0, newVolume / 2000.0) * 65536.0));
}

LONG CSoundRing::Volume() {
    std::lock_guard<std::mutex> hold(lock);
    return volume;
}

uint64_t CSoundRing::ClockFrames(Clock::time_point now) const {
    if (now <= origin) {
        return 0;
    }
    const uint64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count();
    return ns / 1000000000u * rate + ns % 1000000000u * rate / 1000000000u;
}

uint64_t CSoundRing::PassedFrames(Clock::time_point now) const {
    const uint64_t exact = ClockFrames(now);
    uint64_t passed = exact / stepFrames * stepFrames;
    for (const Position& position : positions) {
        // The last count of frames up to `exact` at which the cursor has just passed it.
        const uint64_t behind =
            (baseFrame + exact + frameCount - 1 - position.frame % frameCount) % frameCount;
        if (exact > behind) {
            passed = std::max(passed, exact - behind);
        }
    }
    return passed;
}

CSoundRing::Clock::duration CSoundRing::FramesDuration(uint64_t frames) const {
    // Rounded up, so that at the returned time the clock has reached `frames`.
    const uint64_t ns =
        frames / rate * 1000000000u + (frames % rate * 1000000000u + rate - 1) / rate;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

// Without looping, the stretch ends where the cursor next meets the end of the ring.
uint64_t CSoundRing::EndFrames() const {
    return looping ? UINT64_MAX
                   : ((baseFrame + doneFrames) / frameCount + 1) * frameCount - baseFrame;
}

// When the ring must next be ticked, after an Advance at `now`.
CSoundRing::Clock::time_point CSoundRing::NextDue(Clock::time_point now) const {
    if (!running) {
        return Clock::time_point::max();
    }
    // The frames the clock has let pass so far, and those the cursor must still move to reach
    // the next notification; where a device holds the cursor back, it moves as the clock does.
    const uint64_t passed = std::max(doneFrames, ClockFrames(now));
    const DWORD cursor = static_cast<DWORD>((baseFrame + doneFrames) % frameCount);
    uint64_t toGo = UINT64_MAX;
    for (const Position& position : positions) {
        toGo = std::min<uint64_t>(toGo, (position.frame + frameCount - cursor) % frameCount + 1);
    }
    const uint64_t endFrames = EndFrames();
    if (endFrames != UINT64_MAX) {
        toGo = std::min(toGo, endFrames - doneFrames);
    }
    Clock::time_point due = now + kLongestSleep;
    if (toGo != UINT64_MAX) {
        due = std::min(due, origin + FramesDuration(passed + toGo));
    }
    if (periodFrames > 0) {
        due = std::min(due, now + FramesDuration(periodFrames));
    }
    return due;
}

CSoundRing::Clock::time_point CSoundRing::Tick(Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock);
    if (!running) {
        return Clock::time_point::max();
    }
    Advance(now);
    return NextDue(now);
}

// Moves the cursor to `toFrames` of the stretch, setting the events of the offsets passed, in
// the order the cursor meets them.
void CSoundRing::MoveCursor(uint64_t toFrames) {
    const uint64_t moved = toFrames - doneFrames;
    const DWORD from = static_cast<DWORD>((baseFrame + doneFrames) % frameCount);
    doneFrames = toFrames;
    if (positions.empty()) {
        return;
    }
    const auto first = std::lower_bound(
        positions.begin(), positions.end(), from,
        [](const Position& position, DWORD frame) { return position.frame < frame; });
    const size_t start = static_cast<size_t>(first - positions.begin());
    // A move of a whole ring or more passes every offset once: each event is set once.
    for (size_t i = 0; i < positions.size(); ++i) {
        const Position& position = positions[(start + i) % positions.size()];
        const uint64_t distance = (position.frame + frameCount - from) % frameCount;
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
    if (gain == 65536) {
        std::memcpy(scratch.data(), from, bytes);
        return;
    }
    if (sampleBits == 8) {
        for (size_t i = 0; i < bytes; ++i) {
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

// Capture: stores `frames` frames of scratch in the ring at `atFrame` (not across its end);
// a held region they fall on is overwritten.
void CSoundRing::StoreCaptured(DWORD atFrame, DWORD frames) {
    std::memcpy(ring.data() + static_cast<size_t>(atFrame) * frameBytes, scratch.data(),
                static_cast<size_t>(frames) * frameBytes);
    for (const auto& region : held) {
        // The region's frames from the write's first frame on, modulo the ring.
        const uint64_t into = (atFrame + frameCount - region->firstFrame) % frameCount;
        const uint64_t before = (region->firstFrame + frameCount - atFrame) % frameCount;
        if (into < region->frames || before < frames) {
            region->overwritten = true;
        }
    }
}

// Moves the running stretch up to `now`: hands the stream what the clock (and the device's
// lead) allows, moves the cursor to what the clock has let pass and the device has played,
// and ends a stretch that does not loop at the ring's end.
void CSoundRing::Advance(Clock::time_point now) {
    const bool output = direction == SoundDirection::kOutput;
    const uint64_t endFrames = EndFrames();
    const uint64_t passed = PassedFrames(now);
    uint64_t limit = std::min(passed + leadFrames, endFrames);
    bool restarted = false;
    while (aheadFrames < limit) {
        const DWORD at = static_cast<DWORD>((baseFrame + aheadFrames) % frameCount);
        const DWORD frames = static_cast<DWORD>(
            std::min<uint64_t>({limit - aheadFrames, chunkFrames, frameCount - at}));
        if (output) {
            CopyOut(at, frames);
        }
        const long moved = stream->Transfer(scratch.data(), frames);
        if (moved == kStreamRestarted) {
            // The device played (or captured) all it had: its clock is where ours must be.
            origin = now - FramesDuration(aheadFrames);
            delayFrames = 0;
            if (restarted) {
                break;
            }
            restarted = true;
            limit = std::min(aheadFrames + leadFrames, endFrames);
            continue;
        }
        if (moved > 0 && !output) {
            StoreCaptured(at, static_cast<DWORD>(moved));
        }
        aheadFrames += static_cast<uint64_t>(std::max(0L, moved));
        if (moved < static_cast<long>(frames)) {
            break;  // the device is full (output) or has no more (capture)
        }
    }
    if (leadFrames > 0) {
        delayFrames = stream->DelayFrames();
    }
    uint64_t reached = std::min(passed, aheadFrames - std::min<uint64_t>(aheadFrames, delayFrames));
    reached = std::min(reached, endFrames);
    if (reached > doneFrames) {
        MoveCursor(reached);
    }
    if (doneFrames >= endFrames) {
        // A buffer that does not loop stops by itself at its end, with the cursor at 0.
        EndStretch(0);
    }
}
