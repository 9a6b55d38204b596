/*
 * Streams the recordings of a user's play requests as timed audio and silence frames. After Login
 * finds the link opened by the command session, one thread waits for jobs and sends frames while a
 * watcher thread receives, only to notice that the client has left. Both threads and the command
 * session meet at the link's lock and condition variable. Each frame first waits for its due time,
 * and that wait ends early on a newer play request, a closed link or a departed client, so a
 * stream can be interrupted between any two frames.
 */
#include "apps/tarvo-server/data_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "apps/tarvo-server/audio_frame_encoder.h"
#include "apps/tarvo-server/recording_audio.h"
#include "apps/tarvo-server/server_log.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"

namespace {

using namespace std::chrono;
using StreamClock = steady_clock;

constexpr size_t kLoginArea = 4096;
constexpr HQMFrameLimits kLoginLimits{1, kLoginArea};
// A silence frame stands for 250 ms: the control queues 4000 bytes of silence for it.
constexpr milliseconds kSilenceFrameLength{250};
// The end of data stops the control's playback at once, so it waits, in real time, for
// the audio the control may still hold to play: at real-time pace about its start threshold
// of 1.25 s (a frame of GSM more), faster its whole queue limit of 4.25 s.
constexpr milliseconds kRealTimeEndLead{2500};
// Used for each pace other than exactly 1.0, slower ones included.
constexpr milliseconds kFastEndLead{4250};
// Any type other than silence (8) and end of data (9) carries audio.
constexpr int32_t kFrameAudio = 1;

std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// Splits the time at midnight. Rounding down, not toward zero, keeps the time of day positive for
// dates before 1970 too. The day of the week stays 0.
SYSTEMTIME ToSystemTime(RecordingTime time) {
    const sys_days date = floor<days>(time);
    const year_month_day ymd{date};
    const hh_mm_ss clock{time - date};
    SYSTEMTIME record{};
    record.wYear = static_cast<WORD>(int(ymd.year()));
    record.wMonth = static_cast<WORD>(unsigned(ymd.month()));
    record.wDay = static_cast<WORD>(unsigned(ymd.day()));
    record.wHour = static_cast<WORD>(clock.hours().count());
    record.wMinute = static_cast<WORD>(clock.minutes().count());
    record.wSecond = static_cast<WORD>(clock.seconds().count());
    record.wMilliseconds = static_cast<WORD>(clock.subseconds().count());
    return record;
}

// What one play request asked for: the selected recordings, clipped to the range.
struct PlayJob {
    std::vector<Recording> recordings;
    RecordingTime from;
    RecordingTime to;
    uint64_t request;
};

class DataSession {
  public:
    DataSession(ServerContext& context, ServerConnection& connection)
        : context(context), connection(connection) {}

    void Run() {
        if (!Login()) {
            return;
        }
        connection.SetReceiveTimeout(0);
        // Started only after the login, because the login reads from the same connection and sets
        // the link that the watcher uses.
        std::thread watcher([this] { WatchForClose(); });
        // Zero means nothing served yet, so a play request made before this connection logged in
        // is still picked up.
        uint64_t served = 0;
        PlayJob job;
        while (NextJob(served, &job)) {
            // Requests that arrive during Stream raise the link's number past this one, so NextJob
            // returns at once with the newest; those in between are skipped.
            served = job.request;
            Stream(job);
        }
        // Makes the watcher's pending receive fail. Without it, join would wait for as long as a
        // silent client stays connected.
        connection.Interrupt();
        watcher.join();
    }

  private:
    bool Login() {
        BYTE area[kLoginArea];
        DWORD length = 0;
        auto receive = [this](BYTE* buffer, int count) {
            return connection.Receive(buffer, count);
        };
        if (!HQMReceiveFramed(receive, area, kLoginLimits, &length)) {
            Log("no data login: " + connection.FailureText());
            return false;
        }
        HQMDataLoginRequest request{};
        const std::span<const BYTE> body(area, length);
        if (!HQMParseDataLoginRequest(body, &request)) {
            Log(Format("expected a data login, got code %d in %u bytes, closing",
                       HQMRequestCode(body), unsigned{length}));
            return false;
        }
        // The id, name and parameter from the command connection's greeting identify the link.
        // When no open link matches, the connection ends without a reply.
        link = context.links.Find(request.linkId, request.linkName, request.linkParam);
        if (link == nullptr) {
            Log(Format("data login for link %d %s: no such link is open, closing", request.linkId,
                       Quoted(request.linkName).c_str()));
            return false;
        }
        BYTE reply[kHQMDataLoginReplySize];
        HQMWriteDataLoginReply(reply);
        if (!Send(reply)) {
            Log("data login reply not sent, closing");
            return false;
        }
        Log(Format("data login for link %d %s accepted", request.linkId,
                   Quoted(request.linkName).c_str()));
        return true;
    }

