#!/usr/bin/env bash
# Builds the asan preset (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs the whole suite under it, then builds the fuzz preset (clang,
# libFuzzer) and runs every fuzz target for a bounded time. Run it before
# closing work that adds or changes a parser.
#
#   scripts/check-sanitizers.sh [--skip-suite] [--skip-fuzz] [ctest args...]
#   OV_FUZZ_SECONDS   seconds per fuzz target (default 60)
#   OV_FUZZ_FILTER    regular expression: fuzz only matching targets
#   OV_JOBS           build and test parallelism (default 2)
#
# New inputs found while fuzzing go to build-fuzz/fuzz-work/<target>/, crashes
# to build-fuzz/artifacts/<target>/; the seed corpora in the tree are never
# written. Keep a crash's reproducer in the corpus with its fix.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${OV_JOBS:-2}"
SECONDS_PER_TARGET="${OV_FUZZ_SECONDS:-60}"
FILTER="${OV_FUZZ_FILTER:-.}"
run_suite=1
run_fuzz=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --skip-suite) run_suite=0; shift ;;
    --skip-fuzz) run_fuzz=0; shift ;;
    *) break ;;
  esac
done

bash "$ROOT/scripts/install-deps.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cd "$ROOT"
status=0

if [[ $run_suite == 1 ]]; then
  echo "== asan: build and whole suite"
  cmake --preset asan
  cmake --build --preset asan -j "$JOBS"
  (cd build-asan && ctest -j "$JOBS" --output-on-failure --timeout 600 "$@") || status=1
fi

if [[ $run_fuzz == 1 ]]; then
  echo "== fuzz: build every target, run each ${SECONDS_PER_TARGET} s"
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$JOBS"
  shopt -s nullglob
  for manifest in build-fuzz/fuzz/*.corpus; do
    target="$(basename "$manifest" .corpus)"
    [[ "$target" =~ $FILTER ]] || continue
    corpus="$(head -n1 "$manifest")"
    work="build-fuzz/fuzz-work/$target"
    artifacts="build-fuzz/artifacts/$target"
    mkdir -p "$work" "$artifacts"
    echo "-- $target (corpus $corpus)"
    if ! env ASAN_OPTIONS=detect_leaks=1 \
        LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitizers/lsan.supp" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/scripts/sanitizers/ubsan.supp" \
        "build-fuzz/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$work" "$corpus" > "build-fuzz/fuzz-work/$target.log" 2>&1; then
      echo "   FAILED: see build-fuzz/fuzz-work/$target.log and $artifacts/"
      tail -n 30 "build-fuzz/fuzz-work/$target.log"
      status=1
    else
      grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "build-fuzz/fuzz-work/$target.log" | tr '\n' ' '
      echo
    fi
  done
fi

if [[ $status == 0 ]]; then
  echo "check-sanitizers: clean"
else
  echo "check-sanitizers: FAILURES above"
fi
exit "$status"
