// SPDX-License-Identifier: MIT
// The server table and its configuration file, "sys_svr.conf": up to ten
// servers, slot 0 the gateway's, read once at load and taken by each call as
// a snapshot. Results: 0, -1 general failure, -2 configuration failure.
#ifndef DOVI_SYS_SVR_TABLE_H
#define DOVI_SYS_SVR_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sys/sys_platform.h"

constexpr int SVR_MAX = 10;
// The configuration file's path holds at most SYS_PATH_MAX characters; on
// Windows a character takes up to four bytes of UTF-8, hence SYS_PATH_BUF.
constexpr int SYS_PATH_MAX = 255;
constexpr int SYS_PATH_BUF = SYS_PATH_MAX * 4 + 1;

extern const char SYS_CONF_FILE_NAME[];  // "sys_svr.conf"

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
extern sys_lock svr_table_lock;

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

#endif
