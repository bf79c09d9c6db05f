// SPDX-License-Identifier: MIT
// A whole exchange against a loopback peer whose reply bytes, their split
// into pieces and the moment it closes all come from the fuzzer. Each input
// runs req_svr_msg once; the outcome is checked against what the bytes on
// the wire must give, and no descriptor or registry slot may stay behind.
//
// Input: flags (1 byte), request bytes the peer reads first (1, modulo 53),
// operation (4), reply capacity (2), [announced length (2) with bit 2],
// number of cuts (1) and the cuts (2 each: bit 15 pauses the peer there,
// the rest is a position modulo the reply's length), then the payload.
//   bit 0: the payload is a plaintext, encrypted here and framed;
//          otherwise it is written as it stands (length bytes included);
//   bit 1: with bit 0, version, msg_type and operation are set right first;
//   bit 2: with bit 0, the frame announces the given length instead;
//   bit 3: the peer ends with a reset instead of a close.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/dovi_client_api.h"
#include "api/dovi_library.h"
#include "fuzz_support.h"
#include "proto/cipher_key.h"
#include "proto/msg_cipher.h"
#include "proto/msg_format.h"
#include "proto/req_exchange.h"
#include "sys/sys_call_table.h"
#include "sys/sys_status.h"
#include "sys/sys_svr_table.h"

using namespace dovi_fuzz;

namespace {

constexpr size_t REQUEST_FRAME_LEN = 52;
constexpr int PEER_WAIT_MS = 3000;

struct piece {
  std::vector<uint8_t> bytes;
  bool pause_after;
};

struct peer_job {
  size_t read_first = 0;
  std::vector<piece> pieces;
  bool reset = false;
};

// One peer thread for the whole run: it takes a job, accepts one
// connection, plays the job on it and closes.
class peer {
 public:
  void start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listener_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(listen(listener_, 16) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    // Detached: the process ends with the peer waiting for its next job.
    std::thread([this] { run(); }).detach();
  }

  uint16_t port() const { return port_; }

  void post(peer_job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    has_job_ = true;
    done_ = false;
    cv_.notify_all();
  }

