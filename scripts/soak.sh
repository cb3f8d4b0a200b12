#!/usr/bin/env bash
# The soak run, not part of CI: a host agent and a peer agent (two sessions,
# SockBridge over loopback, as in scripts/demo.sh) under a steady load for a
# long time. Client processes join and leave all the while:
# - four streams, two each way, with regions of 4 KiB to 256 KiB; on each,
#   one generation after another of a reading client and a writing client
#   (veltro-soak-client) that register, move 20 to 200 numbered messages a
#   second of 16 bytes to three regions (now and then 1 MiB) for 10 to 40 s,
#   check every byte and every sequence number, and leave;
# - visitors that register, ask the agent a few things and leave, one in
#   three killed instead;
# - one client on each side that stays registered (client type 1), so that
#   the agents do not end with the last client: the agent keeps one process
#   per client type, so the clients that come and go register under other
#   types (readers 10 + stream, writers 20 + stream, visitors 2 and 3).
# At the end it reports the messages moved, the messages lost beyond what the
# agents' bounded queues drop by design (counted by the agents; must be 0), damaged or
# misordered messages (must be 0), and the resident memory of both agents
# after a warm-up and at the end (must stay flat), then shuts everything
# down and checks that nothing is left.
#
#   scripts/soak.sh [--minutes N] [--build DIR]
#
# N defaults to 10. DIR is the build folder (default build/release; configured
# with the release preset when missing). Exit code 0 when every check held.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

minutes=10
build="build/release"
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument '$1' (--minutes N, --build DIR)" >&2; exit 2 ;;
  esac
done
case "${minutes}" in ''|*[!0-9]*|0) echo "soak: --minutes takes a whole number of minutes, 1 or more" >&2; exit 2 ;; esac

say() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nsoak: FAILED: %s\n' "$*" >&2; exit 1; }
stamp() { date -u +%H:%M:%S; }

say "Building the agent, veltro-client, veltro-soak-client and SockBridge in ${build}"
if [ ! -f "${build}/CMakeCache.txt" ]; then cmake --preset release -B "${build}" >/dev/null; fi
cmake --build "${build}" --target veltroruvevuri veltro-client veltro-soak-client SockBridge >/dev/null
bin="${root}/${build}/bin"
library="${root}/${build}/lib/SockBridge.so"

work=$(mktemp -d /tmp/veltro-soak-XXXXXX)
host_session="soak-host-$$"
peer_session="soak-peer-$$"
. scripts/sessions.sh
unset VELTRO_SOCKBRIDGE_CONFIG
# Info and above in the agents' logs: a debug log of 10 minutes of traffic is
# large. The drops are read from the agents' counters, not from the logs.
export VELTRO_LOG_LEVEL=4
export VELTRO_SOAK_CLIENT=Parlox
agents=()
helpers=()  # the background loops
anchors=()  # the clients that stay

on_side() {  # side, program, args...: runs it in that side's session
  local side=$1; shift
  local session="${host_session}"
  [ "${side}" = peer ] && session="${peer_session}"
  env "VELTRO_SESSION=${session}" "XDG_DATA_HOME=${work}/${side}-data" "$@"
}
running() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" | cut -c1)" != "Z" ]; }

