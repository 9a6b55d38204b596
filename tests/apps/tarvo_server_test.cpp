// The demo server run as a user runs it, spoken to over loopback with the HQM messages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"

namespace {

// Both the servers' TARVO_PASSWORD and the clients' logins use it. Its 11 characters fit the 1 to
// 15 that the command line accepts, and it is distinctive enough that finding it in a server's
// output means the server printed it.
constexpr const char* kPassword = "Pa55-w0rd-x";

// TARVO_PASSWORD is `password` when not empty, absent otherwise; errors come with the output.
ChildOptions ServerOptions(const std::string& password) {
    ChildOptions options;
    // Unset in every case, so that a TARVO_PASSWORD in the environment of whoever runs the tests
    // cannot stand in for the missing one that CommandLine checks.
    options.unset = {"TARVO_PASSWORD"};
    if (!password.empty()) {
        options.env = {"TARVO_PASSWORD=" + password};
    }
    options.mergeErrors = true;
    return options;
}

// The server binary with its standard output and error read into lines.
class ServerProcess : public ChildProcess {
  public:
    ServerProcess(std::vector<std::string> args, const std::string& password)
        : ChildProcess(kServerProgram, std::move(args), ServerOptions(password)) {}

    // The tests listen on port 0, which lets the system choose a free port, so a client can only
    // be built once this has returned the real one. The tests take 0 as a failure to start.
    uint16_t Port() { return HQMPort(*this); }
    // Ends the server with SIGTERM (if it still runs) and returns its exit status.
    int Stop() {
        Signal(SIGTERM);
        return Wait();
    }
};

// The callable through which the HQM send functions write. It only borrows the descriptor: copies
// are cheap, and closing stays with CommandClient.
struct SocketSender {
    int socket;
    int operator()(const BYTE* data, int length) const {
        // MSG_NOSIGNAL makes a send to a connection the server has closed return -1; without it
        // SIGPIPE would end the whole test process.
        return static_cast<int>(::send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL));
    }
};

// The receiving counterpart, which passes on what recv gives: possibly fewer bytes than asked for,
// 0 once the peer has closed, -1 on an error or when the socket's receive timeout runs out.
struct SocketReceiver {
    int socket;
    int operator()(BYTE* buffer, int length) const {
        return static_cast<int>(::recv(socket, buffer, static_cast<size_t>(length), 0));
    }
};

