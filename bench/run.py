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
pixtab/previous is printed too; its table must be the same.  --baseline
REV builds that earlier pixtab from the git revision REV (a tag, a branch,
a commit: the previous release, or main before a change) into
DIR/baseline-COMMIT and uses it.  With --wine the Windows build is timed
under Wine instead: pixtab.exe and the floor, cross-built for Windows the
same way (MinGW-w64, libpng from --windows-deps as .ci/windows makes it)
into DIR/windows; --previous then names an earlier pixtab.exe.

usage: bench/run.py [--pairs N] [--size WxH] [--build DIR] [--keep]
                    [--previous PROGRAM | --baseline REV] [--wine]
                    [--windows-deps DIR] [IMAGE...]
N is at least 5 (default 7): with fewer pairs one slow run moves the median.
Builds into DIR (default build-bench) with CMake, makes the images there
once, and writes the outputs next to them.
"""

import argparse
import atexit
import filecmp
import os
import shutil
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


def build_pixtab(source, build, *options):
    """Configures and builds pixtab from source into build, quietly."""
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF", *options],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2"], check=True,
                   stdout=subprocess.DEVNULL)


def build_baseline(top, build, rev):
    """Builds pixtab as it was at git revision rev; returns its path."""
    commit = subprocess.run(["git", "-C", top, "rev-parse", "--verify", rev + "^{commit}"],
                            check=True, capture_output=True, text=True).stdout.strip()
    where = os.path.join(build, "baseline-" + commit[:12])
    source = os.path.join(where, "source")
    if not os.path.exists(os.path.join(source, "CMakeLists.txt")):
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", top, "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            sys.exit(f"git archive {rev} failed")
    build_pixtab(source, os.path.join(where, "build"))
    return os.path.join(where, "build", "pixtab")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=7, metavar="N",
                        help="timed pairs of runs per image, at least 5 (default 7)")
    parser.add_argument("--size", default="4000x3000", metavar="WxH",
                        help="size of the images (default 4000x3000)")
    parser.add_argument("--build", default="build-bench", metavar="DIR",
                        help="build folder, also holding the images (default build-bench)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the table files after the run")
    earlier = parser.add_mutually_exclusive_group()
    earlier.add_argument("--previous", metavar="PROGRAM",
                         help="an earlier pixtab to time alongside")
    earlier.add_argument("--baseline", metavar="REV",
                         help="build pixtab from git revision REV and time it alongside")
    parser.add_argument("--wine", action="store_true",
                        help="time the Windows build under Wine")
    parser.add_argument("--windows-deps", default="build-windows/deps", metavar="DIR",
                        help="libpng for Windows (from .ci/windows-libpng; "
                             "default build-windows/deps)")
    parser.add_argument("images", nargs="*", default=IMAGES, metavar="IMAGE",
                        help="images to time (default all: " + ", ".join(IMAGES) + ")")
    args = parser.parse_args()
    if args.pairs < 5:
        parser.error("--pairs must be at least 5")
    if args.baseline and args.wine:
        parser.error("--baseline builds for Linux; with --wine give --previous PROGRAM.exe")

    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    build_pixtab(top, build, "-DPIXTAB_BENCH=ON")
    pixtab = [os.path.join(build, "pixtab")]
    floor = [os.path.join(build, "bench", "floor")]
    previous = [os.path.abspath(args.previous)] if args.previous else []
    if args.baseline:
        previous = [build_baseline(top, build, args.baseline)]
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
    if previous:
        print(f"previous: {args.baseline or args.previous} ({previous[-1]})")
    print(f"{'image':<16} {'pixtab s':>9} {'floor s':>9} {'ratio':>6} "
          f"{'pixtab MiB':>11} {'floor MiB':>10} {'table MiB':>10}"
          + (f" {'previous s':>11} {'/previous':>9} {'prev MiB':>9}" if previous else ""))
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
        walls_a, walls_b, walls_c, ratios, ratios_c = [], [], [], [], []
        rss_a, rss_b, rss_c = [], [], []
        for _ in range(args.pairs):
            wa, ma = timed(cmd_a, out_a)
            wb, mb = timed(cmd_b, out_b)
            walls_a.append(wa)
            walls_b.append(wb)
            ratios.append(wa / wb)
            rss_a.append(ma)
            rss_b.append(mb)
            if previous:
                wc, mc = timed(cmd_c, out_c)
                walls_c.append(wc)
                ratios_c.append(wa / wc)
                rss_c.append(mc)
        ratio = statistics.median(ratios)
        worst = max(worst, ratio)
        print(f"{name:<16} {statistics.median(walls_a):9.3f} "
              f"{statistics.median(walls_b):9.3f} {ratio:6.2f} "
              f"{max(rss_a) / 1024:11.1f} {max(rss_b) / 1024:10.1f} "
              f"{size / 2**20:10.1f}"
              + (f" {statistics.median(walls_c):11.3f} "
                 f"{statistics.median(ratios_c):9.2f} {max(rss_c) / 1024:9.1f}"
                 if previous else ""), flush=True)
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
    build_pixtab(top, windows,
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(top, "cmake", "mingw-w64-x86_64.cmake"),
                 "-DCMAKE_FIND_ROOT_PATH=" + deps, "-DPIXTAB_BENCH=ON")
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
