#!/usr/bin/env python3
"""A scripted SFTP server on stdin/stdout that misbehaves on cue, for the SFTP tests.

It speaks the real packets; the scenario (first argument) says where it breaks the rules.
"""
import select
import struct
import sys
import time

# Unbuffered, so that select() sees every request still waiting to be read.
inp = sys.stdin.buffer.raw
out = sys.stdout.buffer
scenario = sys.argv[1] if len(sys.argv) > 1 else "plain"


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def read_packet():
    (length,) = struct.unpack(">I", read_exact(4))
    body = read_exact(length)
    return body[0], body[1:]


def send(raw):
    out.write(raw)
    out.flush()


# Of the "cut" scenario: the part of the last reply not sent yet.
held = [b""]
# Where each reply is cut in turn: inside its length, type, id, data length and data.
CUTS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 100, -1]


def send_cut(reply, rid):
    """Sends the held tail of the last reply with the head of this one and holds the rest;
    what is held goes on its own once no further request comes soon, so none waits for ever."""
    cut = CUTS[rid % len(CUTS)] % len(reply)
    send(held[0] + reply[:cut])
    held[0] = reply[cut:]
    if not select.select([inp], [], [], 0.05)[0]:
        send(held[0])
        held[0] = b""


# Of the "reversed" scenario: the answers to the READs that came together, kept back.
kept = []


def send_reversed(reply):
    """Answers the READs that arrived together last first, once no further one comes soon."""
    kept.append(reply)
    if not select.select([inp], [], [], 0.05)[0]:
        for r in reversed(kept):
            send(r)
        kept.clear()


def packet(kind, payload):
    return struct.pack(">IB", len(payload) + 1, kind) + payload


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def status(rid, code, message=""):
    return packet(101, u32(rid) + u32(code) + string(message) + string(""))


def version(number, extensions):
    payload = u32(number)
    for name, data in extensions:
        payload += string(name) + string(data)
    return packet(2, payload)


# Ten thousand names for each READDIR of an endless listing.
ENTRIES = b"".join(string("f%d" % i) + string("-") + u32(0) for i in range(10000))


def attrs(size, permissions):
    return u32(5) + u64(size) + u32(permissions)


def entry(name, longname, size, permissions):
    return string(name) + string(longname) + attrs(size, permissions)


FILE, FOLDER = 0o100644, 0o040755
# Names no path below a folder may take, beside one plain file.
FOREIGN = [
    entry(b"ok.txt", "-rw-r--r-- ok.txt", 3, FILE),
    entry(b"a/b", "-rw-r--r-- a/b", 3, FILE),
    entry(b"x/../..", "drwxr-xr-x x/../..", 0, FOLDER),
    entry(b"nul\0cut", "-rw-r--r-- nul", 3, FILE),
    entry(b"", "-rw-r--r-- ", 3, FILE),
    entry(b"/", "drwxr-xr-x /", 0, FOLDER),
]
# Every folder holds a file and a folder of its own, for ever (a server following a link to ".").
ENDLESS = [entry(b"f", "-rw-r--r-- f", 1, FILE), entry(b"d", "drwxr-xr-x d", 0, FOLDER)]


def idle():
    while True:
        time.sleep(60)


