/*
 * Serves talk-back clients: the accept loop gives each socket a detached thread, which runs one
 * session and then leaves the tracker. The opening byte fixes the variant, and the answer, the
 * info step and the size of the chunk length field depend on it, so the steps must keep their
 * order. A step that returns false has already logged the reason. Sessions share the server's
 * options, which they only read, and its WAV writer, which locks itself; the decoder and buffers
 * belong to one session. The server and tracker must outlive the session threads, which Join does
 * not wait for.
 */
#include "apps/tarvo-server/talkback_session.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <vector>

#include "apps/tarvo-server/server_connection.h"
#include "apps/tarvo-server/server_log.h"
#include "common/compression_type.h"
#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "playback/audio_decoder.h"
#include "talkback/talkback_messages.h"

namespace {

// A client has this long for its opening byte and its TalkbackInfo.
constexpr int kHandshakeTimeoutSeconds = 30;
// Talk-back connections are numbered from here in the log, apart from the HQM ones.
constexpr int kFirstTalkbackId = 1001;

constexpr const char* kTalkbackExamples = R"(
Talk-back: with --talkback the server also listens for talk-back clients and prints
"talk-back listening on ADDR:PORT" as its second line. It answers in the variant the
client's opening byte asks for (1: legacy, 6: framed), names the compression type code of
--talkback-codec and decodes each connection's chunks with it as one stream; with -v it
logs each chunk's size and time stamp.

  TARVO_PASSWORD=1234 tarvo-server --talkback 127.0.0.1:5001 --talkback-wav heard.wav
      talk-back on port 5001 in MS ADPCM (code 1); what the clients say goes to heard.wav
  TARVO_PASSWORD=1234 tarvo-server --talkback :0 --talkback-codec 4 --talkback-variant legacy
      any free port, GSM 6.10, legacy clients only
  TARVO_PASSWORD=1234 tarvo-server --talkback :0 --talkback-refuse 7
      refuse every talk-back client as too many users (7)
  TARVO_PASSWORD=1234 tarvo-server --talkback :0 --talkback-greeting-length 35
      answer framed clients as an old server would, with a 35-byte greeting
)";

// Text beyond 255 characters is cut. The values pass through C variable arguments, so each must
// match its conversion and a std::string needs c_str().
std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// What one connection was given and what it keeps while it runs.
struct TalkbackSession {
    ServerConnection& connection;
    const TalkbackOptions& options;
    TalkbackWavWriter& wav;
    TalkbackVariant variant = TalkbackVariant::kFramed;

    void Log(const std::string& text) { LogLine(connection.id, "talk-back: " + text); }

    // TCP keeps no message borders, so 32 bytes may arrive as 20 and then 12; the loop gathers
    // them. On false the buffer may be partly filled. A length of 0 succeeds without receiving.
    bool ReceiveExactly(BYTE* data, size_t length) {
        while (length > 0) {
            const int got = connection.Receive(data, static_cast<int>(length));
            if (got <= 0) {
                return false;
            }
            data += got;
            length -= static_cast<size_t>(got);
        }
        return true;
    }

    // Send may take only part of the bytes, so the loop continues from the first one not yet
    // taken.
    bool SendAll(const std::vector<BYTE>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const int now =
                connection.Send(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (now <= 0) {
                return false;
            }
            sent += static_cast<size_t>(now);
        }
        return true;
    }

    // Reads and drops whatever the client still sends, until it closes.
    void WaitForClose() {
        BYTE dropped[512];
        // A close, an error and an expired time-out all end the loop. Run sets the time-out for
        // each single receive, so 30 seconds of silence are enough.
        while (connection.Receive(dropped, sizeof dropped) > 0) {
        }
    }

    bool ReceiveOpening();
    bool Answer();
    bool AnswerLegacy();
    bool AnswerFramed();
    bool ReceiveInfo();
    void ReceiveChunks();
    void Run();
};