    // The client sends nothing after its login; a receive that returns tells that it left.
    void WatchForClose() {
        BYTE ignored[256];
        while (connection.Receive(ignored, sizeof ignored) > 0) {
        }
        {
            const std::lock_guard<std::mutex> guard(link->lock);
            // Set under the lock so that the change cannot fall between the other thread's check
            // of Over and its sleep, which would lose the wake-up.
            clientGone = true;
        }
        link->changed.notify_all();
    }

    // Call it with link->lock held, as the waits below do: other threads write clientGone and the
    // link's state.
    bool Over() const { return clientGone || sendFailed || link->closed; }

    // Waits for a play request newer than `served`; false when the link or the client ended.
    bool NextJob(uint64_t served, PlayJob* job) {
        std::unique_lock<std::mutex> guard(link->lock);
        link->changed.wait(guard, [&] { return Over() || link->playRequests != served; });
        // The end takes precedence over a new request that is waiting at the same moment.
        if (Over()) {
            return false;
        }
        *job = PlayJob{link->selection, link->from, link->to, link->playRequests};
        return true;
    }

    // Waits until `at`; false when a newer play request came or the stream must end.
    bool WaitUntil(StreamClock::time_point at, uint64_t request) {
        std::unique_lock<std::mutex> guard(link->lock);
        // The condition is tested before sleeping, so a due time already past costs no wait but
        // still notices an interruption.
        link->changed.wait_until(guard, at,
                                 [&] { return Over() || link->playRequests != request; });
        return !Over() && link->playRequests == request;
    }

    // When the frame at `offset` of audio time into the stream is due.
    StreamClock::time_point DueAt(milliseconds offset) const {
        const double pace = context.options.pace;
        if (pace <= 0) {
            // Without a pace each frame is due in the past and goes out as fast as the connection
            // takes it.
            return StreamClock::time_point::min();
        }
        // At pace 2, audio 1000 ms into the stream is due 500 ms after its start. Counting from
        // the start, not from the previous frame, keeps delays from adding up.
        return streamStart + duration_cast<StreamClock::duration>(offset / pace);
    }

    bool SendFrame(int32_t type, RecordingTime time, std::span<const BYTE> audio,
                   milliseconds offset, uint64_t request) {
        return SendFrameAt(type, time, audio, DueAt(offset), request);
    }

    // False has two causes. After an interruption the session may go on to the next job; after a
    // failed send sendFailed makes Over true, so NextJob ends the session.
    bool SendFrameAt(int32_t type, RecordingTime time, std::span<const BYTE> audio,
                     StreamClock::time_point due, uint64_t request) {
        if (!WaitUntil(due, request)) {
            return false;
        }
        BYTE body[kHQMAudioFrameMaxSize];
        const size_t length = HQMWriteAudioFrame(body, type, ToSystemTime(time), audio);
        // A length of 0 means that no frame was written, and it is treated like a failed send.
        if (length == 0 || !Send(std::span<const BYTE>(body, length))) {
            Log("audio frame not sent, ending the stream");
            sendFailed = true;
            return false;
        }
        ++framesSent;
        return true;
    }

    void Stream(const PlayJob& job) {
        if (job.recordings.empty()) {
            Log("play request without recordings: nothing to stream");
            return;
        }
        // Offset zero of the stream. Taking it from the front entry relies on the recordings being
        // in order of their start.
        const RecordingTime first = std::max(job.from, job.recordings.front().start);
        streamStart = StreamClock::now();
        framesSent = 0;
        RecordingTime cursor = first;
        Log(Format("streaming %zu recording%s from %s, audio type %d, pace %g",
                   job.recordings.size(), job.recordings.size() == 1 ? "" : "s",
                   RecordingTimeText(first).c_str(), context.options.codec, context.options.pace));
        for (const Recording& recording : job.recordings) {
            const RecordingTime clipStart = std::max(job.from, recording.start);
            const RecordingTime clipEnd = std::min(job.to, recording.end);
            // Skips a recording that lies outside the range or has no length within it.
            if (clipEnd <= clipStart) {
                continue;
            }
            // Only whole silence frames fill a gap. For 600 ms, frames go out at 0 and 250; the
            // last 100 ms get none, but the clip's first frame is still due at 600 because its
            // offset comes from its own time.
            for (; cursor + kSilenceFrameLength <= clipStart; cursor += kSilenceFrameLength) {
                if (!SendFrame(kHQMFrameSilence, cursor, {}, cursor - first, job.request)) {
                    return EndStream("interrupted");
                }
            }
            if (!StreamClip(recording, clipStart, clipEnd, first, job.request)) {
                return EndStream("interrupted");
            }
            cursor = clipEnd;
        }
        const milliseconds lead = context.options.pace == 1.0 ? kRealTimeEndLead : kFastEndLead;
        // The current time takes over when there is no pace or sending has fallen behind, as the
        // lead would otherwise start in the past. Ten seconds of audio at pace 1 end 12.5 seconds
        // after the start, at pace 2 after 9.25.
        const StreamClock::time_point due =
            std::max(DueAt(cursor - first), StreamClock::now()) + lead;
        if (!SendFrameAt(kHQMFrameEndOfData, cursor, {}, due, job.request)) {
            return EndStream("interrupted");
        }
        EndStream("end of data sent");
    }

