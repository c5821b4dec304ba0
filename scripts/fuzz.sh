#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) and runs each for the given number of seconds, starting from
# the seed corpora in fuzz/corpus/. Fails on any crash, sanitizer report,
# leak, or hang (a run longer than 10 s); the input that did it is kept in
# <build dir>/artifacts/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 s, every target
#
# Inputs found along the way collect in <build dir>/corpus/<target>/ and are
# used again by the next run. ZAVARE_FUZZ_BUILD sets the build directory
# (default build/fuzz). A crash replays with
#   <build dir>/fuzz/<target> <artifact>
# (client_reply_fuzz shows the client's messages with ZAVARE_FUZZ_VERBOSE=1;
# engine_fuzz traces every event with ENGINE_FUZZ_TRACE=1).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
targets=${*:-"hostname_split client_reply engine link_frames pmi1_wire"}
build=${ZAVARE_FUZZ_BUILD:-build/fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZAVARE_WERROR=ON -DZAVARE_FUZZ=ON -DZAVARE_SANITIZE=address,undefined \
  -DZAVARE_TESTS=OFF -DZAVARE_PACKAGING_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzzers

mkdir -p "$build/artifacts"
table="$build/artifacts/summary.txt"
printf '%-15s %11s %10s %9s %7s %8s\n' target executions "cov/PCs" features corpus seconds >"$table"
for t in $targets; do
  mkdir -p "$build/corpus/$t"
  log="$build/artifacts/$t.log"
  echo "fuzzing $t for $seconds s"
  limits="-rss_limit_mb=2048 -malloc_limit_mb=2048"
  if [ "$t" = client_reply ]; then
    # A child per input: no RSS watcher thread in the parent, so that the
    # child's leak check meets only its own threads; and the host-name
    # length a launcher sends may make the client ask for up to 2 GiB.
    limits="-rss_limit_mb=0 -malloc_limit_mb=4096"
  fi
  # shellcheck disable=SC2086
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 $limits \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz target $t failed; log: $log" >&2
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
  cov=$(echo "$done_line" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$done_line" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  pcs=$(sed -n 's/^INFO: Loaded 1 PC tables (\([0-9]*\) PCs).*/\1/p' "$log")
  corpus=$(echo "$done_line" | sed -n 's/.* corp: \([0-9]*\).*/\1/p')
  printf '%-15s %11s %10s %9s %7s %8s\n' "$t" "$execs" "$cov/$pcs" "$ft" "$corpus" "$seconds" >>"$table"
done
cat "$table"
