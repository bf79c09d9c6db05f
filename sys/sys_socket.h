// SPDX-License-Identifier: MIT
// The socket library: timed transfers and the socket time-out, the server
// table and its configuration file, connection with failover, the
// per-thread connection registry, and the library's start-up and shutdown.
//
// Results: 0 for success, -1 general failure, -2 configuration failure,
// -4 registry failure; SYS_send_n and SYS_recv_n return the requested length
// on success. Every operation that writes an error text replaces its content
// and never writes more than err_size bytes, terminator included.
#ifndef DOVI_SYS_SOCKET_H
#define DOVI_SYS_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sys/sys_platform.h"
#include "sys/sys_status.h"

struct trace_ctx;
struct call_deadline;

constexpr int SVR_MAX = 10;
constexpr int SOCK_SLOT_MAX = 128;
// The configuration file's path holds at most SYS_PATH_MAX characters; on
// Windows a character takes up to four bytes of UTF-8, hence SYS_PATH_BUF.
constexpr int SYS_PATH_MAX = 255;
constexpr int SYS_PATH_BUF = SYS_PATH_MAX * 4 + 1;
// The longest text of a numeric setting that Windows reads whole; a longer
// one is read cut to this many bytes (POSIX reads every value whole).
constexpr int SYS_SETTING_TEXT_MAX = 255;
constexpr int SYS_SOCK_TIMEOUT_DEFAULT = 5;
// The socket library's results are dovi_status's DOVI_SYS_* (sys_status.h);
// these names stay for the registry's files until they move to them.
constexpr int SYS_ERR_GENERAL = DOVI_SYS_FAILED;
constexpr int SYS_ERR_CONF = DOVI_SYS_CONF;
constexpr int SYS_ERR_REGISTRY = DOVI_SYS_REGISTRY;
// Size of the start-up error text: room for the loader's longest message.
constexpr size_t SYS_START_ERR_SIZE = SYS_PATH_BUF + 32;

extern const char SYS_CONF_FILE_NAME[];  // "sys_svr.conf"

// ---- locks -----------------------------------------------------------------

extern sys_lock timeout_lock;
extern sys_lock svr_table_lock;
extern sys_lock sock_table_lock;
extern sys_lock sock_table_init_lock;
extern sys_lock failover_lock;  // the failover record

// Holds one lock for the life of the guard; the only way the library takes
// a lock.
class sys_lock_guard {
 public:
  explicit sys_lock_guard(sys_lock &lock) : lock_(lock) { sys_lock_enter(&lock_); }
  ~sys_lock_guard() { sys_lock_leave(&lock_); }
  sys_lock_guard(const sys_lock_guard &) = delete;
  sys_lock_guard &operator=(const sys_lock_guard &) = delete;

 private:
  sys_lock &lock_;
};

// ---- socket operations with time-outs --------------------------------------

// The socket time-out in whole seconds; written only at start-up.
extern int32_t sock_timeout;

// Copies the socket layer's last error (sys_last_error) into errno and
// returns it.
int SYS_get_errno();

// What became of one transfer, for the exchange and its trace.
struct transfer_report {
  int32_t moved = 0;       // bytes moved, also when it failed
  bool timed_out = false;  // a wait ran out
  bool cut_short = false;  // ... and the call's deadline made it shorter than the time-out
  int64_t waited_us = 0;   // the bound of the wait that ran out
};

// Each wait is bounded by sock_timeout, or by what is left of deadline (may
// be null) when that is less. A wait that runs out sets the platform's
// time-out error before the text is built from it. report (may be null)
// tells what happened.
int SYS_send_n(sys_socket_t s, const void *data, int32_t len, char *err_text, size_t err_size,
               const call_deadline *deadline = nullptr, transfer_report *report = nullptr);
int SYS_recv_n(sys_socket_t s, void *buf, int32_t len, char *err_text, size_t err_size,
               const call_deadline *deadline = nullptr, transfer_report *report = nullptr);
// Receives what has arrived, up to `most` bytes, until at least `least` are
// in; returns the count (least to most), or -1 as SYS_recv_n. Each receive
// follows a readiness wait, the first one included: it takes an answer that
// is still on its way, in as few receives as the data allows. A `least` of
// 0 or below is returned at once. *received (when given) is how many bytes
// are in buf, also after a failure.
int SYS_recv_some(sys_socket_t s, void *buf, int32_t least, int32_t most, char *err_text,
                  size_t err_size, const call_deadline *deadline = nullptr,
                  transfer_report *report = nullptr);

// ---- server table ----------------------------------------------------------

