// SPDX-License-Identifier: MIT
// The trace's targets on a POSIX host: paths that name no regular file,
// standard error as a full pipe or socket or a pipe whose reader left, and
// the cut of a long value.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sys/sys_fixture.h"
#include "sys/sys_trace.h"

using namespace dovi_test;

namespace {

class sys_trace_test : public sys_test {
 protected:
  void TearDown() override {
    sys_trace_close();
    if (saved_stderr_ >= 0) {
      dup2(saved_stderr_, STDERR_FILENO);
      close(saved_stderr_);
    }
    sys_test::TearDown();
  }

  // Makes fd the process's standard error until the end of the test.
  void stderr_to(int fd) {
    if (saved_stderr_ < 0) saved_stderr_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }

  int saved_stderr_ = -1;
};

// One line of the load event's kind with a value of n bytes.
void write_line(size_t n = 100) {
  const std::string value(n, 'v');
  trace_line l;
  trace_line_begin(&l, nullptr, "load");
  trace_field_str(&l, "v", value.c_str());
  trace_line_write(&l);
}

// Everything that can be read from fd now.
std::string drain(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string reason() {
  char buf[256];
  sys_trace_off_reason(buf, sizeof buf);
  return buf;
}

}  // namespace

TEST_F(sys_trace_test, OnlyARegularFileIsOpenedAndNoOpenWaits) {
  const std::string fifo = (conf_dir_.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct target {
    std::string path;
    trace_target expected;
    std::string why;
  };
  const target cases[] = {
      {fifo, TRACE_OFF, "not a regular file"},  // no reader: an open would wait for one
      {"/dev/null", TRACE_OFF, "not a regular file"},
      {conf_dir_.path().string(), TRACE_OFF, std::strerror(EISDIR)},
      {(conf_dir_.path() / "no" / "dir").string(), TRACE_OFF, std::strerror(ENOENT)},
      {(conf_dir_.path() / "trace.log").string(), TRACE_FILE, ""},
  };
  for (const target &c : cases) {
    SCOPED_TRACE(c.path);
    double took = 0;
    trace_target got = TRACE_OFF;
    took = seconds_of([&] { got = sys_trace_open(c.path.c_str()); });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(reason(), c.why);
    EXPECT_LT(took, 1.0);
    sys_trace_close();
  }

  // A FIFO with a reader is refused as well: a reader that stops reading
  // would stop every call.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(sys_trace_open(fifo.c_str()), TRACE_OFF);
  EXPECT_EQ(drain(reader), "");
  close(reader);
}

// Standard error as a pipe or a socket that nobody reads.
TEST_F(sys_trace_test, AFullStreamDropsLinesWholeAndTheNextLineCountsThem) {
  for (const bool socket_pair : {false, true}) {
    SCOPED_TRACE(socket_pair ? "socket" : "pipe");
    int p[2];
    ASSERT_EQ(socket_pair ? socketpair(AF_UNIX, SOCK_STREAM, 0, p) : pipe(p), 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    stderr_to(p[1]);
    const int flags_before = fcntl(STDERR_FILENO, F_GETFL);
    ASSERT_EQ(sys_trace_open("stderr"), TRACE_STDERR);

    constexpr int LINES = 4000;
    const double took = seconds_of([] {
      for (int i = 0; i < LINES; ++i) write_line();
    });
    EXPECT_LT(took, 2.0) << "no write waits for the reader";
    EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFL), flags_before) << "the host's flags stay";

    const std::vector<std::string> got = lines_of(drain(p[0]));
    ASSERT_GE(got.size(), 1u);
    ASSERT_LT(got.size(), static_cast<size_t>(LINES)) << "the stream was never full";
    for (const std::string &line : got) {
      EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
      EXPECT_EQ(line.find(" v=" + std::string(100, 'v')), line.size() - 103) << "whole: " << line;
    }
    write_line();
    write_line();
    const std::vector<std::string> after = lines_of(drain(p[0]));
    ASSERT_EQ(after.size(), 2u);
    const std::string dropped = " dropped=" + std::to_string(LINES - got.size());
    EXPECT_EQ(after[0].substr(after[0].size() - dropped.size()), dropped) << after[0];
    EXPECT_EQ(after[1].find("dropped="), std::string::npos) << "counted once";
    sys_trace_close();
    close(p[0]);
  }
}

TEST_F(sys_trace_test, AReaderThatLeftRaisesNoSignal) {
  struct sigaction before;
  sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL) << "a SIGPIPE would end the test";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int reader = p[0];
  fcntl(reader, F_SETFL, O_NONBLOCK);
  stderr_to(p[1]);
  ASSERT_EQ(sys_trace_open("stderr"), TRACE_STDERR);
  write_line();
  EXPECT_NE(drain(reader), "");
  close(reader);
  for (int i = 0; i < 50; ++i) write_line();

  struct sigaction after;
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL) << "the disposition is the host's";
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the thread's mask is restored";
}

TEST_F(sys_trace_test, ALongValueIsNeverCutInsideAUtf8Sequence) {
  const std::string path = (conf_dir_.path() / "trace.log").string();
  ASSERT_EQ(sys_trace_open(path.c_str()), TRACE_FILE);
  // The character starts at byte `at`; the cut comes after 400 bytes.
  struct value {
    size_t at;
    std::string ch;
    size_t kept;  // bytes of the value before the "..."
  };
  const value cases[] = {
      {399, "\xc3\xa9", 399},          // 2 bytes over the cut
      {398, "\xc3\xa9", 400},          // 2 bytes, ends at the cut
      {398, "\xe2\x82\xac", 398},      // 3 bytes, one over
      {397, "\xf0\x9f\x98\x80", 397},  // 4 bytes, one over
      {396, "\xf0\x9f\x98\x80", 400},  // 4 bytes, ends at the cut
  };
  for (const value &c : cases) {
    const std::string v = std::string(c.at, 'a') + c.ch + std::string(50, 'b');
    trace_line l;
    trace_line_begin(&l, nullptr, "load");
    trace_field_str(&l, "v", v.c_str());
    trace_line_write(&l);
  }
  sys_trace_close();
  std::ifstream in(path);
  std::string line;
  for (const value &c : cases) {
    SCOPED_TRACE(c.at);
    ASSERT_TRUE(std::getline(in, line));
    const size_t from = line.find(" v=\"") + 4;
    const size_t to = line.find("...\"", from);
    ASSERT_NE(to, std::string::npos) << line;
    const std::string kept = line.substr(from, to - from);
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(kept, (std::string(c.at, 'a') + c.ch).substr(0, c.kept));
  }
}
