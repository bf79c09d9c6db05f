// SPDX-License-Identifier: MIT
// The exported functions with arbitrary arguments: null pointers, reply and
// error-text sizes of any value (each buffer exactly as large as claimed),
// error texts with and without a terminator, and any client address text.
// Nothing listens at the gateway's address, so every call that passes its
// own tests ends at the connection step; each outcome is checked against the
// buffer conventions, and no call may leave a descriptor open.
//
// Input: flags (1 byte), operation (4), query value (4), reply capacity (2),
// error-text size (2), length of the old error text (1) and its bytes, then
// the client address text.
//   bits 0-5: client_ip, reply_buf, reply_len, err_text, extra_buf and
//             extra_len are null;
//   bit 6:    the 7-argument form (bits 4 and 5 do not apply);
//   bit 7:    the old error text is followed by zeros (else by 'x' letters,
//             so that it may have no terminator at all).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/dovi_client_api.h"
#include "api/dovi_library.h"
#include "fuzz_support.h"
#include "sys/sys_platform.h"

using namespace dovi_fuzz;

namespace {

// A loopback address on which nothing listens.
constexpr char GATEWAY[] = "127.254.77.1";
const std::string FILLER(96, 'a');
const char NULL_TEXT[] = "NULL pointer Error!!";
const char SIZE_TEXT[] = "buff size less than 97";
const char CONNECT_TEXT[] = "can't find any useful svr address, connect server error";
constexpr int32_t EXTRA_MARK = 0x13572468;
constexpr uint32_t EXTRA_LEN_MARK = 0xABCD;
constexpr uint8_t REPLY_MARK = 0xEE;

bool all_equal(const uint8_t *p, size_t from, size_t to, uint8_t v) {
  for (size_t i = from; i < to; ++i) {
    if (p[i] != v) return false;
  }
  return true;
}

// The error text is exactly `text`, and every byte after it is zero.
bool text_is(const exact_buffer &err, const char *text) {
  const size_t n = std::strlen(text);
  return n < err.size && std::memcmp(err.bytes.get(), text, n + 1) == 0 &&
         all_equal(err.bytes.get(), n, err.size, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("DOVIRA_GATEWAY_HOST", GATEWAY, 1);
  setenv("SYS_SOCKET_TIMEOUT", "1", 1);
  // A directory that does not exist: no configuration file is loaded.
  setenv("SYS_CONF_PATH", "/nonexistent/dovi_fuzz_api", 1);
  unsetenv("DOVIRA_CIPHER_KEY");
  dovi_library_load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in(data, size);
  const uint8_t flags = in.u8();
  const int32_t operation = static_cast<int32_t>(in.u32());
  const uint32_t query = in.u32();
  const uint32_t capacity = in.u16();
  const uint32_t err_size = in.u16();
  const size_t old_len = in.u8();
  std::string old_bytes;
  for (size_t i = 0; i < old_len && in.rest_size() > 0; ++i) {
    old_bytes.push_back(static_cast<char>(in.u8()));
  }
  const std::string client_text = in.text(4096);

  const bool short_form = (flags & 64) != 0;
  exact_buffer client(client_text.size() + 1);
  std::memcpy(client.data(), client_text.c_str(), client_text.size() + 1);
  exact_buffer reply(capacity, REPLY_MARK);
  exact_buffer err(err_size, (flags & 128) != 0 ? 0 : 'x');
  std::memcpy(err.data(), old_bytes.data(), std::min<size_t>(old_bytes.size(), err_size));
  const exact_buffer old_err = [&] {
    exact_buffer copy(err_size);
    if (err_size > 0) std::memcpy(copy.data(), err.data(), err_size);
    return copy;
  }();
  uint32_t reply_len = capacity;
  int32_t extra = EXTRA_MARK;
  uint32_t extra_len = EXTRA_LEN_MARK;

  const char *client_p = (flags & 1) != 0 ? nullptr : client.chars();
  uint8_t *reply_p = (flags & 2) != 0 ? nullptr : reply.data();
  uint32_t *reply_len_p = (flags & 4) != 0 ? nullptr : &reply_len;
  char *err_p = (flags & 8) != 0 ? nullptr : err.chars();
  int32_t *extra_p = (flags & 16) != 0 ? nullptr : &extra;
  uint32_t *extra_len_p = (flags & 32) != 0 ? nullptr : &extra_len;

  const int fd_before = lowest_free_fd();
  const int32_t rc =
      short_form ? DOVIRA_api_req_netbar_lv(operation, query, client_p, reply_p, reply_len_p, err_p,
                                            err_size)
                 : DOVIRA_api_req_netbar_lv_ext(operation, query, client_p, reply_p, reply_len_p,
                                                err_p, err_size, extra_p, extra_len_p);
  FUZZ_CHECK(lowest_free_fd() == fd_before);

  const bool argument_failure = client_p == nullptr || reply_p == nullptr ||
                                reply_len_p == nullptr || err_p == nullptr || err_size < 256 ||
                                (!short_form && extra_p == nullptr);
  FUZZ_CHECK(extra == EXTRA_MARK);

  if (argument_failure) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(extra_len == EXTRA_LEN_MARK);
    if (err_p != nullptr && err_size > 20) {
      // The message goes after the old text, both cut to fit the buffer.
      const size_t used = strnlen(old_err.chars(), err_size);
      const std::string want =
          (std::string(old_err.chars(), used) + NULL_TEXT).substr(0, err_size - 1);
      FUZZ_CHECK(std::memcmp(err.data(), want.c_str(), want.size() + 1) == 0);
    } else if (err_p != nullptr && err_size > 0) {
      FUZZ_CHECK(std::memcmp(err.data(), old_err.data(), err_size) == 0);
    }
    if (reply_p != nullptr && reply_len_p != nullptr) {
      if (capacity <= REPLY_BUF_MIN) {
        FUZZ_CHECK(reply_len == capacity);
        FUZZ_CHECK(std::memcmp(reply.data(), FILLER.c_str(), capacity) == 0);
      } else {
        FUZZ_CHECK(reply_len == 96);
        FUZZ_CHECK(std::memcmp(reply.data(), FILLER.data(), 96) == 0);
        FUZZ_CHECK(all_equal(reply.data(), 96, capacity, REPLY_MARK));
      }
    } else {
      FUZZ_CHECK(all_equal(reply.data(), 0, capacity, REPLY_MARK));
      FUZZ_CHECK(reply_len == capacity);
    }
    return 0;
  }

  if (capacity < REPLY_BUF_MIN) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(text_is(err, SIZE_TEXT));
    FUZZ_CHECK(reply_len == capacity);
    FUZZ_CHECK(std::memcmp(reply.data(), FILLER.data(), capacity) == 0);
    FUZZ_CHECK(extra_len == EXTRA_LEN_MARK);
    return 0;
  }

  // The exchange ran and failed to connect.
  FUZZ_CHECK(rc == 9);
  FUZZ_CHECK(text_is(err, CONNECT_TEXT));
  FUZZ_CHECK(reply_len == 96);
  FUZZ_CHECK(std::memcmp(reply.data(), FILLER.data(), 96) == 0);
  FUZZ_CHECK(all_equal(reply.data(), 96, capacity, 0));
  if (!short_form) FUZZ_CHECK(extra_len == (extra_len_p != nullptr ? 4u : EXTRA_LEN_MARK));
  return 0;
}
