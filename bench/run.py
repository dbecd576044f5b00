#!/usr/bin/env python3
"""Times pixtab against the floor of decoding plus writing, side by side.

For each benchmark image, runs `pixtab IN OUT` and `floor IN OUT BYTES` in turn
(A B A B ...), each as a whole process, and prints the median wall time of
each, the median of the per-pair ratios pixtab/floor, and the peak resident
memory of each process.  The floor decodes IN with pixtab's own loader and
writes as many bytes as pixtab's table of IN has (this script passes the
size) from a ready buffer, so the ratio is what producing the text costs
over the unavoidable work.

Small images, named KIND-WxH (such as grey8-28x28), are timed apart: there
the conversion is little beside the start of the process, so pixtab runs in
turn with a process that only starts (true(1)), --runs times each, and the
median CPU time (user + system) of each run and the median of the per-pair
ratios pixtab/true are printed.

With --previous PROGRAM an earlier pixtab runs as a third process in each
round (A B C A B C ...), and the median of the per-round ratios
pixtab/previous is printed too, in both tables; its table must be the
same.  --baseline REV builds that earlier pixtab from the git revision REV
(a tag, a branch, a commit: the previous release, or main before a change)
into DIR/baseline-C/build, C being the commit's first 12 hex digits, and
uses it.  With --wine the Windows build is timed under Wine instead:
pixtab.exe and the floor, cross-built for Windows the same way (MinGW-w64,
libpng from --windows-deps as .ci/windows makes it) into DIR/windows;
--baseline REV then builds REV's pixtab.exe so, into DIR/baseline-C/windows,
and --previous names an earlier pixtab.exe.

usage: bench/run.py [--pairs N] [--runs R] [--size WxH] [--build DIR] [--keep]
                    [--previous PROGRAM | --baseline REV] [--wine]
                    [--windows-deps DIR] [IMAGE...]
N is at least 5 (default 7): with fewer pairs one slow run moves the median.
R is at least 20 (default 300): a small image's run takes milliseconds.
IMAGE is a kind of image that bench/gen_images makes (gen_images --kinds
lists them), of --size, or KIND-WxH, a small image.  Builds into DIR
(default build-bench) with CMake, makes the images there once, and writes
the outputs next to them.  Small images are timed on Linux only, not
under --wine.
"""

import argparse
import atexit
import filecmp
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

IMAGES = ["rgb8", "grey8", "grey1", "palette4", "rgba16", "rgb8-interlaced"]
# Small images as KIND-WxH: a 28x28 grey one (a handwritten digit's size)
# and a 32x32 icon with alpha.
SMALL = ["grey8-28x28", "rgba8-32x32"]
SMALL_NAME = re.compile(r"^(.+)-([0-9]+)x([0-9]+)$")