struct svr_table {
  uint32_t ip[SVR_MAX];    // network byte order, as inet_addr gives it
  uint16_t port[SVR_MAX];  // network byte order
  // How many positions, from slot 0 on, a call visits (at most SVR_MAX). A
  // load sets it to the pairs read less one, the first pair's slot being
  // the gateway's; every gateway registration raises it by one (up to the
  // largest 32-bit value), except one that stores what its slot already
  // holds once count has reached SVR_MAX, which writes nothing.
  int32_t count;
  int32_t loaded;  // non-zero once a load succeeded or a gateway registered
};

// The process-wide table. Writers hold svr_table_lock; snapshots are taken
// without it while no writer is in the table.
extern svr_table g_svr_table;

int SYS_set_svr_addr(const char *addr, uint16_t port, int slot);
int SYS_read_svr_conf(svr_table *snapshot, char *err_text, size_t err_size);
void SYS_select_svr(uint32_t *ip, uint16_t *port, const svr_table *snapshot, int pos);
// In the child of a fork: lets readers copy without the lock again if the
// parent's writer was in the table at that moment. Takes no lock.
void sys_svr_table_after_fork();
// A snapshot for a call that has no gateway address: the positions a call
// with a registered gateway would visit, slot 0 left out, and nothing
// registered. False (the snapshot unwritten) when the table is not loaded:
// there are no other servers.
bool sys_snapshot_without_gateway(svr_table *snapshot);
// What the configuration reader met, one event per pair, for a tool that
// explains a file. Lines count from 1.
struct svr_conf_event {
  enum kind_t {
    PAIR,      // a pair, stored in slot
    BAD_PORT,  // the pair's port is missing, no number, out of range or 0: the load fails
    NO_PAIR,   // the file holds no pair: the load fails
    STOPPED,   // an 11th good pair: it and the rest of the file are not read
  } kind;
  int addr_line;
  int port_line;
  const char *addr_text;  // the address token, cut to 255 characters
  bool addr_too_long;
  uint32_t ip;            // as stored, network order
  bool port_read;         // digits were found
  int64_t port;           // as written (saturated far out of range)
  int port_end;           // the character right after the port's digits (EOF: -1)
  const char *port_text;  // BAD_PORT: the token where the port should be
  int slot;
};
struct svr_conf_observer {
  void (*event)(void *ctx, const svr_conf_event &e);
  void *ctx;
};

// Reads pairs from an open configuration file into table, as the load does:
// 0 with count and loaded set, or -2 with the pairs read so far left in
// their slots. obs (may be null) hears of every pair, and of the pairs after
// a bad one too, which the load itself never reads.
int SYS_parse_svr_conf(std::FILE *file, svr_table *table, const svr_conf_observer *obs);

// Builds the configuration file's path into path (SYS_PATH_BUF bytes), cut
// to SYS_PATH_MAX characters; returns false when the full path does not fit
// and was cut.
bool sys_conf_path(char *path);

// ---- connection with failover ----------------------------------------------

// A marked server's probe, leased to one call: the server and the lease's
// number (0: none).
struct failover_probe {
  uint32_t ip = 0;
  uint16_t port = 0;
  uint32_t id = 0;
};

// Where a call stands in its order of servers: the order is taken at the
// call's first connection step, and a later step (a request sent again after
// no reply) goes on with the positions not tried yet.
struct connect_progress {
  int order[SVR_MAX];
  int positions = -1;  // -1: no order taken yet
  int deferred = 0;    // how many at the end of order were moved back
  int next = 0;        // the first position of order not tried yet
  // The server connected to; a port of 0 when it was the thread's recorded
  // connection, whose server is not known.
  int pos = -1;
  uint32_t ip = 0;
  uint16_t port = 0;
  // The call's deadline ran out during the step: the caller reports the
  // stage that was under way.
  bool deadline_ended = false;
  // The registry slot of a connection this step recorded, or -1.
  int slot = -1;
  // The connection asked for Fast Open and its connect returned at once:
  // until a byte of the reply comes, its handshake may not have completed.
  bool fast_open = false;
  // The probes the call holds, one per entry of order (see
  // sys_failover_order); each ends with the step that tries it.
  failover_probe probes[SVR_MAX];
  // Set by the caller: a probe that another server's attempt overtook before
  // its verdict is kept open (below) instead of being closed, and the caller
  // ends it with SYS_settle_probe.
  bool keep_probe = false;
  sys_socket_t probe_sock = SYS_NO_SOCKET;
  failover_probe probe_kept;
  int probe_pos = 0;
  int64_t probe_start_us = 0;        // when its connect started
  int64_t probe_trace_start_us = 0;  // the trace's reading then
  // The index of the call's entry in the per-thread call table, or -1.
  int call_entry = -1;
};

