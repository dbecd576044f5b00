#!/usr/bin/env bash
# Runs the Windows pixtab.exe under an emulator (Wine) and checks its tables
# and file names.  Registered as CTest tests by cmake/Windows.cmake:
#
#   windows_smoke.bash EMULATOR PROGRAM SOURCE_DIR SCRATCH tables NATIVE
#       examples/gradient.png and every file of fuzz/corpus give the table
#       of NATIVE (pixtab built for this machine) with each LF as CR LF;
#       exits 77 (skipped) when NATIVE is empty.
#   windows_smoke.bash EMULATOR PROGRAM SOURCE_DIR SCRATCH grey
#       an 8-bit grey 3x2 picture gives its 28-byte table.
#   windows_smoke.bash EMULATOR PROGRAM SOURCE_DIR SCRATCH name NAME [LOOKALIKE]
#       NAME.png converts to NAME.txt, with LOOKALIKE.png and LOOKALIKE.txt
#       (the names the ANSI code page would make of NAME) beside them and
#       left alone; a missing NAME is reported under its own name.
set -euo pipefail

# Wine's own notes on stderr would mix with the program's messages.
export WINEDEBUG=-all

emulator=$1 program=$2 source_dir=$3 scratch=$4 mode=$5
shift 5

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The 8-bit grey picture with the rows 0 7 255 and 128 64 1, and its table.
grey_table=$'000 007 255 \r\n128 064 001 \r\n'
write_grey_png() {
    python3 - "$1" <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))
rows = b"\x00" + bytes((0, 7, 255)) + b"\x00" + bytes((128, 64, 1))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
EOF
}

# run DIR STDOUT STDERR ARGS...: pixtab.exe ARGS... in DIR; prints the status.
run() {
    local dir=$1 out=$2 err=$3
    shift 3
    local status=0
    (cd "$dir" && "$emulator" "$program" "$@" >"$out" 2>"$err") || status=$?
    echo "$status"
}

rm -rf "$scratch"
mkdir -p "$scratch"

case $mode in
tables)
    native=${1:-}
    if [[ -z "$native" ]]; then
        echo "no native pixtab given (PIXTAB_NATIVE_PROGRAM): skipped"
        exit 77
    fi
    for png in "$source_dir/examples/gradient.png" "$source_dir"/fuzz/corpus/*.png; do
        base=$(basename "$png" .png)
        "$native" "$png" "$scratch/$base.lf"
        sed 's/$/\r/' "$scratch/$base.lf" >"$scratch/$base.expected"
        status=$(run "$scratch" "$base.stdout" "$base.stderr" "$png" "$base.txt")
        if [[ "$status" != 0 || -s "$scratch/$base.stderr" ]]; then
            fail "$base.png: status $status, stderr: $(cat "$scratch/$base.stderr")"
        elif ! cmp -s "$scratch/$base.txt" "$scratch/$base.expected"; then
            fail "$base.png: table differs from the native one with CR LF"
        fi
    done
    ;;
grey)
    write_grey_png "$scratch/grey.png"
    status=$(run "$scratch" stdout stderr grey.png)
    if [[ "$status" != 0 || -s "$scratch/stderr" ]]; then
        fail "status $status, stderr: $(cat "$scratch/stderr")"
    elif [[ "$(od -An -tx1 "$scratch/vystup.txt")" != \
            "$(printf '%s' "$grey_table" | od -An -tx1)" ]]; then
        fail "vystup.txt is not the 28-byte table:"
        od -An -c "$scratch/vystup.txt"
    fi
    ;;
name)
    name=$1 lookalike=${2:-}
    write_grey_png "$scratch/$name.png"
    expected_files=("$name.png" "$name.txt")
    if [[ -n "$lookalike" ]]; then
        cp "$source_dir/examples/gradient.png" "$scratch/$lookalike.png"
        echo "not to be touched" >"$scratch/$lookalike.txt"
        cp "$scratch/$lookalike.txt" "$scratch/lookalike.keep"
        expected_files+=("$lookalike.png" "$lookalike.txt" lookalike.keep)
    fi
    expected_files+=(stdout stderr)

    status=$(run "$scratch" stdout stderr "$name.png" "$name.txt")
    if [[ "$status" != 0 || -s "$scratch/stderr" ]]; then
        fail "$name.png -> $name.txt: status $status, stderr: $(cat "$scratch/stderr")"
    elif [[ "$(cat "$scratch/$name.txt"; echo .)" != "$grey_table." ]]; then
        fail "$name.txt does not hold the table of $name.png"
    fi
    if [[ -n "$lookalike" ]]; then
        cmp -s "$scratch/$lookalike.png" "$source_dir/examples/gradient.png" ||
            fail "$lookalike.png changed"
        cmp -s "$scratch/$lookalike.txt" "$scratch/lookalike.keep" ||
            fail "$lookalike.txt changed"
    fi
    listed=$(cd "$scratch" && ls -A | LC_ALL=C sort)
    wanted=$(printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort)
    [[ "$listed" == "$wanted" ]] ||
        fail "files in the folder:"$'\n'"$listed"$'\n'"expected:"$'\n'"$wanted"

    # A message names the file as it was given, in UTF-8.
    status=$(run "$scratch" stdout stderr "missing-$name.png" "$name.txt")
    want=$'soubor \'missing-'"$name"$'.png\' nelze otevrit\r\nchyba pri cteni obrazku\r\n'
    if [[ "$status" != 1 || "$(cat "$scratch/stderr"; echo .)" != "$want." ]]; then
        fail "missing-$name.png: status $status, stderr: $(cat "$scratch/stderr")"
    fi
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

if (( failures > 0 )); then
    exit 1
fi
echo "ok"
