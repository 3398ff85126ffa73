#!/usr/bin/env bash
# capture-test.sh <java> <jar> <test classes> <work dir>
#
# The capture dissector against real traffic: captures, on loopback, a "zelk send" exchange
# with "zelk serve --echo" (on a free port) and then CaptureSender's frames (one split across
# two segments, two in one segment, one longer than a segment, one with an invalid length, and
# on a second connection one cut off by the sender's FIN), then decodes the capture with tshark
# and zelk.lua. Passes when tshark lists exactly the frames that crossed the wire, in order,
# with length, comp, reserved bytes and payload; shows the text of those that are text and of
# no other; pairs every answer with its request (the request's frame and the time between
# them, and the answer's frame on the request); flags the invalid length; and flags the frame
# the FIN cut off, with the bytes that came. Needs root (tcpdump on lo), tcpdump and tshark.
set -euo pipefail
java=$1 jar=$2 classes=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
lua=$here/zelk.lua

fail() { echo "capture-test: FAILED: $*" >&2; exit 1; }
for t in tcpdump tshark; do
  command -v $t >/dev/null || fail "$t is missing (apt-get install $t; scripts/test.sh does)"
done
[ "$(id -u)" -eq 0 ] || fail "capturing on lo needs root"

rm -rf "$work"
mkdir -p "$work"
cd "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# wait_for <file> <text>: up to 15 s for the text to appear in the file.
wait_for() {
  local i
  for i in $(seq 150); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1" >&2 || true
  fail "no '$2' in $1"
}

"$java" -jar "$jar" serve --port 0 --echo >serve.out 2>serve.err &
pids+=($!)
wait_for serve.err "listening on port "
port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' serve.err)

tcpdump -i lo -U -n -s 0 -w capture.pcap "tcp port $port" 2>tcpdump.err &
tcpdump_pid=$!
pids+=($tcpdump_pid)
wait_for tcpdump.err "listening on"

# The tool's own exchange: one frame and its echo.
[ "$("$java" -jar "$jar" send --host 127.0.0.1 --port "$port" --comp 5 hello)" = hello ] ||
  fail "zelk send got no echo"
{
  echo "5 5 000000 $(printf hello | od -An -tx1 | tr -d ' \n')"
  echo "5 5 000000 $(printf hello | od -An -tx1 | tr -d ' \n')"
} >expected.txt
"$java" -cp "$classes" marlovex.corvane.dist.CaptureSender "$port" >>expected.txt ||
  fail "CaptureSender failed"
[ "$(wc -l <expected.txt)" -ge 10 ] || fail "too few frames were sent: $(wc -l <expected.txt)"

# decode <capture> <fields> <decoded>: the frames the dissector finds in the capture, one line
# per frame as in expected.txt. One line per packet holding zelk frames; several frames in a
# packet are listed with commas. Expanded to one line per frame; the invalid frame comes last in
# its packet and has no payload.
decode() {
  tshark -X lua_script:"$lua" -r "$1" -d tcp.port=="$port",zelk -Y zelk.length \
    -T fields -E occurrence=a -E aggregator=';' -E separator='|' \
    -e zelk.length -e zelk.comp -e zelk.reserved -e zelk.payload -e _ws.expert.message \
    >"$2" 2>tshark.err || return 1
  awk -F'|' '{
    n = split($1, len, ";"); split($2, comp, ";"); split($3, res, ";"); np = split($4, pay, ";")
    for (i = 1; i <= n; i++) {
      r = res[i]; gsub(":", "", r)
      p = (i <= np) ? pay[i] : "-"; gsub(":", "", p)
      line = len[i] " " comp[i] " " r " " p
      if (i == n && $5 ~ /1\.\.65544/) line = line " INVALID"
      print line
    }
  }' "$2" >"$3"
}

# cuts <capture>: the frames the dissector found cut off, one line each.
cuts() {
  tshark -X lua_script:"$lua" -r "$1" -d tcp.port=="$port",zelk -Y zelk.cut -T fields \
    -e zelk.cut -e _ws.expert.severity 2>/dev/null
}
cut_expected="28 of its 108 bytes (length 100, comp 4) came"