// The client side of a command connection, built from the HQM messages.
class CommandClient {
  public:
    // Connects at once. A failure is only noted in `connected` and comes to light when Greet
    // returns false.
    explicit CommandClient(uint16_t port) {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        // A server that stays silent for 10 s fails the receive instead of hanging the test.
        // ClosedByServer relies on this too: the timeout gives -1, which it tells apart from the 0
        // of a closed connection.
        const timeval timeout{10, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected =
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~CommandClient() { ::close(socket); }

    // Has to be the first exchange on the connection: the opening byte tells the server that this
    // is a command connection, and the greeting that comes back is needed for play requests and
    // for the data login.
    bool Greet(HQMGreeting* greeting) {
        if (!connected || !HQMSendOpeningByte(Sender(), kHQMCommandOpening)) {
            return false;
        }
        BYTE body[kHQMGreetingSize];
        DWORD length = 0;
        return HQMReceiveFramed(Receiver(), body, kHQMGreetingLimits, &length) &&
               HQMParseGreeting(std::span<const BYTE>(body, length), greeting);
    }

    // True means only that the request was sent, not that the server accepted it. The tests learn
    // the outcome from the server's log, from a later reply or from ClosedByServer.
    bool Login(const char* user, const char* password) {
        BYTE body[kHQMLoginRequestSize];
        HQMWriteLoginRequest(body, user, password);
        return HQMSendFramed(Sender(), body);
    }

    // Leaves the reply unread in the socket, which is what lets BytesWaiting count it afterwards;
    // Play is the variant that reads it.
    bool SendPlay(const HQMGreeting& greeting, const char* date, const char* start,
                  const char* end) {
        BYTE body[kHQMPlayRequestSize];
        HQMWritePlayRequest(body, date, start, end, 0, 1, greeting);
        return HQMSendFramed(Sender(), body);
    }

    // Sends a play request and reads the reply into `reply` (its bytes) and `parsed`.
    bool Play(const HQMGreeting& greeting, const char* date, const char* start, const char* end,
              std::vector<BYTE>* reply, HQMPlayReply* parsed) {
        if (!SendPlay(greeting, date, start, end)) {
            return false;
        }
        // The receive writes into existing elements, so the vector first gets the largest size a
        // reply can have. Once the length is known it is cut to the bytes that arrived, so that
        // parsing sees no padding and a test can compare the reply's size.
        reply->assign(kHQMPlayReplyMaxSize, 0);
        DWORD length = 0;
        if (!HQMReceiveFramed(Receiver(), *reply, kHQMPlayReplyLimits, &length)) {
            return false;
        }
        reply->resize(length);
        return HQMParsePlayReply(*reply, parsed);
    }

    // Reads no answer; the test looks for the request in the server's log instead.
    bool SyncTime(const char* time) {
        BYTE body[kHQMTimeSyncRequestSize];
        HQMWriteTimeSyncRequest(body, time);
        return HQMSendFramed(Sender(), body);
    }

    // True once the server has closed the connection (a receive gives 0 bytes).
    bool ClosedByServer() {
        BYTE byte;
        // Blocks until something happens. A byte that arrives is consumed and gives false, as do
        // an error and the 10 s timeout, so a connection that merely stays quiet does not pass for
        // a closed one.
        return ::recv(socket, &byte, 1, 0) == 0;
    }

    // The bytes that have arrived and wait to be read.
    int BytesWaiting() const {
        // Stays -1 if the ioctl fails, which no expected count equals. FIONREAD consumes nothing.
        int count = -1;
        ::ioctl(socket, FIONREAD, &count);
        return count;
    }

    int Socket() const { return socket; }

  private:
    SocketSender Sender() const { return SocketSender{socket}; }
    SocketReceiver Receiver() const { return SocketReceiver{socket}; }

    int socket = -1;
    bool connected = false;
};

// The client side of a data connection: the data login, then the frames.
class DataClient {
  public:
    // Calls only the constructor of CommandClient, never its Greet, which would send the command
    // opening byte.
    explicit DataClient(uint16_t port) : command(port) {}

    // Needs the greeting of a command connection that was greeted before. The steps stop at the
    // first failure; of the reply only its arrival within the length limits is checked, not its
    // contents.
    bool Login(const HQMGreeting& greeting) {
        BYTE body[kHQMDataLoginRequestSize];
        HQMWriteDataLoginRequest(body, greeting);
        const SocketSender sender{command.Socket()};
        BYTE reply[kHQMDataLoginReplySize];
        DWORD length = 0;
        return HQMSendOpeningByte(sender, kHQMDataOpening) && HQMSendFramed(sender, body) &&
               HQMReceiveFramed(SocketReceiver{command.Socket()}, reply, kHQMDataLoginReplyLimits,
                                &length);
    }

    // Each call reuses `area`, overwriting the bytes of the frame before.
    bool ReceiveFrame(HQMAudioFrame* frame) {
        DWORD length = 0;
        return HQMReceiveFramed(SocketReceiver{command.Socket()}, area, kHQMAudioFrameLimits,
                                &length) &&
               HQMParseAudioFrame(std::span<const BYTE>(area, length), frame);
    }

  private:
    CommandClient command;  // the same socket handling; only the opening byte differs
    BYTE area[4040];
};

// Pairs of start and end time in the order of the reply, so that one comparison with an EntryList
// checks number, order and times together. A count of 0 gives an empty list.
std::vector<std::pair<std::string, std::string>> Entries(const std::vector<BYTE>& reply,
                                                         int32_t count) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int32_t i = 0; i < count; ++i) {
        entries.emplace_back(HQMRecordStartTime(reply, count, i),
                             HQMRecordEndTime(reply, count, i));
    }
    return entries;
}

using EntryList = std::vector<std::pair<std::string, std::string>>;

