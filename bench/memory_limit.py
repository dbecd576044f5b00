#!/usr/bin/env python3
"""Runs pixtab under memory cgroup limits that step across an image's size.

For each limit, from the image's pixels plus FROM KiB to its pixels plus TO
KiB in steps of STEP KiB, makes a memory cgroup with that limit below this
process's own, runs `pixtab IN OUT` in it, removes the cgroup again and
prints the limit and what came of the run: "converts", "refused" (exit 1
with pixtab's message) or "KILLED" by a signal (the kernel's OOM killer),
with the size of the table left behind.  No step should be killed.  The
image is a greyscale one of WxH, every row one value, whose file is about
a thousandth of its pixels.

With --peak, runs `pixtab IN /dev/null` once in a cgroup without a limit
instead and prints the most memory the cgroup was charged
(memory.max_usage_in_bytes on cgroup v1, memory.peak on v2) against the
pixels: what the process needs besides them, short of the table's page
cache (written to a file, that grows without a limit).

usage: bench/memory_limit.py [--pixtab PROGRAM] [--size WxH] [--from KiB]
                             [--to KiB] [--step KiB] [--dir DIR] [--peak]
Root only; cgroup v1 (the memory hierarchy at /sys/fs/cgroup/memory) or v2.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def flat_rows_png(width, height):
    raw = bytearray()
    for y in range(height):
        raw += b"\0" + bytes([y % 256]) * width

    def chunk(kind, data):
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def own_cgroup():
    """The directory of this process's memory cgroup and its limit file."""
    v1 = v2 = None
    with open("/proc/self/cgroup") as lines:
        for line in lines:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                v1 = path
            elif number == "0" and controllers == "":
                v2 = path
    if v1 is not None and os.path.isdir("/sys/fs/cgroup/memory"):
        return "/sys/fs/cgroup/memory" + v1.rstrip("/"), "memory.limit_in_bytes", False
    if v2 is not None and os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return "/sys/fs/cgroup" + v2.rstrip("/"), "memory.max", True
    sys.exit("no memory cgroup hierarchy at /sys/fs/cgroup/memory or /sys/fs/cgroup")


class Cgroup:
    def __init__(self, limit):
        parent, self.limit_file, self.v2 = own_cgroup()
        if self.v2:
            with open(parent + "/cgroup.subtree_control", "w") as control:
                control.write("+memory")
        self.path = "%s/pixtab-bench-%d" % (parent, os.getpid())
        os.mkdir(self.path)
        if limit is not None:
            with open(self.path + "/" + self.limit_file, "w") as out:
                out.write(str(limit))

    def run(self, argv, cwd):
        """Runs argv in the cgroup: its exit status (negative: the signal)."""
        shell = 'echo $$ > "$0" && exec "$@"'
        return subprocess.run(["/bin/sh", "-c", shell, self.path + "/cgroup.procs"] + argv,
                              cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE).returncode

    def peak(self):
        name = "memory.peak" if self.v2 else "memory.max_usage_in_bytes"
        with open(self.path + "/" + name) as number:
            return int(number.read())

    def remove(self):
        for _ in range(100):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.01)
        os.rmdir(self.path)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n\n")[0])
    parser.add_argument("--pixtab", default="build/pixtab")
    parser.add_argument("--size", default="12000x12000")
    parser.add_argument("--from", dest="start", type=int, default=0)
    parser.add_argument("--to", type=int, default=17 * 1024)
    parser.add_argument("--step", type=int, default=256)
    parser.add_argument("--dir")
    parser.add_argument("--peak", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("memory cgroups are made by root")
    width, height = (int(side) for side in args.size.split("x"))
    pixels = width * height
    pixtab = os.path.abspath(args.pixtab)
    work = tempfile.mkdtemp(prefix="pixtab-memory-", dir=args.dir)
    try:
        with open(os.path.join(work, "in.png"), "wb") as png:
            png.write(flat_rows_png(width, height))
        table = os.path.join(work, "out.txt")
        if args.peak:
            cgroup = Cgroup(None)
            try:
                status = cgroup.run([pixtab, "in.png", "/dev/null"], work)
                peak = cgroup.peak()
            finally:
                cgroup.remove()
            print("%s to /dev/null: exit %d, cgroup peak %d KiB: pixels %d KiB + %d KiB"
                  % (args.size, status, peak // 1024, pixels // 1024, (peak - pixels) // 1024))
            return
        print("%s grey8, pixels %d KiB" % (args.size, pixels // 1024))
        print("%12s %12s  %s" % ("limit KiB", "over pixels", "outcome"))
        killed = 0
        for over in range(args.start, args.to + 1, args.step):
            limit = (pixels // 1024 + over) * 1024
            cgroup = Cgroup(limit)
            try:
                status = cgroup.run([pixtab, "in.png", "out.txt"], work)
            finally:
                cgroup.remove()
            left = os.path.getsize(table) if os.path.exists(table) else None
            if status == 0:
                outcome = "converts"
            elif status == 1:
                outcome = "refused"
            elif status < 0:
                outcome = "KILLED (signal %d)" % -status
                killed += 1
            else:
                outcome = "exit %d" % status
            if status != 0 and left is not None:
                outcome += ", table left: %d MB" % (left // 1000000)
            print("%12d %+12d  %s" % (limit // 1024, over, outcome), flush=True)
            if os.path.exists(table):
                os.remove(table)
        print("killed: %d" % killed)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
