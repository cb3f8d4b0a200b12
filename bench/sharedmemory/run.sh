#!/usr/bin/env bash
# Builds and runs the shared-memory benchmark (Release, "bench" preset).
# Arguments go to the benchmark: --scale F, --repeat N, --spin-us N,
# --no-spin-row, --sizes a,b,...
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh build bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_sharedmemory
exec build/bench/bin/bench_sharedmemory "$@"