TEST(TarvoServer, LoginPlayAndTimeSync) {
    ServerProcess server({"--listen", "127.0.0.1:0", "--codec", "4"}, kPassword);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);

    CommandClient client(port);
    HQMGreeting greeting{};
    ASSERT_TRUE(client.Greet(&greeting));
    EXPECT_EQ(greeting.serverVersion, 7000);
    EXPECT_EQ(greeting.audioType, 4);
    EXPECT_EQ(greeting.status, 0);
    EXPECT_EQ(greeting.userCount, 1);
    EXPECT_STREQ(greeting.linkName, "LINK00001");
    EXPECT_EQ(greeting.linkId, 1);
    ASSERT_TRUE(client.Login("admin", kPassword));
    // A login gets no reply of its own, so the log line is the sign that it was accepted.
    EXPECT_NE(server.WaitForLine("accepted"), "");

    // Generated recordings: 60 s at the start of every hour.
    std::vector<BYTE> reply;
    HQMPlayReply parsed{};
    ASSERT_TRUE(client.Play(greeting, "20240229", "100000", "120000", &reply, &parsed));
    EXPECT_NE(parsed.replyCode, kHQMReplyNoRecordings);
    EXPECT_EQ(parsed.count, 3);
    // The end of the range is inclusive: the recording that starts at exactly 12:00:00 is listed
    // as well.
    EXPECT_EQ(Entries(reply, parsed.count), (EntryList{{"20240229100000", "20240229100100"},
                                                       {"20240229110000", "20240229110100"},
                                                       {"20240229120000", "20240229120100"}}));
    EXPECT_NE(server.WaitForLine("link number 0x1"), "");

    // A range between two recordings, and an unreadable date: code 4 and no entries.
    ASSERT_TRUE(client.Play(greeting, "20240229", "10:30:00", "10:45:00", &reply, &parsed));
    EXPECT_EQ(parsed.replyCode, kHQMReplyNoRecordings);
    EXPECT_EQ(parsed.count, 0);
    ASSERT_TRUE(client.Play(greeting, "2024-2-3", "100000", "120000", &reply, &parsed));
    EXPECT_EQ(parsed.count, 0);

    // A whole day matches 24 recordings; one reply lists 13.
    ASSERT_TRUE(client.Play(greeting, "20240229", "000000", "235959", &reply, &parsed));
    // The count is that of the entries listed, not of the 24 matches. The size follows from it:
    // one 704-byte header and 13 entries of 704 bytes make 14 * 704 = 9856 bytes.
    EXPECT_EQ(parsed.count, 13);
    EXPECT_EQ(reply.size(), 704u * 14);

    ASSERT_TRUE(client.SyncTime("20240229101010"));
    EXPECT_NE(server.WaitForLine("time sync request: \"20240229101010\""), "");

    EXPECT_EQ(server.Stop(), 0);
    // Taken after Stop, so that the search for the password covers everything up to the server's
    // exit.
    const std::string output = server.Output();
    EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
    EXPECT_NE(output.find("password ******"), std::string::npos) << output;
}

TEST(TarvoServer, WrongLoginClosesTheConnection) {
    ServerProcess server({"--listen", "127.0.0.1:0", "--user", "operator"}, kPassword);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);
    struct Case {
        const char* user;
        const char* password;
    };
    // A wrong password, the right password with a user other than the one --user names, and an
    // empty password.
    const Case cases[] = {{"operator", "wrong"}, {"admin", kPassword}, {"operator", ""}};
    for (const Case& c : cases) {
        // A new client for each case, because the server closes the connection after a refused
        // login.
        CommandClient client(port);
        HQMGreeting greeting{};
        ASSERT_TRUE(client.Greet(&greeting));
        ASSERT_TRUE(client.Login(c.user, c.password));
        EXPECT_TRUE(client.ClosedByServer()) << c.user << "/" << c.password;
    }
    server.Stop();
    const std::string output = server.Output();
    EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
    // The closing quote matters: the refusal message itself contains "wrong user name", so a
    // search for the bare word would match even when the password was not printed.
    EXPECT_EQ(output.find("wrong\""), std::string::npos) << output;
    EXPECT_NE(output.find("refused (wrong user name or password)"), std::string::npos) << output;
}

