#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: small valid conversations and a
few near misses for each target. The input layouts are described at the top
of each target's source. Run it again after changing a layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def be(v):
    return struct.pack(">i", v)


def host(v):
    return struct.pack("<i", v)


# ---- hostname_split: 2 bytes of process count - 1, then the text ----------
for name, n, text in [
    ("three", 3, b"node0 node1 node2"),
    ("semicolons", 3, b"a;b;c"),
    ("surplus", 2, b"a b c d"),
    ("empty-name", 2, b"a  b"),
    ("too-few", 4, b"a b"),
    ("one-empty", 1, b""),
    ("trailing", 2, b"x;"),
    ("zero-inside", 2, b"a\x00b c"),
]:
    write("hostname_split", name, struct.pack(">H", n - 1) + text)


# ---- client_reply: flags, nprocs-1, rank, aggr count, addrlen, barriers ----
TOTALVIEW, AGGR, RESET, ABORT, FINALIZE, PIECES, PACED = 1, 2, 4, 8, 16, 32, 64


def reply_header(flags, nprocs, rank, count, addrlen, barriers):
    return bytes([flags, nprocs - 1, rank, count & 0xFF, addrlen, barriers])


def table(nprocs, slot):
    return bytes((j * 7 + k) & 0xFF for j in range(nprocs) for k in range(slot))


def debugger(nprocs, text):
    return b"".join(host(1000 + j) for j in range(nprocs)) + be(len(text)) + text


for name, hdr, stream in [
    ("barriers-finalize", reply_header(FINALIZE | PACED, 2, 1, 0, 12, 2),
     table(2, 12) + b"bbf"),
    ("debugger-tables", reply_header(TOTALVIEW | FINALIZE | PACED, 3, 0, 0, 8, 1),
     table(3, 12) + debugger(3, b"n0 n1 n2\x00") + b"bf"),
    ("debugger-semicolons", reply_header(TOTALVIEW | FINALIZE | PACED, 2, 1, 0, 4, 0),
     table(2, 12) + debugger(2, b"a;b\x00") + b"f"),
    ("aggregation", reply_header(AGGR | FINALIZE | PACED, 2, 0, 1, 16, 0),
     table(2, 16) + b"f"),
    ("aggregation-zero", reply_header(AGGR | FINALIZE | PACED, 3, 2, 0, 8, 1),
     table(3, 8) + b"bf"),
    ("launcher-closes", reply_header(PACED, 1, 0, 0, 12, 1), table(1, 12) + b"b"),
    ("abort-then-finalize", reply_header(ABORT | FINALIZE | PACED, 1, 0, 0, 0, 0),
     table(1, 12) + b"f"),
    ("reset", reply_header(RESET, 1, 0, 0, 12, 0), table(1, 12)),
    ("cut-short", reply_header(0, 4, 3, 0, 12, 0), table(4, 12)[:20]),
    ("pieces", reply_header(PIECES | FINALIZE | PACED, 4, 2, 0, 3, 1),
     table(4, 12) + b"lbf"),
    ("stray-bytes", reply_header(FINALIZE | PACED, 2, 0, 0, 12, 1),
     table(2, 12) + b"lxbf"),
    ("release-unasked", reply_header(0, 1, 0, 0, 12, 0), table(1, 12) + b"b"),
    ("names-too-few", reply_header(TOTALVIEW, 3, 0, 0, 12, 0),
     table(3, 12) + debugger(3, b"n0 n1\x00")),
    ("count-below", reply_header(AGGR, 2, 0, -2, 12, 0), b""),
]:
    write("client_reply", name, hdr + stream)


# ---- engine: nprocs-1, switches, max addrlen / 4, then events --------------
def ev_open(slot):
    return bytes([0 | slot << 2])


def ev_data(slot, data):
    out = b""
    while True:
        chunk, data = data[:255], data[255:]
        out += bytes([1 | slot << 2, len(chunk)]) + chunk
        if not data:
            return out


def ev_close(slot):
    return bytes([2 | slot << 2])


def ev_tick(tens_of_ms):
    return bytes([3, tens_of_ms])


