// SPDX-License-Identifier: MIT
// The floor: the least a client can do for one request on this machine. It
// resolves the gateway name exactly as the library does, opens a blocking
// TCP connection, sends a ready-made request frame, reads the reply frame
// and closes, with nothing else around it.
#ifndef DOVI_BENCH_FLOOR_H
#define DOVI_BENCH_FLOOR_H

#include <cstddef>
#include <cstdint>

namespace dovi_bench {

// The library's look-up: dotted text through inet_pton, anything else through
// getaddrinfo with AF_INET and SOCK_STREAM hints, first IPv4 address.
// 0 or -1; *ip_net in network order.
int floor_resolve(const char *host, uint32_t *ip_net);

// One request: look-up, connect to port 5692, send frame, receive the 4-byte
// length and the cipher text it announces into reply (reply_cap bytes),
// close. Returns the number of cipher-text bytes received, or -1.
int floor_request(const char *host, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                  size_t reply_cap);

// The same request with the socket steps the library is built to take and
// nothing else of it: a non-blocking socket, a non-blocking connect followed
// by a wait for writability and a look at the pending error, and a readiness
// wait before the send and before each of the two receives. What the library
// costs beyond this is its own work (the cipher, the tables and their locks,
// the registry).
int floor_request_waiting(const char *host, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                          size_t reply_cap);

}  // namespace dovi_bench

#endif
