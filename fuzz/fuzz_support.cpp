// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include "proto/byte_order.h"
#include "proto/msg_cipher.h"
#include "proto/msg_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace dovi_fuzz {

// Gives fuzz targets typed values cut from raw input, filled buffers, environment settings and an
// expected reading of a reply. The input readers share one position that only moves forward, so
// the order of calls decides which bytes each value gets. The reply model uses the same decryption
// as msg_parse_reply, but picks the header fields by offset and reaches its verdict on its own.
void fail(const char *file, int line, const char *what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

uint8_t input::u8() { return pos_ < size_ ? data_[pos_++] : 0; }

uint16_t input::u16() {
  // The high byte gets its own statement because the operands of | have no fixed evaluation order;
  // a lone last byte 0x12 gives 0x1200.
  const uint16_t hi = u8();
  return static_cast<uint16_t>(hi << 8 | u8());
}

uint32_t input::u32() {
  const uint32_t hi = u16();
  return hi << 16 | u16();
}

std::string input::text(size_t max) {
  std::string out;
  // A text stopped by max leaves a following NUL unread, and the next read starts with it.
  while (pos_ < size_ && out.size() < max) {
    const char c = static_cast<char>(data_[pos_++]);
    if (c == '\0') break;
    out.push_back(c);
  }
  return out;
}

exact_buffer::exact_buffer(size_t n, uint8_t fill) : size(n), bytes(new uint8_t[n]) {
  if (n > 0) std::memset(bytes.get(), fill, n);
}

int lowest_free_fd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  close(fd);
  return fd;
}

reply_model model_reply(const uint8_t *cipher, size_t n, uint32_t operation, const uint8_t *key) {
  reply_model m{};
  m.verdict = DOVI_ERR_VERSION;
  if (n > MSG_MAX) return m;
  int32_t len = MSG_MAX;
  if (msg_decrypt(cipher, static_cast<int32_t>(n), key, m.plain, &len) != 1) return m;
  if (len < static_cast<int32_t>(MSG_HEAD_LEN)) return m;
  m.header_read = true;
  m.extra = load_be32(m.plain + 8);
  m.result = static_cast<int32_t>(load_be32(m.plain + 20));
  m.body_len = load_be32(m.plain + 24);
  if (load_be32(m.plain) != MSG_VERSION) {
    m.verdict = DOVI_ERR_VERSION;
  } else if (load_be32(m.plain + 4) != MSG_TYPE_REPLY) {
    m.verdict = DOVI_ERR_MSG_TYPE;
  } else if (m.body_len > BODY_MAX || m.body_len > static_cast<uint32_t>(len) - MSG_HEAD_LEN) {
    // A body longer than what was decrypted is refused like one too long.
    m.verdict = DOVI_ERR_BODY_LEN;
  } else if (load_be32(m.plain + 16) != operation) {
    m.verdict = DOVI_ERR_OPERATION;
  } else {
    m.verdict = DOVI_OK;
  }
  return m;
}

void set_env(const char *name, const char *value) {
  // One "NAME=value" buffer per variable, handed to putenv once and
  // rewritten in place afterwards.
  static std::map<std::string, std::unique_ptr<char[]>> buffers;
  constexpr size_t CAP = 4096;
  if (value == nullptr) {
    unsetenv(name);
    return;
  }
  std::unique_ptr<char[]> &buf = buffers[name];
  // putenv keeps the pointer itself, so the buffer stays in the map even after an unset.
  if (!buf) buf.reset(new char[CAP]);
  std::snprintf(buf.get(), CAP, "%s=%s", name, value);
  putenv(buf.get());
}

}  // namespace dovi_fuzz
