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
silent=""
cleanup() {
  if [[ -n "$pid" ]]; then kill -KILL "$pid" 2> /dev/null || true; fi
  if [[ -n "$silent" ]]; then kill -KILL "$silent" 2> /dev/null || true; fi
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
  {"name": "line", "type": "persistent_tcp", "listen_host": "127.0.0.1", "listen_port": 19001},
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
# The refusal of a type whose rule file was refused names that file, the
# field and why, on the last line.
mkdir ct_rules
printf '%s' '{"id": "ct_crlf", "trigger": {"transport": "http_server", "http_content_type": "text/plain\r\nX-A: 1",
 "commands": [{"action": "ack"}]}}' > ct_rules/ct_crlf.json
echo '{"triggers":[{"name":"web","type":"ct_crlf","listen_host":"127.0.0.1","listen_port":19005}]}' > ct.json
expect_exit 1 "1 failed" ct.json ct_rules
want='TollervyHost: ct.json: configuration rejected before mutation: unknown trigger type: ct_crlf; its rule file ct_rules/ct_crlf.json was refused: trigger.http_content_type: 不能含控制字符（CR、LF 等会在 HTTP 报文头里另起一行）: "text/plain\r\nX-A: 1"'
[[ "$(tail -n 1 run.out)" == "$want" ]] || fail "last line: $(tail -n 1 run.out)"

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
grep -qF "serving 3 triggers and 0 publishers" host.out || fail "no serving line"
# From the first moments the bound holds: 64 peers that connect and send
# nothing, and a 65th with a request; it is answered, and the peer idle
# longest (the first) gets the end of stream in its place, the others stay.
out="$(timeout 60 python3 -c '
import select, socket
idle = [socket.create_connection(("127.0.0.1", 19001)) for _ in range(64)]
new = socket.create_connection(("127.0.0.1", 19001))
new.sendall(b"{\"target\":\"measure\"}\n")
new.settimeout(20)
answered = b"\n" in new.recv(4096)
idle[0].settimeout(20)
first_ended = idle[0].recv(1) == b""
others = len(select.select(idle[1:], [], [], 0.3)[0])
print(answered, first_ended, others)
' 2>&1)" || true
[[ "$out" == "True True 0" ]] || fail "the 65th peer right after the start (answered, first ended, others ended): $out"
reply="$(ask 19000 '{"target":"measure"}')"
[[ "$reply" == '{"code":0,"message":"ok","result":"{\"x\":100,\"y\":200,\"z\":300}"}' ]] || fail "reply: $reply"
reply="$(ask 19000 '{"target":"other"}')"
[[ "$reply" == '{"code":-1,"message":"trigger target not found","result":""}' ]] || fail "reply: $reply"
# The rule trigger's latest result: the one the request above dispatched.
reply="$(printf 'LATEST\n' | nc -q 1 127.0.0.1 19004)"
[[ "$reply" == '{"code":0,"data":{"x":100,"y":200,"z":300},"message":"ok"}' ]] || fail "latest: $reply"
# A burst in one write, far past the queue (a PLC flushing its backlog): every
# request answered, none busy; read fast, and slowly through a 4 KiB receive
# buffer (shorter bursts: TCP itself crawls through so small a window).
burst() { timeout 60 python3 "$(dirname "$0")/burst_client.py" "$@" || true; }
for run in "19004 line 10000 -" "19001 json 10000 yes" "19004 line 1000 - --slowly" "19001 json 500 yes --slowly"; do
  read -r port kind n each how <<< "$run"
  out="$(burst "$port" "$kind" "$n" $how)"
  [[ "$out" == "$n replies, 0 busy, every work_id once: $each" ]] || fail "burst $run: $out"
done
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

# Numbers read one way, each fault with its one reason and the value as
# written; a refusal of the reading of the text ("config JSON rejected:") and
# one of the validation ("configuration rejected before mutation:") each
# with its prefix; a nameless entry by its place; a number too large for a
# double, and a fault after a byte order mark, with their place.
parsed="config JSON rejected:"
rejected="configuration rejected before mutation:"
refused() {  # <file> <configuration text> <line on standard error>
  printf '%s' "$2" > "$1"
  expect_exit 1 "$1: $3" "$1" rules --log-level off
}
refused plus.json '{"triggers":[{"name":"line","type":"persistent_tcp","listen_port":19001,"work_id":"+5"}]}' \
  "$rejected trigger line: work_id is \"+5\", not decimal digits (allowed -2147483648..2147483647)"
refused blank.json '{"triggers":[{"name":"robot","type":"mongoose_tcp","listen_port":19000,"max_request_bytes":" 100"}]}' \
  "$rejected trigger robot: max_request_bytes is \" 100\", not decimal digits (allowed 1..16777216)"
refused zero.json '{"triggers":[{"name":"robot","type":"mongoose_tcp","listen_port":-0}]}' \
  "$rejected trigger robot: listen_port is \"-0\", out of range (allowed 1..65535)"
