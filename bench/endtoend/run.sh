#!/usr/bin/env bash
# The end-to-end benchmark: installs what it needs (scripts/install-deps.sh:
# apt-get update, apt-get install), builds the "bench" preset (build/bench),
# runs bench_endtoend and draws its plot with gnuplot.
#
#   bench/endtoend/run.sh            # the full run, a few minutes; writes bench/endtoend/results/
#   bench/endtoend/run.sh --quick    # short runs to check that everything works; writes build/bench/endtoend-quick/
#   bench/endtoend/run.sh --baseline REV   # also compares with the build of git revision REV, two
#                                          # pairs of agents taking turns (its worktree: build/baseline)
#
# --out DIR puts endtoend.csv, endtoend.txt (the table) and endtoend.png
# elsewhere; every other argument goes to bench_endtoend (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/../.."

out=""
quick=0
baseline=""
args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --quick) quick=1; args+=("$1"); shift ;;
    --baseline) baseline="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ -z "${out}" ]; then
  if [ "${quick}" -eq 1 ]; then out=build/bench/endtoend-quick; else out=bench/endtoend/results; fi
fi

scripts/install-deps.sh build bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_endtoend

if [ -n "${baseline}" ]; then
  # The baseline's own sources, checked out beside this tree and built with
  # its own presets: only the programs the agents' pair needs.
  rev=$(git rev-parse --verify "${baseline}^{commit}")
  git worktree remove --force build/baseline 2>/dev/null || rm -rf build/baseline
  git worktree prune
  git worktree add --detach build/baseline "${rev}" >/dev/null
  (cd build/baseline && cmake --preset bench >/dev/null &&
     cmake --build --preset bench --target veltroruvevuri veltro-client SockBridge)
  args+=(--baseline-bin-dir "$(pwd)/build/baseline/build/bench/bin")
fi

mkdir -p "${out}"
build/bench/bin/bench_endtoend "${args[@]}" --csv "${out}/endtoend.csv" | tee "${out}/endtoend.txt.new"
mv "${out}/endtoend.txt.new" "${out}/endtoend.txt"
cpus=$(nproc)
gnuplot -e "csv='${out}/endtoend.csv'; png='${out}/endtoend.png'; subtitle='Measured $(date -u +%Y-%m-%d) on a ${cpus}-core machine.'" \
  bench/endtoend/plot.gp
echo "Plot: ${out}/endtoend.png"
