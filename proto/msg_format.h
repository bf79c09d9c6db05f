// SPDX-License-Identifier: MIT
// Request and reply messages: the 28-byte header, the body and the frame
// (a 4-byte big-endian cipher-text length followed by the cipher text).
#ifndef DOVI_PROTO_MSG_FORMAT_H
#define DOVI_PROTO_MSG_FORMAT_H

#include <cstdint>

#include "proto/msg_cipher.h"
#include "sys/sys_status.h"

constexpr uint32_t MSG_HEAD_LEN = 28;
constexpr uint32_t MSG_MAX = 512;
constexpr uint32_t BODY_MAX = 484;
constexpr uint32_t FRAME_LEN_BYTES = 4;
constexpr uint32_t MSG_VERSION = 0x56583031u;  // the ASCII bytes "VX01"
constexpr uint32_t MSG_TYPE_REQUEST = 1;
constexpr uint32_t MSG_TYPE_REPLY = 2;

// The largest body a request can carry: its cipher text, 28 + body + 10
// bytes rounded up to a multiple of 8, and the 4 length bytes must fit the
// 512-byte frame area. For 466, 28 + 466 + 10 = 504 needs no padding, and
// 504 + 4 = 508; a body of 467 would need 512 + 4.
constexpr uint32_t MSG_REQUEST_BODY_MAX = 466;

struct msg_head {
  uint32_t version;
  uint32_t msg_type;
  uint32_t extra;
  uint32_t timestamp;
  uint32_t operation;
  uint32_t result;
  uint32_t body_len;
};

void msg_write_head(const msg_head &head, uint8_t out[MSG_HEAD_LEN]);
msg_head msg_read_head(const uint8_t in[MSG_HEAD_LEN]);

// The verdicts of msg_parse_reply are dovi_status values, which are also
// the exchange's failure codes: DOVI_OK, DOVI_ERR_VERSION (also: the cipher
// text cannot be decrypted), DOVI_ERR_MSG_TYPE, DOVI_ERR_OPERATION and
// DOVI_ERR_BODY_LEN.

struct msg_reply {
  bool header_read;  // extra is valid
  uint32_t extra;
  int32_t result;       // valid when accepted
  uint32_t body_len;    // valid when accepted
  const uint8_t *body;  // points into the caller's plaintext area
  bool decrypted;       // the cipher text passed the cipher's checks
};

// Builds a request frame into frame (MSG_MAX bytes) and returns its length
// 4 + N, or -1 when the body does not fit the frame area.
int32_t msg_build_request(uint32_t msg_type, uint32_t operation, uint32_t timestamp,
                          const uint8_t *body, uint32_t body_len, const uint8_t key[16],
                          uint8_t frame[MSG_MAX], msg_rand_source rnd = {nullptr, nullptr});

// Reads a reply's n cipher-text bytes (n <= MSG_MAX) for a request that
// carried operation, decrypting into plain (MSG_MAX bytes). Returns the
// verdict; *reply tells whether a header was read and what it held.
int msg_parse_reply(const uint8_t *cipher, uint32_t n, uint32_t operation, const uint8_t key[16],
                    uint8_t plain[MSG_MAX], msg_reply *reply);

#endif
