// SPDX-License-Identifier: MIT
// Where the calls' time went, second by second, from the library's own
// trace: the look-up waits, the connection attempts, the sends and the
// receives, and the whole calls. The trace goes into a file in memory
// (memfd) that a thread of the host reads as it grows; the pages it has read
// are given back (a hole punched), so a run of any length holds only what
// has not been read yet. A line counts in the second of the run in which it
// was read, a few tens of milliseconds after it was written.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "soak.h"

namespace soak {

namespace {

constexpr size_t READ_BYTES = 256 * 1024;
constexpr auto READ_EVERY = std::chrono::milliseconds(20);
constexpr int64_t PAGE_BYTES = 4096;

// The number after " KEY=" in a trace line (a leading space keeps "us" from
// matching "waited_us"), or -1.
int64_t number_field(const char *line, size_t len, const char *key) {
  const size_t key_len = std::strlen(key);
  for (size_t i = 0; i + key_len + 2 <= len; ++i) {
    if (line[i] != ' ' || std::memcmp(line + i + 1, key, key_len) != 0 ||
        line[i + 1 + key_len] != '=') {
      continue;
    }
    int64_t v = 0;
    size_t j = i + key_len + 2;
    if (j >= len || line[j] < '0' || line[j] > '9') return -1;
    for (; j < len && line[j] >= '0' && line[j] <= '9'; ++j) v = v * 10 + (line[j] - '0');
    return v;
  }
  return -1;
}

bool has_event(const char *line, size_t len, const char *event) {
  const std::string needle = std::string(" event=") + event + " ";
  const std::string_view l(line, len);
  return l.find(needle) != std::string_view::npos;
}

}  // namespace

bool stage_clock::open(std::string *setting, std::string *error) {
  fd_ = memfd_create("dovi-soak-trace", MFD_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("no file in memory for the trace: ") + std::strerror(errno);
    return false;
  }
  buf_.resize(READ_BYTES);
  *setting = "/proc/self/fd/" + std::to_string(fd_);
  return true;
}

void stage_clock::start(int64_t start_us, size_t seconds) {
  start_us_ = start_us;
  seconds_.assign(seconds + 1, stage_second{});
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      read_some();
      std::this_thread::sleep_for(READ_EVERY);
    }
    read_some();
  });
}

void stage_clock::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

stage_clock::~stage_clock() {
  stop();
  if (fd_ >= 0) close(fd_);
}

void stage_clock::read_some() {
  for (;;) {
    const ssize_t n =
        pread(fd_, buf_.data() + kept_, buf_.size() - kept_, static_cast<off_t>(read_at_));
    if (n <= 0) return;
    read_at_ += n;
    const size_t have = kept_ + static_cast<size_t>(n);
    const int64_t second = (now_us() - start_us_) / 1000000;
    stage_second &sec = seconds_[static_cast<size_t>(std::min<int64_t>(
        std::max<int64_t>(0, second), static_cast<int64_t>(seconds_.size()) - 1))];
    size_t from = 0;
    for (size_t nl = from; nl < have; ++nl) {
      if (buf_[nl] != '\n') continue;
      take(buf_.data() + from, nl - from, &sec);
      from = nl + 1;
    }
    // A line longer than the buffer is dropped rather than kept forever.
    kept_ = from == 0 && have == buf_.size() ? 0 : have - from;
    if (kept_ > 0 && from > 0) std::memmove(buf_.data(), buf_.data() + from, kept_);
    // Give back the pages read, whole pages only.
    const int64_t done = (read_at_ - static_cast<int64_t>(kept_)) / PAGE_BYTES * PAGE_BYTES;
    if (done > punched_) {
      fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_),
                static_cast<off_t>(done - punched_));
      punched_ = done;
    }
  }
}

void stage_clock::take(const char *line, size_t len, stage_second *sec) {
  if (has_event(line, len, "lookup")) {
    const int64_t waited = number_field(line, len, "waited_us");
    if (waited > 0) sec->lookup_us += static_cast<uint64_t>(waited);
    return;
  }
  const int64_t us = number_field(line, len, "us");
  if (us <= 0) return;
  if (has_event(line, len, "connect")) {
    sec->connect_us += static_cast<uint64_t>(us);
  } else if (has_event(line, len, "send")) {
    sec->send_us += static_cast<uint64_t>(us);
  } else if (has_event(line, len, "recv")) {
    sec->recv_us += static_cast<uint64_t>(us);
  } else if (has_event(line, len, "done")) {
    sec->call_us += static_cast<uint64_t>(us);
  }
}

}  // namespace soak
