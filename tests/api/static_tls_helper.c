/* SPDX-License-Identifier: MIT */
/* A plug-in of some other vendor's, as a host may load it beside ours: it
 * holds TLS_BYTES bytes of initial-exec thread-local storage, which the
 * loader must place in the static TLS reserve. A struct keeps the block's
 * alignment at 1, so helpers of different sizes add up byte for byte. */
struct reserve {
  char bytes[TLS_BYTES];
};
static __thread struct reserve held __attribute__((tls_model("initial-exec")));

char *static_tls_helper_bytes(void) { return held.bytes; }
