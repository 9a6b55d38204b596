/*
 * Serves one user's command connection, from greeting through login to a loop of requests. Greet
 * opens a link whose identity goes out in the greeting, and the user's data connection later logs
 * in with that identity. A play request is answered here with a list of recordings, then published
 * on the link under its lock, where the data session picks it up and streams it. Run closes the
 * link however the session ends, so the steps before it just return false on failure.
 */
#include "apps/tarvo-server/command_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/tarvo-server/play_range.h"
#include "apps/tarvo-server/server_log.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"

namespace {

// The control's requests are at most 64 bytes; anything up to 4 KiB is read and judged by
// its code, longer messages end the connection.
constexpr size_t kRequestArea = 4096;
constexpr HQMFrameLimits kRequestLimits{1, kRequestArea};

// Reply codes: the control reads only 4 (no recordings).
constexpr int32_t kReplyRecordingsFound = 0;

// Text beyond 255 characters is cut. Strings passed as c_str() of a temporary are fine, since the
// temporary lives until the whole call expression ends.
std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// Compares two secrets of at most 16 characters in a time that does not depend on where
// they differ.
bool SecretsEqual(const char* given, const std::string& expected) {
    // Zero-filled areas one byte longer than the limit give both secrets the same compared length.
    // "abc" against "abcd" differs at index 3, where 0 meets 'd'.
    char a[kHQMPasswordSize + 1] = {};
    char b[kHQMPasswordSize + 1] = {};
    // The given password may fill its field without a terminator, so the search for its end is
    // bounded.
    std::memcpy(a, given, strnlen(given, kHQMPasswordSize));
    std::memcpy(b, expected.data(), std::min(expected.size(), kHQMPasswordSize));
    unsigned char difference = 0;
    for (size_t i = 0; i <= kHQMPasswordSize; ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    // A plain memset of areas that are not read again could be dropped by the compiler;
    // explicit_bzero is not.
    explicit_bzero(a, sizeof a);
    explicit_bzero(b, sizeof b);
    // Only the first kHQMPasswordSize characters were compared, so a longer configured password
    // has to be refused here or its beginning alone would match.
    return difference == 0 && expected.size() <= kHQMPasswordSize;
}

// Lives for one connection on that connection's thread. Only the link is shared with other
// threads, and its selection is written under the link's lock.
class CommandSession {
  public:
    CommandSession(ServerContext& context, ServerConnection& connection)
        : context(context), connection(connection) {}

    void Run() {
        if (Greet() && ReceiveLogin()) {
            // Lifts the login time limit, so a logged-in user may stay quiet for as long as they
            // like.
            connection.SetReceiveTimeout(0);
            ServeRequests();
        }
        // Null when the server was full, in which case there is nothing to close.
        if (link != nullptr) {
            context.links.Close(link);
        }
    }

  private:
    bool Greet() {
        int users = 0;
        // The link is opened before the greeting because the greeting carries its id, name and
        // parameter.
        link = context.links.Open(context.options.users, &users);
        HQMGreeting greeting{};
        greeting.serverVersion = context.options.version;
        greeting.audioType = context.options.codec;
        // A refused client still gets a complete greeting, with the status that tells it why and
        // zeros in the link fields, before the connection ends.
        greeting.status = link != nullptr ? 0 : kHQMStatusTooManyUsers;
        greeting.userCount = users;
        if (link != nullptr) {
            greeting.linkId = link->linkId;
            // The greeting starts zeroed and the last byte is left out of the copy, so a name that
            // is too long is cut and still terminated.
            std::strncpy(greeting.linkName, link->linkName.c_str(), kHQMLinkNameSize - 1);
            greeting.linkParam = link->linkParam;
        }
        BYTE body[kHQMGreetingSize];
        HQMWriteGreeting(body, greeting);
        if (!Send(body)) {
            Log("greeting not sent, closing");
            return false;
        }
        Log(Format("greeting sent: version %d, audio type %d, status %d, users %d, link %d %s",
                   greeting.serverVersion, greeting.audioType, greeting.status, users,
                   greeting.linkId, Quoted(greeting.linkName).c_str()));
        if (link == nullptr) {
            Log(Format("refused: too many users (%d served at once), closing", users));
            return false;
        }
        return true;
    }

    bool ReceiveLogin() {
        BYTE area[kRequestArea];
        DWORD length = 0;
        if (!Receive(area, &length)) {
            Log("no login: " + connection.FailureText());
            return false;
        }
        HQMLoginRequest login{};
        const std::span<const BYTE> body(area, length);
        if (!HQMParseLoginRequest(body, &login)) {
            Log(Format("expected a login request, got code %d in %u bytes, closing",
                       HQMRequestCode(body), unsigned{length}));
            // Even a message that is no login may hold a password, so the area is wiped on this
            // path as well.
            explicit_bzero(area, sizeof area);
            return false;
        }
        const bool accepted = login.userName == context.options.user &&
                              SecretsEqual(login.password, context.options.password);
        // The verdict is taken first, then both copies of the password are wiped, the parsed one
        // and the raw bytes it came from.
        explicit_bzero(login.password, sizeof login.password);
        explicit_bzero(area, sizeof area);
        Log("login: user " + Quoted(login.userName) + ", password ****** - " +
            (accepted ? "accepted" : "refused (wrong user name or password), closing"));
        return accepted;
    }

    // Ends when a receive fails or a play reply cannot be sent. Requests with other codes are only
    // logged and leave the connection open.
    void ServeRequests() {
        BYTE area[kRequestArea];
        for (;;) {
            DWORD length = 0;
            if (!Receive(area, &length)) {
                Log(connection.FailureText());
                return;
            }
            const std::span<const BYTE> body(area, length);
            const int32_t code = HQMRequestCode(body);
            if (code == kHQMPlayCode) {
                if (!AnswerPlay(body)) {
                    return;
                }
            } else if (code == kHQMTimeSyncCode) {
                LogTimeSync(body);
            } else {
                Log(Format("request with code %d in %u bytes, ignored", code, unsigned{length}));
            }
        }
    }

    // An unreadable request goes the same way as one that matches nothing: an empty reply, then an
    // empty selection on the link, which also stops a stream still running from an earlier play.
    bool AnswerPlay(std::span<const BYTE> body) {
        HQMPlayRequest request{};
        std::vector<Recording> found;
        RecordingTime from{}, to{};
        if (!HQMParsePlayRequest(body, &request)) {
            Log(Format("play request of %zu bytes is too short; answering with no recordings",
                       body.size()));
        } else {
            Log(
                Format("play request: date %s, start %s, end %s, index %d, camera %d, "
                       "link number 0x%X",
                       Quoted(request.date).c_str(), Quoted(request.startTime).c_str(),
                       Quoted(request.endTime).c_str(), request.index, request.camera,
                       unsigned{request.linkNumber}));
            found = FindRecordings(request, &from, &to);
        }
        // The reply goes out whole before the data connection hears of the selection, so
        // that no audio of this play reaches the client ahead of its reply.
        if (!SendPlayReply(found)) {
            return false;
        }
        {
            // The link's data connection streams the selection over this range.
            const std::lock_guard<std::mutex> guard(link->lock);
            link->selection = found;
            link->from = from;
            link->to = to;
            // The data session compares this number with that of the play it is serving, so
            // raising it both starts a stream and interrupts the current one. It changes under the
            // same lock as the selection and range, so a reader gets all of them from one request.
            ++link->playRequests;
        }
        link->changed.notify_all();
        return true;
    }

    // Fills the range through the pointers and returns the matches. A wrong link number is only
    // logged, while an unreadable date or time gives an empty list.
    std::vector<Recording> FindRecordings(const HQMPlayRequest& request, RecordingTime* from,
                                          RecordingTime* to) {
        const DWORD expected = HQMLinkNumber(link->linkName);
        if (request.linkNumber != expected) {
            Log(Format("  the link number is not this link's 0x%X; answered all the same",
                       unsigned{expected}));
        }
        if (!ParsePlayRange(request.date, request.startTime, request.endTime, from, to)) {
            Log("  the date or a time is unreadable (YYYYMMDD, HHMMSS)");
            return {};
        }
        std::vector<Recording> found = context.catalog.Find(*from, *to);
        if (found.size() > kHQMPlayReplyMaxEntries) {
            Log(Format("  %zu recordings match; one reply lists the first %zu", found.size(),
                       kHQMPlayReplyMaxEntries));
            // Cut here, before the reply and the selection are made, so the client is listed
            // exactly the recordings that will be streamed and the reply stays within its maximum
            // size.
            found.resize(kHQMPlayReplyMaxEntries);
        }
        return found;
    }

    bool SendPlayReply(const std::vector<Recording>& found) {
        // Holds start and end in turn: recording 0 at 0 and 1, recording 1 at 2 and 3. The list is
        // complete before the entries are built from it, so no string moves afterwards.
        std::vector<std::string> texts;
        for (const Recording& recording : found) {
            texts.push_back(RecordingTimeText(recording.start));
            texts.push_back(RecordingTimeText(recording.end));
        }
        std::vector<HQMRecordTimes> entries;
        for (size_t i = 0; i < found.size(); ++i) {
            entries.push_back(HQMRecordTimes{texts[2 * i], texts[2 * i + 1]});
        }
        // The area has the maximum size, but only the length actually written is sent.
        std::vector<BYTE> reply(kHQMPlayReplyMaxSize);
        const int32_t code = found.empty() ? kHQMReplyNoRecordings : kReplyRecordingsFound;
        const size_t length = HQMWritePlayReply(reply, code, entries);
        if (!Send(std::span<const BYTE>(reply.data(), length))) {
            Log("play reply not sent, closing");
            return false;
        }
        if (found.empty()) {
            Log(Format("play reply: no recordings (code %d)", kHQMReplyNoRecordings));
        } else {
            Log(Format("play reply: %zu recording%s", found.size(), found.size() == 1 ? "" : "s"));
        }
        for (size_t i = 0; i < found.size(); ++i) {
            // A recording without a file is logged as generated; for others only the file name is
            // shown, not its directory.
            const std::string source =
                found[i].file.empty() ? "generated" : found[i].file.filename().string();
            Log(Format("  %zu: %s - %s, %s", i, texts[2 * i].c_str(), texts[2 * i + 1].c_str(),
                       source.c_str()));
        }
        return true;
    }

    // The request is only logged: no clock is set and no reply is sent.
    void LogTimeSync(std::span<const BYTE> body) {
        HQMTimeSyncRequest request{};
        if (!HQMParseTimeSyncRequest(body, &request)) {
            Log(Format("time sync request of %zu bytes is too short, ignored", body.size()));
            return;
        }
        Log("time sync request: " + Quoted(request.time));
    }

    // Lends the connection's receive to the framing code, which asks for bytes through it. The
    // caller's area must hold kRequestArea bytes, the limit passed along.
    bool Receive(std::span<BYTE> area, DWORD* length) {
        auto receive = [this](BYTE* buffer, int count) {
            return connection.Receive(buffer, count);
        };
        return HQMReceiveFramed(receive, area, kRequestLimits, length) != FALSE;
    }

    bool Send(std::span<const BYTE> body) { return connection.SendFramed(body); }

    void Log(const std::string& text) { LogLine(connection.id, text); }

    ServerContext& context;
    ServerConnection& connection;
    // Shared with the data session that logged in to it, so closing the link here does not destroy
    // it under that session.
    std::shared_ptr<ServerLink> link;
};

}  // namespace

void RunCommandSession(ServerContext& context, ServerConnection& connection) {
    CommandSession(context, connection).Run();
}
