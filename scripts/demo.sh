#!/usr/bin/env bash
# The main job, on one machine: a host agent and a peer agent, each in a
# session of its own, and a client on each side. The clients open a stream
# each way and move data both ways, a message 16 times larger than the
# stream region included; the agents' INFO notifications show as they
# arrive. Then everything is shut down, and the script checks that no
# process and no named object is left.
#
#   scripts/demo.sh                  the agents joined by SockBridge over
#                                    loopback with a fresh secret
#   scripts/demo.sh --channel rdp    the agents over a real RDP session: the
#                                    host agent inside a test user's xrdp
#                                    session, the peer agent beside xfreerdp
#                                    with the client plug-in. Needs root;
#                                    tests/rdp/setting.sh starts xrdp, sesman,
#                                    Xvfb and xfreerdp by hand and removes
#                                    every process, user and file afterwards
#
# Installs the Debian packages it needs and builds the release preset
# (build/release) first. Exit code 0 when every byte arrived intact and in
# order and nothing was left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
channel=tcp
case "$#:${1:-}" in
  0:) ;;
  2:--channel) channel=$2 ;;
  *) echo "usage: scripts/demo.sh [--channel tcp|rdp]" >&2; exit 2 ;;
esac
case "${channel}" in
  tcp | rdp) ;;
  *) echo "demo: unknown channel '${channel}' (tcp, rdp)" >&2; exit 2 ;;
esac
if [ "${channel}" = rdp ] && [ "$(id -u)" != 0 ]; then
  echo "demo: --channel rdp needs root: it starts xrdp, sesman, Xvfb and xfreerdp and makes a test user" >&2
  exit 2
fi

say() { printf '\n==> %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

if [ "${channel}" = tcp ]; then
  say "Installing the build dependencies"
  scripts/install-deps.sh build
  say "Building the release preset: the agent, veltro-client and SockBridge"
  cmake --preset release >/dev/null
  cmake --build --preset release --target veltroruvevuri veltro-client SockBridge
else
  say "Installing the build dependencies and the remote-desktop setting (xrdp, FreeRDP 2, Xvfb)"
  scripts/install-deps.sh build rdp
  say "Building the release preset: the agent, veltro-client, RdpBridge and the FreeRDP plug-in"
  cmake --preset release >/dev/null
  cmake --build --preset release --target veltroruvevuri veltro-client RdpBridge veltrorv-client
fi

bin="${root}/build/release/bin"
client="${bin}/veltro-client"
. scripts/sessions.sh
. scripts/exchange.sh
background=()                   # watchers and readers
agents=()                       # process ids of the agents

running() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" | cut -c1)" != "Z" ]; }
track() { background+=("$1"); }
# Forgets a background client that was waited for: its id may be reused.
untrack() {
  local keep=() other
  for other in "${background[@]}"; do [ "${other}" = "$1" ] || keep+=("${other}"); done
  background=("${keep[@]}")
}

# What the agents wrote on standard error: their warnings and errors (the
# log file has every line), and over RDP one line of xrdp's libxrdpapi,
# which the host agent loads and which writes it when the channel closes
# (its own log is not set up). Warnings are shown; anything else fails.
agents_said() { # files...
  local said
  said=$(cat "$@" 2>/dev/null | grep -vxF 'The log reference is NULL - log not initialized properly' || true)
  [ -n "${said}" ] || return 0
  printf '%s\n' "${said}" | sed 's/^/  an agent said: /'
  if printf '%s\n' "${said}" | grep -qv '^warning: '; then fail "an agent wrote more than warnings"; fi
}

