// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: reading a fuzzer input field by field,
// buffers of exactly the claimed size, and a check that ends the run with a
// message the fuzzer records as a crash.
#ifndef DOVI_FUZZ_FUZZ_SUPPORT_H
#define DOVI_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "proto/byte_order.h"

namespace dovi_fuzz {

[[noreturn]] void fail(const char *file, int line, const char *what);

#define FUZZ_CHECK(cond)                                       \
  do {                                                         \
    if (!(cond)) ::dovi_fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

// Reads an input front to back; past its end every field reads as zero.
class input {
 public:
  input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t u8();
  uint16_t u16();  // big-endian
  uint32_t u32();  // big-endian
  // Up to the next NUL (consumed) or the end, at most max bytes.
  std::string text(size_t max);
  // Everything not read yet.
  const uint8_t *rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// A heap area of exactly n bytes (n may be 0), so that AddressSanitizer
// reports any access past the size the library was told.
struct exact_buffer {
  explicit exact_buffer(size_t n, uint8_t fill = 0);
  uint8_t *data() const { return bytes.get(); }
  char *chars() const { return reinterpret_cast<char *>(bytes.get()); }
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// The lowest descriptor number the process would get next; it only rises if
// a descriptor is left open.
int lowest_free_fd();

// What reading a reply's n cipher-text bytes must give, worked out with a
// decryption of our own: the verdict, whether a header was read, and the
// header's values.
struct reply_model {
  int verdict;
  bool header_read;
  uint32_t extra;
  int32_t result;
  uint32_t body_len;
  uint8_t plain[512];  // the decrypted plaintext, when a header was read
};
reply_model model_reply(const uint8_t *cipher, size_t n, uint32_t operation, const uint8_t *key);

// Points the environment variable at a buffer owned here, so that repeated
// settings do not make the runtime keep every old value. null unsets it.
void set_env(const char *name, const char *value);

}  // namespace dovi_fuzz

#endif