cleanup() {
  local status=$? pid i
  trap - EXIT INT TERM
  touch "${work}/stop" 2>/dev/null || true
  on_side host "${bin}/veltro-client" shutdown >/dev/null 2>&1 || true
  on_side peer "${bin}/veltro-client" shutdown >/dev/null 2>&1 || true
  for pid in "${helpers[@]}" "${anchors[@]}"; do kill "${pid}" 2>/dev/null || true; done
  for ((i = 0; i < 100; i++)); do
    local left=0
    for pid in "${helpers[@]}" "${anchors[@]}" "${agents[@]}"; do if running "${pid}"; then left=1; fi; done
    [ "${left}" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${helpers[@]}" "${anchors[@]}" "${agents[@]}"; do if running "${pid}"; then kill -9 "${pid}"; fi; done
  wait 2>/dev/null || true
  if [ "${status}" -ne 0 ] && [ -d "${work}" ]; then
    mkdir -p /tmp/veltro-soak-failed && cp -r "${work}/." /tmp/veltro-soak-failed/ 2>/dev/null || true
    echo "soak: the work folder is kept in /tmp/veltro-soak-failed" >&2
  fi
  rm -rf "${work}"
  remove_sessions "${host_session}" "${peer_session}"
  exit "${status}"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for_file() {  # path, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

say "Starting the host and peer agents (sessions ${host_session}, ${peer_session}; work folder ${work})"
mkdir -p "${work}/host-data/SockBridge" "${work}/peer-data/SockBridge" "${work}/host-log" "${work}/peer-log" \
  "${work}/reports"
chmod 700 "${work}/host-data/SockBridge" "${work}/peer-data/SockBridge"
(umask 077 && head -c 32 /dev/urandom > "${work}/host-data/SockBridge/SockBridge.secret")
install -m 600 "${work}/host-data/SockBridge/SockBridge.secret" "${work}/peer-data/SockBridge/SockBridge.secret"
printf 'mode = listen\naddress = 127.0.0.1\nport = 0\nport_file = SockBridge.port\nsecret = SockBridge.secret\n' \
  > "${work}/host-data/SockBridge/SockBridge.conf"
chmod 600 "${work}/host-data/SockBridge/SockBridge.conf"
channels/SockBridge/install.sh --library "${library}" "${work}/host-data/SockBridge" >/dev/null
launched=$(on_side host "${bin}/veltro-client" launch --agent "${bin}/veltroruvevuri" --log-dir "${work}/host-log" \
  --client Parlox --protocol TCPSocket --output "${work}/host-log/agent.out")
agents+=("${launched##* }")
wait_for_file "${work}/host-data/SockBridge/SockBridge.port" 20 || fail "the host agent did not listen within 20 s"
port=$(cat "${work}/host-data/SockBridge/SockBridge.port")
printf 'mode = connect\naddress = 127.0.0.1\nport = %s\nsecret = SockBridge.secret\n' "${port}" \
  > "${work}/peer-data/SockBridge/SockBridge.conf"
chmod 600 "${work}/peer-data/SockBridge/SockBridge.conf"
channels/SockBridge/install.sh --library "${library}" "${work}/peer-data/SockBridge" >/dev/null
launched=$(on_side peer "${bin}/veltro-client" launch --agent "${bin}/veltroruvevuri" --log-dir "${work}/peer-log" \
  --client Parlox --protocol TCPSocket --output "${work}/peer-log/agent.out")
agents+=("${launched##* }")
host_agent=${agents[0]}
peer_agent=${agents[1]}
on_side host "${bin}/veltro-client" status --wait-connected 20000 >/dev/null || fail "the agents did not connect"
on_side peer "${bin}/veltro-client" status --wait-connected 20000 >/dev/null || fail "the agents did not connect"
echo "host agent: process ${host_agent}, listening on 127.0.0.1:${port}; peer agent: process ${peer_agent}"

# The clients that stay for the whole run.
for side in host peer; do
  on_side "${side}" "${bin}/veltro-client" register --client Parlox > "${work}/${side}-anchor.out" 2>&1 &
  anchors+=($!)
done

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

total=$((minutes * 60))
start=$(date +%s)
deadline=$((start + total))
warmup=$((total < 120 ? total / 2 : 60))

# slot_loop SLOT STREAM REGION WRITER-SIDE READER-SIDE: generations of a
# reading and a writing client on one stream until the deadline. One line per
# generation in reports/slot-SLOT.txt.
slot_loop() {
  local slot=$1 stream=$2 region=$3 wside=$4 rside=$5 generation=0 seconds rate
  local out="${work}/reports/slot-${slot}.txt" reader writer
  # Ended early (the run is interrupted): its clients go with it.
  trap 'kill $(jobs -p) 2>/dev/null; exit 1' TERM
  RANDOM=$((slot * 7919 + $$))
  while [ "$(date +%s)" -lt $((deadline - 15)) ] && [ ! -e "${work}/stop" ]; do
    generation=$((generation + 1))
    local tag="${slot}-${generation}" gen=$((slot * 100000 + generation))
    seconds=$((10 + RANDOM % 31))
    local left=$((deadline - $(date +%s) - 5))
    [ "${seconds}" -gt "${left}" ] && seconds=${left}
    rate=$((20 + RANDOM % 181))
    rm -f "${work}/reports/ready-${tag}"
    VELTRO_SOAK_TYPE=$((10 + slot)) on_side "${rside}" "${bin}/veltro-soak-client" reader "${stream}" "${region}" "${gen}" \
      "${work}/reports/read-${tag}" "${work}/reports/ready-${tag}" 2>> "${work}/reports/clients.err" &
    reader=$!
    if ! wait_for_file "${work}/reports/ready-${tag}" 70; then
      echo "slot=${slot} generation=${generation} problem=reader-not-ready" >> "${out}"
      wait "${reader}" || true
      continue
    fi
    VELTRO_SOAK_TYPE=$((20 + slot)) on_side "${wside}" "${bin}/veltro-soak-client" writer "${stream}" "${region}" "${gen}" \
      "${work}/reports/write-${tag}" "${seconds}" "${rate}" "$((RANDOM * 32768 + RANDOM))" \
      2>> "${work}/reports/clients.err" &
    writer=$!
    local wstatus=0 rstatus=0
    wait "${writer}" || wstatus=$?
    wait "${reader}" || rstatus=$?
    echo "slot=${slot} generation=${generation} seconds=${seconds} rate=${rate} writer_exit=${wstatus}" \
      "reader_exit=${rstatus} $(tr '\n' ' ' < "${work}/reports/write-${tag}" 2>/dev/null)" \
      "$(tr '\n' ' ' < "${work}/reports/read-${tag}" 2>/dev/null)" >> "${out}"
    sleep "0.$((RANDOM % 10))"
  done
}

# Visitors: one every 2 s on either side, staying 1 to 8 s; one in three is
# killed after a second instead of leaving.
visitor_loop() {
  local count=0 killed=0 side pid
  # Ended early (the run is interrupted): the visitors go with it.
  trap 'kill $(jobs -p) 2>/dev/null; exit 1' TERM
  RANDOM=$$
  while [ "$(date +%s)" -lt "${deadline}" ] && [ ! -e "${work}/stop" ]; do
    side=host
    [ $((RANDOM % 2)) -eq 0 ] && side=peer
    VELTRO_SOAK_TYPE=$((2 + RANDOM % 2)) on_side "${side}" "${bin}/veltro-soak-client" visitor "$((1 + RANDOM % 8))" \
      2>> "${work}/reports/clients.err" &
    pid=$!
    count=$((count + 1))
    if [ $((count % 3)) -eq 0 ]; then
      sleep 1
      if kill -9 "${pid}" 2>/dev/null; then killed=$((killed + 1)); fi
      wait "${pid}" 2>/dev/null || true
    fi
    sleep 2
    echo "visitors=${count} killed=${killed}" > "${work}/reports/visitors.txt"
  done
  wait
}

# The agents' resident memory every 30 s, and once after the warm-up.
rss_loop() {
  local t
  while [ ! -e "${work}/stop" ]; do
    t=$(($(date +%s) - start))
    echo "${t} $(rss_kib "${host_agent}") $(rss_kib "${peer_agent}")" >> "${work}/reports/rss.txt"
    for ((i = 0; i < 300; i++)); do
      [ -e "${work}/stop" ] && break
      sleep 0.1
    done
  done
}

say "Soaking for ${minutes} min from $(stamp) UTC: 4 streams, reading and writing clients coming and going, visitors"
rss_start_host=$(rss_kib "${host_agent}")
rss_start_peer=$(rss_kib "${peer_agent}")
slot_loop 1 "Media-soak1-h2p-0001" 65536 host peer & helpers+=($!)
slot_loop 2 "Generic-soak2-p2h-0001" 4096 peer host & helpers+=($!)
slot_loop 3 "Basic-soak3-h2p-0001" 262144 host peer & helpers+=($!)
slot_loop 4 "Media-soak4-p2h-0001" 16384 peer host & helpers+=($!)
visitor_loop & helpers+=($!)
rss_loop & rss_pid=$!
helpers+=("${rss_pid}")

sleep "${warmup}"
rss_warm_host=$(rss_kib "${host_agent}")
rss_warm_peer=$(rss_kib "${peer_agent}")
echo "$(stamp) after the ${warmup} s warm-up: host agent ${rss_warm_host} KiB, peer agent ${rss_warm_peer} KiB resident"
while [ "$(date +%s)" -lt "${deadline}" ]; do
  sleep 30
  running "${host_agent}" || fail "the host agent ended during the run"
  running "${peer_agent}" || fail "the peer agent ended during the run"
  moved=$(cat "${work}"/reports/read-* 2>/dev/null | awk -F= '$1 == "received" { n += $2 } END { print n + 0 }')
  echo "$(stamp) $(( $(date +%s) - start )) s: ${moved} messages checked so far;" \
    "resident: host $(rss_kib "${host_agent}") KiB, peer $(rss_kib "${peer_agent}") KiB"
done

say "Letting the last generations finish"
for pid in "${helpers[@]}"; do
  [ "${pid}" = "${rss_pid}" ] && continue
  for ((i = 0; i < 1200; i++)); do running "${pid}" || break; sleep 0.1; done
done
touch "${work}/stop"
wait "${rss_pid}" 2>/dev/null || true
rss_end_host=$(rss_kib "${host_agent}")
rss_end_peer=$(rss_kib "${peer_agent}")
running "${host_agent}" || fail "the host agent ended during the run"
running "${peer_agent}" || fail "the peer agent ended during the run"

say "Counting"
cat "${work}"/reports/slot-*.txt > "${work}/reports/generations.txt" 2>/dev/null || true
sum() { awk -v key="$1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) n += kv[2] } } END { printf "%.0f\n", n }' \
  "${work}/reports/generations.txt"; }
generations=$(wc -l < "${work}/reports/generations.txt")
sent=$(sum sent)
received=$(sum received)
bytes=$(sum bytes)
refused=$(sum refused)
damaged=$(( $(sum corrupt) + $(sum foreign) + $(sum out_of_order) ))
gaps=$(sum gaps)
unfinished=$(grep -c -v 'writer_exit=0 reader_exit=0' "${work}/reports/generations.txt" || true)
lost=$((sent - received))
# What the agents drop by design, from their counters (veltro-client stats):
# a stream's queue of payloads waiting for its client (1001 payloads, or its
# bytes), the queue of stream control messages, and the channel's messages
# while it is down or its send buffer is full.
on_side host "${bin}/veltro-client" stats --json > "${work}/reports/host-stats.json" || fail "no statistics from the host agent"
on_side peer "${bin}/veltro-client" stats --json > "${work}/reports/peer-stats.json" || fail "no statistics from the peer agent"
stats_files=("${work}/reports/host-stats.json" "${work}/reports/peer-stats.json")
# The sum of a numeric field over the soak's streams, or over every object.
stream_sum() {
  cat "${stats_files[@]}" | tr '{' '\n' | grep '"name":"[^"]*soak' | grep -o "\"$1\":[0-9]*" | cut -d: -f2 |
    awk '{ n += $1 } END { printf "%.0f\n", n }' || true  # no match is 0, not a failure
}
field_sum() {
  cat "${stats_files[@]}" | grep -o "\"$1\":[0-9]*" | cut -d: -f2 | awk '{ n += $1 } END { printf "%.0f\n", n }' ||
    true
}
queue_drops=$(( $(stream_sum dropped_queue) + $(stream_sum dropped_bytes) ))
write_drops=$(stream_sum dropped_write)
control_drops=$(field_sum control_dropped)
channel_drops=$(field_sum discarded)
allowed=$((queue_drops + channel_drops))
beyond=$((lost > allowed ? lost - allowed : 0))
. "${work}/reports/visitors.txt" 2>/dev/null || { visitors=0; killed=0; }

say "Shutting both agents down"
on_side host "${bin}/veltro-client" shutdown >/dev/null
on_side peer "${bin}/veltro-client" shutdown >/dev/null
for pid in "${agents[@]}" "${anchors[@]}"; do
  for ((i = 0; i < 150; i++)); do running "${pid}" || break; sleep 0.1; done
  if running "${pid}"; then fail "process ${pid} did not end after the shutdown"; fi
done
agents=()
left=$(check_sessions_empty "${host_session}" "${peer_session}") || fail "${left}"

# Flat: at the end no more than 10 % (and at least 4 MiB of slack) above
# what the agent held after the warm-up.
flat() { [ "$2" -le $(( $1 + ($1 / 10 > 4096 ? $1 / 10 : 4096) )) ]; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
verdict=0
say "Summary ($(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, ${minutes} min)"
printf '  generations          : %s (reading and writing client pairs), plus %s visitors (%s killed)\n' \
  "${generations}" "${visitors}" "${killed}"
printf '  messages moved       : %s checked byte for byte and in order, %s bytes\n' "${received}" "${bytes}"
printf '  messages sent        : %s (and %s the agent did not take in time, not counted as sent)\n' "${sent}" "${refused}"
printf '  lost                 : %s; dropped by the bounded queues by design: %s (stream queues %s, channel %s);' \
  "${lost}" "${allowed}" "${queue_drops}" "${channel_drops}"
printf ' beyond that: %s\n' "${beyond}"
printf '  control drops        : %s; failed writes (stream stopped, no channel): %s\n' "${control_drops}" "${write_drops}"
printf '  agents counted       : %s messages in, %s out on the soak streams (both agents); channels: %s frames out, %s in, %s reconnects\n' \
  "$(stream_sum in_messages)" "$(stream_sum out_messages)" "$(field_sum frames_out)" "$(field_sum frames_in)" \
  "$(field_sum reconnects)"
printf '  damaged or misordered: %s (sequence gaps %s)\n' "${damaged}" "${gaps}"
printf '  unfinished pairs     : %s\n' "${unfinished}"
printf '  host agent resident  : %s at the start, %s after %s s, %s at the end\n' "$(mib "${rss_start_host}")" \
  "$(mib "${rss_warm_host}")" "${warmup}" "$(mib "${rss_end_host}")"
printf '  peer agent resident  : %s at the start, %s after %s s, %s at the end\n' "$(mib "${rss_start_peer}")" \
  "$(mib "${rss_warm_peer}")" "${warmup}" "$(mib "${rss_end_peer}")"
printf '  resident every 30 s  : (s host-KiB peer-KiB) %s\n' "$(tr '\n' ';' < "${work}/reports/rss.txt")"
[ "${beyond}" -eq 0 ] || { echo "soak: messages were lost beyond the queues' bounds" >&2; verdict=1; }
[ "${damaged}" -eq 0 ] || { echo "soak: damaged or misordered messages" >&2; verdict=1; }
[ "${unfinished}" -eq 0 ] || { echo "soak: client pairs that did not finish:" >&2; grep -v 'writer_exit=0 reader_exit=0' "${work}/reports/generations.txt" >&2; verdict=1; }
[ "${received}" -gt 0 ] || { echo "soak: nothing moved" >&2; verdict=1; }
flat "${rss_warm_host}" "${rss_end_host}" || { echo "soak: the host agent's memory grew" >&2; verdict=1; }
flat "${rss_warm_peer}" "${rss_end_peer}" || { echo "soak: the peer agent's memory grew" >&2; verdict=1; }
if [ -s "${work}/reports/clients.err" ]; then
  echo "  client errors        : $(sort "${work}/reports/clients.err" | uniq -c | head -5 | tr '\n' ';')"
fi
[ "${verdict}" -eq 0 ] && echo "  verdict              : every check held" || echo "  verdict              : FAILED"
exit "${verdict}"
