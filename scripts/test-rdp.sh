#!/usr/bin/env bash
# The RDP stage of the test command: real xrdp, real sessions and a real
# xfreerdp with the client plug-in, on loopback (tests/rdp/setting.sh starts
# them by hand and leaves nothing behind). Needs root: it starts xrdp and
# sesman and makes a test user per session. Runs on one machine one at a
# time (a machine-wide lock).
#
#   scripts/test-rdp.sh [--build DIR] [SCENARIO...]
#
# Scenarios (default: all), each with its own users:
#   bare          the wire without agents: an echoing host program in the
#                 session, a checking program behind the plug-in; messages of
#                 0 B to 1 MiB both ways, byte for byte
#   hostile-host  a host that breaks a message: the plug-in answers
#                 REFUSED, and the peer gets nothing of it
#   hostile-peer  a peer that sends a broken frame: the plug-in ends its
#                 connection, and the host gets nothing of it
#   no-peer       no peer agent serves the client: the host is told so (REFUSED)
#   no-plugin     a client without the plug-in: the host's opens fail, and it
#                 runs on
#   two-users     two users' sessions at once, each with its own client
# and with the agents (the host agent inside the session, RdpBridge in host
# mode; the peer agent beside xfreerdp, in endpoint mode; veltro-client as
# the clients of both):
#   agents            data both ways, byte for byte
#   agents-reconnect  the client leaves and comes back: the agents go down
#                     and up again; what a client wrote meanwhile arrives or
#                     is counted as dropped
#   agents-takeover   a second client takes the session over
#   agents-no-plugin  a client without the plug-in: the host agent says why
#   agents-two-users  two users' agents at once
#   agents-hostile    a peer that breaks the wire: the host agent says why,
#                     and nothing of it was delivered
#
# Prints a line per scenario and "rdp: N passed, M failed" last; exit code 0
# when all passed. DIR (default build/release) is built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/release
if [ "${1:-}" = --build ]; then build=$2; shift 2; fi
scenarios=("$@")
if [ "${#scenarios[@]}" -eq 0 ]; then
  scenarios=(bare hostile-host hostile-peer no-peer no-plugin two-users
    agents agents-reconnect agents-takeover agents-no-plugin agents-two-users agents-hostile)
fi

scripts/install-deps.sh build rdp
if [ ! -f "${build}/CMakeCache.txt" ]; then cmake --preset release >/dev/null; fi
cmake --build "${build}" --target veltrorv-client rdp_wire_host rdp_wire_peer
case " ${scenarios[*]} " in
  *" agents"*) cmake --build "${build}" --target veltroruvevuri veltro-client RdpBridge ;;
esac
build=$(cd "${build}" && pwd)

. tests/rdp/setting.sh
. tests/rdp/agents.sh
. scripts/exchange.sh
work=$(mktemp -d /tmp/veltro-rdp-test-XXXXXX)
rdp_begin "${work}" "${build}"
mkdir -p "${work}/client" "${work}/bin"
# The session's users run the programs from a folder they may read.
cp "${build}/bin/rdp_wire_host" "${build}/bin/rdp_wire_peer" "${work}/bin/"
chmod 755 "${work}/bin" "${work}/bin/"*

passed=0
failed=0
report() { # status name details
  if [ "$1" = 0 ]; then
    passed=$((passed + 1))
    echo "rdp: PASS $2${3:+: $3}"
  else
    failed=$((failed + 1))
    echo "rdp: FAIL $2${3:+: $3}"
  fi
}

n=0
# A fresh user whose session runs the wire host with `args...`; its name in $user.
host_user() {
  n=$((n + 1))
  user="vrdp$$x${n}"
  rdp_user "${user}" "${work}/bin/rdp_wire_host" --log "$(rdp_home "${user}")/host.log" "$@"
  host_log="$(rdp_home "${user}")/host.log"
}
peer_dir() { echo "${work}/peer-$1"; }

# The plug-in's client for `user`, relaying to the peer programs in its folder.
client() { # user [more xfreerdp args]
  local u=$1
  shift
  rdp_client "${u}" "${work}/xfreerdp.${u}.out" "/dvc:veltrorv,dir:$(peer_dir "${u}")" "$@"
}

# The wire peer for the current user in `mode`, in the background: its
# output in $peer_out, its process id in $peer.
start_peer() { # mode
  peer_out="${work}/peer.${user}.out"
  "${work}/bin/rdp_wire_peer" --dir "$(peer_dir "${user}")" --mode "$1" --wait 60 >"${peer_out}" 2>&1 9>&- &
  peer=$!
  RDP_PIDS+=("${peer}")
}

