#!/usr/bin/env bash
# kv31ctl.exe, cross-built for Windows, against kv31sim under Wine: COM ports are links in the
# Wine prefix's dosdevices folder to the simulator's pseudo-terminals, a gateway is the
# simulator's TCP listener on loopback. Then kv31sim.exe under Wine (its TCP listeners: Windows
# has no pseudo-terminals), asked by the Linux kv31ctl and by kv31ctl.exe, and the zip: its
# contents, its line ends, its demo script run by Wine's cmd. Each case checks the exit code and
# what was printed.
# Usage: tests/windows/run.sh KV31CTL_EXE KV31SIM [KV31SIM_EXE [KV31CTL [ZIP]]]
# (by default kv31sim.exe and the zip of kv31ctl.exe's build, kv31ctl of kv31sim's build)
set -uo pipefail
exe=$(realpath "$1")
sim=$(realpath "$2")
win_build=$(dirname "$(dirname "$exe")")
sim_exe=$(realpath "${3:-$win_build/simulator/kv31sim.exe}")
ctl=$(realpath "${4:-$(dirname "$(dirname "$sim")")/ctl/kv31ctl}")
zip=${5:-$(ls "$win_build"/kv31ctl-*-windows-x64.zip 2>/dev/null | head -n 1)}
work=$(mktemp -d "${TMPDIR:-/tmp}/kv31-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passed=0
pass() {
  echo "ok     $1"
  passed=$((passed + 1))
}
# fail NAME WHY: WHY on the first line, then what the program printed (stdin), indented.
fail() {
  echo "FAILED $1: $2" >&2
  sed 's/^/    /' >&2
  failures=$((failures + 1))
}
# run_check NAME EXPECTED-EXIT PATTERN -- COMMAND...: the exit code and a pattern (grep -E)
# that stdout and stderr together must hold.
run_check() {
  local name=$1 want=$2 pattern=$3
  shift 4
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  out=${out//$'\r'/}
  if [[ $rc -ne $want ]] || ! grep -qE -- "$pattern" <<<"$out"; then
    fail "$name" "exit $rc (wanted $want), pattern /$pattern/ in:" <<<"$out"
  else
    pass "$name"
  fi
}
# check NAME EXPECTED-EXIT PATTERN -- kv31ctl arguments: run_check on kv31ctl.exe under Wine.
check() {
  run_check "$1" "$2" "$3" -- wine "$exe" "${@:5}"
}

# A simulator on a pseudo-terminal reached as COMn; extra arguments are kv31sim's options.
sim_com() {
  local n=$1 settings=$2
  shift 2
  "$sim" --quiet --pty "$work/com$n$settings" "$@" &
  pids+=($!)
  for _ in $(seq 100); do [[ -L $work/com$n ]] && break; sleep 0.05; done
  ln -sfn "$(readlink "$work/com$n")" "$WINEPREFIX/dosdevices/com$n"
}

wineboot --init >/dev/null 2>&1
mkdir -p "$WINEPREFIX/dosdevices"

sim_com 5 ""
check "get reads the ID" 0 '^14972$' -- --port 5 get id
check "set writes an output and its echo carries the value" 0 '' -- --port 5 set output1 5V
check "get reads the output back in volts" 0 '^5\.0000V$' -- --port 5 --unit V get output1
check "a station that does not answer is a timeout" 2 'no reply \(timeout\) from station 7, 9600 baud, 8N1' -- --port 5 --station 7 --timeout 200 get id
check "a timeout suggests scan" 2 'kv31ctl scan' -- --port 5 --station 7 --timeout 200 get id
# A reader that goes away (| head) ends a command quietly with 141, as on Linux.
wine "$exe" --port 5 dump 2>"$work/pipe.err" | head -n 1 >/dev/null
rc=${PIPESTATUS[0]}
if [[ $rc -eq 141 && ! -s $work/pipe.err ]]; then
  echo "ok     a closed pipe ends dump quietly with 141"
  passed=$((passed + 1))
else
  echo "FAILED a closed pipe: exit $rc (wanted 141), stderr:" >&2
  sed 's/^/    /' "$work/pipe.err" >&2
  failures=$((failures + 1))
fi
check "JSON output" 0 '"id": 14972' -- --port 5 --json get id baud
check "a port with no device" 4 'COM9: no such device' -- --port 9 get id

sim_com 6 ",baud=6" --chunk 2 --chunk-gap 40
check "a reply handed over in pieces 40 ms apart is read whole" 0 '^baud 19200$' -- --port 6 --baud 19200 get id baud

sim_com 7 "" --split-at 3 --split-gap 60
check "the byte timeout waits for the rest of a split reply" 0 '^14972$' -- --port 7 --byte-timeout 150 get id
check "a pause longer than the byte timeout cuts the reply" 2 'corrupted reply' -- --port 7 --byte-timeout 20 --retries 0 get id

sim_com 8 "" --reply-delay 300
check "the response timeout waits for a late reply" 0 '^14972$' -- --port 8 --timeout 800 get id
check "a reply later than the response timeout is no reply" 2 'no reply \(timeout\)' -- --port 8 --timeout 100 --retries 0 get id

sim_com 10 ",silent"
check "scan finds the modules of a few ports at their rates" 0 'COM5  COM5  9600 none 1  station 1  id 14972' -- \
  --port 5,6,10 --rates 9600,19200 --parity none --stop 1 scan
check "scan reports the second module too" 0 'COM6  COM6  19200 none 1' -- --port 5,6,10 --rates 9600,19200 --parity none --stop 1 scan

# 43000 and 56000, which kv31ctl.exe puts in the port's device control block as numbers. Wine 8
# takes such a rate as a 16550's custom divisor: it warns of "a non-standard baud rate", sets a
# pseudo-terminal to 38400 (the divisor means nothing there) and reports 38400, which
# kv31ctl.exe refuses with that reason instead of asking a module that cannot hear it. A Wine
# that carries the rate to the pseudo-terminal (termios2) reads the module there.
sim_com 14 ",baud=8"
sim_com 15 ",baud=9"
for case in "14 43000" "15 56000"; do
  read -r n rate <<<"$case"
  out=$(WINEDEBUG=warn+comm wine "$exe" --port "$n" --baud "$rate" get id 2>&1)
  rc=$?
  out=${out//$'\r'/}
  if [[ $rc -eq 0 ]] && grep -qE '^14972$' <<<"$out"; then
    pass "a module at $rate is read (Wine carries the rate)"
  elif [[ $rc -eq 4 ]] && grep -q "non-standard baud rate $rate\." <<<"$out" &&
    grep -qE "^kv31ctl: COM$n: the port cannot use these line settings \($rate baud: the port runs at [0-9]+ baud instead\)$" <<<"$out"; then
    pass "$rate baud reaches Wine in the control block, and the rate Wine sets instead is refused"
  else
    fail "$rate baud" "exit $rc: neither read at $rate nor refused with the rate the port runs at:" <<<"$out"
  fi
done

# The monitor on a tap of a line whose master is another kv31ctl.exe: the tap hands the line
# over in pieces, as a USB adapter does. The master starts once the monitor listens (a monitor
# that opens the tap in the middle of a reply rightly sees its tail as noise) and asks until the
# monitor has its two exchanges.
"$sim" --quiet --pty "$work/com11" --tap "$work/com12" --chunk 5 --chunk-gap 8 &
pids+=($!)
for _ in $(seq 100); do [[ -L $work/com11 && -L $work/com12 ]] && break; sleep 0.05; done
for n in 11 12; do ln -sfn "$(readlink "$work/com$n")" "$WINEPREFIX/dosdevices/com$n"; done
(cd "$work" && exec wine "$exe" --port 12 --json --count 2 --save cap.pcap monitor >monitor.out 2>monitor.err) &
monitor=$!
for _ in $(seq 600); do
  grep -q 'listening on' "$work/monitor.err" 2>/dev/null && break
  kill -0 "$monitor" 2>/dev/null || break
  sleep 0.05
done
for _ in $(seq 60); do
  kill -0 "$monitor" 2>/dev/null || break
  wine "$exe" --port 11 get id >/dev/null 2>&1
done
wait "$monitor"
rc=$?
if [[ $rc -eq 0 ]] && [[ $(grep -c '"kind":"exchange".*"value":14972}].*"request":"01 03 00 21 00 01 D4 00"' "$work/monitor.out") -eq 2 ]]; then
  echo "ok     monitor decodes a master's exchanges on a tap in pieces"
  passed=$((passed + 1))
else
  echo "FAILED monitor on a tap: exit $rc, printed:" >&2
  sed 's/^/    /' "$work/monitor.out" "$work/monitor.err" >&2
  failures=$((failures + 1))
fi
(cd "$work" && wine "$exe" --from cap.pcap --json monitor 2>/dev/null | tr -d '\r' >from.out)
if [[ -s $work/from.out ]] && diff -q <(tr -d '\r' <"$work/monitor.out") "$work/from.out" >/dev/null; then
  echo "ok     monitor --from decodes the saved capture as it was heard"
  passed=$((passed + 1))
else
  echo "FAILED monitor --from: the capture decodes differently:" >&2
  diff <(tr -d '\r' <"$work/monitor.out") "$work/from.out" | sed 's/^/    /' >&2
  failures=$((failures + 1))
fi

# kv31ctl.exe serve holding COM13, its API asked from the Linux side over loopback (bash's
# /dev/tcp: no HTTP client needed), a request without the token refused.
sim_com 13 ""
token=wine-serve-token-0123456789
(cd "$work" && exec wine "$exe" --port 13 serve --listen 127.0.0.1:0 --token "$token" >serve.out 2>serve.err) &
serve=$!
pids+=($serve)
for _ in $(seq 600); do
  grep -q '^http://' "$work/serve.out" 2>/dev/null && break
  kill -0 "$serve" 2>/dev/null || break
  sleep 0.05
done
address=$(tr -d '\r' <"$work/serve.out" | head -1)
port=$(sed -nE 's|^http://127\.0\.0\.1:([0-9]+)/\?token=.*|\1|p' <<<"$address")
# ask PATH [HEADER]: the whole answer to a GET on a connection of its own.
ask() {
  local path=$1 header=${2:-}
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n%sConnection: close\r\n\r\n' "$path" "$port" "${header:+$header$'\r\n'}" >&3
    timeout 60 cat <&3
  ) 2>/dev/null | tr -d '\r'
}
if [[ -n $port ]]; then
  answer=$(ask "/api/values?name=id&name=baud" "Authorization: Bearer $token")
  refused=$(ask "/api/values?name=id")
else
  answer="" refused=""
fi
if grep -q '^HTTP/1.1 200' <<<"$answer" && grep -q '^{"baud":9600,"id":14972}$' <<<"$answer" && grep -q '^HTTP/1.1 401' <<<"$refused"; then
  echo "ok     serve answers the API from the Linux side and refuses a request without the token"
  passed=$((passed + 1))
else
  echo "FAILED serve: printed \"$address\", answered:" >&2
  sed 's/^/    /' <<<"$answer" >&2
  sed 's/^/    /' <<<"$refused" "$work/serve.err" >&2
  failures=$((failures + 1))
fi
kill "$serve" 2>/dev/null

"$sim" --quiet --tcp 0 --rtu-tcp 0 >"$work/listeners" &
pids+=($!)
for _ in $(seq 100); do [[ $(wc -l <"$work/listeners") -ge 2 ]] && break; sleep 0.05; done
tcp=$(awk '$1 == "tcp" {print $2}' "$work/listeners")
rtu=$(awk '$1 == "rtu-tcp" {print $2}' "$work/listeners")
check "Modbus TCP through a gateway on loopback" 0 '^14972$' -- --port "tcp://$tcp" get id
check "RTU over TCP through a gateway on loopback" 0 '^14972$' -- --port "rtu+tcp://$rtu" get id
check "a gateway that refuses is a port error" 4 'tcp://127.0.0.1:1: ' -- --port tcp://127.0.0.1:1 --connect-timeout 500 get id

# kv31sim.exe: the simulator for Windows serves its gateway only.
run_check "kv31sim.exe refuses a pseudo-terminal and says why" 2 '--pty: Windows has no pseudo-terminals; kv31sim.exe serves' -- \
  wine "$sim_exe" --pty COM1
help=$(wine "$sim_exe" --help 2>&1 | tr -d '\r')
if grep -qE -- '--rtu-tcp \[ADDR:\]PORT' <<<"$help" && ! grep -qE -- '^ +--(pty|tap|device|force) ' <<<"$help"; then
  pass "kv31sim.exe --help names the TCP listeners and none of the serial ports"
else
  fail "kv31sim.exe --help" "wanted --rtu-tcp and no --pty, --tap or --device:" <<<"$help"
fi

# start_reading VAR COMMAND...: starts COMMAND with its stdout on a pipe whose descriptor goes to
# VAR, to read its lines as they come.
start_reading() {
  local -n fd_var=$1
  shift
  exec {fd_var}< <(exec "$@")
  pids+=($!)
}
# read_listeners FD: the addresses the simulator prints as its listeners start ("tcp ADDR:PORT",
# "rtu-tcp ADDR:PORT"), into tcp and rtu; reading ends at both, or when the simulator ends.
read_listeners() {
  tcp= rtu=
  local line
  while [[ -z $tcp || -z $rtu ]] && IFS= read -r -u "$1" line; do
    line=${line%$'\r'}
    case $line in
      "tcp "*) tcp=${line#tcp } ;;
      "rtu-tcp "*) rtu=${line#rtu-tcp } ;;
    esac
  done
  [[ -n $tcp && -n $rtu ]]
}

# Two modules behind kv31sim.exe's gateway, asked from the Linux side and by kv31ctl.exe.
start_reading simout wine "$sim_exe" --quiet --tcp 0 --rtu-tcp 0 --module addr=1 --module addr=5,id=4242
if read_listeners "$simout"; then
  pass "kv31sim.exe prints its listeners"
  run_check "the Linux kv31ctl reads kv31sim.exe through RTU over TCP" 0 '^14972$' -- "$ctl" --port "rtu+tcp://$rtu" get id
  run_check "the Linux kv31ctl reaches the second module by Modbus TCP" 0 '^4242$' -- "$ctl" --port "tcp://$tcp" --station 5 get id
  run_check "a write through Modbus TCP" 0 '' -- "$ctl" --port "tcp://$tcp" set output1 5V
  run_check "reads back through RTU over TCP: one line behind both listeners" 0 '^5\.0000V$' -- \
    "$ctl" --port "rtu+tcp://$rtu" --unit V get output1
  run_check "a station with no module is the gateway's exception 11" 3 'exception 11' -- "$ctl" --port "tcp://$tcp" --station 7 get id
  run_check "and no reply through RTU over TCP" 2 'no reply \(timeout\) from station 7' -- \
    "$ctl" --port "rtu+tcp://$rtu" --station 7 --timeout 200 --retries 0 get id
  check "kv31ctl.exe against kv31sim.exe, both under Wine" 0 '"id": 4242' -- --port "rtu+tcp://$rtu" --station 5 --json get id baud
  check "kv31ctl.exe dumps kv31sim.exe's module through Modbus TCP" 0 '^output1 +8000$' -- --port "tcp://$tcp" dump
else
  fail "kv31sim.exe prints its listeners" "it ended before it listened" </dev/null
fi

# The simulator's timing on Windows: a late reply and one in pieces, from its poll loop.
start_reading slowout wine "$sim_exe" --quiet --tcp 0 --rtu-tcp 0 --reply-delay 100 --chunk 3 --chunk-gap 40
if read_listeners "$slowout"; then
  run_check "kv31sim.exe answers late: before its delay there is no reply" 2 'no reply \(timeout\)' -- \
    "$ctl" --port "rtu+tcp://$rtu" --timeout 50 --retries 0 get id
  run_check "kv31sim.exe's reply in pieces 40 ms apart is read whole" 0 '^14972$' -- \
    "$ctl" --port "rtu+tcp://$rtu" --timeout 5000 --retries 0 get id
else
  fail "kv31sim.exe with a late reply in pieces" "it ended before it listened" </dev/null
fi

# The zip: both programs, the scripts and the text, all text with Windows line ends.
if [[ -z $zip || ! -f $zip ]]; then
  fail "the zip" "no zip beside $exe (scripts/windows.sh packs it)" </dev/null
else
  folder=$(basename "$zip" .zip)
  listing=$(unzip -Z1 "$zip" | sort)
  wanted=$(printf '%s\n' "$folder/" "$folder/README.txt" "$folder/kv31ctl-serve.cmd" "$folder/kv31ctl.exe" \
    "$folder/kv31sim-demo.cmd" "$folder/kv31sim.exe" "$folder/page.png" | sort)
  if [[ $listing == "$wanted" ]]; then
    pass "the zip holds both programs, the two scripts, README.txt and the page's picture"
  else
    diff <(echo "$wanted") <(echo "$listing") | fail "the zip's contents" "wanted (<) and found (>):"
  fi
  unzip -q "$zip" -d "$work/zip"
  unpacked=$work/zip/$folder
  for text in README.txt kv31ctl-serve.cmd kv31sim-demo.cmd; do
    if [[ -s $unpacked/$text ]] && ! grep -qv $'\r$' "$unpacked/$text"; then
      pass "$text ends every line with CRLF"
    else
      grep -nv $'\r$' "$unpacked/$text" | head -n 5 | fail "$text's line ends" "lines without CR:"
    fi
  done
  run_check "kv31ctl-serve.cmd starts the page and opens the browser" 0 '^ *kv31ctl\.exe serve --open ' -- \
    tr -d '\r' <"$unpacked/kv31ctl-serve.cmd"
  run_check "the zip's kv31sim.exe runs" 0 '^kv31sim [0-9.]+$' -- wine "$unpacked/kv31sim.exe" --version
  # The demo script as a double-click runs it, by Windows's cmd (Wine's), with free ports.
  start_reading demoout env -C "$unpacked" KV31SIM_RTU_PORT=0 KV31SIM_TCP_PORT=0 wine cmd /c kv31sim-demo.cmd 2>"$work/demo.err"
  if read_listeners "$demoout"; then
    run_check "kv31sim-demo.cmd starts the simulator: the Linux kv31ctl reads it" 0 '^14972$' -- \
      "$ctl" --port "rtu+tcp://$rtu" get id
    check "kv31sim-demo.cmd starts the simulator: kv31ctl.exe reads it" 0 '^baud 9600$' -- --port "tcp://$tcp" get id baud
  else
    fail "kv31sim-demo.cmd" "the simulator ended before it listened" </dev/null
  fi
fi

echo "Windows build under Wine: $passed passed, $failures failed"
((failures == 0))
