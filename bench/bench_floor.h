// SPDX-License-Identifier: MIT
// The floor: the least a client can do for one request of this protocol.
// It does the design's work and nothing else, with code of its own: a fresh
// look-up of the gateway name, a socket made non-blocking in the same call,
// a non-blocking connect, its wait and a look at the pending error, the
// 36-byte request encrypted afresh and sent without a wait, one receive per
// readiness until the reply frame is in, close, and the reply decrypted and
// its zero trailer checked.
#ifndef DOVI_BENCH_FLOOR_H
#define DOVI_BENCH_FLOOR_H

#include <cstddef>
#include <cstdint>

namespace dovi_bench {

// The library's look-up: dotted text through inet_pton, anything else through
// getaddrinfo with AF_INET and SOCK_STREAM hints, first IPv4 address.
// 0 or -1; *ip_net in network order.
int floor_resolve(const char *host, uint32_t *ip_net);

// What one request sends: the operation, and the request body's 8 bytes.
struct floor_query {
  uint32_t operation;
  uint8_t body[8];
};

// One request to host:5692 under the 16-byte key. Returns the length of the
// decrypted reply plaintext (header and body), or -1. With fast_open the
// socket asks for TCP Fast Open (TCP_FASTOPEN_CONNECT): once the server's
// cookie is known, the request rides in the SYN.
int floor_request(const char *host, const floor_query &query, const uint8_t key[16],
                  bool fast_open = false);

}  // namespace dovi_bench

#endif
