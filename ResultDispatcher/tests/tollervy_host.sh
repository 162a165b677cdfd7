#!/usr/bin/env bash
# TollervyHost from outside: what it refuses, what it prints about the rule
# folder, a request served with its options, its log folder and level, and
# a clean stop on SIGTERM and SIGINT. Runs in a network namespace of its own
# (the configurations name fixed loopback ports).
#   tollervy_host.sh <TollervyHost>
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  exec unshare -rn bash "$0" --inside "$@"
fi
HOST="$2"
ip link set lo up
work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill -KILL "$pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "FAIL: $*"; for f in "$work"/*.out; do echo "== $f"; cat "$f"; done; exit 1; }

# Exit status and a line of the output of one run that ends by itself.
expect_exit() {
  local want="$1" line="$2"; shift 2
  local rc=0
  "$HOST" "$@" > run.out 2>&1 || rc=$?
  [[ "$rc" == "$want" ]] || fail "TollervyHost $*: exit $rc, not $want"
  grep -qF -- "$line" run.out || fail "TollervyHost $*: no line '$line'"
}

mkdir rules bad_rules
cp "$(dirname "$0")/../tollervy/protocols/demo_trigger.json" rules/
printf '{"id": "broken",\n "trigger": {]}\n' > bad_rules/broken.json
echo '{"triggers":[{"name":"t","type":"no_such_type","listen_port":19000}]}' > unknown.json
cat > config.json <<'EOF'
{"triggers": [
  {"name": "robot", "type": "mongoose_tcp", "listen_host": "127.0.0.1", "listen_port": 19000},
  {"name": "text", "type": "demo_trigger", "listen_host": "127.0.0.1", "listen_port": 19004}]}
EOF

expect_exit 2 "unknown option" config.json rules --no-such-option 1
expect_exit 2 "option without a value" config.json rules --target
expect_exit 2 "usage:" config.json rules extra
expect_exit 2 "unknown log level" config.json rules --log-level loud
expect_exit 1 "not a folder: config.json" config.json config.json
expect_exit 1 "cannot read the configuration file" missing.json rules
expect_exit 1 "TollervyHost: unknown.json: configuration rejected before mutation: unknown trigger type: no_such_type" unknown.json rules
# A rule file with errors is reported as Tollervy reports it; its type is then
# unknown to the configuration.
expect_exit 1 "1 failed" config.json bad_rules
grep -qF -- "--- bad_rules/broken.json ---" run.out || fail "no report of broken.json"
grep -qF "[错误]" run.out || fail "no error line for broken.json"

# Starts the host in the background; waits until it serves.
start() {
  "$HOST" "$@" > host.out 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    grep -q "serving" host.out && return 0
    kill -0 "$pid" 2> /dev/null || fail "the host ended before serving"
    sleep 0.05
  done
  fail "the host does not serve"
}
# Sends a signal and expects a clean exit with the stop line.
stop() {
  kill "-$1" "$pid"
  for _ in $(seq 200); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2> /dev/null && fail "the host still runs after SIG$1"
  local rc=0
  wait "$pid" || rc=$?
  pid=""
  [[ "$rc" == 0 ]] || fail "exit status $rc after SIG$1"
  grep -qF "TollervyHost: stopped (SIG$1)" host.out || fail "no stop line after SIG$1"
}
ask() { printf '%s' "$2" | nc -q 2 127.0.0.1 "$1"; }

# Default options: the target measure, the default result, logs under the
# working directory, every level.
start config.json rules
grep -qF "rules from rules: 1 passed, 0 failed" host.out || fail "no rule summary"
grep -qF "serving 2 triggers and 0 publishers" host.out || fail "no serving line"
reply="$(ask 19000 '{"target":"measure"}')"
[[ "$reply" == '{"code":0,"message":"ok","result":"{\"x\":100,\"y\":200,\"z\":300}"}' ]] || fail "reply: $reply"
reply="$(ask 19000 '{"target":"other"}')"
[[ "$reply" == '{"code":-1,"message":"trigger target not found","result":""}' ]] || fail "reply: $reply"
# The rule trigger's latest result: the one the request above dispatched.
reply="$(printf 'LATEST\n' | nc -q 1 127.0.0.1 19004)"
[[ "$reply" == '{"code":0,"data":{"x":100,"y":200,"z":300},"message":"ok"}' ]] || fail "latest: $reply"
stop TERM
grep -q "ResultDispatcher trigger response" logs/ResultDispatcher.log || fail "no request line at the default level"

