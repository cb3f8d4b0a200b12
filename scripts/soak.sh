#!/usr/bin/env bash
# The soak run: a host agent and a peer agent (two sessions, SockBridge over
# loopback, as in scripts/demo.sh) under a steady load for a long time.
# Client processes join and leave all the while:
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
# With --chaos it is the chaos run instead: the peer agent connects through a
# relay (veltro-soak-client relay) to the host agent; four streams, two each
# way, each with one writing and one reading client that keep their progress
# in files, carry messages with the stream's id, a sequence number and a
# checksum, half of them larger than the region; and every few seconds one of
# these, each at least once: a writer killed (SIGKILL) while a chunked
# message is in flight, a reader killed, the peer agent killed and started
# again (its clients start again too), the connection cut (the relay resets
# both sides; the peer's SockBridge reconnects), a reader stalled for 3 s, a
# writer stalled for 3 s in the middle of a chunked message.
# At the end, per stream: sent = delivered + drops counted by the agents,
# with losses that nothing can count (a killed agent's, a cut connection's)
# reported apart and allowed only in those events' windows; nothing delivered
# twice, out of order or damaged; resident memory and session folders back
# to where they were before the events began (tools/soak/chaos_account.py).
#
#   scripts/soak.sh [--chaos] [--minutes N] [--build DIR] [--keep]
#
# N defaults to 10. DIR is the build folder (default build/release; configured
# with the release preset when missing). --keep keeps the work folder (reports,
# the clients' files, the agents' logs and statistics); a failed run keeps it
# in /tmp/veltro-soak-failed. Exit code 0 when every check held.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