// Sets `variant`, on which the later steps depend. A client that fails here gets no answer at all:
// Run returns at once.
bool TalkbackSession::ReceiveOpening() {
    BYTE opening = 0;
    if (!ReceiveExactly(&opening, 1)) {
        Log("no opening byte: " + connection.FailureText());
        return false;
    }
    if (opening != kTalkbackLegacyOpening && opening != kTalkbackFramedOpening) {
        Log(Format("unknown opening byte 0x%02X, closing", opening));
        return false;
    }
    variant =
        opening == kTalkbackFramedOpening ? TalkbackVariant::kFramed : TalkbackVariant::kLegacy;
    const char* name = variant == TalkbackVariant::kFramed ? "framed" : "legacy";
    // "auto" accepts both variants; any other setting must equal the name, so with "legacy" a
    // client that opens with 6 is turned away.
    if (options.variant != "auto" && options.variant != name) {
        Log(Format("opening byte %d asks for the %s variant; this server speaks %s only, closing",
                   opening, name, options.variant.c_str()));
        return false;
    }
    Log(Format("opening byte %d: %s variant", opening, name));
    return true;
}

bool TalkbackSession::Answer() {
    return variant == TalkbackVariant::kLegacy ? AnswerLegacy() : AnswerFramed();
}

bool TalkbackSession::AnswerLegacy() {
    std::array<BYTE, kTalkbackLegacyAnswerMaxSize> answer{};
    // The default of -1 means accept. 0 is a real refusal that reports zero users, and the
    // option's upper limit of 255 lets the count fit the single byte it is cast to.
    const bool refuse = options.refuseUsers >= 0;
    const size_t length =
        refuse ? TalkbackWriteLegacyRefusal(answer, static_cast<BYTE>(options.refuseUsers))
               : TalkbackWriteLegacyAcceptance(answer, options.codec);
    // One send, so that the client's single receive gets the whole answer.
    if (!SendAll(std::vector<BYTE>(answer.begin(), answer.begin() + length))) {
        Log("answer not sent, closing");
        return false;
    }
    if (refuse) {
        Log(Format("refused: too many users (%d)", options.refuseUsers));
        return false;
    }
    Log(Format("answered compression type code %d", options.codec));
    return true;
}

bool TalkbackSession::AnswerFramed() {
    const bool refuse = options.refuseUsers >= 0;
    const DWORD length = static_cast<DWORD>(options.greetingLength);
    // The buffer has room for a whole greeting even when a shorter one is configured, because the
    // writer below fills a fixed-size span. With a length of 35 it holds 4 + 36 bytes and the
    // resize cuts it to 39; with 100 it holds 104, and the bytes after the greeting stay zero.
    std::vector<BYTE> greeting(4 + std::max<size_t>(length, kTalkbackGreetingSize), 0);
    TalkbackWriteLength(std::span<BYTE, 4>(greeting.data(), 4), length);
    TalkbackWriteGreeting(
        std::span<BYTE, kTalkbackGreetingSize>(greeting.data() + 4, kTalkbackGreetingSize),
        TalkbackGreeting{options.codec, refuse ? kTalkbackStatusTooManyUsers : 0,
                         refuse ? options.refuseUsers : 0});
    greeting.resize(4 + length);
    if (!SendAll(greeting)) {
        Log("greeting not sent, closing");
        return false;
    }
    if (refuse) {
        Log(Format("refused: too many users (%d)", options.refuseUsers));
        return false;
    }
    // The short greeting was sent in full, yet false ends the session here: Run then waits for the
    // client to close and expects no TalkbackInfo.
    if (length < kTalkbackGreetingSize) {
        Log(Format("sent a greeting of %u bytes, as an old server does", length));
        return false;
    }
    Log(Format("greeting names compression type code %d", options.codec));
    return true;
}

