#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds (default 30)
# on a scratch copy of its seed corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for binary in build/fuzz/bin/fuzz_*; do
    [ -x "${binary}" ] && targets+=("$(basename "${binary}" | sed 's/^fuzz_//')")
  done
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
for name in "${targets[@]}"; do
  work="build/fuzz/corpus/${name}"
  rm -rf "${work}" && mkdir -p "${work}"
  if [ -d "fuzz/corpus/${name}" ]; then cp -r "fuzz/corpus/${name}/." "${work}/"; fi
  options=(-max_total_time="${seconds}" -print_final_stats=1 -artifact_prefix="build/fuzz/crash-${name}-")
  if [ -f "fuzz/${name}/${name}.dict" ]; then options+=(-dict="fuzz/${name}/${name}.dict"); fi
  echo "--- fuzz_${name}: ${seconds} s"
  "build/fuzz/bin/fuzz_${name}" "${options[@]}" "${work}" 2>&1 | tail -n 12
done