# Ends whatever still runs: the agents, then the clients, which end on
# SIGTERM within a few seconds; only what does not is killed.
end_all() {
  local pid i left
  host_vc shutdown >/dev/null 2>&1 || true
  peer_vc shutdown >/dev/null 2>&1 || true
  for pid in "${background[@]}"; do kill "${pid}" 2>/dev/null || true; done
  for ((i = 0; i < 100; i++)); do
    left=0
    for pid in "${background[@]}" "${agents[@]}"; do if running "${pid}"; then left=1; fi; done
    [ "${left}" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${background[@]}" "${agents[@]}"; do if running "${pid}"; then kill -9 "${pid}"; fi; done
  # Only the clients: over RDP the daemons are children of this shell too, ended by rdp_end.
  for pid in "${background[@]}"; do wait "${pid}" 2>/dev/null || true; done
}

if [ "${channel}" = tcp ]; then
  work=$(mktemp -d /tmp/veltro-demo-XXXXXX)
  host_session="demo-host-$$"
  peer_session="demo-peer-$$"
  unset VELTRO_SOCKBRIDGE_CONFIG  # each side reads the configuration of its own application-data folder
  # veltro-client in one side's session, with that side's application-data folder.
  # (env execs it: a client started in the background is $!, and can be ended.)
  host_vc() { env "VELTRO_SESSION=${host_session}" "XDG_DATA_HOME=${work}/host-data" "${client}" "$@"; }
  peer_vc() { env "VELTRO_SESSION=${peer_session}" "XDG_DATA_HOME=${work}/peer-data" "${client}" "$@"; }
  cleanup() {
    local status=$?
    trap - EXIT INT TERM
    end_all
    rm -rf "${work}"
    # The demo's own sessions: nothing of them may outlive it.
    remove_sessions "${host_session}" "${peer_session}"
    if [ "${status}" -ne 0 ]; then echo "demo: ended with exit code ${status}" >&2; fi
    exit "${status}"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  library="${root}/build/release/lib/SockBridge.so"

  say "Installing SockBridge for the host, with a fresh secret (work folder ${work})"
  mkdir -p "${work}/host-data/SockBridge" "${work}/peer-data/SockBridge" "${work}/host-log" "${work}/peer-log"
  chmod 700 "${work}/host-data/SockBridge" "${work}/peer-data/SockBridge"
  (umask 077 && head -c 32 /dev/urandom >"${work}/host-data/SockBridge/SockBridge.secret")
  install -m 600 "${work}/host-data/SockBridge/SockBridge.secret" "${work}/peer-data/SockBridge/SockBridge.secret"
  cat >"${work}/host-data/SockBridge/SockBridge.conf" <<'EOF'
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
  host_vc watch --label host --elapsed --exit-with-agent &
  track $!
  peer_vc watch --label peer --elapsed --exit-with-agent &
  track $!

  say "Starting the host agent (session ${host_session}) as a launcher does"
  launched=$(host_vc launch --agent "${bin}/veltroruvevuri" --log-dir "${work}/host-log" --client Parlox \
    --protocol TCPSocket --output "${work}/host-log/agent.out")
  echo "${launched}"
  agents+=("${launched##* }")
  exchange_wait_file "${work}/host-data/SockBridge/SockBridge.port" 20 || fail "the host's listening port did not appear within 20 s"
  port=$(cat "${work}/host-data/SockBridge/SockBridge.port")
  echo "the host listens on 127.0.0.1:${port}"

  say "Installing SockBridge for the peer and starting it (session ${peer_session}), connecting to 127.0.0.1:${port}"
  cat >"${work}/peer-data/SockBridge/SockBridge.conf" <<EOF
# The peer side connects to the host.
mode = connect
address = 127.0.0.1
port = ${port}
secret = SockBridge.secret
EOF
  chmod 600 "${work}/peer-data/SockBridge/SockBridge.conf"
  channels/SockBridge/install.sh --library "${library}" "${work}/peer-data/SockBridge"
  launched=$(peer_vc launch --agent "${bin}/veltroruvevuri" --log-dir "${work}/peer-log" --client Parlox \
    --protocol TCPSocket --output "${work}/peer-log/agent.out")
  echo "${launched}"
  agents+=("${launched##* }")
  data="${work}"
else
  . tests/rdp/setting.sh
  . tests/rdp/agents.sh
  work=$(mktemp -d /tmp/veltro-demo-rdp-XXXXXX)
  user="vdemo$$"
  host_vc() { on_host "${user}" "$@"; }
  peer_vc() { on_peer "${user}" "$@"; }
  demo_end() {
    local status=$?
    trap - EXIT INT TERM
    end_all
    rdp_end "${status}"
  }
  say "Starting xrdp and sesman by hand on 127.0.0.1:${RDP_PORT} with a certificate of this run, and Xvfb"
  rdp_begin "${work}" "${root}/build/release"
  trap demo_end EXIT
  say "Making the test user ${user}: its session's ~/startwm.sh launches the host agent (protocol RDP)"
  rdp_agents_user "${user}" "${root}/build/release"
  home=$(rdp_home "${user}")
  data="${home}/demo"
  rdp_as "${user}" mkdir -p "${data}"

  say "Starting the peer agent (RdpBridge in endpoint mode, sockets in ${home}/sockets)"
  launched=$(rdp_peer_agent "${user}")
  echo "${launched}"
  agents+=("${launched##* }")
  peer_vc watch --label peer --elapsed --exit-with-agent &
  track $!

  say "Connecting xfreerdp as ${user} with /dvc:veltrorv: the session starts and its host agent opens the channel"
  rdp_agents_client "${user}"
  host_pid=$(rdp_host_agent "${user}") || fail "the session did not launch the host agent within 40 s"
  echo "the session launched the host agent, process id ${host_pid}"
  agents+=("${host_pid}")
fi

host_vc status --wait-connected 30000 || fail "the agents did not connect"
peer_vc status --wait-connected 30000 || fail "the agents did not connect"

say "Opening the streams and moving data both ways"
exchange "${data}" 0001 || fail "the data did not arrive intact"

say "What each agent counted (veltro-client stats)"
host_vc stats || fail "the host agent gave no statistics"
peer_vc stats || fail "the peer agent gave no statistics"

say "Shutting both agents down"
host_vc shutdown
peer_vc shutdown
for pid in "${background[@]}"; do  # the watchers end with their agents
  for ((i = 0; i < 50; i++)); do running "${pid}" || break; sleep 0.1; done
  if running "${pid}"; then fail "client process ${pid} did not end with its agent"; fi
  wait "${pid}" || true
  untrack "${pid}"
done
for pid in "${agents[@]}"; do
  if [ -n "${pid}" ] && running "${pid}"; then fail "agent process ${pid} is still running"; fi
done
agents=()
if [ "${channel}" = tcp ]; then
  left=$(check_sessions_empty "${host_session}" "${peer_session}") || fail "${left}"
  agents_said "${work}"/*-log/agent.out
else
  for side in host peer; do
    folder="/dev/shm/veltro-u$(id -u "${user}")-srdp-${side}"
    if [ -d "${folder}" ] && ! rmdir "${folder}" 2>/dev/null; then fail "named objects left in ${folder}: $(ls "${folder}")"; fi
  done
  agents_said "${home}"/*-log/agent.out
fi

say "Summary"
printf '  host to peer : 101 messages, %s bytes, intact and in order\n' "${host_to_peer}"
printf '  peer to host : 101 messages, %s bytes, intact and in order\n' "${peer_to_host}"
printf '  total        : 202 messages, %s bytes, in %s s from the first write to the last byte read\n' \
  "$((host_to_peer + peer_to_host))" "${exchange_s}"
if [ "${channel}" = tcp ]; then
  printf '  left behind  : no agent process, no named object left\n'
else
  say "Ending the session, xfreerdp, xrdp, sesman and Xvfb; removing the test user"
  rdp_stop "${RDP_CLIENT_PID}"
  trap - EXIT
  (rdp_end 0) || true
  left=""
  id "${user}" >/dev/null 2>&1 && left="${left} the user ${user};"
  for pid in "${RDP_PIDS[@]}"; do if kill -0 "${pid}" 2>/dev/null; then left="${left} process ${pid};"; fi; done
  for pid in "${RDP_CLIENT_PIDS[@]}"; do
    tsmf=$(printf '/dev/shm/com.freerdp.xfreerdp.tsmf_%016X' "${pid}")
    if [ -e "${tsmf}" ]; then left="${left} ${tsmf};"; fi
  done
  if [ "${RDP_PLUGIN_INSTALLED}" = 1 ] && [ -e "${RDP_PLUGIN}" ]; then left="${left} ${RDP_PLUGIN};"; fi
  if [ -e "${work}" ]; then left="${left} ${work};"; fi
  [ -z "${left}" ] || fail "left behind:${left}"
  printf '  left behind  : no agent process, no named object, no session, user or file left\n'
fi
