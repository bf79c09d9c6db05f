// SPDX-License-Identifier: MIT
// The dotted text of an address, against the C library's formatting.
#include <cstdio>
#include <cstring>
#include <random>

#include "sys/sys_dotted.h"
#include "sys/sys_fixture.h"

namespace {

// Checks the conversion of an IPv4 address to dotted text and of text back to an address.
// Addresses are held in network byte order, so both helpers here go through the four bytes as they
// lie in memory. The expected text comes from snprintf, and for reading sys_inet_addr is the
// measure that sys_addr_value has to match, on odd text as well.
uint32_t net_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

std::string formatted(uint32_t ip_net) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

TEST(dotted_text, DigitCountsAndBounds) {
  const struct {
    uint32_t ip;
    const char *text;
  } cases[] = {
      {net_of(0, 0, 0, 0), "0.0.0.0"},           {net_of(255, 255, 255, 255), "255.255.255.255"},
      {net_of(127, 0, 0, 1), "127.0.0.1"},       {net_of(10, 100, 9, 99), "10.100.9.99"},
      {net_of(1, 20, 200, 101), "1.20.200.101"},
  };
  for (const auto &c : cases) {
    char out[SYS_DOTTED_SIZE + 1];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(sys_dotted_ipv4(c.ip, out), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(out[SYS_DOTTED_SIZE], 'x') << "nothing past the 16 bytes";
  }
}

TEST(dotted_text, MatchesFormattedOutputAndReadsBack) {
  // The fixed seed gives the same 20000 addresses on each run, so a failure can be repeated.
  std::mt19937 rng(25);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t ip = rng();
    char out[SYS_DOTTED_SIZE];
    sys_dotted_ipv4(ip, out);
    ASSERT_EQ(out, formatted(ip));
    ASSERT_EQ(sys_inet_addr(out), ip);
    ASSERT_EQ(sys_addr_value(out), ip);
  }
}

TEST(dotted_text, ReadsAsTheRuntimeReadsEveryForm) {
  // Canonical text is read by hand, everything else by inet_addr; both must
  // agree with inet_addr everywhere.
  const char *texts[] = {
      "0.0.0.0",    "255.255.255.255", "1.2.3.4",    "10.100.9.99", "256.1.1.1", "1.2.3.256",
      "01.2.3.4",   "1.2.3.04",        "0x7f.0.0.1", "1.2.3",       "1.2.3.4.5", "1.2.3.4 ",
      " 1.2.3.4",   "1.2.3.",          ".1.2.3",     "1..2.3",      "",          "1.2.3.4x",
      "1000.1.1.1", "127.0.0.01",      "4294967295", "1.2.3.-4",    "1.2.3.+4",  "999.999.999.999",
      "0.0.0.00",
  };
  for (const char *t : texts) EXPECT_EQ(sys_addr_value(t), sys_inet_addr(t)) << '"' << t << '"';
}