def hello(rank, block, count=0, pid=None, version=2):
    out = be(version) + be(rank) + be(len(block)) + be(count) + block
    return out + (host(pid) if pid is not None else b"")


def split(slot, data, size):
    return b"".join(ev_data(slot, data[i:i + size]) for i in range(0, len(data), size))


DBG, AGG, HELLO_LIMIT, SILENCE = 1, 2, 4, 8
NO_REFUSAL = 0xF0

plain = (bytes([1, NO_REFUSAL, 16]) + ev_open(0) + ev_open(1)
         + ev_data(0, hello(0, b"abcde")) + ev_data(1, hello(1, b"0123456789abcdef"))
         + ev_data(0, b"lb") + ev_data(1, b"b") + ev_data(0, b"f") + ev_data(1, b"f")
         + ev_close(0) + ev_close(1))
write("engine", "two-ranks", plain)

split_hellos = bytes([2, NO_REFUSAL | DBG | AGG, 8])
for r in range(3):
    split_hellos += ev_open(r)
for r in range(3):
    split_hellos += split(r, hello(r, bytes(range(r * 9)), count=1, pid=4000 + r), 3)
for r in range(3):
    split_hellos += ev_data(r, b"bf")
write("engine", "debugger-aggregation-split", split_hellos)

silence = (bytes([0, NO_REFUSAL | HELLO_LIMIT | SILENCE, 4]) + ev_open(0)
           + ev_data(0, hello(0, b"")) + ev_tick(50) + ev_data(0, b"l") + ev_tick(120))
write("engine", "silent-rank", silence)

stalled = (bytes([1, NO_REFUSAL | HELLO_LIMIT, 4]) + ev_open(0) + ev_open(3)
           + ev_data(3, hello(1, b"x")[:10]) + ev_data(0, hello(0, b"x")) + ev_tick(101)
           + ev_open(1) + ev_data(1, hello(1, b"y")))
write("engine", "stalled-hello", stalled)

abort = (bytes([1, NO_REFUSAL, 4]) + ev_open(0) + ev_open(1)
         + ev_data(0, hello(0, b"")) + ev_data(1, hello(1, b"")) + ev_data(1, b"a" + host(3)))
write("engine", "abort", abort)

bad = (bytes([1, 0x20, 4]) + ev_open(0) + ev_open(1) + ev_open(2) + ev_open(3)
       + ev_data(0, hello(0, b"", version=3)) + ev_data(2, hello(1, b""))
       + ev_data(1, hello(0, b"", count=0)) + ev_data(3, hello(0, b"again"))
       + ev_close(3) + ev_open(4) + ev_data(4, hello(1, b"z" * 20)) + ev_open(5)
       + ev_data(5, hello(1, b"")) + ev_data(1, b"bb"))
write("engine", "bad-peers", bad)

closes = (bytes([1, NO_REFUSAL, 4]) + ev_open(0) + ev_open(1)
          + ev_data(0, hello(0, b"")) + ev_data(1, hello(1, b"")) + ev_data(0, b"f")
          + ev_close(0) + ev_close(1))
write("engine", "close-before-finalize", closes)


# ---- link_frames: a piece-size byte, then a stream of frames --------------
def frame(ftype, payload=b""):
    return be(len(payload) + 1) + bytes([ftype]) + payload


def lstr(b):
    return be(len(b)) + b


AGENT_HELLO, RANKS_STARTED, HELLOS, BARRIER_IN, FINALIZED, ABORT = 1, 2, 3, 4, 5, 6
RANK_FAILED, RANK_EXITED, MESSAGE, OUTPUT, HEARTBEAT = 7, 8, 9, 10, 11
RANK_CONNECTED, PMI_FENCE_IN = 12, 13
LAUNCH, REPLY, BARRIER_RELEASE, STDIN, END, PMI_FENCE_OUT = 32, 33, 34, 35, 36, 37
NAME_REQUEST, NAME_ANSWER = 17, 40
PMIX_CONNECT_IN, PMIX_CONNECT_OUT = 18, 41
CONNECT, DISCONNECT = 1, 2
PUBLISH, LOOKUP, UNPUBLISH = 1, 2, 3


def name_pairs(*pairs):
    return be(len(pairs)) + b"".join(lstr(k) + lstr(v) for k, v in pairs)


