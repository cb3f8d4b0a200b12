#!/usr/bin/env bash
# The main job, on one machine: a host agent and a peer agent, each in a
# session of its own, joined by SockBridge over loopback with a fresh secret,
# and a client on each side. The clients open a stream each way and move data
# both ways, a message 16 times larger than the stream region included; the
# agents' INFO notifications show as they arrive. Then everything is shut
# down, and the script checks that no process and no named object is left.
#
#   scripts/demo.sh
#
# Installs the Debian packages it needs and builds the release preset
# (build/release) first. Exit code 0 when every byte arrived intact and in
# order and nothing was left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

say() { printf '\n==> %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

say "Installing the build dependencies"
scripts/install-deps.sh build

say "Building the release preset: the agent, veltro-client and SockBridge"
cmake --preset release >/dev/null
cmake --build --preset release --target veltroruvevuri veltro-client SockBridge

bin="${root}/build/release/bin"
client="${bin}/veltro-client"
library="${root}/build/release/lib/SockBridge.so"

work=$(mktemp -d /tmp/veltro-demo-XXXXXX)
host_session="demo-host-$$"
peer_session="demo-peer-$$"
. scripts/sessions.sh
unset VELTRO_SOCKBRIDGE_CONFIG  # each side reads the configuration of its own application-data folder
background=()                   # watchers and readers
agents=()                       # process ids of the agents

# veltro-client in one side's session, with that side's application-data folder.
# (env execs it: a client started in the background is $!, and can be ended.)
on_host=(env "VELTRO_SESSION=${host_session}" "XDG_DATA_HOME=${work}/host-data" "${client}")
on_peer=(env "VELTRO_SESSION=${peer_session}" "XDG_DATA_HOME=${work}/peer-data" "${client}")

running() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" | cut -c1)" != "Z" ]; }
# Waits for a background client and forgets it: its id may be reused.
finish() {
  local pid=$1 keep=() other status=0
  wait "${pid}" || status=$?
  for other in "${background[@]}"; do [ "${other}" = "${pid}" ] || keep+=("${other}"); done
  background=("${keep[@]}")
  return "${status}"
}