// The legacy variant has no such message, so nothing is read for it and the chunks follow
// directly.
bool TalkbackSession::ReceiveInfo() {
    if (variant == TalkbackVariant::kLegacy) {
        return true;
    }
    BYTE field[4];
    if (!ReceiveExactly(field, sizeof field)) {
        Log("no TalkbackInfo: " + connection.FailureText());
        return false;
    }
    const DWORD length = TalkbackReadLength(field);
    std::vector<BYTE> body(length);
    if (length != kTalkbackInfoSize || !ReceiveExactly(body.data(), body.size())) {
        Log(Format("TalkbackInfo of %u bytes, expected 32, closing", length));
        return false;
    }
    // These values are only logged. Decoding uses the code that the server itself named, whatever
    // the client reports here.
    TalkbackInfo info{};
    TalkbackParseInfo(body, &info);
    Log(Format("TalkbackInfo: version %d, compression type %d, block size %d", info.version,
               info.compressType, info.blockSize));
    return true;
}

// Each round reads a length field and a body, then decodes and appends the audio. Every way out is
// a break, so the totals are logged however the stream ends.
void TalkbackSession::ReceiveChunks() {
    // The handshake limit ends here, because a client may be silent between chunks for any length
    // of time. A close or an Interrupt still ends the wait.
    connection.SetReceiveTimeout(0);
    // One decoder for the connection, as a peer hears the stream: the control encodes a
    // talk-back run as one codec stream, so codec state carries from chunk to chunk.
    CAudioDecoder decoder;
    // The destination first: the source selection opens the stream between the two.
    decoder.SetDestFormat(&kPcmFormat);
    const bool decoding = decoder.SelectSource(options.codec) == TRUE;
    if (!decoding) {
        Log(Format("no decoder for compression type code %d: chunks are counted, not written",
                   options.codec));
    }
    // One buffer of the largest accepted size serves all chunks, so a length must be checked
    // before it is used to fill the buffer.
    std::vector<BYTE> body(kTalkbackChunkBodyMaxSize);
    uint64_t chunks = 0;
    uint64_t audioBytes = 0;
    uint64_t pcmBytes = 0;
    for (;;) {
        BYTE field[kTalkbackLengthFieldMaxSize];
        DWORD length = 0;
        if (!ReceiveExactly(field, TalkbackLengthFieldSize(variant))) {
            Log("ended: " + connection.FailureText());
            break;
        }
        // The length covers the time stamp and the audio. The upper limit keeps the read below
        // inside `body`; the lower one makes sure that a time stamp is there. A length of exactly
        // the time stamp's size passes and carries no audio.
        if (!TalkbackParseChunkLength(
                variant, std::span<const BYTE>(field, TalkbackLengthFieldSize(variant)), &length) ||
            length < kTalkbackTimeStampSize || length > kTalkbackChunkBodyMaxSize) {
            Log("a chunk length field this server does not accept, closing");
            break;
        }
        TalkbackChunk chunk{};
        if (!ReceiveExactly(body.data(), length) ||
            !TalkbackParseChunkBody(std::span<const BYTE>(body.data(), length), &chunk)) {
            Log("chunk cut short: " + connection.FailureText());
            break;
        }
        ++chunks;
        audioBytes += chunk.audio.size();
        // Both start afresh in each round, so a chunk that is not decoded cannot release the
        // previous chunk's buffer again.
        DWORD pcmLength = 0;
        BYTE* pcm = nullptr;
        if (decoding && !chunk.audio.empty() &&
            decoder.Decode(chunk.audio.data(), static_cast<DWORD>(chunk.audio.size()), &pcm,
                           &pcmLength)) {
            wav.Append(std::span<const BYTE>(pcm, pcmLength));
            // Counts what was decoded, whether or not Append stored it; without a WAV file Append
            // returns false and the total still grows.
            pcmBytes += pcmLength;
        }
        // Append has finished writing the samples when it returns, so the buffer can go now.
        ReleaseGlobalBuffer(pcm);
        if (options.verbose) {
            const SYSTEMTIME& t = chunk.timeStamp;
            Log(Format(
                "chunk of %u bytes (%zu audio), time stamp %04u-%02u-%02u %02u:%02u:%02u.%03u",
                length, chunk.audio.size(), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds));
        }
    }
    // The PCM is 16-bit mono at 8000 Hz, 16000 bytes per second, so 40000 decoded bytes are logged
    // as 2.50 s.
    Log(Format("received %llu chunks, %llu bytes of audio, %.2f s decoded",
               static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(audioBytes),
               static_cast<double>(pcmBytes) / kPcmFormat.nAvgBytesPerSec));
}