# tcpdump writes each packet as it reads it (-U), but on a loaded machine it may read the last
# ones a while after they crossed loopback, and an interrupt drops what it has not read yet:
# it is stopped only once a copy of its file decodes to every frame sent and shows the cut one
# (or after 20 s, and then the checks below show what is missing), and waited for until it has
# exited.
for i in $(seq 100); do
  cp capture.pcap partial.pcap
  decode partial.pcap partial-fields.txt partial-decoded.txt 2>/dev/null &&
    cmp -s expected.txt partial-decoded.txt && [[ $(cuts partial.pcap) == *"$cut_expected"* ]] &&
    break
  sleep 0.2
done
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true

decode capture.pcap fields.txt decoded.txt || { cat tshark.err >&2; fail "tshark failed"; }

if ! cmp -s expected.txt decoded.txt; then
  echo "expected (what crossed the wire):" >&2
  cut -c1-100 expected.txt >&2
  echo "decoded by the dissector:" >&2
  cut -c1-100 decoded.txt >&2
  fail "the dissector's frames differ from those sent"
fi
# The segmentation really happened: frames reassembled from several segments, and a segment
# holding two frames.
reassembled=$(tshark -X lua_script:"$lua" -r capture.pcap -d tcp.port=="$port",zelk \
  -Y "tcp.segment.count > 1" 2>/dev/null | wc -l)
[ "$reassembled" -ge 3 ] || fail "only $reassembled frames were reassembled from several segments"
grep -q '^[0-9]*;[0-9]' fields.txt || fail "no segment carried two frames"

# Text: the payloads that are text show it (zelk.text), the binary one does not.
tshark -X lua_script:"$lua" -r capture.pcap -d tcp.port=="$port",zelk -Y zelk.text \
  -T fields -E occurrence=a -E aggregator=';' -e zelk.text >text.txt 2>/dev/null
printf '%s\n' hello hello "split across two segments" "split across two segments" \
  "first of two;second of two" "first of two" "second of two" >text-expected.txt
cmp -s text-expected.txt text.txt ||
  { cat text.txt >&2; fail "the payloads shown as text are not those that are text"; }

# Pairs, in two passes: every request with an answer names the answer's frame, every answer
# its request's (a request, before it) and the time between them; the invalid frame has none.
tshark -2 -X lua_script:"$lua" -r capture.pcap -d tcp.port=="$port",zelk -Y zelk.length \
  -T fields -E occurrence=a -E aggregator=';' -e frame.number -e tcp.dstport \
  -e zelk.request_in -e zelk.response_in -e zelk.time >pairs.txt 2>tshark.err ||
  { cat tshark.err >&2; fail "tshark -2 failed"; }
awk -F'\t' -v server="$port" '
  { requests = ($2 == server) }
  requests { asked[$1] = 1; if ($4 != "") answered += split($4, a, ";"); else unanswered++ }
  !requests {
    n = split($3, r, ";"); split($5, t, ";")
    for (i = 1; i <= n; i++) {
      if (!(r[i] in asked) || r[i] >= $1 || t[i] == "" || t[i] < 0) { bad = bad " " $1 }
      answers++
    }
  }
  END {
    if (bad != "" || answers != answered || answers < 5 || unanswered != 1) {
      printf "answers %d, answered requests %d, unanswered %d, bad:%s\n", answers, answered,
        unanswered, bad
      exit 1
    }
  }' pairs.txt >pairs-check.txt || { cat pairs.txt >&2; fail "pairs: $(cat pairs-check.txt)"; }

# The frame the FIN cut off: flagged once, an error, with the bytes that came.
cuts capture.pcap >cuts.txt
[ "$(wc -l <cuts.txt)" -eq 1 ] && grep -qF "$cut_expected" cuts.txt ||
  { cat cuts.txt >&2; fail "the frame cut off by the FIN is not flagged as '$cut_expected'"; }
packets=$(tshark -r capture.pcap -Y "tcp.len > 0" 2>/dev/null | wc -l)
echo "capture-test: OK: $(wc -l <decoded.txt) frames in $packets segments decoded as sent," \
  "text shown as text, answers paired with requests, the cut frame flagged"
cut -c1-80 decoded.txt