def name_request(op, rid, rank, wait, pairs):
    return frame(NAME_REQUEST, bytes([op]) + be(rid) + be(rank) + bytes([wait]) + lstr(b"pmi1")
                 + lstr(b"zavare_7") + pairs)


def name_answer(rid, rank, status, key, error, found):
    return frame(NAME_ANSWER, be(rid) + be(rank) + lstr(b"pmi1") + bytes([status]) + lstr(key) + lstr(error) + found)


def pmix_connect_in(op, rid, *ranks):
    return frame(PMIX_CONNECT_IN, bytes([op]) + be(rid) + be(len(ranks)) + b"".join(be(r) for r in ranks))


def pmix_connect_out(rid, ok, error):
    return frame(PMIX_CONNECT_OUT, be(rid) + bytes([ok]) + lstr(error))


def pmi_puts(*puts):
    return be(len(puts)) + b"".join(lstr(k) + lstr(v) + be(r) for k, v, r in puts)


agent_side = (frame(AGENT_HELLO, be(1) + lstr(b"0.3.0") + lstr(bytes(16)) + lstr(b"node-1"))
              + frame(RANKS_STARTED, be(2) + be(0) + be(100) + be(1) + be(101))
              + frame(HELLOS, be(2) + be(0) + be(0) + be(0) + lstr(b"abc")
                      + be(1) + be(0) + be(0) + lstr(b""))
              + frame(RANK_CONNECTED, be(1)) + frame(BARRIER_IN) + frame(HEARTBEAT)
              + frame(OUTPUT, be(1) + bytes([1]) + lstr(b"hello\n"))
              + frame(FINALIZED, be(1)) + frame(RANK_EXITED, be(1) + be(101) + bytes([0]) + be(0) + lstr(b""))
              + frame(ABORT, be(0) + be(3)) + frame(RANK_FAILED, be(0) + lstr(b"silent"))
              + frame(MESSAGE, lstr(b"rejected"))
              + frame(PMI_FENCE_IN, pmi_puts((b"bc-0", b"shm:0", 0), (b"bc-1", b"", 1)))
              + frame(PMI_FENCE_IN, pmi_puts())
              + name_request(PUBLISH, 1, 0, 0, name_pairs((b"svc", b"tag#0$port")))
              + name_request(LOOKUP, 2, 1, 1, name_pairs((b"svc", b""), (b"other", b"")))
              + name_request(UNPUBLISH, 3, 0, 0, name_pairs((b"svc", b"")))
              + pmix_connect_in(CONNECT, 4, 0, 1) + pmix_connect_in(DISCONNECT, 5, 1, 0))
write("link_frames", "agent-side", bytes([0]) + agent_side)
write("link_frames", "agent-side-pieces", bytes([6]) + agent_side)

# Flags: debugger tables, tag output, buffered output (512).
launcher_side = (frame(LAUNCH, be(2) + be(7) + be(30) + be(5 | 512) + lstr(b"/tmp")
                       + be(2) + lstr(b"./app") + lstr(b"-v") + be(1) + lstr(b"A=1")
                       + be(1) + be(1) + be(0) + be(0) + be(0) + be(0) + lstr(b"(vector,(0,2,1))")
                       # address limit, output directory, parts, binding, cpus, hosts, runs
                       + be(65536) + lstr(b"") + be(0) + be(0) + be(1) + be(0) + be(0))
                 + frame(REPLY, lstr(bytes(24))) + frame(BARRIER_RELEASE)
                 + frame(STDIN, lstr(b"input\n")) + frame(STDIN, lstr(b""))
                 + frame(PMI_FENCE_OUT, pmi_puts((b"bc-0", b"shm:0", 0), (b"bc-1", b"x", 1)))
                 + name_answer(1, 0, 0, b"", b"", name_pairs())
                 + name_answer(2, 1, 0, b"", b"", name_pairs((b"svc", b"tag#0$port")))
                 + name_answer(3, 0, 1, b"svc", b"", name_pairs())
                 + name_answer(4, 2, 3, b"", b"an empty name", name_pairs())
                 + pmix_connect_out(4, 1, b"") + pmix_connect_out(5, 0, b"a participant's host is gone")
                 + frame(END, be(15)))