    void EndStream(const char* how) {
        Log(Format("stream: %s after %llu frames", how,
                   static_cast<unsigned long long>(framesSent)));
    }

    // The clip's audio, encoded, or silence frames where the code has no encoder.
    bool StreamClip(const Recording& recording, RecordingTime clipStart, RecordingTime clipEnd,
                    RecordingTime first, uint64_t request) {
        RecordingAudio audio;
        // A new encoder for each clip, so no codec state, delay or filler position carries over
        // from the recording before.
        AudioFrameEncoder encoder;
        std::string error;
        if (!audio.Open(recording, &error) || !encoder.Open(context.options.codec, &error)) {
            // Logged once per connection, or each further clip would repeat the message.
            if (!noEncoderLogged) {
                Log(error + "; sending silence frames instead");
                noEncoderLogged = true;
            }
            // The last frame may reach past the clip's end: 600 ms take three frames, at 0, 250
            // and 500.
            for (RecordingTime at = clipStart; at < clipEnd; at += kSilenceFrameLength) {
                if (!SendFrame(kHQMFrameSilence, at, {}, at - first, request)) {
                    return false;
                }
            }
            return true;
        }
        // Milliseconds into samples. Multiplying first keeps the precision that dividing by 1000
        // first would lose.
        const uint64_t begin =
            static_cast<uint64_t>((clipStart - recording.start).count()) * kStreamSampleRate / 1000;
        const uint64_t end = std::min<uint64_t>(
            static_cast<uint64_t>((clipEnd - recording.start).count()) * kStreamSampleRate / 1000,
            audio.SampleCount());
        Log(Format(
            "  %s: %llu samples, %d codec blocks (%d blocks of 2000 bytes) a frame, "
            "codec delay %u samples",
            RecordingTimeText(clipStart).c_str(), static_cast<unsigned long long>(end - begin),
            encoder.CodecBlocksPerFrame(), encoder.EngineBlocksPerFrame(), encoder.DelaySamples()));
        constexpr uint64_t kChunk = 1000;
        int16_t chunk[kChunk];
        for (uint64_t at = begin; at < end; at += kChunk) {
            const uint64_t count = std::min(kChunk, end - at);
            for (uint64_t i = 0; i < count; ++i) {
                chunk[i] = audio.Sample(at + i);
            }
            encoder.Push(chunk, count);
            // Finish belongs inside the loop, so that the frames it releases are sent by the same
            // Pop loop as the rest.
            if (at + count >= end) {
                encoder.Finish();
            }
            EncodedFrame frame;
            while (encoder.Pop(&frame)) {
                // The first frame's index is negative by the codec's delay; it is stamped with the
                // clip's start, not with a time before it.
                const int64_t sample = std::max<int64_t>(frame.firstSample, 0);
                // The index counts from the first sample pushed, which is the one at clipStart. At
                // 8000 samples a second, sample 3500 comes 437 ms after it, the half millisecond
                // dropped.
                const RecordingTime time =
                    clipStart + milliseconds(sample * 1000 / kStreamSampleRate);
                if (!SendFrame(kFrameAudio, time, frame.audio, time - first, request)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool Send(std::span<const BYTE> body) { return connection.SendFramed(body); }

    void Log(const std::string& text) { LogLine(connection.id, text); }

    ServerContext& context;
    ServerConnection& connection;
    std::shared_ptr<ServerLink> link;
    bool clientGone = false;  // link->lock
    // Touched only by the streaming thread, unlike clientGone.
    bool sendFailed = false;
    bool noEncoderLogged = false;
    // Reset by Stream for each job; DueAt measures all due times from it.
    StreamClock::time_point streamStart;
    uint64_t framesSent = 0;
};

}  // namespace

void RunDataSession(ServerContext& context, ServerConnection& connection) {
    DataSession(context, connection).Run();
}
