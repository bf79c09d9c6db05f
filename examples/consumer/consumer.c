// SPDX-License-Identifier: MIT
/*
 * A small program of a library user: one ordinary and one extended request,
 * built against an installed dovi_client_api. The gateway comes from
 * DOVIRA_GATEWAY_HOST in the environment, read when the library loads.
 * Exit status 0 when both requests got an accepted reply.
 */
#include <dovi_client_api.h>
#include <stdio.h>

/* Prints one call's outcome; returns 1 when the reply was accepted. */
static int report(const char *form, int32_t result, const char *err_text, const uint8_t *reply,
                  uint32_t reply_len) {
  if (err_text[0] != '\0') {
    /* A failure of the library: -1 or a REQ_ERR_* code, and the reason. */
    printf("%s: failed with %d: %s\n", form, (int)result, err_text);
    return 0;
  }
  /* An accepted reply: result is the server's own, whatever its value. */
  printf("%s: server result %d, body \"%.*s\"\n", form, (int)result, (int)reply_len,
         (const char *)reply);
  return 1;
}

int main(void) {
  uint8_t reply[REPLY_BODY_MAX];
  uint32_t reply_len = sizeof reply;
  char err_text[ERR_TEXT_MIN];
  int32_t extra = 0;
  uint32_t extra_len = 0;
  int32_t result;
  int accepted = 0;

  result =
      DOVIRA_api_req_netbar_lv(1001, 42, "10.1.2.3", reply, &reply_len, err_text, sizeof err_text);
  accepted += report("ordinary", result, err_text, reply, reply_len);

  reply_len = sizeof reply;
  result = DOVIRA_api_req_netbar_lv_ext(1002, 43, "10.1.2.4", reply, &reply_len, err_text,
                                        sizeof err_text, &extra, &extra_len);
  accepted += report("extended", result, err_text, reply, reply_len);
  printf("extended: extra %d, extra_len %u\n", (int)extra, (unsigned)extra_len);

  return accepted == 2 ? 0 : 1;
}
