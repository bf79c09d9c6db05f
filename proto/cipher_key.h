// SPDX-License-Identifier: MIT
// The cipher_key setting: read once when the library is loaded, from
// DOVIRA_CIPHER_KEY (32 hex digits) or the built-in default.
#ifndef DOVI_PROTO_CIPHER_KEY_H
#define DOVI_PROTO_CIPHER_KEY_H

#include <cstdint>

#include "proto/msg_cipher.h"

// The built-in key, as the 16 bytes "Hq7v!Rbn4Ws0Tzk2".
extern const uint8_t CIPHER_KEY_DEFAULT[CIPHER_KEY_LEN];

// The longest DOVIRA_CIPHER_KEY text that can be valid.
constexpr int CIPHER_KEY_TEXT_MAX = 2 * CIPHER_KEY_LEN;

// Parses exactly 32 hex digits into 16 bytes; false for anything else.
bool cipher_key_parse_hex(const char *text, uint8_t key[CIPHER_KEY_LEN]);

// Loads the setting from the environment. An unset variable gives the
// default; a set but malformed one makes the key unusable, never the default.
void cipher_key_load();

// The key in force, or null when the setting was malformed.
const uint8_t *cipher_key();

#endif