def run_once(argv):
    """Runs argv; returns (wall seconds, peak RSS in KiB, CPU seconds)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed with status {proc.returncode}")
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def timed(argv, out):
    if os.path.exists(out):
        os.unlink(out)
    return run_once(argv)


def make_images(build, width, height, kinds):
    """Makes the images of the given kinds and size that build does not
    hold yet; returns their folder."""
    work = os.path.join(build, f"images-{width}x{height}")
    os.makedirs(work, exist_ok=True)
    missing = [kind for kind in kinds
               if not os.path.exists(os.path.join(work, kind + ".png"))]
    if missing:
        try:
            subprocess.run([os.path.join(build, "bench", "gen_images"), work,
                            str(width), str(height), *missing],
                           check=True, stdout=subprocess.DEVNULL)
        except BaseException:
            # No half-written image is taken for a made one next time.
            for kind in missing:
                path = os.path.join(work, kind + ".png")
                if os.path.exists(path):
                    os.unlink(path)
            raise
    return work


def build_pixtab(source, build, *options):
    """Configures and builds pixtab from source into build, quietly."""
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF", *options],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2"], check=True,
                   stdout=subprocess.DEVNULL)


def build_baseline(top, build, rev, windows_options=None):
    """Builds pixtab as it was at git revision rev, for Linux or, given the
    options of the Windows build, for Windows; returns its path."""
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
    if windows_options is None:
        build_pixtab(source, os.path.join(where, "build"))
        return os.path.join(where, "build", "pixtab")
    build_pixtab(source, os.path.join(where, "windows"), *windows_options)
    return os.path.join(where, "windows", "pixtab.exe")


def windows_options(top, deps):
    """The CMake options of a Windows build against the libpng in deps."""
    return ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(top, "cmake", "mingw-w64-x86_64.cmake"),
            "-DCMAKE_FIND_ROOT_PATH=" + deps]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=7, metavar="N",
                        help="timed pairs of runs per image, at least 5 (default 7)")
    parser.add_argument("--runs", type=int, default=300, metavar="R",
                        help="timed runs of each program per small image, "
                             "at least 20 (default 300)")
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
    parser.add_argument("images", nargs="*", default=IMAGES + SMALL, metavar="IMAGE",
                        help="images to time (default all: " + ", ".join(IMAGES + SMALL)
                             + "); KIND-WxH is a small image of that size")
    args = parser.parse_args()
    if args.pairs < 5:
        parser.error("--pairs must be at least 5")
    if args.runs < 20:
        parser.error("--runs must be at least 20")

    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    build_pixtab(top, build, "-DPIXTAB_BENCH=ON")
    kinds = subprocess.run([os.path.join(build, "bench", "gen_images"), "--kinds"],
                           check=True, capture_output=True, text=True).stdout.split()
    for name in args.images:
        small = SMALL_NAME.match(name)
        if (small.group(1) if small else name) not in kinds:
            parser.error(f"no image {name}: IMAGE is one of {', '.join(kinds)}, "
                         "or KIND-WxH of one of them")
    pixtab = [os.path.join(build, "pixtab")]
    floor = [os.path.join(build, "bench", "floor")]
    previous = [os.path.abspath(args.previous)] if args.previous else []
    deps = os.path.abspath(args.windows_deps)
    if args.baseline:
        previous = [build_baseline(top, build, args.baseline,
                                   windows_options(top, deps) if args.wine else None)]
    if args.wine:
        pixtab, floor = windows_programs(top, build, deps)
        previous = ["wine"] + previous if previous else []

    large = [name for name in args.images if not SMALL_NAME.match(name)]
    small = [name for name in args.images if SMALL_NAME.match(name)]
    if large:
        time_large(args, large, build, pixtab, floor, previous)
    if small and args.wine:
        print("small images are timed on Linux only: " + ", ".join(small) + " left out")
    elif small:
        time_small(args, small, build, pixtab, previous)


def time_large(args, names, build, pixtab, floor, previous):
    """Times each image of args.size against the floor, by wall time."""
    width, height = args.size.split("x")
    work = make_images(build, width, height, names)

    print(f"{args.size}, {args.pairs} pairs, {os.cpu_count()} cpus"
          f"{', under Wine' if args.wine else ''}; medians of wall time, peak RSS")
    if previous:
        print(f"previous: {args.baseline or args.previous} ({previous[-1]})")
    print(f"{'image':<16} {'pixtab s':>9} {'floor s':>9} {'pixtab/floor':>12} "
          f"{'pixtab MiB':>11} {'floor MiB':>10} {'table MiB':>10}"
          + (f" {'previous s':>11} {'pixtab/previous':>15} {'previous MiB':>12}"
             if previous else ""))
    worst = 0.0
    for name in names:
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
            wa, ma, _ = timed(cmd_a, out_a)
            wb, mb, _ = timed(cmd_b, out_b)
            walls_a.append(wa)
            walls_b.append(wb)
            ratios.append(wa / wb)
            rss_a.append(ma)
            rss_b.append(mb)
            if previous:
                wc, mc, _ = timed(cmd_c, out_c)
                walls_c.append(wc)
                ratios_c.append(wa / wc)
                rss_c.append(mc)
        ratio = statistics.median(ratios)
        worst = max(worst, ratio)
        print(f"{name:<16} {statistics.median(walls_a):9.3f} "
              f"{statistics.median(walls_b):9.3f} {ratio:12.2f} "
              f"{max(rss_a) / 1024:11.1f} {max(rss_b) / 1024:10.1f} "
              f"{size / 2**20:10.1f}"
              + (f" {statistics.median(walls_c):11.3f} "
                 f"{statistics.median(ratios_c):15.2f} {max(rss_c) / 1024:12.1f}"
                 if previous else ""), flush=True)
        if not args.keep:
            for out in (out_a, out_b, out_c):
                if os.path.exists(out):
                    os.unlink(out)
    print(f"worst pixtab/floor {worst:.2f}")


def time_small(args, names, build, pixtab, previous):
    """Times each small image, named KIND-WxH, against a process that only
    starts, by CPU time."""
    start = [shutil.which("true") or "/bin/true"]
    print(f"small images, {args.runs} runs each, {os.cpu_count()} cpus; "
          f"medians of CPU time (user + system)")
    if previous:
        print(f"previous: {args.baseline or args.previous} ({previous[-1]})")
    print(f"{'image':<16} {'pixtab ms':>9} {'true ms':>9} {'pixtab/true':>11}"
          + (f" {'previous ms':>11} {'pixtab/previous':>15}" if previous else ""))
    for name in names:
        kind, width, height = SMALL_NAME.match(name).groups()
        work = make_images(build, width, height, [kind])
        png = os.path.join(work, kind + ".png")
        out_a = os.path.join(work, kind + ".pixtab.txt")
        out_c = os.path.join(work, kind + ".previous.txt")
        cmd_a = pixtab + [png, out_a]
        cmd_c = previous + [png, out_c]
        timed(cmd_a, out_a)  # warm-up
        run_once(start)
        if previous:
            timed(cmd_c, out_c)
            if not filecmp.cmp(out_a, out_c, shallow=False):
                sys.exit(f"{name}: the previous pixtab wrote another table")
        cpus_a, cpus_b, cpus_c, ratios, ratios_c = [], [], [], [], []
        for _ in range(args.runs):
            cpu_a = timed(cmd_a, out_a)[2]
            cpu_b = run_once(start)[2]
            cpus_a.append(cpu_a)
            cpus_b.append(cpu_b)
            # A run shorter than the clock's step counts as one step.
            ratios.append(cpu_a / max(cpu_b, 1e-6))
            if previous:
                cpu_c = timed(cmd_c, out_c)[2]
                cpus_c.append(cpu_c)
                ratios_c.append(cpu_a / max(cpu_c, 1e-6))
        print(f"{name:<16} {statistics.median(cpus_a) * 1e3:9.2f} "
              f"{statistics.median(cpus_b) * 1e3:9.2f} {statistics.median(ratios):11.2f}"
              + (f" {statistics.median(cpus_c) * 1e3:11.2f} "
                 f"{statistics.median(ratios_c):15.2f}" if previous else ""), flush=True)
        if not args.keep:
            for out in (out_a, out_c):
                if os.path.exists(out):
                    os.unlink(out)


def windows_programs(top, build, deps):
    """Cross-builds pixtab.exe and the floor for Windows into build/windows
    and readies Wine: its prefix beside deps (as .ci/windows makes it,
    unless WINEPREFIX is set) and one wineserver for the whole run.
    Returns the two commands."""
    windows = os.path.join(build, "windows")
    build_pixtab(top, windows, *windows_options(top, deps), "-DPIXTAB_BENCH=ON")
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