  // False when the peer did not finish in time.
  bool wait_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(2 * PEER_WAIT_MS),
                        [this] { return done_; });
  }

 private:
  void run() {
    for (;;) {
      peer_job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return has_job_; });
        job = std::move(job_);
        has_job_ = false;
      }
      play(job);
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      cv_.notify_all();
    }
  }

  void play(const peer_job &job) {
    pollfd pfd{listener_, POLLIN, 0};
    if (poll(&pfd, 1, PEER_WAIT_MS) != 1) return;
    const int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    size_t got = 0;
    uint8_t buf[REQUEST_FRAME_LEN];
    while (got < job.read_first) {
      pollfd in{s, POLLIN, 0};
      if (poll(&in, 1, PEER_WAIT_MS) != 1) break;
      const ssize_t n = recv(s, buf + got, job.read_first - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    for (const piece &p : job.pieces) {
      if (!p.bytes.empty() && send(s, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) break;
      if (p.pause_after) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (job.reset) {
      linger lg{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(s);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  peer_job job_;
  bool has_job_ = false;
  bool done_ = false;
};

// Never destroyed: at exit its thread is still waiting on it.
peer *const g_peer = new peer;

uint32_t next_rand(void *ctx) {
  uint32_t *state = static_cast<uint32_t *>(ctx);
  *state = *state * 1103515245u + 12345u;
  return *state >> 16;
}

const char *const FAILURE_TEXTS[] = {
    nullptr,
    "Version error",
    "msg head:msg_type error",
    "msg head:operation error",
    ", recv encrypt msg head error",
    "msg head:to game svr msg len error",
    ", recv msg len overload error",
    nullptr,
    ",read svr conf error",
    ", connect server error",
    ", send encrypt msg error",
};

bool ends_with(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("SYS_SOCKET_TIMEOUT", "1", 1);
  setenv("SYS_CONF_PATH", "/nonexistent/dovi_fuzz_exchange", 1);
  unsetenv("DOVIRA_CIPHER_KEY");
  dovi_library_load();
  g_peer->start();
  SYS_set_svr_addr("127.0.0.1", g_peer->port(), 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in(data, size);
  const uint8_t flags = in.u8();
  const size_t read_first = in.u8() % (REQUEST_FRAME_LEN + 1);
  const uint32_t operation = in.u32();
  const uint32_t capacity = REPLY_BUF_MIN + in.u16() % 512;
  const uint16_t announced = (flags & 4) != 0 ? in.u16() : 0;
  const size_t cut_count = std::min<size_t>(in.u8(), 8);
  std::vector<uint16_t> cuts;
  for (size_t i = 0; i < cut_count; ++i) cuts.push_back(in.u16());
  std::vector<uint8_t> payload(in.rest(), in.rest() + std::min<size_t>(in.rest_size(), 1024));
  const uint8_t *key = CIPHER_KEY_DEFAULT;

  std::vector<uint8_t> wire;
  if ((flags & 1) == 0) {
    wire = payload;
  } else {
    if ((flags & 2) != 0 && payload.size() >= MSG_HEAD_LEN) {
      store_be32(payload.data(), MSG_VERSION);
      store_be32(payload.data() + 4, MSG_TYPE_REPLY);
      store_be32(payload.data() + 16, operation);
    }
    wire.resize(4 + payload.size() + 17);
    int32_t len = 0;
    uint32_t seed = operation;
    msg_encrypt_with(payload.data(), static_cast<int32_t>(payload.size()), key, wire.data() + 4,
                     &len, {next_rand, &seed});
    wire.resize(4 + static_cast<size_t>(len));
    store_be32(wire.data(), (flags & 4) != 0 ? announced : static_cast<uint32_t>(len));
  }

  // Split the reply at the cut positions.
  std::vector<std::pair<size_t, bool>> at;
  for (uint16_t c : cuts) {
    at.emplace_back(wire.empty() ? 0 : (c & 0x7FFF) % (wire.size() + 1), (c & 0x8000) != 0);
  }
  std::sort(at.begin(), at.end());
  peer_job job;
  job.read_first = read_first;
  const bool reset = (flags & 8) != 0;
  job.reset = reset;
  size_t from = 0;
  for (const auto &[pos, pause] : at) {
    job.pieces.push_back({std::vector<uint8_t>(wire.begin() + from, wire.begin() + pos), pause});
    from = pos;
  }
  job.pieces.push_back({std::vector<uint8_t>(wire.begin() + from, wire.end()), false});

  const int fd_before = lowest_free_fd();
  exact_buffer reply(capacity, 0xEE);
  uint32_t reply_len = capacity;
  exact_buffer err(ERR_TEXT_MIN);
  int32_t extra = 0x13572468;
  uint8_t body[8] = {0, 0, 0, 42, 10, 1, 2, 3};

  g_peer->post(std::move(job));
  req_call call;
  call.reply_buf = reply.data();
  call.reply_len = &reply_len;
  call.err_text = err.chars();
  call.err_size = err.size;
  call.extra_buf = &extra;
  call.key = key;
  const int32_t rc =
      req_svr_msg(&call, MSG_TYPE_REQUEST, static_cast<int32_t>(operation), body, sizeof body);
  FUZZ_CHECK(g_peer->wait_done());
  FUZZ_CHECK(lowest_free_fd() == fd_before);
  sys_socket_t held = SYS_NO_SOCKET;
  FUZZ_CHECK(SYS_find_sock(&held) != 0 && held == SYS_NO_SOCKET);

  FUZZ_CHECK(std::memchr(err.data(), '\0', err.size) != nullptr);
  const std::string text = err.chars();
  if (text.empty()) {
    // Accepted: the body is in the buffer and nothing after it was touched.
    FUZZ_CHECK(reply_len <= capacity && reply_len <= BODY_MAX);
    for (size_t i = reply_len; i < capacity; ++i) FUZZ_CHECK(reply.data()[i] == 0);
  } else {
    FUZZ_CHECK(rc >= 1 && rc <= 10 && rc != 7 && rc != 8);
    FUZZ_CHECK(ends_with(text, FAILURE_TEXTS[rc]));
    FUZZ_CHECK(reply_len == FAIL_FILLER_LEN);
    for (size_t i = 0; i < FAIL_FILLER_LEN; ++i) FUZZ_CHECK(reply.data()[i] == 'a');
    for (size_t i = FAIL_FILLER_LEN; i < capacity; ++i) FUZZ_CHECK(reply.data()[i] == 0);
  }

  // With the whole request read and the reply ending in a close, the outcome
  // follows from the bytes alone. A reset may also cut the reply short.
  if (read_first < REQUEST_FRAME_LEN) return 0;
  int want = DOVI_ERR_RECV;
  reply_model m{};
  if (wire.size() >= 4) {
    const uint32_t n = load_be32(wire.data());
    if (n > MSG_MAX) {
      want = DOVI_ERR_FRAME_LEN;
    } else if (wire.size() - 4 >= n) {
      m = model_reply(wire.data() + 4, n, operation, key);
      want = m.verdict;
      if (want == DOVI_OK && m.body_len > capacity) want = DOVI_ERR_BODY_LEN;
    }
  }
  if (reset && rc == DOVI_ERR_RECV && !text.empty()) return 0;
  if (want == DOVI_OK) {
    FUZZ_CHECK(text.empty() && rc == m.result && reply_len == m.body_len);
    FUZZ_CHECK(m.body_len == 0 ||
               std::memcmp(reply.data(), m.plain + MSG_HEAD_LEN, m.body_len) == 0);
  } else {
    FUZZ_CHECK(!text.empty() && rc == want);
  }
  FUZZ_CHECK(extra == (m.header_read ? static_cast<int32_t>(m.extra) : 0x13572468));
  return 0;
}
