// SPDX-License-Identifier: MIT
#include "sys/sys_dotted.h"

#include <cstring>

#include "sys/sys_platform.h"

// Converts IPv4 addresses between network-order bytes and dotted text, copying through memory so
// the host's byte order plays no part. Both readers share one strict parser; sys_addr_value alone
// hands what it rejects to inet_addr.
int sys_dotted_ipv4(uint32_t ip_net, char out[SYS_DOTTED_SIZE]) {
  uint8_t bytes[4];
  std::memcpy(bytes, &ip_net, 4);
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned b = bytes[i];
    if (i > 0) out[n++] = '.';
    if (b >= 100) out[n++] = static_cast<char>('0' + b / 100);
    // Tests the whole value, not the digit, so 105 keeps its middle zero (105 / 10 % 10 is 0).
    if (b >= 10) out[n++] = static_cast<char>('0' + b / 10 % 10);
    out[n++] = static_cast<char>('0' + b % 10);
  }
  out[n] = '\0';
  return n;
}

namespace {

// The four numbers of canonical dotted text, or false.
bool read_canonical(const char *text, uint8_t *bytes) {
  const char *p = text;
  for (int i = 0; i < 4; ++i) {
    // Text that ends early fails here on its terminator, before anything past it is read.
    if (i > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    // A leading zero makes inet_addr read octal: not canonical.
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
    unsigned v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      // Stopping at a fourth digit keeps v at 999 or less, however long the run.
      if (++digits > 3) return false;
      v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (v > 255) return false;
    bytes[i] = static_cast<uint8_t>(v);
  }
  return *p == '\0';
}

}  // namespace

bool sys_read_dotted(const char *text, uint32_t *ip_net) {
  uint8_t bytes[4];
  if (!read_canonical(text, bytes)) return false;
  std::memcpy(ip_net, bytes, 4);
  return true;
}

uint32_t sys_addr_value(const char *text) {
  uint32_t ip_net;
  return sys_read_dotted(text, &ip_net) ? ip_net : sys_inet_addr(text);
}
