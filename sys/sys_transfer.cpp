// SPDX-License-Identifier: MIT
// Socket operations with time-outs: the socket time-out setting, the error
// number bridge, and transfers over non-blocking sockets in which every
// silence is bounded by one readiness wait, and the whole transfer by the
// call's deadline when it has one.
#include "sys/sys_transfer.h"

#include <climits>
#include <cstdlib>

#include "sys/sys_deadline.h"
#include "sys/sys_err_text.h"

int32_t sock_timeout = SYS_SOCK_TIMEOUT_DEFAULT;
// Guards sock_timeout while the load writes it.
sys_lock timeout_lock;

namespace {

const char PEER_CLOSED_TEXT[] = "connection closed by peer in SYS_recv_n() ";

enum transfer_dir { SEND, RECV };
enum first_step { TRY_FIRST, WAIT_FIRST };

// What one transfer moves: its direction and socket, and at least `least`
// and at most `most` bytes of data.
struct transfer_job {
  transfer_dir dir;
  sys_socket_t s;
  uint8_t *data;
  int32_t least;
  int32_t most;
  first_step first;
};

// The common loop of the transfers: moves the job's bytes and returns how
// many, or -1 with the reason in err_text.
//
// With TRY_FIRST the transfer call is tried once before any wait: a send on
// a fresh connection, or a receive of bytes that are already there, then
// costs no readiness wait. Should that first try find the socket not ready,
// the thread's last socket error is set back to what it was before it.
// After the first try, every transfer call follows its own wait, and each
// wait gets the full time-out, or what is left of the call's deadline when
// that is less: the time-out bounds the silence between two pieces, the
// deadline the whole.
//
// A wait that runs out is not a socket error of its own, so the last error
// number would be a stale one from an earlier step; the platform's time-out
// number is set instead, and the text says what happened.
int transfer(const transfer_job &job, char *err_text, size_t err_size,
             const call_deadline *deadline, transfer_report *report) {
  const int64_t timeout_us = int64_t{sock_timeout} * 1000000;
  transfer_report local;
  transfer_report &r = report != nullptr ? *report : local;
  r = transfer_report{};
  if (job.least <= 0) return job.least;

  int32_t done = 0;
  bool wait = job.first == WAIT_FIRST;
  while (done < job.least) {
    if (wait) {
      const int64_t bound_us = call_deadline_wait_us(deadline, timeout_us);
      const int ready =
          sys_sock_wait(job.s, job.dir == SEND ? SYS_WAIT_WRITE : SYS_WAIT_READ, bound_us);
      if (ready == 0) {
        r.timed_out = true;
        r.cut_short = bound_us < timeout_us;
        r.waited_us = bound_us;
        sys_set_last_error(sys_timeout_error());
      }
      SYS_get_errno();
      if (ready <= 0) {
        err_text_set_errno(err_text, err_size);
        return -1;
      }
    }
    const int error_before = wait ? 0 : sys_last_error();
    const int n = job.dir == SEND ? sys_sock_send(job.s, job.data + done, job.most - done)
                                  : sys_sock_recv(job.s, job.data + done, job.most - done);
    SYS_get_errno();
    if (job.dir == RECV && n == 0) {
      err_text_set(err_text, err_size, PEER_CLOSED_TEXT);
      return -1;
    }
    if (n > 0) {
      done += n;
      r.moved = done;
    } else if (n < 0 && !sys_error_not_ready(sys_errno())) {
      err_text_set_errno(err_text, err_size);
      return -1;
    } else if (!wait) {
      sys_set_last_error(error_before);
    }
    wait = true;
  }
  return done;
}

}  // namespace

int SYS_get_errno() {
  const int e = sys_last_error();
  sys_set_errno(e);
  return e;
}

int SYS_send_n(sys_socket_t s, const void *data, int32_t len, char *err_text, size_t err_size,
               const call_deadline *deadline, transfer_report *report) {
  // The transfer never writes through data; the shared loop just takes one
  // pointer type for both directions.
  return transfer({SEND, s, static_cast<uint8_t *>(const_cast<void *>(data)), len, len, TRY_FIRST},
                  err_text, err_size, deadline, report);
}

int SYS_recv_n(sys_socket_t s, void *buf, int32_t len, char *err_text, size_t err_size,
               const call_deadline *deadline, transfer_report *report) {
  return transfer({RECV, s, static_cast<uint8_t *>(buf), len, len, TRY_FIRST}, err_text, err_size,
                  deadline, report);
}

int SYS_recv_some(sys_socket_t s, void *buf, int32_t least, int32_t most, char *err_text,
                  size_t err_size, const call_deadline *deadline, transfer_report *report) {
  if (most < least) most = least;
  return transfer({RECV, s, static_cast<uint8_t *>(buf), least, most, WAIT_FIRST}, err_text,
                  err_size, deadline, report);
}
