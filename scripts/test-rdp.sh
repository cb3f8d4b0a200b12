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
#   hostile-host  a host that sends a broken frame: the plug-in answers
#                 REFUSED, and the peer gets nothing of it
#   hostile-peer  a peer that sends a broken frame: the plug-in ends its
#                 connection, and the host gets nothing of it
#   no-peer       no peer agent serves the client: the host is told so (REFUSED)
#   no-plugin     a client without the plug-in: the host's opens fail, and it
#                 runs on
#   two-users     two users' sessions at once, each with its own client
#
# Prints a line per scenario and "rdp: N passed, M failed" last; exit code 0
# when all passed. DIR (default build/release) is built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/release
if [ "${1:-}" = --build ]; then build=$2; shift 2; fi
scenarios=("$@")
if [ "${#scenarios[@]}" -eq 0 ]; then scenarios=(bare hostile-host hostile-peer no-peer no-plugin two-users); fi

scripts/install-deps.sh build rdp
if [ ! -f "${build}/CMakeCache.txt" ]; then cmake --preset release >/dev/null; fi
cmake --build "${build}" --target veltrorv-client rdp_wire_host rdp_wire_peer
build=$(cd "${build}" && pwd)

. tests/rdp/setting.sh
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
  "${work}/bin/rdp_wire_peer" --dir "$(peer_dir "${user}")" --mode "$1" --wait 60 >"${peer_out}" 2>&1 &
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
  grep -q '^REFUSED the host sent a broken frame: frame length 0' "${host_log}" || status=1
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

start=$(date +%s)
for s in "${scenarios[@]}"; do
  case ${s} in
    bare | hostile-host | hostile-peer | no-peer | no-plugin | two-users) "scenario_${s//-/_}" ;;
    *) report 1 "${s}" "unknown scenario" ;;
  esac
done
echo "rdp: ${passed} passed, ${failed} failed ($(($(date +%s) - start)) s)"
[ "${failed}" -eq 0 ]