# Ends a scenario's client and session.
finish_user() { # user client-pid
  rdp_stop "$2"
  rdp_drop_user "$1"
}

scenario_bare() {
  host_user --mode echo
  local status=0
  start_peer check
  local out=${peer_out}
  client "${user}"
  local pid=${RDP_CLIENT_PID}
  wait "${peer}" || status=$?
  report "${status}" bare "$(grep RESULT "${out}" || tail -n 3 "${out}" "${host_log}" | tr '\n' ' ')"
  finish_user "${user}" "${pid}"
}

scenario_hostile_host() {
  host_user --mode hostile
  local status=0 got
  start_peer collect
  local out=${peer_out}
  client "${user}"
  local pid=${RDP_CLIENT_PID}
  rdp_wait 40 grep -q '^DOWN' "${host_log}" || status=1
  wait "${peer}" || true
  # The host is told why; the peer got the message before the broken frame and nothing after it.
  grep -q '^REFUSED the host broke a message: LAST piece short of the message total' "${host_log}" || status=1
  got=$(grep '^GOT' "${out}" | tr '\n' ' ')
  [ "${got}" = "GOT 6 before " ] || status=1
  report "${status}" hostile-host "host: $(grep -h '^REFUSED' "${host_log}"); peer: ${got}$(grep '^END' "${out}")"
  finish_user "${user}" "${pid}"
}

scenario_hostile_peer() {
  host_user --mode echo
  local status=0
  start_peer hostile
  local out=${peer_out}
  client "${user}"
  local pid=${RDP_CLIENT_PID}
  wait "${peer}" || status=$?
  rdp_wait 10 grep -q '^REFUSED the peer agent sent a broken frame: unknown frame type 66' "${host_log}" || status=1
  report "${status}" hostile-peer "$(grep RESULT "${out}"); host: $(grep -h '^REFUSED' "${host_log}" | head -1)"
  finish_user "${user}" "${pid}"
}

scenario_no_peer() {
  host_user --mode echo
  local status=0
  client "${user}"
  local pid=${RDP_CLIENT_PID}
  rdp_wait 40 grep -q "^REFUSED no peer agent serves Parlox" "${host_log}" || status=1
  report "${status}" no-peer "$(grep -h '^REFUSED' "${host_log}" | head -1)"
  finish_user "${user}" "${pid}"
}

scenario_no_plugin() {
  host_user --mode echo --open-wait 8
  local status=0 session
  rdp_client "${user}" "${work}/xfreerdp.${user}.out"
  local pid=${RDP_CLIENT_PID}
  rdp_wait 40 grep -q "^OPEN FAILED" "${host_log}" || status=1
  grep -q '^UP' "${host_log}" && status=1
  report "${status}" no-plugin "$(tr '\n' ' ' <"${host_log}")"
  finish_user "${user}" "${pid}"
}

scenario_two_users() {
  local users=() peers=() outs=() pids=() status=0 i
  for i in 1 2; do
    host_user --mode echo
    users+=("${user}")
    start_peer check
    outs+=("${peer_out}")
    peers+=("${peer}")
  done
  for i in 0 1; do
    client "${users[i]}"
    pids+=("${RDP_CLIENT_PID}")
  done
  for i in 0 1; do wait "${peers[i]}" || status=1; done
  report "${status}" two-users "$(grep -h RESULT "${outs[@]}" | cut -c1-60 | tr '\n' ';')"
  for i in 0 1; do finish_user "${users[i]}" "${pids[i]}"; done
}

# --- with the agents
track() { :; }
untrack() { :; }
host_vc() { on_host "${user}" "$@"; }
peer_vc() { on_peer "${user}" "$@"; }

