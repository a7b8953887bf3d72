# What the benchmarks share; sourced by each of them after `set -euo pipefail`:
#
#   source "$(dirname "$0")/common.sh"
#   bench_init NAME
#
# bench_init sets ROOT (the source tree), BUILD (BUILD_DIR, else build-bench/) and WORK (a
# temporary folder, removed at exit together with whatever bench_on_exit registered).

bench_init() {
    ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    BUILD="${BUILD_DIR:-$ROOT/build-bench}"
    WORK="$(mktemp -d "/tmp/velloran-bench-$1-XXXXXX")"
    BENCH_EXIT=()
    trap bench_exit EXIT
}

# bench_on_exit COMMAND...: runs COMMAND at exit, before the temporary folder goes.
bench_on_exit() {
    BENCH_EXIT+=("$*")
}

bench_exit() {
    local command
    for command in "${BENCH_EXIT[@]}"; do
        eval "$command" || true
    done
    rm -rf "$WORK"
}

# release_build TARGET [CMAKE_OPTION...]: builds TARGET in $BUILD, first configuring it as a
# release build without the tests and the window (the options may say otherwise) when it has no
# configuration yet.
release_build() {
    local target="$1"
    shift
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELLORAN_BUILD_TESTS=OFF \
            -DVELLORAN_BUILD_APP=OFF "$@" >/dev/null
    fi
    cmake --build "$BUILD" -j2 --target "$target" >/dev/null
}

# built PATH: prints PATH when it is an executable file the build made; stops otherwise.
built() {
    if [ ! -f "$1" ] || [ ! -x "$1" ]; then
        echo "no executable at $1 (did the build fail?)" >&2
        exit 1
    fi
    echo "$1"
}

# make_clip OUT SIZE RATE SECONDS SAMPLE_RATE ENCODER_OPTION...: a test pattern with a 440 Hz
# tone.
make_clip() {
    local out="$1" size="$2" rate="$3" seconds="$4" sample_rate="$5"
    shift 5
    ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=$size:rate=$rate:d=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=$sample_rate:d=$seconds" "$@" "$out"
}

# make_logo OUT: a 200 x 80 PNG, an orange disc and a blue bar on a transparent ground.
make_logo() {
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
        -i "color=c=black@0.0:s=200x80,format=rgba,geq=r='if(lt(hypot(X-40,Y-40),32),240,30)':g='if(lt(hypot(X-40,Y-40),32),140,90)':b='if(lt(hypot(X-40,Y-40),32),20,200)':a='if(lt(hypot(X-40,Y-40),32)+between(X,80,190)*between(Y,28,52),255,0)'" \
        -frames:v 1 "$1"
}

# measure_status COMMAND...: one timed run, its output in $WORK/out.txt; prints "wall_seconds
# peak_kB processor_seconds exit_status" (processor: user + system of all its threads).
measure_status() {
    local status=0
    /usr/bin/time -f "%e %M %U %S" -o "$WORK/time.txt" "$@" >"$WORK/out.txt" 2>&1 || status=$?
    # A failed command's first line is time's own note of the status.
    tail -1 "$WORK/time.txt" | awk -v s="$status" '{ printf "%s %s %.3f %s\n", $1, $2, $3 + $4, s }'
}

# measure COMMAND...: as measure_status without the status ("wall_seconds peak_kB
# processor_seconds"); a command that fails stops the benchmark with the end of its output.
measure() {
    local wall peak cpu status
    read -r wall peak cpu status < <(measure_status "$@")
    if [ "$status" != 0 ]; then
        echo "command failed ($status): $*" >&2
        tail -5 "$WORK/out.txt" >&2
        exit 1
    fi
    echo "$wall $peak $cpu"
}

# tally KEY COMMAND...: measures COMMAND and adds its wall and processor seconds to
# TALLY[KEY.wall] and TALLY[KEY.cpu]; TALLY[KEY.peak] keeps the largest peak memory (kB).
declare -A TALLY
tally() {
    local key="$1" wall peak cpu
    shift
    read -r wall peak cpu < <(measure "$@")
    TALLY[$key.wall]=$(echo "${TALLY[$key.wall]:-0} + $wall" | bc -l)
    TALLY[$key.cpu]=$(echo "${TALLY[$key.cpu]:-0} + $cpu" | bc -l)
    [ "$peak" -gt "${TALLY[$key.peak]:-0}" ] && TALLY[$key.peak]=$peak
    return 0
}

# median: the median of the numbers on standard input (separated by spaces or lines).
median() {
    tr ' ' '\n' | grep -v '^$' | sort -g |
        awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