// On success *recorded tells whether the socket is recorded in the registry
// for the calling thread; one that is not must be closed by the caller.
// Each attempt is traced through trace (null: not traced). Every wait is
// bounded by what is left of deadline (null: none); progress (null: a fresh
// one of its own) carries the order from one step of a call to the next.
int SYS_connect_svr(sys_socket_t *s, const svr_table *snapshot, char *err_text, size_t err_size,
                    bool *recorded, const trace_ctx *trace = nullptr,
                    const call_deadline *deadline = nullptr, connect_progress *progress = nullptr);
// Ends the probe a connection step kept open, if any: with `wait`, it is
// given up to three times its server's last known connection time more
// (within the deadline) to give its verdict. One that connects clears its
// server's mark, one that is refused marks it so, and one still without a
// verdict leaves the mark armed for another retry delay. Leaves errno and
// the last socket error as they were.
void SYS_settle_probe(connect_progress *p, const trace_ctx *trace, const call_deadline *deadline,
                      bool wait);

// What the first receive of a reply on the connection of a step tells of
// its server, once the request was sent on it.
enum connection_silence {
  // The receive says nothing of the server: part of a reply came (the
  // server has answered), the call's deadline left it no time at all, or the
  // server is not known (the thread's recorded connection).
  SILENCE_NONE,
  // The server took the connection and the request and sent no byte of its
  // reply: it is marked as giving no reply.
  SILENCE_NO_REPLY,
  // A Fast Open connection whose handshake never completed (its SYN, which
  // carried the request, went unanswered or was refused): its server is
  // marked as failing to connect.
  SILENCE_NOT_CONNECTED,
};
// The first receive of a reply on s, the connection of p's step, failed
// having done what report says (errno as the receive left it). Judges the
// server and marks it; *marked tells whether the failover record took the
// mark.
connection_silence SYS_connection_unanswered(const connect_progress *p, sys_socket_t s,
                                             const transfer_report &report, bool *marked);
// The server of p's step sent its reply, or the start of it: its mark goes.
void SYS_connection_answered(const connect_progress *p);
// Whether a request that got no reply from the server of p's step goes on
// to the next server of the call's order: with DOVIRA_RESEND_UNANSWERED,
// while a server is left to try and the call's deadline leaves time.
bool SYS_connection_resend(const connect_progress *p, const call_deadline *deadline);

// ---- failover settings and record -----------------------------------------

// DOVIRA_RETRY_DELAY: seconds for which a server that did not answer is
// tried after the others (0 to 3600, default 10; 0 keeps slot order).
// DOVIRA_CONNECT_STAGGER_MS: milliseconds after which a further attempt
// starts beside one that has not connected yet (1 to 60000; 0, the default,
// keeps one attempt at a time). DOVIRA_CONNECT_HEDGE_MS: milliseconds after
// which a second attempt to the same server starts beside one that has not
// connected (1 to 60000; 0 turns hedging off; unset, adaptive). All are read
// once at start-up.
constexpr int32_t RETRY_DELAY_DEFAULT = 10;
constexpr int32_t RETRY_DELAY_MAX = 3600;
constexpr int32_t CONNECT_STAGGER_MAX = 60000;
constexpr int32_t CONNECT_HEDGE_MAX = 60000;
constexpr int32_t CONNECT_HEDGE_ADAPTIVE = -1;

// What became of a setting at start-up: shown by diagnostics.
enum sys_setting_state { SYS_SETTING_UNSET, SYS_SETTING_SET, SYS_SETTING_UNREADABLE };

struct failover_settings {
  int32_t retry_delay_s;
  int32_t stagger_ms;
  sys_setting_state retry_delay_state;
  sys_setting_state stagger_state;
  int32_t hedge_ms;  // CONNECT_HEDGE_ADAPTIVE, 0 (off) or a fixed delay
  sys_setting_state hedge_state;
};

// Written only at start-up, read without a lock afterwards.
extern failover_settings g_failover;

// The record of servers that did not answer, and of their connection times.
// Process wide, of fixed size, emptied at start-up.
void sys_failover_reset();
// Fills order with the positions a call tries: the snapshot's non-empty
// positions below min(count, SVR_MAX) in slot order, except that those whose
// server did not answer within the last retry delay come after all others,
// keeping their order. Returns how many; *deferred is how many of them, at
// the end of order, were moved back. With probes (one per entry of order),
// a server whose delay has passed and whose probe no other call holds is
// leased to this call (probes[k] names it, in its own place); one whose
// probe another call holds stays at the back. Without probes no lease is
// taken and such a server is in its own place.
int sys_failover_order(const svr_table *snapshot, int *order, int *deferred,
                       failover_probe *probes = nullptr);
