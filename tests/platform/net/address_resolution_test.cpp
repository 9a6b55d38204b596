// Where the connections go: a dotted address as it stands, a host name resolved.

#include <gtest/gtest.h>

#include "platform/net/address_resolution.h"

namespace {

class AddressResolution : public ::testing::Test {
  protected:
    AddressResolution() { WSAStartup(MAKEWORD(1, 1), &data); }
    ~AddressResolution() override { WSACleanup(); }
    WSADATA data{};
};

TEST_F(AddressResolution, DottedAddressesAndNamesGiveIPv4Addresses) {
    struct Case {
        const char* address;
        BOOL found;
        ULONG expected;  // in host byte order
    };
    const Case cases[] = {
        {"10.1.2.3", TRUE, 0x0A010203},
        {"localhost", TRUE, 0x7F000001},
        {"255.255.255.255", TRUE, 0xFFFFFFFF},
        {"", FALSE, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.address);
        ULONG address = 0x12345678;
        EXPECT_EQ(ResolveIPv4Address(test.address, &address), test.found);
        EXPECT_EQ(ntohl(address), test.found ? test.expected : ntohl(0x12345678));
    }
}

}  // namespace