# A fresh user with both agents, connected through a client with the
# plug-in; $user, $home, $data (a folder of the user's) and $client_pid.
agents_up() {
  n=$((n + 1))
  user="vrdp$$a${n}"
  rdp_agents_user "${user}" "${build}"
  home=$(rdp_home "${user}")
  data="${home}/data"
  rdp_as "${user}" mkdir -p "${data}"
  rdp_peer_agent "${user}" >/dev/null || return 1
  rdp_agents_client "${user}" "$@"
  client_pid=${RDP_CLIENT_PID}
}
# The host agent runs once the session has launched it (a status before that finds no agent).
connected() { # ms
  rdp_host_agent "${user}" >/dev/null && host_vc status --wait-connected "$1" >/dev/null && peer_vc status --wait-connected "$1" >/dev/null
}
host_says() { host_vc status 2>&1 | grep -q "$1"; }
host_down() { ! host_vc status --json | grep -q '"connected":true'; }
# What the host agent says keeps it from its peer (its status line).
problem() { host_vc status 2>&1 | tail -n 1 || true; }
# The messages a stream counted, from `veltro-client stats --json` of one side: "in out dropped".
stream_counts() { # host|peer stream
  "$1_vc" stats --json | python3 -c '
import json, sys
snapshot = json.load(sys.stdin)
for s in snapshot.get("streams", []):
    if s.get("name") == sys.argv[1]:
        print(s.get("in_messages", 0), s.get("out_messages", 0), s.get("dropped", 0))
        break
else:
    print(0, 0, 0)' "$2"
}
agents_down() {
  host_vc shutdown >/dev/null 2>&1 || true
  peer_vc shutdown >/dev/null 2>&1 || true
  finish_user "${user}" "${client_pid}"
}

scenario_agents() {
  local status=0 why
  agents_up || status=1
  connected 30000 || { status=1; why="not connected: $(problem)"; }
  if [ "${status}" = 0 ]; then
    exchange "${data}" 01 >"${data}/exchange.out" 2>&1 || status=1
    why="$(tail -n 1 "${data}/exchange.out"): ${host_to_peer:-0} bytes host to peer, ${peer_to_host:-0} back"
  fi
  report "${status}" agents "${why:-}"
  agents_down
}

scenario_agents_reconnect() {
  # A reader on the peer's side and a writer on the host's; the client
  # leaves between two batches of lines and comes back. A reader ends when
  # the channel goes down (and a new one starts); a writer that starts while
  # it is down waits for its stream to come up again. Every line a writer
  # reports sent arrives, once and in order, or the host agent counted it as
  # dropped.
  local status=0 why="" reader writer sent dropped got
  agents_up || status=1
  connected 30000 || { status=1; why="not connected;"; }
  start_reader() { # n
    rm -f "${data}/ready"
    peer_vc read --stream Generic-across-01 --size 65536 --lines --out "${data}/across.$1.txt" --idle 60000 \
      --ready-file "${data}/ready" 2>"${data}/across.$1.err" &
    reader=$!
    rdp_wait 40 test -s "${data}/ready" || { status=1; why="${why} reader $1 did not come up;"; }
  }
  write_lines() { # first last
    seq "$1" "$2" | sed 's/^/line /' >"${data}/send.$1.txt"
    chmod 644 "${data}/send.$1.txt"
    host_vc write --stream Generic-across-01 --size 65536 --in "${data}/send.$1.txt" --lines >"${data}/send.$1.out" 2>&1
  }
  arrived() { cat "${data}"/across.*.txt 2>/dev/null | grep -c . || true; }
  at_least() { [ "$(arrived)" -ge "$1" ]; }
  start_reader 1
  write_lines 1 5 || { status=1; why="${why} the first lines were not taken;"; }
  rdp_wait 20 at_least 5 || { status=1; why="${why} the first lines did not arrive;"; }
  # The client leaves: the host agent learns it (the channel's end, or the
  # peer's silence) and goes down; the reader ends with the channel.
  rdp_stop "${client_pid}"
  rdp_wait 20 host_down || { status=1; why="${why} the host agent did not go down;"; }
  wait "${reader}" 2>/dev/null || true
  write_lines 6 15 &
  writer=$!
  rdp_agents_client "${user}"
  client_pid=${RDP_CLIENT_PID}
  connected 40000 || { status=1; why="${why} not connected again: $(problem);"; }
  start_reader 2
  wait "${writer}" || why="${why} the second batch was not taken ($(tail -n 1 "${data}/send.6.out"));"
  write_lines 16 20 || { status=1; why="${why} the lines after the reconnection were not taken;"; }
  rdp_wait 30 grep -q '^line 20$' "${data}/across.2.txt" || { status=1; why="${why} the last line did not arrive;"; }
  sent=$(cat "${data}"/send.*.out | sed -n 's/^sent \([0-9]*\) messages.*/\1/p' | awk '{ n += $1 } END { print n + 0 }')
  got=$(arrived)
  dropped=$(stream_counts host Generic-across-01 | cut -d' ' -f3)
  [ "$((got + dropped))" = "${sent}" ] || { status=1; why="${why} ${got} arrived and ${dropped} were counted as dropped of ${sent} sent;"; }
  cat "${data}"/across.1.txt "${data}"/across.2.txt | sort -c -t' ' -k2n -u 2>/dev/null \
    || { status=1; why="${why} out of order or twice: $(cat "${data}"/across.*.txt | tr '\n' ' ');"; }
  kill "${reader}" 2>/dev/null || true
  wait "${reader}" 2>/dev/null || true
  exchange "${data}" 02 >"${data}/exchange.out" 2>&1 || { status=1; why="${why} the exchange after the reconnection failed;"; }
  report "${status}" agents-reconnect "${why} ${sent} lines sent, ${got} arrived, ${dropped} counted as dropped"
  agents_down
}