// Why a server is marked: it refused the connection, its connection attempt
// ran out its wait, or it accepted the connection and sent no byte of its
// reply. Ordered: a server marked again keeps the later kind of the two, and
// only what disproves a kind clears it.
enum failover_mark_kind { FAILOVER_REFUSED, FAILOVER_NO_CONNECT, FAILOVER_NO_REPLY };
// Marks ip:port (ending a probe of it). False when the record is off (a
// retry delay of 0) and nothing was marked.
bool sys_failover_mark(uint32_t ip_net, uint16_t port_net,
                       failover_mark_kind kind = FAILOVER_NO_CONNECT);
// A probe ended without a verdict: with rearm, its mark stands for another
// retry delay; without, the mark is dropped (the probe was never tried, as
// an earlier server connected). Nothing when the lease is no longer held.
void sys_failover_probe_end(const failover_probe &probe, bool rearm);
// ip:port accepted a connection: clears a mark of FAILOVER_REFUSED or
// FAILOVER_NO_CONNECT.
void sys_failover_forget(uint32_t ip_net, uint16_t port_net);
// ip:port sent (part of) a reply: clears its mark of either kind.
void sys_failover_answered(uint32_t ip_net, uint16_t port_net);
// ip:port accepted a connection that took took_us: sys_failover_forget, and
// the server's connection time and hedge budget are kept up to date.
void sys_failover_connected(uint32_t ip_net, uint16_t port_net, int64_t took_us);
// The smoothed connection time of ip:port in microseconds; 0 when none is
// known.
int64_t sys_failover_connect_us(uint32_t ip_net, uint16_t port_net);
// An attempt to ip:port ended without connecting: it counts in the budget.
void sys_failover_attempt_ended(uint32_t ip_net, uint16_t port_net);
// After how long a second attempt to ip:port starts beside one that has not
// connected (microseconds); 0 when hedging is off.
int64_t sys_failover_hedge_delay_us(uint32_t ip_net, uint16_t port_net);
// A hedge to ip:port connected before its first attempt: its cost goes back
// to the budget.
void sys_failover_hedge_won(uint32_t ip_net, uint16_t port_net);
// Takes one hedge from ip:port's budget; false when it is spent.
bool sys_failover_take_hedge(uint32_t ip_net, uint16_t port_net);

// ---- call settings ------------------------------------------------------------

// DOVIRA_RESEND_UNANSWERED: 1 sends a request that got no byte of reply again
// to the next server of the call's order (0, the default, never does).
// DOVIRA_CALL_TIMEOUT_MS: the deadline of a whole call in milliseconds, from
// its entry (1 to 3600000; 0, the default, sets none). Read once at start-up.
constexpr int32_t CALL_TIMEOUT_MAX_MS = 3600000;

struct call_settings {
  int32_t resend_unanswered;
  int32_t call_timeout_ms;
  sys_setting_state resend_state;
  sys_setting_state call_timeout_state;
  int32_t fast_open;  // DOVIRA_FAST_OPEN as read: 1 asks for it
  sys_setting_state fast_open_state;
};

// Written only at start-up, read without a lock afterwards.
extern call_settings g_call;

// DOVIRA_FAST_OPEN=1 asks for TCP Fast Open on a call's first attempt to a
// server (Linux): the request may then go in the SYN, so that moving on
// from a server that did not answer it is a resend. It is in force only
// together with DOVIRA_RESEND_UNANSWERED=1, and only where the platform
// does it.
bool sys_fast_open_in_force();
// DOVIRA_FAST_OPEN=1 was set but is not in force: without
// DOVIRA_RESEND_UNANSWERED=1 ("without_resend"), or on a platform without
// it ("unsupported"); null when it was not asked for or is in force.
const char *sys_fast_open_unused_reason();

// ---- per-thread connection registry ----------------------------------------

// One entry, on a cache line of its own: a thread's request writes only its
// own entry, and no other thread's entry shares the line.
struct alignas(64) sock_slot {
  sys_thread_key_t thread_id;
  sys_socket_t sock;
  // Bit i set: a thread whose home is this slot holds slot i.
  uint32_t strays[SOCK_SLOT_MAX / 32];
};

// Read and written with atomic operations only while other threads run.
extern sock_slot sock_table[SOCK_SLOT_MAX];

