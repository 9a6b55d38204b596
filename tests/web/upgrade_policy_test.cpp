// Who may open a control: the upgrade policy's rules as tables of what a page, another
// site or a rebinding DNS name sends.

#include "web/upgrade_policy.h"

#include <gtest/gtest.h>

#include "web/access_token.h"
#include "web/listen_address.h"

namespace {

// The whole header must match: a loopback name or address, then exactly the bridge's port. Any
// 127.x.x.x address will do, but an IPv6 address needs its brackets, and a name that merely begins
// with localhost is refused.
TEST(UpgradePolicy, HostHeadersOfThisMachineAndPortOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:8630", true},
        {"localhost:8630", true},
        {"[::1]:8630", true},
        {"127.1.2.3:8630", true},
        {"127.0.0.1:8631", false},
        {"127.0.0.1", false},
        {"attacker.example:8630", false},
        {"localhost.attacker.example:8630", false},
        {"10.0.0.5:8630", false},
        {"::1:8630", false},
        {"", false},
        {"127.0.0.1:8630:8630", false},
    };
    for (const auto& [host, allowed] : cases) {
        EXPECT_EQ(IsLoopbackHost(host, 8630), allowed) << host;
    }
    // The port may be missing only where it is 80, HTTP's default; the same omission is refused
    // above for 8630.
    EXPECT_TRUE(IsLoopbackHost("localhost", 80));
}

TEST(UpgradePolicy, ListenAddressesOffThisMachineAreRefused) {
    std::string error;
    for (const char* text : {"127.0.0.1:8630", "localhost:0", "[::1]:9000", "127.0.0.2:1"}) {
        EXPECT_TRUE(ParseListenAddress(text, &error).has_value()) << text << ": " << error;
    }
    const std::optional<ListenAddress> six = ParseListenAddress("[::1]:9000", &error);
    ASSERT_TRUE(six);
    // The brackets belong to the written form and are not kept in the host.
    EXPECT_EQ(six->host, "::1");
    EXPECT_EQ(six->port, 9000);
    for (const char* text : {"0.0.0.0:8630", "192.168.1.5:8630", "[::]:8630", "example.com:80",
                             "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", ":8630"}) {
        // Emptied for each row, so that the check below proves this very address set a message and
        // not an earlier one.
        error.clear();
        EXPECT_FALSE(ParseListenAddress(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Origins are compared as whole strings, so https or a trailing slash gives 403. A wrong, longer
// or missing token gives 401, and a good token without tarvo.v1 gives 403. Several tokens may be
// offered, and one that matches is enough, as the last row shows.
TEST(UpgradePolicy, TokenOriginAndProtocolDecideTheStatus) {
    UpgradePolicy policy{NewAccessToken(), 8630, {"http://localhost:3000"}};
    const std::string good = "tarvo.v1, tarvo-token." + policy.token;
    std::string wrong = policy.token;
    // Changes just the last digit, to one that surely differs, so the wrong token has the right
    // length and alphabet and fails on its final character alone.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
        std::string origin;
        std::string protocols;
        int status;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8630", good, 101},
        {"http://localhost:8630", good, 101},
        {"http://localhost:3000", good, 101},
        {"http://localhost:3000/", good, 403},
        {"https://127.0.0.1:8630", good, 403},
        {"null", good, 403},
        {"", good, 403},
        {"http://127.0.0.1:8630", "tarvo.v1, tarvo-token." + wrong, 401},
        {"http://127.0.0.1:8630", "tarvo.v1, tarvo-token." + policy.token + "0", 401},
        {"http://127.0.0.1:8630", "tarvo.v1", 401},
        {"http://127.0.0.1:8630", "tarvo-token." + policy.token, 403},
        {"http://127.0.0.1:8630",
         "tarvo-token." + wrong + ",tarvo-token." + policy.token + ",tarvo.v1", 101},
    };
    for (const Case& c : cases) {
        const UpgradeVerdict verdict =
            CheckUpgrade(policy, {"127.0.0.1:8630", c.origin, c.protocols});
        EXPECT_EQ(verdict.status, c.status) << c.origin << " / " << c.protocols;
        // The reason must not give away the token, whatever the verdict.
        EXPECT_EQ(verdict.reason.find(policy.token), std::string::npos);
    }
}

// A query without audio means local sound, and other parameters are passed over. An empty or
// unknown value is refused and doesn't fall back to local.
TEST(UpgradePolicy, AudioChoiceOfTheQuery) {
    struct Case {
        const char* target;
        std::optional<AudioChoice> choice;
    };
    const Case cases[] = {
        {"/control", AudioChoice::kLocal},
        {"/control?audio=local", AudioChoice::kLocal},
        {"/control?audio=browser", AudioChoice::kBrowser},
        {"/control?x=1&audio=browser", AudioChoice::kBrowser},
        {"/control?x=1&audio=speakers", std::nullopt},
        {"/control?audio=", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string refusal;
        EXPECT_EQ(ReadAudioChoice(c.target, &refusal), c.choice) << c.target;
        // The refusal text must appear exactly when there is no choice, so this compares two truth
        // values and covers both kinds of row.
        EXPECT_EQ(refusal.find("unknown audio choice") != std::string::npos, !c.choice) << c.target;
    }
}

TEST(AccessToken, FreshEachTimeAndComparedWhole) {
    const std::string first = NewAccessToken();
    // 64 characters, all of them lowercase hex digits, which makes 32 bytes.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(NewAccessToken(), first);
    EXPECT_TRUE(SameToken(first, first));
    // A prefix one character short, a token with one character more and an empty string must all
    // fail, so the lengths count as well as the characters.
    EXPECT_FALSE(SameToken(first.substr(0, 63), first));
    EXPECT_FALSE(SameToken(first + "a", first));
    EXPECT_FALSE(SameToken("", first));
}

}  // namespace
