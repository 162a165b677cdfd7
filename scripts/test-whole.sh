#!/usr/bin/env bash
# Runs every test program whole (all its tests in one process), as ctest runs
# its entries: same launcher, environment and working folder (the build
# writes them to <build>/whole/<program>.cmd), several programs at once, each
# bounded in time. Lists the programs that failed and the hardware skips.
# Usage: scripts/test-whole.sh [regex of program names]
#   OV_JOBS          programs at once (default: cores)
#   OV_WHOLE_TIMEOUT seconds one program may take (default: the program's own,
#                    the time-out ctest gives <program>.one_process)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
PAT="${1:-.}"
export LIMIT="${OV_WHOLE_TIMEOUT:-}"
export LOGS="$BUILD/whole-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

# Prints "<status> <seconds> <program>"; the output goes to <program>.log.
run_one() {
  local file="$1" name lines rc=0 start
  name="$(basename "$file" .cmd)"
  mapfile -t lines <"$file"
  local dir="${lines[0]}" limit="${LIMIT:-${lines[1]}}" cmd=("${lines[@]:2}")
  if [ ! -x "${cmd[-1]}" ]; then
    echo "MISSING 0 $name"
    return
  fi
  start=$(date +%s%N)
  (cd "$dir" && exec timeout -k 10 "$limit" "${cmd[@]}" --gtest_color=no) >"$LOGS/$name.log" 2>&1 </dev/null || rc=$?
  local secs=$(( ($(date +%s%N) - start) / 1000000 ))
  local status=PASS
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then status=TIMEOUT
  elif [ "$rc" -gt 128 ]; then status="SIGNAL$((rc - 128))"
  elif [ "$rc" -ne 0 ]; then status=FAIL
  fi
  printf '%s %d.%03d %s\n' "$status" $((secs / 1000)) $((secs % 1000)) "$name"
}
export -f run_one

shopt -s nullglob
files=()
for f in "$BUILD"/whole/*.cmd; do
  [[ "$(basename "$f" .cmd)" =~ $PAT ]] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || { echo "test-whole: no program matches '$PAT' in $BUILD/whole"; exit 1; }

start=$(date +%s)
printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$1"' _ {} | tee "$LOGS/summary" | grep -v '^PASS ' || true
total=$(wc -l <"$LOGS/summary")
bad=$(grep -cv '^PASS ' "$LOGS/summary" || true)
echo "test-whole: $((total - bad)) of $total programs passed whole in $(( $(date +%s) - start )) s (logs: $LOGS)"

skips=$(grep -H 'hardware skip: ' "$LOGS"/*.log | sed "s|^$LOGS/||; s|\.log:| |" | sort | uniq -c || true)
[ -z "$skips" ] || { echo "Hardware skips:"; echo "$skips"; }
echo "Five slowest programs:"
sort -k2 -rn "$LOGS/summary" | awk 'NR <= 5 { printf "  %8.2f s  %s\n", $2, $3 }'

if [ "$bad" -ne 0 ]; then
  grep -v '^PASS ' "$LOGS/summary" | while read -r status _ name; do
    echo "===== $name: $status (last lines of $LOGS/$name.log)"
    tail -n 25 "$LOGS/$name.log"
  done
  exit 1
fi
