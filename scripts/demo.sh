#!/usr/bin/env bash
# The main job: builds the agent and runs it the way a launcher does, then
# asks it to end and shows that it ends cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target veltroruvevuri veltro-client

bin="$PWD/build/release/bin"
work=$(mktemp -d /tmp/veltro-demo-XXXXXX)
export VELTRO_SESSION="demo$$"
trap 'rm -rf "${work}"' EXIT

echo "=== starting the agent (client Parlox, protocol TCPSocket), log in ${work}"
"${bin}/veltroruvevuri" "${work}|Parlox|TCPSocket" &
agent=$!
for _ in $(seq 1 100); do
  grep -q "blocking on g_hEvent" "${work}/VirtualChannel.log" 2>/dev/null && break
  sleep 0.1
done
echo "=== the agent is running (process ${agent}); its log so far:"
cat "${work}/VirtualChannel.log"

echo "=== asking it to end"
"${bin}/veltro-client" shutdown --client Parlox
status=0
wait "${agent}" || status=$?
echo "=== the agent ended with exit code ${status}; the last lines of its log:"
tail -n 3 "${work}/VirtualChannel.log"
[ "${status}" -eq 0 ]
