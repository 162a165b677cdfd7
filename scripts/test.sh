#!/usr/bin/env bash
# Installs, builds and runs every test through ctest, then prints the ten
# slowest tests (CI must stay well inside its time limit on 2 cores). Every
# test case runs in a process of its own, and every test program also runs
# whole once (<program>.one_process), in the same parallel ctest run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OV_CMAKE_ARGS="${OV_CMAKE_ARGS:-} -DOV_WHOLE_TESTS=ON"
ov_install_and_build
cd "$BUILD"
rc=0
# Most tests wait on peers and timers more than they compute: twice as many
# at once as there are cores keeps the cores busy.
TEST_JOBS="${OV_TEST_JOBS:-$((JOBS * 2))}"
ctest -j "$TEST_JOBS" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$BUILD/ctest.log" || rc=$?
echo
echo "Ten slowest tests:"
# ctest lines: "  12/345 Test  #67: name ......   Passed    1.23 sec"
# awk reads the whole list: an early-exiting reader would kill sort with SIGPIPE,
# which pipefail turns into a failed run.
sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec.*$/\2 \1/p' "$BUILD/ctest.log" |
  sort -rn | awk 'NR <= 10 { printf "  %8.2f s  %s\n", $1, $2 }'
exit "$rc"