scenario_agents_takeover() {
  local status=0 why="" first
  agents_up || status=1
  connected 30000 || { status=1; why="not connected"; }
  first=${client_pid}
  # A second client of the same user: xrdp hands it the session.
  rdp_agents_client "${user}"
  client_pid=${RDP_CLIENT_PID}
  rdp_wait 20 sh -c "! kill -0 ${first}" || why="the first client still runs;"
  # Its writes now vanish into the new connection: the host agent hears
  # nothing for its silence limit, goes down, and opens the channel again.
  rdp_wait 20 host_down || why="${why} the host agent was not seen down;"
  connected 40000 || { status=1; why="${why} not connected after the takeover: $(problem);"; }
  exchange "${data}" 01 >/dev/null 2>&1 || { status=1; why="${why} the exchange after the takeover failed;"; }
  report "${status}" agents-takeover "${why}"
  rdp_stop "${first}"
  agents_down
}

scenario_agents_no_plugin() {
  local status=0 said
  n=$((n + 1))
  user="vrdp$$a${n}"
  rdp_agents_user "${user}" "${build}"
  home=$(rdp_home "${user}")
  rdp_peer_agent "${user}" >/dev/null || status=1
  # The same client, without /dvc:veltrorv.
  RDP_CLIENT_AS=${user} rdp_client "${user}" "${home}/xfreerdp.out"
  client_pid=${RDP_CLIENT_PID}
  rdp_host_agent "${user}" >/dev/null || status=1
  rdp_wait 20 host_says 'no plug-in' || status=1
  said=$(host_vc status 2>&1 | tail -n 1)
  report "${status}" agents-no-plugin "${said}"
  agents_down
}

scenario_agents_two_users() {
  local status=0 users=() datas=() pids=() i results=()
  for i in 1 2; do
    agents_up || status=1
    users+=("${user}")
    datas+=("${data}")
    pids+=("${client_pid}")
  done
  for i in 0 1; do
    user=${users[i]}
    connected 40000 || status=1
  done
  for i in 0 1; do
    (user=${users[i]} && exchange "${datas[i]}" 01 >"${datas[i]}/exchange.out" 2>&1) &
    results+=($!)
  done
  for i in 0 1; do wait "${results[i]}" || status=1; done
  report "${status}" agents-two-users "$(for i in 0 1; do tail -n 1 "${datas[i]}/exchange.out"; done | tr '\n' ';')"
  for i in 0 1; do
    user=${users[i]}
    client_pid=${pids[i]}
    agents_down
  done
}

scenario_agents_hostile() {
  # The host agent in the session, and behind the plug-in a peer that
  # breaks the wire after HELLO instead of the peer agent.
  local status=0 said out
  n=$((n + 1))
  user="vrdp$$a${n}"
  rdp_agents_user "${user}" "${build}"
  home=$(rdp_home "${user}")
  out="${home}/hostile-peer.out"
  rdp_as "${user}" "${work}/bin/rdp_wire_peer" --dir "${home}/sockets" --mode hostile --wait 40 >"${out}" 2>&1 &
  local peer=$!
  RDP_PIDS+=("${peer}")
  rdp_agents_client "${user}"
  client_pid=${RDP_CLIENT_PID}
  wait "${peer}" || status=1
  rdp_wait 10 host_says 'broken frame' || status=1
  said=$(host_vc status 2>&1 | tail -n 1)
  report "${status}" agents-hostile "$(grep RESULT "${out}"); host agent: ${said}"
  agents_down
}

start=$(date +%s)
for s in "${scenarios[@]}"; do
  case ${s} in
    bare | hostile-host | hostile-peer | no-peer | no-plugin | two-users | agents | agents-reconnect | agents-takeover | \
      agents-no-plugin | agents-two-users | agents-hostile) "scenario_${s//-/_}" ;;
    *) report 1 "${s}" "unknown scenario" ;;
  esac
done
echo "rdp: ${passed} passed, ${failed} failed ($(($(date +%s) - start)) s)"
[ "${failed}" -eq 0 ]