// Whether a thread holds a connection in the slot. A slot that holds none is
// empty or parked (kept for the thread that last held it, and free for any).
bool sys_sock_slot_held(const sock_slot &slot);

// The key spread over `bits` bits (1 to 32): keys that lie a fixed stride
// apart land far from each other.
int sys_thread_hash(sys_thread_key_t key, int bits);
// The entry after i in a table of `size` entries probed from a home onward.
inline int sys_probe_next(int i, int size) { return i + 1 < size ? i + 1 : 0; }
// The slot from which the thread with this key looks for its registry entry
// (0 .. SOCK_SLOT_MAX - 1).
int sys_thread_home(sys_thread_key_t key);

int SYS_init_sock_table();
int SYS_register_sock(sys_socket_t s);
int SYS_find_sock(sys_socket_t *s);
int SYS_close_sock(sys_socket_t s);
// SYS_find_sock, also giving in *mine the slot the calling thread holds or
// has parked, or -1 when it has none: a registration later in the same
// request starts from there instead of searching again.
int sys_find_sock_in(sys_socket_t *s, int *mine);
// SYS_register_sock, giving the slot the socket was recorded in, or -1 when
// the full registry left it unrecorded. `mine` is what sys_find_sock_in gave
// earlier in the same request, or SYS_SLOT_UNKNOWN.
constexpr int SYS_SLOT_UNKNOWN = -2;
int sys_register_sock_in(sys_socket_t s, int mine);
// SYS_close_sock for the socket the calling thread recorded in `slot`
// earlier in the same request. Within a request only the thread itself
// changes the slot it holds, so the slot is parked without being looked up
// again: after a wait, the thread may run on another core, to which the
// slot's line must first come.
int sys_close_sock_in(int slot, sys_socket_t s);
int SYS_close_all_socks();
// Closes and frees the recorded connections of the threads that are not
// inside a request; those of threads inside one are left alone. Admission
// is held closed while it runs, so that a thread found outside a request
// cannot come back and record a new connection in the slot being freed.
// Does nothing while an unload holds admission.
void sys_close_idle_socks();
// In the child of a fork: frees the slots of the parent's other threads,
// closing the child's copies of their sockets. Takes no lock.
void sys_sock_table_after_fork();

// ---- requests in flight ----------------------------------------------------

// Counts the calling thread in for one request. False once an unload has
// released the library's state: the request must then touch none of it.
// *entry is what sys_request_leave needs back.
bool sys_request_enter(int *entry);
void sys_request_leave(int entry);
// True when no request is in flight; from then on none is admitted.
bool sys_requests_stop();
// Holds admission closed (a request that comes meanwhile waits), false when
// an unload holds it or has ended it; sys_requests_release opens it again.
bool sys_requests_hold();
void sys_requests_release();
// Whether the thread with this key may be inside a request.
bool sys_thread_inside_request(sys_thread_key_t key);
void sys_in_flight_reset();
void sys_in_flight_after_fork();

// Counts one request in for the life of the guard.
class sys_request_guard {
 public:
  sys_request_guard() : admitted_(sys_request_enter(&entry_)) {}
  ~sys_request_guard() {
    if (admitted_) sys_request_leave(entry_);
  }
  sys_request_guard(const sys_request_guard &) = delete;
  sys_request_guard &operator=(const sys_request_guard &) = delete;
  bool admitted() const { return admitted_; }
  int entry() const { return entry_; }

 private:
  int entry_ = -1;
  bool admitted_;
};

// ---- start-up and shutdown -------------------------------------------------

void SYS_lib_init();
// The whole start-up and shutdown sequences, in their order.
void sys_lib_load();
void sys_lib_unload();
// The unload step where other threads may still be running (a POSIX
// process's exit() runs it): with no request in flight, sys_lib_unload()
// and true; otherwise only the connections of threads outside a request are
// closed, the socket layer and the locks are left in place, and false.
bool sys_lib_unload_beside_requests();
// What the start-up read of the configuration file gave: its result (0 read,
// -2 not opened or malformed), the loader's message (empty unless the file
// could not be opened) and the pairs loaded. For the trace of the load.
int sys_lib_conf_result(const char **message, int *pairs);
// The error number of the start-up's failed open of the file (0 when it
// opened, or was never tried because its path was cut).
int sys_lib_conf_errno();
// The slots that hold a pair: after a load that failed, the pairs read
// before the failure, which later requests still reach.
int sys_lib_conf_stored();
// Whether the socket layer runs (it starts on first use, once): a call
// without it fails at the gateway look-up.
bool sys_lib_net_started();

#endif
