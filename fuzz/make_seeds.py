#!/usr/bin/env python3
"""Writes the seed corpus of the control fuzzer (fuzz/corpus/seeds): one input per command,
each after a session with its I/O thread has started, and a few whole scenarios. The encoding
is the harness's (fuzz/control_fuzz.cpp): a configuration byte, then operations."""
import os
import sys

CMDS = ["START_VS", "STOP_VS", "GET_VS_LIST", "GET_VS_DEV", "GET_DEV_PATH", "GET_BACKING_FILE",
        "GET_SESSION_ERROR", "GET_CHANGED_RECORDS", "UNBLOCK_CHANGE_RECORDS", "LIST_LOCKS",
        "GET_VERSION", "GET_VS_LIST2", "GET_VS_LIST_COUNT", "UNLOAD", "ERROR_CTS", "SET_COW_FILE",
        "START_VS2", "RUN_IO_THREAD", "THREAD_WAIT_TIMEOUT", "NO_THREAD_SHUTDOWN",
        "GET_CHANGED_RECORDS_V2"]
K = {n: i for i, n in enumerate(CMDS)}
EXACT, LONGER = 0, 64  # placement bytes

def cmd(name, caller=0):
    return [0, K[name], caller]

def place(b):
    # The placement byte, and the byte that a short or kernel placement reads when it is made.
    kind = 0 if b < 64 else 1 if b < 128 else 2 + b % 5
    return [b] + ([0] if kind in (2, 6) else [])

def plain(name, b=EXACT):
    # A command that ignores its argument (or takes a fixed reply): 4 or 16 payload bytes.
    n = 4 if name in ("UNBLOCK_CHANGE_RECORDS", "LIST_LOCKS", "GET_VS_LIST_COUNT", "UNLOAD",
                      "ERROR_CTS") else 16
    return cmd(name) + [b] + [0] * n + place(b)[1:]

def ssr(idx=0, part=0, mode=0xC1, backing=0):
    # id (the idx-th listed session, else 0), device (partition), mode, names, bfree
    idb = [0, idx]
    dev = [0 if part == 0 else 3]
    return idb + dev + [mode, backing, 2, 2, 1, 2, 2, 0, 0, 0, 0]

def start(part=0, mode=0xC1, place=EXACT, backing=0):
    return cmd("START_VS2") + [place] + ssr(part=part, mode=mode, backing=backing)

def io_thread(fdk=7, bufk=7):
    return cmd("RUN_IO_THREAD") + [0, 0, fdk, bufk, 1, 0]

def write(part=0, first=3, n=1, seed=0x11, caller=0):
    return [7, part, n - 1, first, seed, caller]

def read_orig(part=0, first=0, n=8):
    return [9, part, n - 1, first]

def vsk(kind=0, first=0, n=4, seed=0):
    k = [1, kind] if kind < 2 else [0]
    return [10] + k + [0, n - 1, first, seed, 1]

def stop(place=EXACT):
    return cmd("STOP_VS") + [place] + ssr()

def id_cmd(name, b=EXACT, idx=0):
    return cmd(name) + [b] + ssr(idx) + place(b)[1:]

def string_cmd(name, b=EXACT):
    return cmd(name) + [b, 0, 0, 0] + place(b)[1:]

def records(name, size=4, place=EXACT):
    return cmd(name) + [2, size, place, place]

PRELUDE = [0] + start() + io_thread() + write() + write(part=0, first=9, n=4, seed=0x22)