# Options: another target and result, logs below --log-root at level warn.
echo '{"pose":[1,2,3]}' > result.json
mkdir elsewhere
start config.json rules --target pick --result result.json --log-root elsewhere --log-level warn
reply="$(ask 19000 'any text')"
[[ "$reply" == '{"code":0,"message":"ok","result":"{\"pose\":[1,2,3]}\n"}' ]] || fail "reply: $reply"
stop INT
test -f elsewhere/logs/ResultDispatcher.log || fail "no log below --log-root"
if grep -q "ResultDispatcher trigger response" elsewhere/logs/ResultDispatcher.log host.out; then
  fail "info lines at level warn"
fi

# A configuration with a JSON syntax error (a trailing comma): told with its
# place, nothing starts.
printf '{"triggers": [\n  {"name": "robot", "type": "mongoose_tcp", "listen_port": 19000},\n]}\n' > typo.json
expect_exit 1 "typo.json: config is not valid JSON at line 3, column 1 (byte offset" typo.json rules
# An option out of range: the entry, key, value and range on standard error,
# also when the log is off.
echo '{"triggers":[{"name":"line","type":"persistent_tcp","listen_port":19001,"max_request_bytes":0}]}' > range.json
expect_exit 1 'range.json: configuration rejected before mutation: trigger line: max_request_bytes is "0", out of range (allowed 1..16777216)' range.json rules --log-level off
# A rule trigger's option the same way, before the endpoint ahead of it starts.
mkdir http_rules
cp "$(dirname "$0")/../tollervy/protocols/demo_http_trigger.json" http_rules/
cat > body.json <<'EOF'
{"triggers": [
  {"name": "robot", "type": "mongoose_tcp", "listen_port": 19000},
  {"name": "r2", "type": "demo_http_trigger", "listen_host": "127.0.0.1", "listen_port": 19500,
   "max_http_body_bytes": 1048577}]}
EOF
expect_exit 1 'body.json: configuration rejected before mutation: trigger r2: max_http_body_bytes is "1048577", out of range (allowed 1..1048576)' body.json http_rules --log-level off

# --log-level off: the host's own lines only, and no line in any log file.
mkdir quiet
start config.json rules --log-root quiet --log-level off
reply="$(ask 19000 '{"target":"measure"}')"
[[ "$reply" == '{"code":0,"message":"ok","result":"{\"x\":100,\"y\":200,\"z\":300}"}' ]] || fail "reply: $reply"
stop TERM
if grep -v '^TollervyHost: ' host.out | grep -q .; then fail "lines other than the host's own at level off"; fi
ls quiet/logs/*.log > /dev/null || fail "no log files below --log-root"
for f in quiet/logs/*.log; do [[ ! -s "$f" ]] || fail "$f holds lines at level off"; done
# The walkthrough's Modbus step (docs/dispatcher.md), its own lines against
# mbpoll and the walkthrough's configuration: the loop must end by its own
# test of the status register, within fewer rounds than it allows.
docs="$(dirname "$0")/../../docs/dispatcher.md"
mkdir walk_rules
cp "$(dirname "$0")"/../tollervy/protocols/*.json walk_rules/
python3 - "$docs" walk_config.json walk_step.sh walk_expected.txt <<'PY' || fail "the Modbus step is not in the docs"
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
start = lines.index("## Trying every kind of endpoint")
body = [l[4:] for l in lines[start:] if l.startswith("    ")]
config = body[body.index("cat > config.json <<'EOF'") + 1:body.index("EOF")]
first = next(i for i, l in enumerate(body) if l.endswith("# write 1: trigger"))
last = next(i for i in range(first, len(body)) if body[i].startswith("done;"))
step = body[first:last + 1]
expected = []
for l in body[last + 1:]:
    if not l.startswith("# -> "):
        break
    expected.append(l[5:])
if not expected:
    sys.exit(1)
open(sys.argv[2], "w").write("\n".join(config) + "\n")
open(sys.argv[3], "w").write("\n".join(step) + "\n")
open(sys.argv[4], "w").write("\n".join(expected) + "\n")
PY
grep -q 'seq 200' walk_step.sh && grep -q '&& break' walk_step.sh || fail "the Modbus step has no bounded loop"
sed -i -e 's/seq 200/seq 40/' -e 's/&& break/\&\& { matched=1; break; }/' walk_step.sh
echo '[[ "${matched:-}" == 1 ]] || { echo "the loop never matched its status line"; exit 1; }' >> walk_step.sh
start walk_config.json walk_rules
bash -e walk_step.sh > walk_step.out 2>&1 || fail "the Modbus step failed: $(cat walk_step.out)"
while IFS= read -r line; do
  grep -qxF -- "$line" walk_step.out || fail "the Modbus step did not print '$line': $(cat walk_step.out)"
done < walk_expected.txt
stop TERM

echo "TollervyHost checks passed"
