// SPDX-License-Identifier: MIT
#include "sys/sys_dotted.h"

#include <cstring>

int sys_dotted_ipv4(uint32_t ip_net, char out[SYS_DOTTED_SIZE]) {
  uint8_t bytes[4];
  std::memcpy(bytes, &ip_net, 4);
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned b = bytes[i];
    if (i > 0) out[n++] = '.';
    if (b >= 100) out[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) out[n++] = static_cast<char>('0' + b / 10 % 10);
    out[n++] = static_cast<char>('0' + b % 10);
  }
  out[n] = '\0';
  return n;
}
