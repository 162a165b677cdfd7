#!/usr/bin/env bash
# Installs, builds and runs every test through ctest, then prints the ten
# slowest tests (CI must stay well inside its time limit on 2 cores). With
# OV_TEST_WHOLE=1 it then runs every test program whole (scripts/test-whole.sh);
# not yet in CI: several programs still share state between their tests.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ov_install_and_build
cd "$BUILD"
rc=0
ctest -j "$JOBS" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$BUILD/ctest.log" || rc=$?
echo
echo "Ten slowest tests:"
# ctest lines: "  12/345 Test  #67: name ......   Passed    1.23 sec"
# awk reads the whole list: an early-exiting reader would kill sort with SIGPIPE,
# which pipefail turns into a failed run.
sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec.*$/\2 \1/p' "$BUILD/ctest.log" |
  sort -rn | awk 'NR <= 10 { printf "  %8.2f s  %s\n", $1, $2 }'
if [ "${OV_TEST_WHOLE:-0}" = 1 ]; then
  echo
  bash "$ROOT/scripts/test-whole.sh" || rc=1
fi
exit "$rc"
