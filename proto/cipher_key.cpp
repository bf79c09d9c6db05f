// SPDX-License-Identifier: MIT
#include "proto/cipher_key.h"

#include <cstring>

#include "sys/sys_setting_list.h"

// Keeps one process-wide message key, which cipher_key_load fills and cipher_key hands out. A flag
// set by the load decides whether the key may be used, so callers get null before the first load
// as well as after a malformed setting.
const uint8_t CIPHER_KEY_DEFAULT[CIPHER_KEY_LEN] = {'H', 'q', '7', 'v', '!', 'R', 'b', 'n',
                                                    '4', 'W', 's', '0', 'T', 'z', 'k', '2'};

namespace {

uint8_t g_key[CIPHER_KEY_LEN];
bool g_key_ok = false;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool cipher_key_parse_hex(const char *text, uint8_t key[CIPHER_KEY_LEN]) {
  if (text == nullptr) return false;
  uint8_t parsed[CIPHER_KEY_LEN];
  for (int i = 0; i < CIPHER_KEY_LEN; ++i) {
    // A text that ends early stops at its NUL, which is no hex digit, so nothing past its end is
    // read.
    const int hi = hex_value(text[static_cast<size_t>(2 * i)]);
    if (hi < 0) return false;
    const int lo = hex_value(text[static_cast<size_t>(2 * i + 1)]);
    if (lo < 0) return false;
    parsed[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text[static_cast<size_t>(2 * CIPHER_KEY_LEN)] != '\0') return false;
  // Copied only once the whole text has passed, so a refused text leaves key as it was.
  std::memcpy(key, parsed, CIPHER_KEY_LEN);
  return true;
}

void cipher_key_load() {
  char buf[CIPHER_KEY_TEXT_MAX + 1];
  bool cut = false;
  const char *text = sys_setting_text(SYS_SET_CIPHER_KEY, buf, sizeof buf, &cut);
  if (text == nullptr) {
    std::memcpy(g_key, CIPHER_KEY_DEFAULT, CIPHER_KEY_LEN);
    g_key_ok = true;
    return;
  }
  g_key_ok = !cut && cipher_key_parse_hex(text, g_key);
  if (!g_key_ok) std::memset(g_key, 0, sizeof g_key);
}

const uint8_t *cipher_key() { return g_key_ok ? g_key : nullptr; }