seeds = {}
per_cmd = {
    "START_VS": cmd("START_VS") + [EXACT] + ssr(),
    "STOP_VS": stop(),
    "GET_VS_LIST": cmd("GET_VS_LIST") + [LONGER],
    "GET_VS_DEV": id_cmd("GET_VS_DEV", LONGER),
    "GET_DEV_PATH": string_cmd("GET_DEV_PATH"),
    "GET_BACKING_FILE": string_cmd("GET_BACKING_FILE", LONGER),
    "GET_SESSION_ERROR": string_cmd("GET_SESSION_ERROR"),
    "GET_CHANGED_RECORDS": records("GET_CHANGED_RECORDS"),
    "UNBLOCK_CHANGE_RECORDS": plain("UNBLOCK_CHANGE_RECORDS"),
    "LIST_LOCKS": plain("LIST_LOCKS"),
    "GET_VERSION": plain("GET_VERSION", LONGER),
    "GET_VS_LIST2": cmd("GET_VS_LIST2") + [EXACT, 8, LONGER],
    "GET_VS_LIST_COUNT": plain("GET_VS_LIST_COUNT"),
    "UNLOAD": plain("UNLOAD") + start(part=1),
    "ERROR_CTS": plain("ERROR_CTS") + write(first=20) + records("GET_CHANGED_RECORDS_V2", 2),
    "SET_COW_FILE": plain("SET_COW_FILE", 255),
    "START_VS2": start(part=1, mode=0xC0, backing=1),
    "RUN_IO_THREAD": io_thread(fdk=0, bufk=0),
    "THREAD_WAIT_TIMEOUT": id_cmd("THREAD_WAIT_TIMEOUT"),
    "NO_THREAD_SHUTDOWN": start(part=1, backing=2) + id_cmd("NO_THREAD_SHUTDOWN", idx=1),
    "GET_CHANGED_RECORDS_V2": records("GET_CHANGED_RECORDS_V2", 3, LONGER),
}
assert sorted(per_cmd) == sorted(CMDS)
for i, name in enumerate(CMDS):
    seeds["%02d-%s" % (i, name.lower())] = PRELUDE + per_cmd[name] + vsk()

seeds["30-unknown-command"] = [0, 0, 21, 0, 3, 1]
seeds["39-records-wait"] = PRELUDE + records("GET_CHANGED_RECORDS", 20) + write(first=50)
seeds["31-life-1k"] = ([1] + start() + io_thread() + write(first=5, n=8) + vsk(0, 0, 16)
                       + vsk(1, 2, 2, 0x33) + vsk(0, 0, 8) + records("GET_CHANGED_RECORDS", 8)
                       + stop())
seeds["32-unmount-mount"] = PRELUDE + [12, 1] + start(part=1) + [12, 1] + start(part=1)
seeds["33-reopen"] = PRELUDE + write(first=30) + [13] + records("GET_CHANGED_RECORDS", 2)
seeds["34-reload"] = [0] + start() + [14] + start() + io_thread() + vsk()
seeds["35-fault"] = [0, 15, 0, 5] + start() + io_thread() + write() + vsk()
seeds["36-discard"] = PRELUDE + [11, 0, 3, 4, 0, 0] + vsk(0, 4, 4) + read_orig(0, 0, 16)
seeds["37-children"] = ([0] + start() + cmd("RUN_IO_THREAD", 7) + [0, 0, 0, 7, 7, 1, 0]
                        + write(caller=1) + write(first=40, caller=2) + stop())
seeds["38-placements"] = PRELUDE + sum((id_cmd("GET_VS_DEV", 128 + p) for p in range(5)), [])

# A snapshot read racing a stop and an unload; a write racing a start on the same partition.
# (the racing command has no opcode of its own)
seeds["40-race-read-stop"] = PRELUDE + [16, 1, 15, 0, 0] + stop()[1:]
seeds["41-race-read-unload"] = PRELUDE + [16, 1, 7, 2, 0] + plain("UNLOAD")[1:]
seeds["42-race-write-start"] = [0] + [16, 0, 15, 0, 0, 0x44] + start()[1:] + io_thread() + vsk(0, 0, 16)

# A wait given right after an I/O thread with too short a staging buffer was counted (it is
# kept, disabled, and signals the waiters after its checks).
seeds["43-wait-after-short-staging"] = [0] + start() + io_thread(bufk=0) + id_cmd("THREAD_WAIT_TIMEOUT")

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "seeds")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(b & 0xFF for b in data))
print(len(seeds), "seeds in", out)