minutes=10
build="build/release"
chaos=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --chaos) chaos=1; shift ;;
    --keep) keep=1; shift ;;
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,43p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument '$1' (--chaos, --minutes N, --build DIR, --keep)" >&2; exit 2 ;;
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
on_side_exec() {  # the same, in place of the calling (sub)shell
  local side=$1; shift
  local session="${host_session}"
  [ "${side}" = peer ] && session="${peer_session}"
  exec env "VELTRO_SESSION=${session}" "XDG_DATA_HOME=${work}/${side}-data" "$@"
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
  if [ "${keep}" -eq 1 ]; then echo "soak: the work folder is kept: ${work}" >&2; else rm -rf "${work}"; fi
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
peer_port=${port}
if [ "${chaos}" -eq 1 ]; then
  # The chaos run's relay: the peer connects to it, it connects on to the host.
  "${bin}/veltro-soak-client" relay "${work}/relay.port" "${port}" "${work}/reports/relay.txt" \
    2>> "${work}/reports/clients.err" &
  relay_pid=$!
  helpers+=("${relay_pid}")
  wait_for_file "${work}/relay.port" 20 || fail "the relay did not listen within 20 s"
  peer_port=$(cat "${work}/relay.port")
fi
printf 'mode = connect\naddress = 127.0.0.1\nport = %s\nsecret = SockBridge.secret\n' "${peer_port}" \
  > "${work}/peer-data/SockBridge/SockBridge.conf"
chmod 600 "${work}/peer-data/SockBridge/SockBridge.conf"
channels/SockBridge/install.sh --library "${library}" "${work}/peer-data/SockBridge" >/dev/null
# launch_peer: starts the peer agent (again, after the chaos run killed it).
launch_peer() {
  launched=$(on_side peer "${bin}/veltro-client" launch --agent "${bin}/veltroruvevuri" --log-dir "${work}/peer-log" \
    --client Parlox --protocol TCPSocket --output "${work}/peer-log/agent.out") || return 1
  peer_agent=${launched##* }
  agents[1]=${peer_agent}
}
launch_peer
host_agent=${agents[0]}
on_side host "${bin}/veltro-client" status --wait-connected 20000 >/dev/null || fail "the agents did not connect"
on_side peer "${bin}/veltro-client" status --wait-connected 20000 >/dev/null || fail "the agents did not connect"
echo "host agent: process ${host_agent}, listening on 127.0.0.1:${port}; peer agent: process ${peer_agent}" \
  "$([ "${chaos}" -eq 1 ] && echo "(through the relay on port ${peer_port})")"

# The clients that stay for the whole run (the peer's own again after a
# restart of its agent).
start_anchor() {
  on_side "$1" "${bin}/veltro-client" register --client Parlox >> "${work}/$1-anchor.out" 2>&1 &
  anchors+=($!)
}
for side in host peer; do start_anchor "${side}"; done

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# flat BASE END [SLACK]: at the end no more than 10 % (and at least SLACK
# KiB, default 4 MiB) above what the agent held after the warm-up.
flat() { local slack=${3:-4096}; [ "$2" -le $(( $1 + ($1 / 10 > slack ? $1 / 10 : slack) )) ]; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
# session_listing: the named objects in both sessions' folders, one a line.
session_listing() {
  local parent session
  for parent in "${session_parents[@]}"; do
    for session in "${host_session}" "${peer_session}"; do
      ls "${parent}/veltro-u$(id -u)-s${session}" 2>/dev/null | sed "s|^|${session}/|" || true
    done
  done | sort
}

if [ "${chaos}" -eq 1 ]; then
  now_ms() { date +%s%3N; }
  state="${work}/state"
  mkdir -p "${state}" "${work}/stats"
  events="${work}/reports/events.txt"
  : > "${events}"
  # ID NAME REGION WRITER-SIDE READER-SIDE: messages of up to four regions.
  printf '%s\n' "1 Media-chaos1-h2p-0001 16384 host peer" "2 Generic-chaos2-p2h-0001 4096 peer host" \
    "3 Basic-chaos3-h2p-0001 65536 host peer" "4 Media-chaos4-p2h-0001 8192 peer host" \
    > "${work}/reports/chaos-streams.txt"
  rate=40
  total=$((minutes * 60))
  warmup=$((total / 10 < 5 ? 5 : (total / 10 > 60 ? 60 : total / 10)))
  drain=15

  # client_loop ROLE ID NAME REGION SIDE: one client after another on the
  # stream (a killed one is replaced at once; one that saw its agent end, once
  # the agent runs again) until the file stop-ROLE exists.
  client_loop() {
    local role=$1 id=$2 name=$3 region=$4 side=$5 status pid count=0
    trap 'kill -9 $(jobs -p) 2>/dev/null; exit 1' TERM
    RANDOM=$((id * 7919 + $$))
    while [ ! -e "${work}/stop-${role}" ]; do
      while [ -e "${work}/${side}-down" ] && [ ! -e "${work}/stop-${role}" ]; do sleep 0.1; done
      [ -e "${work}/stop-${role}" ] && break
      count=$((count + 1))
      # The client is the background process itself, so that the run's
      # signals reach it.
      if [ "${role}" = writer ]; then
        (VELTRO_SOAK_TYPE=$((20 + id)) on_side_exec "${side}" "${bin}/veltro-soak-client" chaos-writer "${name}" \
          "${region}" "${id}" "${state}" "${rate}" "$((RANDOM * 32768 + RANDOM))" "${state}/ready-writer-${id}" \
          2>> "${work}/reports/clients.err") &
      else
        (VELTRO_SOAK_TYPE=$((10 + id)) on_side_exec "${side}" "${bin}/veltro-soak-client" chaos-reader "${name}" \
          "${region}" "${id}" "${state}" "${state}/ready-reader-${id}" 2>> "${work}/reports/clients.err") &
      fi
      pid=$!
      echo "${pid}" > "${state}/pid-${role}-${id}"
      status=0
      { wait "${pid}"; } 2>/dev/null || status=$?  # without the shell's "Killed" line
      echo "$(now_ms) ${role} ${id} client=${count} exit=${status}" >> "${work}/reports/clients.txt"
      case "${status}" in
        0|137) ;;        # stopped, or killed by the run
        3) sleep 0.2 ;;  # its agent ended: the next one waits for the new agent
        *) sleep 1 ;;
      esac
    done
  }
  # state_value FILE KEY
  state_value() { awk -F= -v key="$2" '$1 == key { print $2 + 0; found = 1 } END { if (!found) print 0 }' "$1" 2>/dev/null || echo 0; }
  # wait_ready ROLE ID SECONDS: until the role's current client has its stream up.
  wait_ready() { wait_for_file "${state}/ready-$1-$2" "$3"; }
  stream_field() { awk -v id="$1" -v n="$2" '$1 == id { print $n }' "${work}/reports/chaos-streams.txt"; }

  say "Chaos run for ${minutes} min from $(stamp) UTC: 4 streams through a relay; clients killed, the peer agent killed, the connection cut, readers stalled"
  loops=()
  while read -r id name region wside rside; do
    client_loop reader "${id}" "${name}" "${region}" "${rside}" & loops+=($!); helpers+=($!)
    wait_ready reader "${id}" 70 || fail "the reader of ${name} did not come up"
    client_loop writer "${id}" "${name}" "${region}" "${wside}" & loops+=($!); helpers+=($!)
  done < "${work}/reports/chaos-streams.txt"
  for id in 1 2 3 4; do wait_ready writer "${id}" 70 || fail "the writer of stream ${id} did not come up"; done
  start_ms=$(now_ms)
  start=$(date +%s)
  echo "start_ms=${start_ms}" > "${work}/reports/run.txt"
  sleep "${warmup}"
  rss_warm_host=$(rss_kib "${host_agent}")
  rss_warm_peer=$(rss_kib "${peer_agent}")
  session_listing > "${work}/reports/sessions-before.txt"
  echo "$(stamp) after the ${warmup} s warm-up: host agent ${rss_warm_host} KiB, peer agent ${rss_warm_peer} KiB resident;" \
    "$(wc -l < "${work}/reports/sessions-before.txt") named objects in the two sessions"

  # The events. Each appends "KIND START_MS END_MS [STREAM]" to events.txt.
  # stop_in_chunked_write ID: stops (SIGSTOP) the stream's writer inside the
  # write of a message larger than its region; prints "chunked", or
  # "between-messages" when 300 looks did not find it there (it stays stopped
  # either way). Stopped, the writer's file says exactly where it is; if not
  # inside such a write it goes on for a moment (a write takes a few
  # milliseconds, the pause between two 25 ms).
  stop_in_chunked_write() {
    local id=$1 region pid i
    region=$(stream_field "${id}" 3)
    pid=$(cat "${state}/pid-writer-${id}")
    for ((i = 0; i < 300; i++)); do
      kill -STOP "${pid}" 2>/dev/null || break
      if [ "$(state_value "${state}/writer-${id}.state" in_progress_bytes)" -gt "${region}" ]; then echo chunked; return; fi
      kill -CONT "${pid}" 2>/dev/null || true
      sleep "0.0$((RANDOM % 10))"
    done
    kill -STOP "${pid}" 2>/dev/null || true
    echo between-messages
  }
  kill_writer() {  # ID: SIGKILL while a message larger than the region is in flight
    local id=$1 pid t where
    pid=$(cat "${state}/pid-writer-${id}")
    rm -f "${state}/ready-writer-${id}"
    where=$(stop_in_chunked_write "${id}")
    t=$(now_ms)
    kill -9 "${pid}" 2>/dev/null || true
    kill -CONT "${pid}" 2>/dev/null || true
    echo "writer-kill ${t} ${t} ${id} ${where}" >> "${events}"
    wait_ready writer "${id}" 60 || echo "soak: the writer of stream ${id} did not come back within 60 s" >&2
  }
  stall_writer() {  # ID: 3 s without writing, in the middle of a chunked message
    local id=$1 pid t where
    pid=$(cat "${state}/pid-writer-${id}")
    where=$(stop_in_chunked_write "${id}")
    t=$(now_ms)
    sleep 3
    kill -CONT "${pid}" 2>/dev/null || true
    echo "writer-stall ${t} $(now_ms) ${id} ${where}" >> "${events}"
  }
  kill_reader() {  # ID
    local id=$1 t
    t=$(now_ms)
    rm -f "${state}/ready-reader-${id}"
    kill -9 "$(cat "${state}/pid-reader-${id}")" 2>/dev/null || true
    echo "reader-kill ${t} ${t} ${id}" >> "${events}"
    wait_ready reader "${id}" 60 || echo "soak: the reader of stream ${id} did not come back within 60 s" >&2
  }
  stall_reader() {  # ID: 3 s without reading
    local id=$1 pid t
    pid=$(cat "${state}/pid-reader-${id}")
    t=$(now_ms)
    kill -STOP "${pid}" 2>/dev/null || true
    sleep 3
    kill -CONT "${pid}" 2>/dev/null || true
    echo "stall ${t} $(now_ms) ${id}" >> "${events}"
  }
  peer_kills=0
  kill_peer() {  # the peer agent, then a new one; its clients start again
    local t id side old=${peer_agent} i
    t=$(now_ms)
    peer_kills=$((peer_kills + 1))
    # Its counters die with it: keep what it counted until now, with its
    # clients stopped so that they take and give nothing more until it is
    # gone (messages from the host still come in: lost with it).
    local frozen=()
    touch "${work}/peer-down"
    while read -r id _ _ wside rside; do
      [ "${wside}" = peer ] && { rm -f "${state}/ready-writer-${id}"; frozen+=("$(cat "${state}/pid-writer-${id}")"); }
      [ "${rside}" = peer ] && { rm -f "${state}/ready-reader-${id}"; frozen+=("$(cat "${state}/pid-reader-${id}")"); }
    done < "${work}/reports/chaos-streams.txt"
    kill -STOP "${frozen[@]}" 2>/dev/null || true
    on_side peer "${bin}/veltro-client" stats --json --timeout 3000 > "${work}/stats/peer-before-kill-${peer_kills}.json" \
      2>/dev/null || rm -f "${work}/stats/peer-before-kill-${peer_kills}.json"
    kill -9 "${old}" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do running "${old}" || break; sleep 0.1; done
    kill -CONT "${frozen[@]}" 2>/dev/null || true
    launch_peer || { echo "soak: the peer agent did not start again" >&2; return 1; }
    start_anchor peer
    on_side peer "${bin}/veltro-client" status --wait-connected 30000 >/dev/null ||
      echo "soak: the new peer agent did not connect within 30 s" >&2
    rm -f "${work}/peer-down"
    while read -r id _ _ wside rside; do
      [ "${wside}" = peer ] && { wait_ready writer "${id}" 60 || echo "soak: the writer of stream ${id} did not come back" >&2; }
      [ "${rside}" = peer ] && { wait_ready reader "${id}" 60 || echo "soak: the reader of stream ${id} did not come back" >&2; }
    done < "${work}/reports/chaos-streams.txt"
    echo "peer-kill ${t} $(now_ms) ${old}>${peer_agent}" >> "${events}"
  }
  cut_connection() {  # the relay resets both sides; the peer reconnects
    local t
    t=$(now_ms)
    kill -USR1 "${relay_pid}"
    sleep 0.3
    on_side host "${bin}/veltro-client" status --wait-connected 30000 >/dev/null ||
      echo "soak: the agents did not reconnect within 30 s after a cut" >&2
    on_side peer "${bin}/veltro-client" status --wait-connected 30000 >/dev/null || true
    echo "cut ${t} $(now_ms)" >> "${events}"
  }
  run_event() {
    local id=$((1 + RANDOM % 4))
    echo "$(stamp) $(( $(date +%s) - start )) s: $1$(case "$1" in writer-kill|reader-kill|stall|writer-stall) echo " (stream ${id})" ;; esac)"
    case "$1" in
      writer-kill) kill_writer "${id}" ;;
      reader-kill) kill_reader "${id}" ;;
      stall) stall_reader "${id}" ;;
      writer-stall) stall_writer "${id}" ;;
      peer-kill) kill_peer ;;
      cut) cut_connection ;;
    esac
  }
  kinds=(writer-kill reader-kill peer-kill cut stall writer-stall)
  RANDOM=$$
  # Every kind once, in a random order, then any at random until the drain.
  round=()
  for kind in "${kinds[@]}"; do round+=("$((RANDOM)) ${kind}"); done
  mapfile -t round < <(printf '%s\n' "${round[@]}" | sort -n | cut -d' ' -f2)
  chaos_end=$((start + total - drain))
  done_events=0
  while [ "${done_events}" -lt "${#round[@]}" ] || [ "$(date +%s)" -lt "${chaos_end}" ]; do
    # Far enough apart that one event's window (3 s before it, 2 s after
    # it) never holds the losses of the next or the last.
    sleep "$((4 + RANDOM % 4)).$((RANDOM % 10))"
    if [ "${done_events}" -lt "${#round[@]}" ]; then kind=${round[${done_events}]}; else kind=${kinds[$((RANDOM % ${#kinds[@]}))]}; fi
    run_event "${kind}"
    done_events=$((done_events + 1))
    running "${host_agent}" || fail "the host agent ended during the run"
  done

  say "Draining: the writers stop, the readers take what is left"
  drain_ms=$(now_ms)
  # The same clients are attached as after the warm-up.
  session_listing > "${work}/reports/sessions-after.txt"
  echo "drain_ms=${drain_ms}" >> "${work}/reports/run.txt"
  # stop_clients ROLE SECONDS: no new ones, and SIGTERM to those that run
  # (again, in case a loop was starting one) until they have ended.
  stop_clients() {
    local pid id i left
    touch "${work}/stop-$1"
    for ((i = 0; i < $2 * 10; i++)); do
      left=0
      for id in 1 2 3 4; do
        pid=$(cat "${state}/pid-$1-${id}")
        if running "${pid}"; then left=1; kill -TERM "${pid}" 2>/dev/null || true; fi
      done
      [ "${left}" -eq 0 ] && break
      sleep 0.1
    done
  }
  stop_clients writer 40
  # The readers are done once each has seen its writer's last message, or
  # nothing came for 5 s.
  quiet=0
  last=""
  for ((i = 0; i < 600 && quiet < 50; i++)); do
    now=$(cat "${state}"/reader-*.state 2>/dev/null | md5sum)
    behind=0
    for id in 1 2 3 4; do
      [ "$(state_value "${state}/reader-${id}.state" expected)" -lt "$(state_value "${state}/writer-${id}.state" next)" ] &&
        behind=1
    done
    [ "${behind}" -eq 0 ] && break
    if [ "${now}" = "${last}" ]; then quiet=$((quiet + 1)); else quiet=0; fi
    last=${now}
    sleep 0.1
  done
  stop_clients reader 20
  for pid in "${loops[@]}"; do
    for ((i = 0; i < 100; i++)); do running "${pid}" || break; sleep 0.1; done
    if running "${pid}"; then kill "${pid}" 2>/dev/null || true; fi
  done
  running "${host_agent}" || fail "the host agent ended during the run"
  running "${peer_agent}" || fail "the peer agent is not running at the end"
  on_side host "${bin}/veltro-client" stats --json > "${work}/stats/final-host.json" || fail "no statistics from the host agent"
  on_side peer "${bin}/veltro-client" stats --json > "${work}/stats/final-peer.json" || fail "no statistics from the peer agent"
  rss_end_host=$(rss_kib "${host_agent}")
  rss_end_peer=$(rss_kib "${peer_agent}")

  say "Shutting both agents down"
  verdict=0
  kill -TERM "${relay_pid}" 2>/dev/null || true
  shutdown_ms=$(now_ms)
  for side in host peer; do
    on_side "${side}" "${bin}/veltro-client" shutdown 2>> "${work}/reports/shutdown.err" >/dev/null ||
      { echo "soak: the ${side} agent's shutdown: $(tail -1 "${work}/reports/shutdown.err")" >&2; verdict=1; }
  done
  # What did not end is named with its state (the cleanup kills it), and the
  # summary still comes.
  for pid in "${agents[@]}" "${anchors[@]}" "${relay_pid}"; do
    for ((i = 0; i < 150; i++)); do running "${pid}" || break; sleep 0.1; done
    if running "${pid}"; then
      echo "soak: process ${pid} ($(ps -o args= -p "${pid}" | cut -c1-60)) has not ended $(( ($(now_ms) - shutdown_ms) / 1000 )) s" \
        "after the shutdown: state $(ps -o stat= -p "${pid}"), $(ls "/proc/${pid}/task" 2>/dev/null | wc -l) threads" >&2
      verdict=1
    fi
  done
  for pid in "${agents[@]}"; do if running "${pid}"; then kill -9 "${pid}" 2>/dev/null || true; fi; done
  agents=()
  left=$(check_sessions_empty "${host_session}" "${peer_session}") || { echo "soak: ${left}" >&2; verdict=1; }

  say "Summary ($(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, ${minutes} min chaos run)"
  count_events() { awk -v k="$1" '$1 == k { n++ } END { print n + 0 }' "${events}"; }
  printf '  events               : %s writers killed (%s with a chunked message in flight), %s readers killed,' \
    "$(count_events writer-kill)" "$(grep -c '^writer-kill.*chunked' "${events}" || true)" "$(count_events reader-kill)"
  printf ' %s peer agent kills, %s connection cuts, %s reader stalls and %s writer stalls (%s inside a chunked message) of 3 s\n' \
    "$(count_events peer-kill)" "$(count_events cut)" "$(count_events stall)" "$(count_events writer-stall)" \
    "$(grep -c '^writer-stall.*chunked' "${events}" || true)"
  for kind in "${kinds[@]}"; do
    [ "$(count_events "${kind}")" -gt 0 ] || { echo "soak: no event of kind ${kind} happened" >&2; verdict=1; }
  done
  printf '  clients started      : %s (writers and readers, the replacements included)\n' \
    "$(wc -l < "${work}/reports/clients.txt")"
  printf '  relay                : %s\n' "$(tr '\n' ' ' < "${work}/reports/relay.txt" 2>/dev/null)"
  printf '  channels discarded   : %s messages sent while not connected or unsent at a close (counted per channel, not per stream)\n' \
    "$(cat "${work}"/stats/*.json | grep -o '"discarded":[0-9]*' | cut -d: -f2 | awk '{ n += $1 } END { print n + 0 }')"
  echo "  per stream (messages; windows: lost uncounted with a killed agent or in flight at a cut; reader: taken by a killed reader before it recorded it):"
  account=0
  python3 tools/soak/chaos_account.py "${work}" > "${work}/reports/account.txt" || account=$?
  grep -v '^ACCOUNT ' "${work}/reports/account.txt" || true
  [ "${account}" -eq 0 ] || verdict=1
  printf '  host agent resident  : %s after the warm-up, %s at the end\n' "$(mib "${rss_warm_host}")" "$(mib "${rss_end_host}")"
  printf '  peer agent resident  : %s after the warm-up, %s at the end (%s restarts)\n' "$(mib "${rss_warm_peer}")" \
    "$(mib "${rss_end_peer}")" "${peer_kills}"
  # A stalled reader's backlog (3 s of the largest stream, about 10 MB) may
  # stay with the allocator after it has been written: 16 MiB of slack.
  flat "${rss_warm_host}" "${rss_end_host}" 16384 || { echo "soak: the host agent's memory grew" >&2; verdict=1; }
  flat "${rss_warm_peer}" "${rss_end_peer}" 16384 || { echo "soak: the peer agent's memory grew" >&2; verdict=1; }
  if ! diff -q "${work}/reports/sessions-before.txt" "${work}/reports/sessions-after.txt" >/dev/null; then
    echo "soak: the session folders changed: $(diff "${work}/reports/sessions-before.txt" \
      "${work}/reports/sessions-after.txt" | grep '^[<>]' | tr '\n' ' ')" >&2
    verdict=1
  fi
  printf '  session folders      : %s named objects after the warm-up, %s after the events, none after the shutdown\n' \
    "$(wc -l < "${work}/reports/sessions-before.txt")" "$(wc -l < "${work}/reports/sessions-after.txt")"
  if [ -s "${work}/reports/clients.err" ]; then
    echo "  client errors        : $(sort "${work}/reports/clients.err" | uniq -c | sort -rn | head -5 | tr '\n' ';')"
  fi
  [ "${verdict}" -eq 0 ] && echo "  verdict              : every check held" || echo "  verdict              : FAILED"
  exit "${verdict}"
fi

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
# The other reasons of agents that count them (absent fields count 0).
for reason in too_large no_reader channel_down writer_died stopping; do
  queue_drops=$((queue_drops + $(stream_sum "dropped_${reason}")))
done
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

verdict=0
say "Summary ($(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, ${minutes} min)"
printf '  generations          : %s (reading and writing client pairs), plus %s visitors (%s killed)\n' \
  "${generations}" "${visitors}" "${killed}"
printf '  messages moved       : %s checked byte for byte and in order, %s bytes\n' "${received}" "${bytes}"
printf '  messages sent        : %s (and %s the agent did not take in time, not counted as sent)\n' "${sent}" "${refused}"
printf '  lost                 : %s; dropped and counted: %s (stream drops with a reason %s, channel %s);' \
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
[ "${beyond}" -eq 0 ] || { echo "soak: messages were lost beyond the counted drops" >&2; verdict=1; }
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
