#!/usr/bin/env bash
# The RDP benchmark: the agents over a real xrdp session and xfreerdp with
# the client plug-in, against the bare dynamic channel of the same setting,
# in one run (tests/rdp/setting.sh starts it by hand and removes it all
# afterwards). Needs root.
#
#   bench/rdp/run.sh [--out DIR]     # default bench/rdp/results/
#
# bare:   rdp_wire_host (serve mode) in a session speaks the wire itself on
#         the channel; rdp_wire_peer behind the plug-in measures. The plug-in
#         relays and checks as it does for the agents: the channel's own cost.
# agents: the host agent in a session (RdpBridge host mode), the peer agent
#         beside xfreerdp (endpoint mode), bench_rdp as a client of both
#         through the client library, brought up as the SDK guide says
#         (bench/endtoend's openAgentStream); and the host agent's resident
#         memory while 1 GiB goes from a host client to a peer client.
# Both settings run at once (two users' sessions, two clients) and are
# measured in turns, VELTRO_RDP_BENCH_ROUNDS rounds (default 3); each
# figure is the median of the rounds. About 2 minutes.
# Rows: MB/s each way at 64 KiB and 1 MiB messages, the 64 B round trip
# (median and p99), memory; the ratios against the aims.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=bench/rdp/results
if [ "${1:-}" = --out ]; then out=$2; fi
[ "$(id -u)" = 0 ] || { echo "bench/rdp: needs root (it starts xrdp and makes test users)" >&2; exit 2; }

scripts/install-deps.sh build bench rdp
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_rdp rdp_wire_host rdp_wire_peer veltrorv-client veltroruvevuri veltro-client RdpBridge
build=${root}/build/bench

. tests/rdp/setting.sh
. tests/rdp/agents.sh
work=$(mktemp -d /tmp/veltro-rdp-bench-XXXXXX)
rdp_begin "${work}" "${build}"
mkdir -p "${work}/bin" "${work}/client" "${out}"
cp "${build}/bin/rdp_wire_host" "${build}/bin/rdp_wire_peer" "${build}/bin/bench_rdp" "${work}/bin/"
chmod 755 "${work}/bin" "${work}/bin/"*

# Both settings at once, measured in turns, so that a busy machine shifts
# both alike; each figure is the median of the rounds.
rounds=${VELTRO_RDP_BENCH_ROUNDS:-3}
bare_user="vbench$$b"
rdp_user "${bare_user}" "${work}/bin/rdp_wire_host" --mode serve --log "$(rdp_home "${bare_user}")/host.log"
rdp_client "${bare_user}" "${work}/xfreerdp.bare.out" "/dvc:veltrorv,dir:${work}/bare-sockets"
user="vbench$$a"
rdp_agents_user "${user}" "${build}"
rdp_peer_agent "${user}" >/dev/null
rdp_agents_client "${user}"
host_pid=$(rdp_host_agent "${user}") || { echo "bench/rdp: the session did not launch the host agent" >&2; exit 1; }
on_host "${user}" status --wait-connected 40000 >/dev/null || { on_host "${user}" status >&2; exit 1; }
on_peer "${user}" status --wait-connected 40000 >/dev/null || { on_peer "${user}" status >&2; exit 1; }

: >"${work}/bare.all"
: >"${work}/agents.all"
for round in $(seq 1 "${rounds}"); do
  # The bare host opens the channel again after each run (the plug-in
  # refuses it once the peer program has gone), and this peer takes it.
  "${work}/bin/rdp_wire_peer" --dir "${work}/bare-sockets" --mode bench --wait 60 >"${work}/bare.out" 2>&1 9>&- \
    || { cat "${work}/bare.out" >&2; echo "bench/rdp: the bare run failed" >&2; exit 1; }
  grep '^BENCH' "${work}/bare.out" | tee -a "${work}/bare.all" | sed "s/^/bare   ${round}: /"
  rdp_as "${user}" "${work}/bin/bench_rdp" --host-session rdp-host --peer-session rdp-peer --host-pid "${host_pid}" \
    --tag "${round}" >"${work}/agents.out" 2>&1 \
    || { cat "${work}/agents.out" >&2; echo "bench/rdp: the agents' run failed" >&2; exit 1; }
  grep '^BENCH' "${work}/agents.out" | tee -a "${work}/agents.all" | sed "s/^/agents ${round}: /"
done
on_host "${user}" shutdown >/dev/null 2>&1 || true
on_peer "${user}" shutdown >/dev/null 2>&1 || true

# The median of a figure over the rounds.
median() { # file name
  sed -E "s/.* $2=([0-9.]+).*/\1/" "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
bare=""
agents=""
for f in up64k_MBps down64k_MBps up1m_MBps down1m_MBps rtt64_median_us rtt64_p99_us; do
  bare="${bare} ${f}=$(median "${work}/bare.all" "${f}")"
done
for f in up64k_MBps down64k_MBps up1m_MBps down1m_MBps rtt64_median_us rtt64_p99_us host_rss_kib_before host_rss_kib_peak host_rss_kib_after; do
  agents="${agents} ${f}=$(median "${work}/agents.all" "${f}")"
done

# The table: a row per figure, bare and agents side by side.
field() { sed -E "s/.* $2=([0-9.]+).*/\1/" <<<" $1 "; }
{
  echo "RDP benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); median of ${rounds} rounds taken in turns"
  echo "(one way: 800 messages of 64 KiB, 48 of 1 MiB; round trips: 1000 of 64 B, one at a time; memory: the host agent's VmRSS while 1 GiB goes host to peer)"
  printf '%-40s %12s %12s %10s  %s\n' "figure" "bare DVC" "agents" "ratio" "aim"
  for f in up64k_MBps down64k_MBps up1m_MBps down1m_MBps; do
    b=$(field "${bare}" "${f}")
    a=$(field "${agents}" "${f}")
    case ${f} in up*) way="endpoint to host" ;; *) way="host to endpoint" ;; esac
    printf '%-40s %12s %12s %10s  %s\n' "${f} (${way})" "${b}" "${a}" \
      "$(awk -v a="${a}" -v b="${b}" 'BEGIN { printf "%.2fx", a / b }')" ">= 0.80x"
  done
  b=$(field "${bare}" rtt64_median_us)
  a=$(field "${agents}" rtt64_median_us)
  printf '%-40s %12s %12s %10s  %s\n' "rtt64_median_us" "${b}" "${a}" "+$(awk -v a="${a}" -v b="${b}" 'BEGIN { printf "%.0f", a - b }')" "<= +150 us"
  printf '%-40s %12s %12s\n' "rtt64_p99_us" "$(field "${bare}" rtt64_p99_us)" "$(field "${agents}" rtt64_p99_us)"
  for f in host_rss_kib_before host_rss_kib_peak host_rss_kib_after; do
    printf '%-40s %12s %12s %10s  %s\n' "${f} (1 GiB host->peer)" "-" "$(field "${agents}" "${f}")" "" "flat"
  done
  echo "(memory: the rows are medians of each round's own before, peak and after, below; each round"
  echo " opens two new streams of 1 MiB regions, which the host agent keeps, so 'before' rises from round to round)"
  echo
  echo "The rounds (bare and agents in turns):"
  sed 's/^BENCH /bare   /' "${work}/bare.all"
  sed 's/^BENCH /agents /' "${work}/agents.all"
} | tee "${out}/rdp.txt"