write("link_frames", "launcher-side", bytes([63]) + launcher_side)

for name, data in [
    ("zero-length", be(0)),
    ("oversize", be(1 << 30) + bytes([REPLY])),
    ("unknown-type", frame(14)),
    ("truncated", frame(REPLY, lstr(bytes(10)))[:9]),
    ("bad-kind", frame(RANK_EXITED, be(1) + be(2) + bytes([7]) + be(0))),
    ("huge-list", frame(HELLOS, be(-1))),
    ("trailing", frame(FINALIZED, be(1) + b"x")),
    ("pmi-key-too-long", frame(PMI_FENCE_OUT, pmi_puts((b"k" * 64, b"v", 0)))),
    ("name-bad-op", name_request(9, 1, 0, 0, name_pairs())),
    ("name-bad-status", name_answer(1, 0, 7, b"", b"", name_pairs())),
    ("connect-bad-op", pmix_connect_in(3, 1, 0)),
    ("connect-huge-list", frame(PMIX_CONNECT_IN, bytes([CONNECT]) + be(1) + be(-1))),
]:
    write("link_frames", name, bytes([0]) + data)
# ---- pmi1_wire: ranks-1, then events (rank | 4 = close; else length, bytes) --
def pmi_data(rank, text):
    data = text.encode()
    out = b""
    while True:
        chunk, data = data[:255], data[255:]
        out += bytes([rank, len(chunk)]) + chunk
        if not data:
            return out


def pmi_close(rank):
    return bytes([4 | rank])


INIT = "cmd=init pmi_version=1 pmi_subversion=1\n"
START = INIT + "cmd=get_maxes\ncmd=get_appnum\ncmd=get_my_kvsname\n"

two = bytes([1])
for r in range(2):
    two += pmi_data(r, START + "cmd=get kvsname=kvs_fuzz key=PMI_process_mapping\n")
for r in range(2):
    two += pmi_data(r, "cmd=put kvsname=kvs_fuzz key=a%d value=%s\ncmd=barrier_in\n"
                    % (r, "0a" * 40))
for r in range(2):
    two += pmi_data(r, "cmd=get kvsname=kvs_fuzz key=a%d\ncmd=barrier_in\n" % (1 - r))
for r in range(2):
    two += pmi_data(r, "cmd=finalize\n") + pmi_close(r)
write("pmi1_wire", "two-ranks", two)

write("pmi1_wire", "abort", bytes([0]) + pmi_data(0, INIT + "cmd=abort exitcode=5 message=bye now\n"))
write("pmi1_wire", "refused", bytes([0]) + pmi_data(
    0, INIT + "mcmd=spawn\nnprocs=1\nexecname=x\nendcmd\n"
    "cmd=init pmi_version=2 pmi_subversion=0\ncmd=put kvsname=kvs_fuzz key=k value=1\n"
    "cmd=put kvsname=kvs_fuzz key=k value=2\ncmd=put kvsname=other key=k value=1\n"))
write("pmi1_wire", "names", bytes([1]) + pmi_data(0, INIT + "cmd=publish_name service=s port=p#1$\n")
      + pmi_data(1, INIT + "cmd=lookup_name service=s\ncmd=publish_name service=s port=q\n"
                 "cmd=unpublish_name service=s\ncmd=lookup_name service=none\n")
      + pmi_data(0, "cmd=unpublish_name service=s\ncmd=publish_name service=t port=a b\n"
                 "cmd=lookup_name service=s\ncmd=get_maxes\n"))
write("pmi1_wire", "malformed", bytes([2]) + pmi_data(0, "cmd=get key=\x01\n")
      + pmi_data(1, "hello\n") + pmi_data(2, "key=a cmd=put\n"))
write("pmi1_wire", "left-early", bytes([2]) + pmi_data(0, INIT) + pmi_data(1, "cmd=barrier_in\n")
      + pmi_close(0) + pmi_data(2, "cmd=get_ma") + pmi_close(2))
write("pmi1_wire", "long-line", bytes([0]) + pmi_data(0, "cmd=put value=" + "v" * 2100 + "\n"))