TEST(TarvoServer, TooManyUsers) {
    ServerProcess server({"--listen", "127.0.0.1:0", "--users", "1"}, kPassword);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);

    CommandClient first(port);
    HQMGreeting greeting{};
    ASSERT_TRUE(first.Greet(&greeting));
    EXPECT_EQ(greeting.status, 0);
    EXPECT_EQ(greeting.userCount, 1);

    // `first` is still open and holds the only place. The server greets the second client all the
    // same, gives the refusal in the status, and leaves the refused client out of the user count.
    CommandClient second(port);
    ASSERT_TRUE(second.Greet(&greeting));
    EXPECT_EQ(greeting.status, kHQMStatusTooManyUsers);
    EXPECT_EQ(greeting.userCount, 1);
    EXPECT_TRUE(second.ClosedByServer());

    // A limit of 0 means no users at all, not an unlimited number: even the first client is
    // refused.
    ServerProcess none({"--listen", "127.0.0.1:0", "--users", "0"}, kPassword);
    CommandClient refused(none.Port());
    ASSERT_TRUE(refused.Greet(&greeting));
    EXPECT_EQ(greeting.status, kHQMStatusTooManyUsers);
    EXPECT_EQ(greeting.userCount, 0);
}

TEST(TarvoServer, AnnouncesAnOldVersion) {
    ServerProcess server({"--listen", "127.0.0.1:0", "--server-version", "6100", "-v"}, kPassword);
    CommandClient client(server.Port());
    HQMGreeting greeting{};
    ASSERT_TRUE(client.Greet(&greeting));
    EXPECT_EQ(greeting.serverVersion, 6100);
    // No --codec was given, so this is the default audio type.
    EXPECT_EQ(greeting.audioType, 1);
}

// At full speed the data connection streams as soon as it hears of a play; the play's
// reply must have reached the client whole before the first frame of its audio does.
TEST(TarvoServer, APlaysReplyArrivesWholeBeforeItsFirstFrame) {
    ServerProcess server({"--listen", "127.0.0.1:0", "--pace", "0"}, kPassword);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);
    // One recording listed: the reply is a 704-byte header and one 704-byte entry.
    constexpr int kReplyBytes = 4 + 2 * 704;
    // The order of reply and frame depends on timing between two connections, so a single run
    // could come out right by chance. Each cycle opens new connections, which close at its end.
    for (int cycle = 0; cycle < 40; ++cycle) {
        SCOPED_TRACE(cycle);
        CommandClient client(port);
        HQMGreeting greeting{};
        ASSERT_TRUE(client.Greet(&greeting));
        ASSERT_TRUE(client.Login("admin", kPassword));
        DataClient data(port);
        ASSERT_TRUE(data.Login(greeting));
        // The 30 s range touches only the 10:00:00 recording, hence the single entry. SendPlay is
        // used because Play would take the reply out of the socket.
        ASSERT_TRUE(client.SendPlay(greeting, "20240229", "100000", "100030"));
        HQMAudioFrame frame{};
        ASSERT_TRUE(data.ReceiveFrame(&frame));
        // Counted without waiting as soon as the frame is in: a reply still on its way would show
        // as fewer than the 4 + 1408 = 1412 bytes.
        EXPECT_EQ(client.BytesWaiting(), kReplyBytes);
    }
    EXPECT_EQ(server.Stop(), 0);
}

// Writes a 44-byte header and then silence, 16-bit mono at 8000 samples per second, so a file
// lasts sampleBytes / 16000 seconds.
void WriteWav(const std::filesystem::path& path, uint32_t sampleBytes) {
    std::ofstream file(path, std::ios::binary);
    // WAV numbers are little-endian. Shifting out the lowest byte first gives that order on any
    // host: 8000, or 0x1F40, becomes 40 1F 00 00.
    auto put32 = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            file.put(static_cast<char>(value >> (8 * i)));
        }
    };
    auto put16 = [&](uint16_t value) {
        file.put(static_cast<char>(value));
        file.put(static_cast<char>(value >> 8));
    };
    file.write("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk's header make 36, plus the samples.
    put32(36 + sampleBytes);
    file.write("WAVEfmt ", 8);
    put32(16);
    put16(1);      // PCM
    put16(1);      // mono
    put32(8000);   // samples per second
    put32(16000);  // bytes per second
    // Bytes per sample frame: one channel of 2 bytes. The bits per sample follow.
    put16(2);
    put16(16);
    file.write("data", 4);
    put32(sampleBytes);
    file << std::string(sampleBytes, '\0');
}