void TalkbackSession::Run() {
    connection.SetReceiveTimeout(kHandshakeTimeoutSeconds);
    if (!ReceiveOpening()) {
        return;
    }
    if (!Answer()) {
        // Answer also returns false after a refusal or short greeting that did go out. Closing
        // with unread input can reset a TCP connection and cost the client that answer, so its
        // remaining bytes are drained first.
        WaitForClose();
        return;
    }
    if (ReceiveInfo()) {
        ReceiveChunks();
    }
}

}  // namespace

void AddTalkbackOptions(CLI::App& app, TalkbackOptions* options, std::string* listenText) {
    const char* group = "Talk-back";
    app.add_option("--talkback", *listenText,
                   "also listen for talk-back on ADDR:PORT (port 0: any free port)")
        ->group(group);
    app.add_option("--talkback-variant", options->variant,
                   "auto (as the client's opening byte asks), framed or legacy")
        ->check(CLI::IsMember({"auto", "framed", "legacy"}))
        ->capture_default_str()
        ->group(group);
    // No default is captured for the help: the stored 0 lies outside the range and stands for the
    // --codec value, which Open fills in.
    app.add_option("--talkback-codec", options->codec,
                   "compression type code the answer names, 1-5 (default: --codec)")
        ->check(CLI::Range(1, 5))
        ->group(group);
    app.add_option("--talkback-refuse", options->refuseUsers,
                   "refuse every talk-back connection as too many users, reporting N users")
        ->check(CLI::Range(0, 255))
        ->group(group);
    app.add_option("--talkback-greeting-length", options->greetingLength,
                   "length of the framed greeting; below 36 the client takes the server for an "
                   "old one")
        ->check(CLI::Range(0, 65536))
        ->capture_default_str()
        ->group(group);
    app.add_option("--talkback-wav", options->wavPath,
                   "write the decoded talk-back audio, 16-bit mono 8000 Hz, to this WAV file")
        ->group(group);
    app.footer(app.get_footer() + kTalkbackExamples);
}

// A std::thread that is still joinable when destroyed ends the program. The wake descriptor must
// be readable by now, or Join blocks.
TalkbackServer::~TalkbackServer() {
    Join();
}

// Must be complete before Start, because the session threads read `options` without a lock.
bool TalkbackServer::Open(const TalkbackOptions& given, int hqmCodec, std::string* error) {
    options = given;
    if (options.codec == 0) {
        options.codec = hqmCodec;
    }
    if (!listener.Open(options.address, options.port, error)) {
        return false;
    }
    // If the WAV file fails, the port is already listening; it stays open until the listener is
    // destroyed.
    return options.wavPath.empty() || wav.Open(options.wavPath, error);
}

void TalkbackServer::Start(int wakeFd, ConnectionTracker& tracker) {
    acceptThread = std::thread([this, wakeFd, &tracker] { AcceptLoop(wakeFd, tracker); });
}

void TalkbackServer::Join() {
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
}

void TalkbackServer::AcceptLoop(int wakeFd, ConnectionTracker& tracker) {
    // Only the accept thread uses this counter, so it needs no lock.
    int nextId = kFirstTalkbackId;
    for (;;) {
        std::string peer;
        const int socket = listener.Accept(wakeFd, &peer);
        // A wake-up and a lasting accept error look the same here. Either ends the loop, while
        // running sessions go on.
        if (socket < 0) {
            return;
        }
        auto connection = std::make_shared<ServerConnection>(socket, nextId++, peer);
        // Added before the thread starts, so the thread's Remove cannot come first. The thread
        // holds its own reference, which keeps the socket open until the session is over.
        tracker.Add(connection);
        std::thread([this, &tracker, connection] {
            LogLine(connection->id, "talk-back: connected from " + connection->peer);
            TalkbackSession{*connection, options, wav}.Run();
            LogLine(connection->id, "ended");
            // The thread's last use of the tracker and the server; after it only its own share of
            // the connection is left.
            tracker.Remove(connection);
        }).detach();
    }
}