refused near.json '{"triggers":[{"name":"robot","type":"mongoose_tcp","listen_port":19000,"timeout_ms":1.0000000000000001}]}' \
  "$parsed trigger robot: timeout_ms is \"1.0000000000000001\", not a whole number (allowed 1..60000)"
refused hex.json '{"publishers":[{"name":"wms","type":"qx","host":"127.0.0.1","high_hysteresis":"0x10"}]}' \
  "$rejected publisher wms: high_hysteresis is \"0x10\", not a number (allowed 0..1000000)"
refused bool.json '{"triggers":[{"name":"robot","type":"mongoose_tcp","listen_port":19000,"max_request_bytes":true}]}' \
  "$rejected trigger robot: max_request_bytes is \"true\", a JSON boolean, not a number (allowed 1..16777216)"
refused list.json '{"triggers":[{"name":"robot","type":"mongoose_tcp","listen_port":19000,"max_request_bytes":[5]}]}' \
  "$rejected trigger robot: max_request_bytes is \"[5]\", a JSON array, not a number (allowed 1..16777216)"
refused shape.json '{"publishers":{}}' "$parsed publishers must be an array"
refused nameless.json '{"triggers":[{"type":"mongoose_tcp","listen_port":19000}]}' "$parsed triggers[0]: name is required"
refused huge.json $'{"triggers": [\n  {"name": "robot", "timeout_ms": 1e999}]}' \
  "config is not valid JSON at line 2, column 35 (byte offset 49): number overflow parsing '1e999'"
refused bom.json $'\xEF\xBB\xBF{"triggers": [],}' \
  "config is not valid JSON at line 1, column 17 (byte offset 19): syntax error"

# --log-level off: the host's own lines only, and no line in any log file.
mkdir quiet
start config.json rules --log-root quiet --log-level off
reply="$(ask 19000 '{"target":"measure"}')"
[[ "$reply" == '{"code":0,"message":"ok","result":"{\"x\":100,\"y\":200,\"z\":300}"}' ]] || fail "reply: $reply"
stop TERM
if grep -v '^TollervyHost: ' host.out | grep -q .; then fail "lines other than the host's own at level off"; fi
ls quiet/logs/*.log > /dev/null || fail "no log files below --log-root"
for f in quiet/logs/*.log; do [[ ! -s "$f" ]] || fail "$f holds lines at level off"; done
# A stop that cuts a send short says so, though the line comes within a
# second of the publisher's last one: three requests pushing to a peer that
# takes requests and never answers, SIGTERM half a second after the first
# push arrived. The first push runs out its 5 s, the next is cut short.
python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 19200))
s.listen(16)
kept = []
while True:
    c, _ = s.accept()
    kept.append(c)
    open("silent.out", "ab").write(c.recv(65536))
' > /dev/null 2>&1 &
silent=$!
for _ in $(seq 200); do ss -Hltn 'sport = :19200' | grep -q . && break; sleep 0.05; done
cat > silent.json <<'EOF'
{"triggers": [{"name": "line", "type": "persistent_tcp", "listen_host": "127.0.0.1", "listen_port": 19001}],
 "publishers": [{"name": "mes", "type": "http", "host": "127.0.0.1", "port": 19200}]}
EOF
mkdir cut
start silent.json rules --log-root cut
for _ in 1 2 3; do printf '{"target":"measure"}\n' | timeout 30 nc -q 20 127.0.0.1 19001 > /dev/null 2>&1 & done
for _ in $(seq 200); do grep -q '"x"' silent.out 2> /dev/null && break; sleep 0.05; done
grep -q '"x"' silent.out || fail "the first push never reached the silent peer"
sleep 0.5  # the stop comes half a second into the first push
stop TERM
kill "$silent"
grep -qF "publisher mes (http) send to http://127.0.0.1:19200/result failed: no reply within 5000 ms" \
  cut/logs/ResultDispatcher.log || fail "no line of the push that ran out: $(cat cut/logs/ResultDispatcher.log)"
grep -qF "publisher mes (http) send to http://127.0.0.1:19200/result failed: cut short by a stop" \
  cut/logs/ResultDispatcher.log || fail "no line of the push the stop cut: $(cat cut/logs/ResultDispatcher.log)"

# The walkthrough of docs/dispatcher.md, run as its reader would from the
# install it starts from: every command prints what the docs show.
docs="$(dirname "$0")/../../docs/dispatcher.md"
home="$work/home"
mkdir -p "$home/tollervy/bin/config/protocols"
ln -s "$HOST" "$home/tollervy/bin/TollervyHost"
cp "$(dirname "$0")"/../tollervy/protocols/*.json "$home/tollervy/bin/config/protocols/"
python3 "$(dirname "$0")/walkthrough_check.py" "$docs" "$home" > walk.out 2>&1 || fail "the walkthrough: $(cat walk.out)"

echo "TollervyHost checks passed"
