#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs them. Every finding (a crash, a sanitizer
# report, a leak, a time-out) is kept in build-fuzz/findings and makes this script fail. The
# last lines give each target's runs and executions per second.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   a campaign: each target for SECONDS (default 300)
#                                           with a random seed; new inputs are kept in
#                                           build-fuzz/corpus/ for the next campaign
#   scripts/fuzz.sh --regression [TARGET...]
#                                           what CI runs: the seed corpora and fuzz/regressions/
#                                           (inputs of faults found and fixed), then a fixed
#                                           number of mutations from a fixed seed, so a run
#                                           is short and repeatable
#
# Targets: fuzz_options, fuzz_ini, fuzz_convert (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=campaign
seconds=300
if [ "${1:-}" = "--regression" ]; then
  mode=regression
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_options fuzz_ini fuzz_convert)

# Mutations per target in a regression run (about half a minute each on one core).
declare -A regression_runs=([fuzz_options]=20000 [fuzz_ini]=3000 [fuzz_convert]=1500)

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVELLORAN_SANITIZE=ON -DVELLORAN_FUZZ=ON \
  -DVELLORAN_BUILD_TESTS=OFF -DVELLORAN_BUILD_APP=OFF >/dev/null
cmake --build "$build" -j2 --target velloran_fuzz

# Findings stay until removed by hand; each run's logs replace the last ones.
findings="$build/findings"
mkdir -p "$findings"
summary=()
failed=0
for t in "${targets[@]}"; do
  kind=${t#fuzz_}
  seeds="$build/fuzz/seeds/$kind"
  regressions="fuzz/regressions/$kind"
  log="$findings/$t.log"
  common=(-timeout=25 -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1
    -artifact_prefix="$findings/$t-")
  if [ "$mode" = regression ]; then
    # A scratch corpus: the mutations start from the same inputs every time.
    corpus="$build/regression-corpus/$kind"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    dirs=("$corpus" "$seeds")
    [ -d "$regressions" ] && dirs+=("$regressions")
    echo "fuzz: $t, ${regression_runs[$t]} runs from seed 1"
    args=(-seed=1 -runs="${regression_runs[$t]}" "${dirs[@]}")
  else
    # New inputs go to the working corpus; the seeds stay as the build made them.
    corpus="$build/corpus/$kind"
    mkdir -p "$corpus"
    dirs=("$corpus" "$seeds")
    [ -d "$regressions" ] && dirs+=("$regressions")
    echo "fuzz: $t for ${seconds}s"
    args=(-max_total_time="$seconds" "${dirs[@]}")
  fi
  if ! "$build/fuzz/$t" "${common[@]}" "${args[@]}" >"$log" 2>&1; then
    failed=1
    echo "fuzz: $t found a fault; its log: $log"
    grep -E "ERROR|runtime error|==[0-9]+==|Test unit written|SUMMARY" "$log" | head -20 || true
  fi
  rate=$(grep -o 'stat::average_exec_per_sec:[[:space:]]*[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  runs=$(grep -o 'stat::number_of_executed_units:[[:space:]]*[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  summary+=("$t: $runs runs, $rate per second")
done
printf 'fuzz: %s\n' "${summary[@]}"
exit $failed