def main():
    if scenario == "banner":
        send(b"Welcome to the file server!\r\n")
        idle()
    kind, _ = read_packet()
    assert kind == 1, "INIT first"
    if scenario.startswith("length"):
        # A frame whose length field says this many bytes follow, with nothing after it.
        send(u32(int(scenario[len("length"):])))
        idle()
    if scenario.startswith("version"):
        send(version(int(scenario[len("version"):]), [("a@example.com", "1")]))
        idle()
    extensions = [("statvfs@openssh.com", "2")]
    if scenario.startswith("limits"):
        extensions.append(("limits@openssh.com", "1"))
    send(version(3, extensions))
    while True:
        kind, rest = read_packet()
        (rid,) = struct.unpack(">I", rest[:4])
        body = rest[4:]
        if kind == 200:
            (n,) = struct.unpack(">I", body[:4])
            name = body[4 : 4 + n].decode()
            if name == "limits@openssh.com":
                _, r, w = scenario.split(":")[0], int(scenario.split(":")[1]), int(scenario.split(":")[2])
                send(packet(201, u32(rid) + u64(34000) + u64(r) + u64(w) + u64(64)))
            elif scenario == "statvfs4":
                send(packet(201, u32(rid) + u64(4096) + u64(512) + u64(10) + u64(3)))
            elif scenario == "statvfshuge":
                send(packet(201, u32(rid) + u64(4096) + u64(1 << 32) + u64(1 << 40) + u64(1 << 33) + u64(5) + u64(0) * 6))
            elif scenario == "statvfs":
                send(packet(201, u32(rid) + u64(4096) + u64(512) + u64(10) + u64(3) + u64(2) + u64(0) * 6))
            else:
                send(status(rid, 8, "unsupported"))
        elif kind == 11:  # OPENDIR
            globals()["listed"] = False
            send(packet(102, u32(rid) + string("dir")))
        elif kind == 12:  # READDIR
            names = {"foreignnames": FOREIGN, "endlesstree": ENDLESS}.get(scenario)
            if names is not None and not globals().get("listed"):
                globals()["listed"] = True
                send(packet(104, u32(rid) + u32(len(names)) + b"".join(names)))
            elif names is not None:
                send(status(rid, 1))
            elif scenario == "endlessdir":
                send(packet(104, u32(rid) + u32(10000) + ENTRIES))
            elif scenario == "namecount":
                send(packet(104, u32(rid) + u32(0xFFFFFFFF) + string("only") + string("only") + u32(0)))
            else:
                send(status(rid, 1))
        elif kind == 4:  # CLOSE
            # Leaves a mark, so that a test sees the CLOSE arrived.
            if len(sys.argv) > 2:
                with open(sys.argv[2], "a") as marker:
                    marker.write("closed\n")
            sys.stderr.write("closed\n")
            sys.stderr.flush()
            send(status(rid, 0))
        elif kind == 3:  # OPEN
            send(packet(102, u32(rid) + string("file")))
        elif kind == 5:  # READ
            (hn,) = struct.unpack(">I", body[:4])
            offset, length = struct.unpack(">QI", body[4 + hn : 4 + hn + 12])
            if scenario == "emptydata":
                send(packet(103, u32(rid) + string(b"")))
            elif scenario == "bigdata":
                send(packet(103, u32(rid) + string(b"x" * (length + 1))))
            elif scenario == "wrongkind":
                send(packet(102, u32(rid) + string("h")))
            elif scenario == "readfails" and offset + length > 65536:
                # Everything past the first 64 KiB of the file fails to be read.
                send(status(rid, 4, "Input/output error"))
            elif scenario in ("cut", "reversed"):
                reply = packet(103, u32(rid) + string(bytes((offset + i) % 251 for i in range(length))))
                send_cut(reply, rid) if scenario == "cut" else send_reversed(reply)
            else:
                # Short reads: at most 1000 bytes at a time, each byte its offset modulo 251.
                n = min(length, 1000)
                send(packet(103, u32(rid) + string(bytes((offset + i) % 251 for i in range(n)))))
        elif kind == 6:  # WRITE
            writes = globals().setdefault("writes", [0])
            writes[0] += 1
            if scenario == "secondwritefails" and writes[0] == 2:
                send(status(rid, 4, "No space left on device"))
            elif scenario == "wrongkind":
                send(packet(102, u32(rid) + string("h")))
            else:
                send(status(rid, 0))
        elif kind == 17:  # STAT
            if scenario == "wrongkind":
                send(packet(102, u32(rid) + string("h")))
            else:
                send(packet(105, u32(rid) + u32(1) + u64(5)))
        elif kind == 13 and scenario in ("foreignnames", "endlesstree"):  # REMOVE
            send(status(rid, 0))
        else:
            send(status(rid, 8))


main()
