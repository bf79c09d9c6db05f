#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora under fuzz/corpus/<target>/ from the known-answer
vectors in tests/data and a few hand-made cases. The layouts are the ones
described at the top of each fuzz_<target>.cpp. Run it from anywhere; it
replaces the seed files it writes and leaves others alone."""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def vectors(name):
    with open(os.path.join(DATA, name)) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield line.split()


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def reply_plain(op, body, body_len=None, version=b"VX01", msg_type=2, extra=0x11223344, result=0):
    if body_len is None:
        body_len = len(body)
    return (version + be32(msg_type) + be32(extra) + be32(0) + be32(op) + be32(result)
            + be32(body_len) + body)


replies = [r for r in vectors("replies.txt") if len(r[2]) <= 2 * 96]
frames = list(vectors("request_frames.txt"))

# fuzz_reply: mode, operation, decrypt capacity, data.
seen = set()
for i, (key, op, cipher, verdict, header, *_rest) in enumerate(replies):
    if (verdict, header) in seen:
        continue  # one vector for each outcome is enough
    seen.add((verdict, header))
    write("fuzz_reply", "vector_%02d" % i,
          bytes([0]) + be32(int(op)) + struct.pack(">h", 512) + bytes.fromhex(cipher))
write("fuzz_reply", "plain_accepted", bytes([3]) + be32(7) + struct.pack(">h", 40)
      + reply_plain(7, b"hello"))
write("fuzz_reply", "plain_body_too_long", bytes([3]) + be32(7) + struct.pack(">h", -8)
      + reply_plain(7, b"x" * 8, body_len=485))
write("fuzz_reply", "plain_truncated", bytes([7]) + be32(7) + struct.pack(">h", 16)
      + reply_plain(7, b"0123456789abcdef"))

# fuzz_conf: flags, error-text size - 1, variable values, file content.
def conf(flags, err_size, values, content):
    return bytes([flags, err_size - 1]) + b"".join(v + b"\0" for v in values) + content

write("fuzz_conf", "two_pairs", conf(1, 256, [b""], b"10.0.0.1 80\n10.0.0.2 81\n"))
write("fuzz_conf", "signs_and_forms", conf(1, 256, [b""], b"10.0.0.1\n+0080 0x7f.1 -1\t010.0.0.1 7"))
write("fuzz_conf", "eleven_pairs_bad_last",
      conf(1, 256, [b""], b"".join(b"127.0.0.%d %d\n" % (i, 1000 + i) for i in range(10)) + b"1.2.3.4 0\n"))
write("fuzz_conf", "empty_file", conf(1, 256, [b""], b" \n\t\r\n"))
write("fuzz_conf", "port_then_letters", conf(1, 64, [b""], b"1.2.3.4 80abc 90"))
write("fuzz_conf", "settings", conf(1 | 4 | 8 | 16, 256,
                                    [b"", b"  7s", b"127.0.0.1", frames[0][0].encode()],
                                    b"1.1.1.1 5692"))
write("fuzz_conf", "long_path", conf(2, 256, [b"/" + b"d" * 250], b""))
write("fuzz_conf", "no_file", conf(1 | 32 | 4, 20, [b"/", b"-3"], b""))

# fuzz_api: flags, operation, query, capacity, error-text size, old text, client.
def api(flags, op, query, capacity, err_size, old, client):
    return (bytes([flags]) + be32(op) + be32(query) + struct.pack(">HH", capacity, err_size)
            + bytes([len(old)]) + old + client)

for i, (_key, op, _ts, query, client, *_rest) in enumerate(frames[:5]):
    write("fuzz_api", "frame_%02d" % i, api(0, int(op), int(query), 512, 256, b"", client.encode()))
write("fuzz_api", "null_client_old_text", api(1, 7, 42, 98, 255, b"old text", b"10.1.2.3"))
write("fuzz_api", "short_form_small_buffer", api(64 | 128, 7, 42, 96, 300, b"", b"10.1.2.3"))
write("fuzz_api", "unterminated_error_text", api(16, 7, 42, 97, 21, b"x" * 21, b"1.2.3.4"))

# fuzz_exchange: flags, bytes read first, operation, capacity, [announced],
# cuts, payload.
def exchange(flags, op, capacity, payload, cuts=(), read_first=52, announced=None):
    head = bytes([flags, read_first]) + be32(op) + struct.pack(">H", capacity - 97)
    if announced is not None:
        head += struct.pack(">H", announced)
    head += bytes([len(cuts)]) + b"".join(struct.pack(">H", c) for c in cuts)
    return head + payload

for i, (key, op, cipher, *_rest) in enumerate(replies[:6]):
    c = bytes.fromhex(cipher)
    write("fuzz_exchange", "vector_%02d" % i,
          exchange(0, int(op), 512, be32(len(c)) + c, cuts=(2, 0x8000 | 20)))
write("fuzz_exchange", "plain_accepted", exchange(3, 7, 97, reply_plain(7, b"body bytes")))
write("fuzz_exchange", "announces_600", exchange(1 | 2 | 4, 7, 200, reply_plain(7, b""), announced=600))
write("fuzz_exchange", "reset_at_end", exchange(3 | 8, 7, 300, reply_plain(7, b"abc"), cuts=(20,)))
write("fuzz_exchange", "close_before_reading", exchange(3, 7, 97, reply_plain(7, b"abc"), read_first=0))
