/* SPDX-License-Identifier: MIT */
/*
 * dovi_client_api: one encrypted netbar level request to a gateway per call.
 *
 * Each call runs synchronously on the caller's thread: it looks the gateway
 * up, connects (failing over across the configured servers), sends one
 * request, reads one reply and copies its body into the caller's buffer.
 * Both functions may be called from any number of threads at once.
 *
 * Telling a failure from a server result: the result code alone cannot do
 * it, because a server may send any value as its result, -1 and the codes
 * below included. The error text can: it is empty after an accepted reply
 * and holds a message after every failure.
 *
 * Calling convention: both functions are cdecl (the caller removes the
 * arguments) and exported under their plain, undecorated names, also from
 * the 32-bit Windows DLL. A host that looks them up at run time
 * (GetProcAddress, dlsym) casts to the two pointer types at the end of this
 * header; P/Invoke needs CallingConvention.Cdecl.
 */
#ifndef DOVI_CLIENT_API_H
#define DOVI_CLIENT_API_H

#include <stdint.h>

#if defined(_WIN32)
#define DOVI_CALL __cdecl
#if defined(DOVI_BUILDING_LIBRARY)
#define DOVI_EXPORT __declspec(dllexport)
#else
#define DOVI_EXPORT __declspec(dllimport)
#endif
#else
#define DOVI_CALL
#if defined(DOVI_BUILDING_LIBRARY)
#define DOVI_EXPORT __attribute__((visibility("default")))
#else
#define DOVI_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Smallest reply buffer: the 96-byte failure filler and a terminator. */
#define REPLY_BUF_MIN 97
/* Smallest error-text buffer. */
#define ERR_TEXT_MIN 256
/* Largest reply body a gateway may send. */
#define REPLY_BODY_MAX 484
/* The gateway's TCP port. */
#define GATEWAY_PORT 5692

/*
 * Failure codes of the exchange with the gateway (never renumbered). The
 * functions' own failures (bad arguments, a reply buffer below
 * REPLY_BUF_MIN, a failed name look-up, a malformed key setting) return -1.
 */
#define REQ_ERR_VERSION 1   /* reply unreadable or not version "VX01" */
#define REQ_ERR_MSG_TYPE 2  /* reply is not of the reply type */
#define REQ_ERR_OPERATION 3 /* reply answers another operation */
#define REQ_ERR_RECV 4      /* reply did not arrive whole */
#define REQ_ERR_BODY_LEN 5  /* reply body too long (or longer than the buffer) */
#define REQ_ERR_FRAME_LEN 6 /* reply announces more than 512 bytes */
#define REQ_ERR_READ_CONF 8 /* no server table */
#define REQ_ERR_CONNECT 9   /* no server could be connected */
#define REQ_ERR_SEND 10     /* request not sent whole */

/*
 * Send one netbar level request about one client.
 *
 *   operation    operation code; the reply must echo it
 *   query_value  sent as the first 4 body bytes, big-endian
 *   client_ip    the client's IPv4 address as dotted text; text that is not
 *                an address is sent as 255.255.255.255
 *   reply_buf    receives the reply body (no terminator is added)
 *   reply_len    in: capacity of reply_buf, at least REPLY_BUF_MIN;
 *                out: the number of body bytes written
 *   err_text     receives the error text, always NUL-terminated
 *   err_size     size of err_text, at least ERR_TEXT_MIN
 *
 * Returns the server's result after an accepted reply, with err_text empty.
 * On failure err_text holds the reason, reply_buf holds 96 letters 'a' and
 * reply_len is 96 (a buffer below REPLY_BUF_MIN, or a failed argument test
 * with a capacity of at most REPLY_BUF_MIN, keeps its stated length), and
 * the result is -1 or a REQ_ERR_* code.
 */
DOVI_EXPORT int32_t DOVI_CALL DOVIRA_api_req_netbar_lv(int32_t operation, uint32_t query_value,
                                                       const char *client_ip, uint8_t *reply_buf,
                                                       uint32_t *reply_len, char *err_text,
                                                       uint32_t err_size);

/*
 * The same request, also handing back the reply header's extra value.
 *
 *   extra_buf    receives the reply's extra value whenever a reply header
 *                could be read, even if the reply was then rejected
 *   extra_len    set to 4 once the exchange has run (may be NULL)
 */
DOVI_EXPORT int32_t DOVI_CALL DOVIRA_api_req_netbar_lv_ext(int32_t operation, uint32_t query_value,
                                                           const char *client_ip,
                                                           uint8_t *reply_buf, uint32_t *reply_len,
                                                           char *err_text, uint32_t err_size,
                                                           int32_t *extra_buf, uint32_t *extra_len);

/* The two functions' pointer types, calling convention included. */
typedef int32_t(DOVI_CALL *DOVIRA_api_req_netbar_lv_fn)(int32_t, uint32_t, const char *, uint8_t *,
                                                        uint32_t *, char *, uint32_t);
typedef int32_t(DOVI_CALL *DOVIRA_api_req_netbar_lv_ext_fn)(int32_t, uint32_t, const char *,
                                                            uint8_t *, uint32_t *, char *, uint32_t,
                                                            int32_t *, uint32_t *);

#ifdef __cplusplus
}
#endif

#endif /* DOVI_CLIENT_API_H */