cleanup() {
  local status=$? pid i
  trap - EXIT INT TERM
  # Whatever still runs is ended: the agents, then the clients, which end
  # on SIGTERM within a few seconds; only what does not is killed.
  "${on_host[@]}" shutdown >/dev/null 2>&1 || true
  "${on_peer[@]}" shutdown >/dev/null 2>&1 || true
  for pid in "${background[@]}"; do kill "${pid}" 2>/dev/null || true; done
  for ((i = 0; i < 100; i++)); do
    local left=0
    for pid in "${background[@]}" "${agents[@]}"; do if running "${pid}"; then left=1; fi; done
    [ "${left}" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${background[@]}" "${agents[@]}"; do if running "${pid}"; then kill -9 "${pid}"; fi; done
  wait 2>/dev/null || true
  rm -rf "${work}"
  # The demo's own sessions: nothing of them may outlive it.
  remove_sessions "${host_session}" "${peer_session}"
  if [ "${status}" -ne 0 ]; then echo "demo: ended with exit code ${status}" >&2; fi
  exit "${status}"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for_file() {  # path, what, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do [ -s "$1" ] && return 0; sleep 0.1; done
  fail "$2 did not appear within $3 s"
}

say "Installing SockBridge for the host, with a fresh secret (work folder ${work})"
mkdir -p "${work}/host-data/SockBridge" "${work}/peer-data/SockBridge" "${work}/host-log" "${work}/peer-log"
chmod 700 "${work}/host-data/SockBridge" "${work}/peer-data/SockBridge"
(umask 077 && head -c 32 /dev/urandom > "${work}/host-data/SockBridge/SockBridge.secret")
install -m 600 "${work}/host-data/SockBridge/SockBridge.secret" "${work}/peer-data/SockBridge/SockBridge.secret"
cat > "${work}/host-data/SockBridge/SockBridge.conf" <<'EOF'
# The host side listens on loopback, on any free port.
mode = listen
address = 127.0.0.1
port = 0
port_file = SockBridge.port
secret = SockBridge.secret
EOF
chmod 600 "${work}/host-data/SockBridge/SockBridge.conf"
channels/SockBridge/install.sh --library "${library}" "${work}/host-data/SockBridge"

say "Watching the INFO notifications of both sides"
"${on_host[@]}" watch --label host --elapsed --exit-with-agent &
background+=($!)
"${on_peer[@]}" watch --label peer --elapsed --exit-with-agent &
background+=($!)

say "Starting the host agent (session ${host_session}) as a launcher does"
launched=$("${on_host[@]}" launch --agent "${bin}/veltroruvevuri" --log-dir "${work}/host-log" --client Parlox \
  --protocol TCPSocket --output "${work}/host-log/agent.out")
echo "${launched}"
agents+=("${launched##* }")
wait_for_file "${work}/host-data/SockBridge/SockBridge.port" "the host's listening port" 20
port=$(cat "${work}/host-data/SockBridge/SockBridge.port")
echo "the host listens on 127.0.0.1:${port}"

say "Installing SockBridge for the peer and starting it (session ${peer_session}), connecting to 127.0.0.1:${port}"
cat > "${work}/peer-data/SockBridge/SockBridge.conf" <<EOF
# The peer side connects to the host.
mode = connect
address = 127.0.0.1
port = ${port}
secret = SockBridge.secret
EOF
chmod 600 "${work}/peer-data/SockBridge/SockBridge.conf"
channels/SockBridge/install.sh --library "${library}" "${work}/peer-data/SockBridge"
launched=$("${on_peer[@]}" launch --agent "${bin}/veltroruvevuri" --log-dir "${work}/peer-log" --client Parlox \
  --protocol TCPSocket --output "${work}/peer-log/agent.out")
echo "${launched}"
agents+=("${launched##* }")
"${on_host[@]}" status --wait-connected 20000 || fail "the agents did not connect"
"${on_peer[@]}" status --wait-connected 20000 || fail "the agents did not connect"

region=65536
up="Media-host-to-peer-0001"
down="Generic-peer-to-host-01"
for side in host peer; do
  for i in $(seq 1 100); do echo "message ${i} from the ${side}'s client"; done > "${work}/${side}-lines.txt"
  head -c $((16 * region)) /dev/urandom > "${work}/${side}-big.bin"
  # What the other side must receive: the lines without their newlines, then the large message.
  { tr -d '\n' < "${work}/${side}-lines.txt"; cat "${work}/${side}-big.bin"; } > "${work}/${side}-expected.bin"
done

say "Opening the streams: ${up} (host to peer) and ${down} (peer to host), regions of ${region} bytes"
"${on_peer[@]}" read --stream "${up}" --size "${region}" --out "${work}/peer-received.bin" --messages 101 --idle 30000 \
  --ready-file "${work}/peer-ready" 2> "${work}/peer-read.txt" &
peer_reader=$!
background+=("${peer_reader}")
"${on_host[@]}" read --stream "${down}" --size "${region}" --out "${work}/host-received.bin" --messages 101 --idle 30000 \
  --ready-file "${work}/host-ready" 2> "${work}/host-read.txt" &
host_reader=$!
background+=("${host_reader}")
wait_for_file "${work}/peer-ready" "the peer's reader" 30
wait_for_file "${work}/host-ready" "the host's reader" 30

say "Moving data both ways: 100 short messages and one of $((16 * region)) bytes (16 regions) each way"
start=$(now)
"${on_host[@]}" write --stream "${up}" --size "${region}" --in "${work}/host-lines.txt" --lines &
host_writer=$!
background+=("${host_writer}")
"${on_peer[@]}" write --stream "${down}" --size "${region}" --in "${work}/peer-lines.txt" --lines &
peer_writer=$!
background+=("${peer_writer}")
finish "${host_writer}" || fail "the host's client could not write"
finish "${peer_writer}" || fail "the peer's client could not write"
"${on_host[@]}" write --stream "${up}" --size "${region}" --in "${work}/host-big.bin" &
host_writer=$!
background+=("${host_writer}")
"${on_peer[@]}" write --stream "${down}" --size "${region}" --in "${work}/peer-big.bin" &
peer_writer=$!
background+=("${peer_writer}")
finish "${host_writer}" || fail "the host's client could not write its large message"
finish "${peer_writer}" || fail "the peer's client could not write its large message"
finish "${peer_reader}" || fail "the peer's reader: $(cat "${work}/peer-read.txt")"
finish "${host_reader}" || fail "the host's reader: $(cat "${work}/host-read.txt")"
end=$(now)
cat "${work}/peer-read.txt" "${work}/host-read.txt"
cmp -s "${work}/host-expected.bin" "${work}/peer-received.bin" || fail "the peer did not receive what the host sent"
cmp -s "${work}/peer-expected.bin" "${work}/host-received.bin" || fail "the host did not receive what the peer sent"
host_to_peer=$(stat -c %s "${work}/peer-received.bin")
peer_to_host=$(stat -c %s "${work}/host-received.bin")

say "What each agent counted (veltro-client stats)"
"${on_host[@]}" stats || fail "the host agent gave no statistics"
"${on_peer[@]}" stats || fail "the peer agent gave no statistics"

say "Shutting both agents down"
"${on_host[@]}" shutdown
"${on_peer[@]}" shutdown
for pid in "${background[@]}"; do  # the watchers end with their agents
  for ((i = 0; i < 50; i++)); do running "${pid}" || break; sleep 0.1; done
  if running "${pid}"; then fail "client process ${pid} did not end with its agent"; fi
  finish "${pid}" || true
done
for pid in "${agents[@]}"; do
  if running "${pid}"; then fail "agent process ${pid} is still running"; fi
done
agents=()
left=$(check_sessions_empty "${host_session}" "${peer_session}") || fail "${left}"
for side in host peer; do
  [ ! -s "${work}/${side}-log/agent.out" ] || fail "the ${side} agent wrote: $(cat "${work}/${side}-log/agent.out")"
done

say "Summary"
printf '  host to peer : 101 messages, %s bytes, intact and in order\n' "${host_to_peer}"
printf '  peer to host : 101 messages, %s bytes, intact and in order\n' "${peer_to_host}"
printf '  total        : 202 messages, %s bytes, in %s s from the first write to the last byte read\n' \
  "$((host_to_peer + peer_to_host))" "$(seconds "${start}" "${end}")"
printf '  left behind  : no agent process, no named object left\n'
