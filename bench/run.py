#!/usr/bin/env python3
"""Times pixtab against the floor of decoding plus writing, side by side.

For each benchmark image, runs `pixtab IN OUT` and `floor IN OUT BYTES` in turn
(A B A B ...), each as a whole process, and prints the median wall time of
each, the median of the per-pair ratios pixtab/floor, and the peak resident
memory of each process.  The floor decodes IN with pixtab's own loader and
writes as many bytes as pixtab's table of IN has (this script passes the
size) from a ready buffer, so the ratio is what producing the text costs
over the unavoidable work.

With --previous PROGRAM an earlier pixtab runs as a third process in each
round (A B C A B C ...), and the median of the per-round ratios
pixtab/previous is printed too.  With --wine the Windows build is timed
under Wine instead: pixtab.exe and the floor, cross-built for Windows the
same way (MinGW-w64, libpng from --windows-deps as .ci/windows makes it)
into DIR/windows; --previous then names an earlier pixtab.exe.

usage: bench/run.py [--pairs N] [--size WxH] [--build DIR] [--keep]
                    [--previous PROGRAM] [--wine] [--windows-deps DIR]
Builds into DIR (default build-bench) with CMake, makes the images there
once, and writes the outputs next to them.
"""

import argparse
import atexit
import filecmp
import os
import statistics
import subprocess
import sys
import time

IMAGES = ["rgb8", "grey8", "grey1", "palette4", "rgba16", "rgb8-interlaced"]


def run_once(argv):
    """Runs argv; returns (wall seconds, peak RSS in KiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed with status {proc.returncode}")
    return wall, usage.ru_maxrss


def timed(argv, out):
    if os.path.exists(out):
        os.unlink(out)
    return run_once(argv)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--size", default="4000x3000")
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--keep", action="store_true",
                        help="keep the table files after the run")
    parser.add_argument("--previous", metavar="PROGRAM",
                        help="an earlier pixtab to time alongside")
    parser.add_argument("--wine", action="store_true",
                        help="time the Windows build under Wine")
    parser.add_argument("--windows-deps", default="build-windows/deps",
                        help="libpng for Windows (from .ci/windows-libpng)")
    parser.add_argument("images", nargs="*", default=IMAGES)
    args = parser.parse_args()
    if args.pairs < 5:
        sys.exit("--pairs must be at least 5")

    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    subprocess.run(["cmake", "-S", top, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DPIXTAB_BENCH=ON", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    pixtab = [os.path.join(build, "pixtab")]
    floor = [os.path.join(build, "bench", "floor")]
    previous = [os.path.abspath(args.previous)] if args.previous else []
    if args.wine:
        pixtab, floor = windows_programs(top, build, os.path.abspath(args.windows_deps))
        previous = ["wine"] + previous if previous else []

    width, height = args.size.split("x")
    work = os.path.join(build, f"images-{args.size}")
    os.makedirs(work, exist_ok=True)
    stamp = os.path.join(work, "done")
    if not os.path.exists(stamp):
        subprocess.run([os.path.join(build, "bench", "gen_images"), work, width, height],
                       check=True, stdout=subprocess.DEVNULL)
        open(stamp, "w").close()

    print(f"{args.size}, {args.pairs} pairs, {os.cpu_count()} cpus"
          f"{', under Wine' if args.wine else ''}; medians of wall time, peak RSS")
    print(f"{'image':<16} {'pixtab s':>9} {'floor s':>9} {'ratio':>6} "
          f"{'pixtab MiB':>11} {'floor MiB':>10} {'table MiB':>10}"
          + (f" {'previous s':>11} {'/previous':>9}" if previous else ""))
    worst = 0.0
    for name in args.images:
        png = os.path.join(work, name + ".png")
        out_a = os.path.join(work, name + ".pixtab.txt")
        out_b = os.path.join(work, name + ".floor.txt")
        out_c = os.path.join(work, name + ".previous.txt")
        cmd_a = pixtab + [png, out_a]
        timed(cmd_a, out_a)  # warm-up, and the size of the table
        size = os.path.getsize(out_a)
        cmd_b = floor + [png, out_b, str(size)]
        timed(cmd_b, out_b)
        cmd_c = previous + [png, out_c]
        if previous:
            timed(cmd_c, out_c)
            if not filecmp.cmp(out_a, out_c, shallow=False):
                sys.exit(f"{name}: the previous pixtab wrote another table")
        walls_a, walls_b, walls_c, ratios, ratios_c, rss_a, rss_b = [], [], [], [], [], [], []
        for _ in range(args.pairs):
            wa, ma = timed(cmd_a, out_a)
            wb, mb = timed(cmd_b, out_b)
            walls_a.append(wa)
            walls_b.append(wb)
            ratios.append(wa / wb)
            rss_a.append(ma)
            rss_b.append(mb)
            if previous:
                wc, _ = timed(cmd_c, out_c)
                walls_c.append(wc)
                ratios_c.append(wa / wc)
        ratio = statistics.median(ratios)
        worst = max(worst, ratio)
        print(f"{name:<16} {statistics.median(walls_a):9.3f} "
              f"{statistics.median(walls_b):9.3f} {ratio:6.2f} "
              f"{max(rss_a) / 1024:11.1f} {max(rss_b) / 1024:10.1f} "
              f"{size / 2**20:10.1f}"
              + (f" {statistics.median(walls_c):11.3f} "
                 f"{statistics.median(ratios_c):9.2f}" if previous else ""), flush=True)
        if not args.keep:
            for out in (out_a, out_b, out_c):
                if os.path.exists(out):
                    os.unlink(out)
    print(f"worst ratio {worst:.2f}")


def windows_programs(top, build, deps):
    """Cross-builds pixtab.exe and the floor for Windows into build/windows
    and readies Wine: its prefix beside deps (as .ci/windows makes it,
    unless WINEPREFIX is set) and one wineserver for the whole run.
    Returns the two commands."""
    windows = os.path.join(build, "windows")
    subprocess.run(["cmake", "-S", top, "-B", windows, "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(top, "cmake",
                                                             "mingw-w64-x86_64.cmake"),
                    "-DCMAKE_FIND_ROOT_PATH=" + deps,
                    "-DPIXTAB_BENCH=ON", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", windows, "-j2", "--target", "pixtab", "floor"],
                   check=True, stdout=subprocess.DEVNULL)
    os.environ.setdefault("WINEPREFIX", os.path.join(os.path.dirname(deps), "wine"))
    os.environ["WINEDEBUG"] = "-all"
    if not os.path.exists(os.path.join(os.environ["WINEPREFIX"], "system.reg")):
        sys.exit(f"no Wine prefix in {os.environ['WINEPREFIX']}: run .ci/windows first")
    subprocess.run(["wineserver", "-p"], check=True)
    atexit.register(subprocess.run, ["wineserver", "-k"])
    return (["wine", os.path.join(windows, "pixtab.exe")],
            ["wine", os.path.join(windows, "bench", "floor.exe")])


if __name__ == "__main__":
    main()
