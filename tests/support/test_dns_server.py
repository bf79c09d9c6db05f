#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A DNS server of the tests' own, on one loopback address.

Answers A queries for one name as a control file says, re-read on every
query, so that a test can switch it while it runs:

    answer A.B.C.D   an A record (AAAA and other types: no data)
    late MS A.B.C.D  the same answer, sent MS milliseconds after the query
                     (UDP; over TCP it is sent at once)
    silent           no reply at all
    servfail         rcode SERVFAIL
    nxdomain         rcode NXDOMAIN

Any other name is answered NXDOMAIN (unless the mode is silent). The
number of queries seen so far (every query, answered or not) is written to
the count file after each one, by rename, so a reader never sees half a
number. The server stops by itself after --lifetime seconds or as soon as
the process that started it ends.
"""

import argparse
import ipaddress
import os
import select
import socket
import struct
import sys
import time

RCODE_SERVFAIL = 2
RCODE_NXDOMAIN = 3
TYPE_A = 1
CLASS_IN = 1
POLL_SECONDS = 0.2
TCP_READ_SECONDS = 2.0


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--addr", required=True, help="loopback address to bind")
    parser.add_argument("--name", required=True, help="the one name answered")
    parser.add_argument("--control", required=True, help="control file")
    parser.add_argument("--count-file", help="file that receives the query count")
    parser.add_argument("--lifetime", type=float, default=600.0,
                        help="seconds before the server stops by itself")
    parser.add_argument("--port", type=int, default=53, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not ipaddress.ip_address(args.addr).is_loopback:
        parser.error("--addr must be a loopback address: " + args.addr)
    return args


def read_mode(path, previous):
    """Returns (mode, address bytes or None, delay in seconds). A missing
    control file (being
    replaced) keeps the previous mode; one that cannot be read or parsed
    gives SERVFAIL and a line on stderr."""
    try:
        with open(path, encoding="ascii") as f:
            words = f.read().split()
    except FileNotFoundError:
        return previous
    except (OSError, UnicodeDecodeError) as err:
        print("test_dns_server: control file: %s" % err, file=sys.stderr)
        return "servfail", None, 0.0
    if len(words) == 2 and words[0] == "answer":
        try:
            return "answer", ipaddress.IPv4Address(words[1]).packed, 0.0
        except ValueError:
            pass
    if len(words) == 3 and words[0] == "late" and words[1].isdigit():
        try:
            return ("answer", ipaddress.IPv4Address(words[2]).packed,
                    int(words[1]) / 1000.0)
        except ValueError:
            pass
    if len(words) == 1 and words[0] in ("silent", "servfail", "nxdomain"):
        return words[0], None, 0.0
    print("test_dns_server: control file: cannot use %r" % " ".join(words),
          file=sys.stderr)
    return "servfail", None, 0.0


def parse_question(msg):
    """Returns (id, flags, question bytes, name, qtype) or None."""
    if len(msg) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", msg[:6])
    if qdcount != 1 or flags & 0x8000:
        return None
    labels = []
    pos = 12
    while True:
        if pos >= len(msg):
            return None
        length = msg[pos]
        if length & 0xC0:
            return None
        pos += 1
        if length == 0:
            break
        if pos + length > len(msg):
            return None
        labels.append(msg[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(msg):
        return None
    qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
    question = msg[12:pos + 4]
    return qid, flags, question, ".".join(labels).lower(), qtype, qclass


def build_reply(msg, name, mode, address):
    """The reply to one query, or None when the server stays silent."""
    parsed = parse_question(msg)
    if parsed is None or mode == "silent":
        return None
    qid, flags, question, qname, qtype, qclass = parsed
    rcode = 0
    answers = b""
    if mode == "servfail":
        rcode = RCODE_SERVFAIL
    elif qname != name or mode == "nxdomain":
        rcode = RCODE_NXDOMAIN
    elif qtype == TYPE_A and qclass == CLASS_IN:
        # Name by pointer to the question, TTL 0: the resolver keeps nothing.
        answers = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 0, 4) + address
    # QR, AA, the query's RD, RA.
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", qid, reply_flags, 1,
                         1 if answers else 0, 0, 0)
    return header + question + answers


def write_count(path, count):
    if not path:
        return
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d\n" % count)
    os.replace(tmp, path)


def read_tcp_query(conn):
    conn.settimeout(TCP_READ_SECONDS)
    data = b""
    try:
        while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
            chunk = conn.recv(4096)
            if not chunk:
                return None
            data += chunk
    except OSError:
        return None
    length = struct.unpack("!H", data[:2])[0]
    return data[2:2 + length]


def serve(args):
    name = args.name.rstrip(".").lower()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.addr, args.port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((args.addr, args.port))
    tcp.listen(8)
    parent = os.getppid()
    end = time.monotonic() + args.lifetime
    count = 0
    mode_now = ("servfail", None, 0.0)
    # Late UDP answers: (when, reply, peer), in the order they are due.
    late = []
    write_count(args.count_file, count)
    while time.monotonic() < end and os.getppid() == parent:
        wait = POLL_SECONDS
        if late:
            wait = max(0.0, min(wait, late[0][0] - time.monotonic()))
        ready, _, _ = select.select([udp, tcp], [], [], wait)
        while late and late[0][0] <= time.monotonic():
            _, reply, peer = late.pop(0)
            try:
                udp.sendto(reply, peer)
            except OSError:
                pass
        for sock in ready:
            if sock is udp:
                try:
                    msg, peer = udp.recvfrom(4096)
                except OSError:
                    continue
                conn = None
            else:
                try:
                    conn, _ = tcp.accept()
                except OSError:
                    continue
                msg = read_tcp_query(conn)
                if msg is None:
                    conn.close()
                    continue
            count += 1
            mode_now = read_mode(args.control, mode_now)
            mode, address, delay = mode_now
            reply = build_reply(msg, name, mode, address)
            write_count(args.count_file, count)
            if conn is None and reply is not None and delay > 0:
                late.append((time.monotonic() + delay, reply, peer))
                late.sort(key=lambda entry: entry[0])
                continue
            if conn is None:
                if reply is not None:
                    try:
                        udp.sendto(reply, peer)
                    except OSError:
                        pass
                continue
            if reply is not None:
                try:
                    conn.sendall(struct.pack("!H", len(reply)) + reply)
                except OSError:
                    pass
            conn.close()
    udp.close()
    tcp.close()


def main():
    args = parse_args()
    try:
        serve(args)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
