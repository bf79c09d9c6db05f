// SPDX-License-Identifier: MIT
// The gateway's name look-up: a small process-wide cache of addresses keyed
// by name, filled by bounded asynchronous look-ups.
//
// DOVIRA_LOOKUP_TTL (whole seconds, 0 to 86400, default 30) is how long an
// answer or a failure stands. Within it a call uses the kept address (or,
// after a failure, goes on without one) at once. Past it, the first call that
// notices starts one look-up for the name and goes on with the address it
// has; the answer serves later calls. A failure that may pass keeps the last
// good address for up to 24 hours after it came; a definite answer (the name
// has no address) drops it. A call with no address waits for the look-up at
// most its wait. A TTL of 0 keeps nothing: every call looks the name up and
// waits for it (bounded as above).
#ifndef DOVI_SYS_LOOKUP_H
#define DOVI_SYS_LOOKUP_H

#include <cstdint>

#include "sys/sys_platform.h"
#include "sys/sys_setting_state.h"
#include "sys/sys_status.h"

constexpr int32_t LOOKUP_TTL_DEFAULT = 30;
// Longest name looked up; a longer one is no DNS name.
constexpr int LOOKUP_NAME_MAX = 255;
constexpr int32_t LOOKUP_TTL_MAX = 86400;
// How long a good answer is kept through failures that may pass.
constexpr int64_t LOOKUP_KEEP_MAX_US = int64_t{24} * 3600 * 1000000;

struct lookup_settings {
  int32_t ttl_s;
  sys_setting_state ttl_state;
};
// Written only at start-up, read without a lock afterwards.
extern lookup_settings g_lookup;

enum lookup_kind {
  LOOKUP_DOTTED,       // the name is a dotted address: no look-up
  LOOKUP_KEPT,         // the kept address, within the TTL of its answer
  LOOKUP_FRESH,        // a look-up this call waited for answered
  LOOKUP_REFRESH,      // past the TTL: this call started a look-up and went on
  LOOKUP_REFRESHING,   // past the TTL, another call's look-up is under way
  LOOKUP_KEPT_FAILED,  // the last look-up failed; the address is kept
  LOOKUP_FAILED,       // the look-up this call waited for gave no address
  LOOKUP_NO_ADDRESS,   // a failure within its TTL: no address, no wait
};

struct lookup_outcome {
  lookup_kind kind;
  uint32_t ip;  // network order; valid when has_ip
  bool has_ip;
  int64_t age_us;     // of the answer the address came from
  int64_t waited_us;  // how long this call waited for a look-up
  // Why there is no address, or why the last look-up failed: "not found",
  // "timed out", "not started", or the resolver's text.
  char reason[96];
};

// Reads DOVIRA_LOOKUP_TTL; with sys_lookup_reset, part of the load.
// Empties the cache. At load nothing is under way.
void sys_lookup_reset();
// At unload: frees the look-ups that have ended and leaves those still under
// way allocated, without waiting for them.
void sys_lookup_unload();
// In the child of a fork: the look-ups under way never end there and are
// forgotten; the addresses are kept. Later look-ups there are synchronous
// where the platform's asynchronous form does not work in a fork child
// (glibc), bounded by the resolver's own time-outs only.
void sys_lookup_after_fork();

// The address of host for one call, waiting at most wait_us for a look-up
// when the call has no address to use.
void sys_lookup_host(const char *host, int64_t wait_us, lookup_outcome *out);

// The kind's name for the trace and the diagnostics.
const char *lookup_kind_name(lookup_kind kind);

extern sys_lock lookup_lock;

#endif
