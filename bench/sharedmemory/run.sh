#!/usr/bin/env bash
# Builds and runs the shared-memory benchmark (Release, "bench" preset).
# Arguments go to the benchmark: --scale F, --repeat N, --spin-us N,
# --no-spin-row, --sizes a,b,...
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -f /usr/include/boost/interprocess/ipc/message_queue.hpp ]; then
  echo "Installing the Boost headers (libboost-dev) for the message_queue baseline"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libboost-dev
fi
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_sharedmemory
exec build/bench/bin/bench_sharedmemory "$@"
