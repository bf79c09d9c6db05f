// SPDX-License-Identifier: MIT
#include "proto/msg_format.h"

#include <cstring>

#include "proto/byte_order.h"

// Turns messages into wire bytes and back. A request is laid out as header and body in a local
// plaintext area, then encrypted straight into the frame behind the space for its length. A reply
// is decrypted into the caller's area, and its body is handed out only after the header checks
// pass. The header writer and reader must keep the same field order, four bytes each.
void msg_write_head(const msg_head &head, uint8_t out[MSG_HEAD_LEN]) {
  const uint32_t fields[7] = {head.version,   head.msg_type, head.extra,   head.timestamp,
                              head.operation, head.result,   head.body_len};
  for (size_t i = 0; i < 7; ++i) store_be32(out + 4 * i, fields[i]);
}

msg_head msg_read_head(const uint8_t in[MSG_HEAD_LEN]) {
  msg_head h{};
  h.version = load_be32(in);
  h.msg_type = load_be32(in + 4);
  h.extra = load_be32(in + 8);
  h.timestamp = load_be32(in + 12);
  h.operation = load_be32(in + 16);
  h.result = load_be32(in + 20);
  h.body_len = load_be32(in + 24);
  return h;
}

int32_t msg_build_request(uint32_t msg_type, uint32_t operation, uint32_t timestamp,
                          const uint8_t *body, uint32_t body_len, const uint8_t key[16],
                          uint8_t frame[MSG_MAX], msg_rand_source rnd) {
  // A body of 466 bytes makes 494 of plaintext, 504 of cipher text and a 508-byte frame; one byte
  // more pads the cipher text to 512 and the frame to 516, past MSG_MAX.
  if (body_len > MSG_REQUEST_BODY_MAX) return -1;
  uint8_t plain[MSG_MAX];
  msg_write_head(msg_head{MSG_VERSION, msg_type, 0, timestamp, operation, 0, body_len}, plain);
  if (body_len > 0) std::memcpy(plain + MSG_HEAD_LEN, body, body_len);

  int32_t cipher_len = 0;
  msg_encrypt_with(plain, static_cast<int32_t>(MSG_HEAD_LEN + body_len), key,
                   frame + FRAME_LEN_BYTES, &cipher_len, rnd);
  store_be32(frame, static_cast<uint32_t>(cipher_len));
  return static_cast<int32_t>(FRAME_LEN_BYTES) + cipher_len;
}

int msg_parse_reply(const uint8_t *cipher, uint32_t n, uint32_t operation, const uint8_t key[16],
                    uint8_t plain[MSG_MAX], msg_reply *reply) {
  *reply = msg_reply{false, 0, 0, 0, nullptr, false};
  if (n > MSG_MAX) return DOVI_ERR_VERSION;

  int32_t plain_len = static_cast<int32_t>(MSG_MAX);
  if (msg_decrypt(cipher, static_cast<int32_t>(n), key, plain, &plain_len) != 1) {
    return DOVI_ERR_VERSION;
  }
  reply->decrypted = true;
  // Header and body are only ever taken from bytes that decryption produced.
  if (plain_len < static_cast<int32_t>(MSG_HEAD_LEN)) return DOVI_ERR_VERSION;

  const msg_head head = msg_read_head(plain);
  reply->header_read = true;
  reply->extra = head.extra;

  if (head.version != MSG_VERSION) return DOVI_ERR_VERSION;
  if (head.msg_type != MSG_TYPE_REPLY) return DOVI_ERR_MSG_TYPE;
  if (head.body_len > BODY_MAX) return DOVI_ERR_BODY_LEN;
  if (head.body_len > static_cast<uint32_t>(plain_len) - MSG_HEAD_LEN) return DOVI_ERR_BODY_LEN;
  if (head.operation != operation) return DOVI_ERR_OPERATION;

  reply->result = static_cast<int32_t>(head.result);
  reply->body_len = head.body_len;
  reply->body = plain + MSG_HEAD_LEN;
  return DOVI_OK;
}