TEST(TarvoServer, ServesAFolderOfWavFiles) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("tarvo-server-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    WriteWav(folder / "20240229-101500.wav", 40000);        // 2.5 s
    // The start time comes from the file name; this one also has an underscore, a suffix after the
    // time and an upper-case extension.
    WriteWav(folder / "20240229_113000_cam1.WAV", 160000);  // 10 s
    // The temporary stream closes at the end of the statement, so the contents are on file before
    // the server starts and scans the folder.
    std::ofstream(folder / "broken.wav") << "not a wave file";
    std::ofstream(folder / "notes.txt") << "ignored";

    ServerProcess server({"--listen", "127.0.0.1:0", "--recordings", folder.string()}, kPassword);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);
    EXPECT_NE(server.WaitForLine("recordings: 2 WAV files"), "");
    EXPECT_NE(server.WaitForLine("left out broken.wav: not a WAV file"), "");

    CommandClient client(port);
    HQMGreeting greeting{};
    ASSERT_TRUE(client.Greet(&greeting));
    ASSERT_TRUE(client.Login("admin", kPassword));
    std::vector<BYTE> reply;
    HQMPlayReply parsed{};
    ASSERT_TRUE(client.Play(greeting, "20240229", "100000", "120000", &reply, &parsed));
    // The end times are in whole seconds, rounded down: 10:15:00 plus 2.5 s is listed as 10:15:02.
    EXPECT_EQ(Entries(reply, parsed.count), (EntryList{{"20240229101500", "20240229101502"},
                                                       {"20240229113000", "20240229113010"}}));
    // Falls in the gap: the first recording is over at 10:15:02 and the second starts at 11:30:00,
    // one second after this range ends.
    ASSERT_TRUE(client.Play(greeting, "20240229", "101600", "112959", &reply, &parsed));
    EXPECT_EQ(parsed.replyCode, kHQMReplyNoRecordings);
    ASSERT_TRUE(client.Play(greeting, "20240301", "000000", "235959", &reply, &parsed));
    EXPECT_EQ(parsed.replyCode, kHQMReplyNoRecordings);
    EXPECT_EQ(parsed.count, 0);

    server.Stop();
    std::filesystem::remove_all(folder);
}

TEST(TarvoServer, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string password;
        int status;
        std::string output;
    };
    // Cases about another argument carry a valid password, so that the missing password cannot be
    // what ends them. "sixteen-chars-xx" is 16 characters, one over the limit, and 99999 is above
    // the highest port, 65535.
    const Case cases[] = {
        {{"--help"}, "", 0, "Examples:"},
        {{"--help"}, "", 0, "--server-version"},
        {{"--version"}, "", 0, "tarvo-server 7."},
        {{"--version", "6100"}, kPassword, 2, "the greeting's version is --server-version"},
        {{"--listen", "127.0.0.1:0"}, "", 2, "no password: give --password or set TARVO_PASSWORD"},
        {{"--listen", "127.0.0.1:0", "--password", "sixteen-chars-xx"}, "", 2, "1 to 15"},
        {{"--listen", "127.0.0.1:0", "--codec", "9"}, kPassword, 2, "--codec"},
        {{"--listen", "127.0.0.1:99999"}, kPassword, 2, "--listen wants ADDR:PORT"},
        {{"--recordings", "/nonexistent/folder"}, kPassword, 2, "--recordings"},
    };
    for (const Case& c : cases) {
        ServerProcess server(c.args, c.password);
        // These command lines make the server exit by itself, so Wait is called without a signal,
        // and the output is searched only after the exit.
        EXPECT_EQ(server.Wait(), c.status) << c.args.front() << ": " << server.Output();
        EXPECT_NE(server.Output().find(c.output), std::string::npos)
            << c.args.front() << ": " << server.Output();
    }
}

}  // namespace
