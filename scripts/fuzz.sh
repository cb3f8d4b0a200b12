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
# Each run has a session of its own for its named objects (fuzz/FuzzSession.h),
# removed after the run whatever it left, a crash's objects included.
. scripts/sessions.sh
sessions=()
trap 'remove_sessions "${sessions[@]}"' EXIT
for name in "${targets[@]}"; do
  session="fuzz-${name}-$$"
  sessions+=("${session}")
  work="build/fuzz/corpus/${name}"
  rm -rf "${work}" && mkdir -p "${work}"
  if [ -d "fuzz/corpus/${name}" ]; then cp -r "fuzz/corpus/${name}/." "${work}/"; fi
  options=(-max_total_time="${seconds}" -print_final_stats=1 -artifact_prefix="build/fuzz/crash-${name}-")
  if [ -f "fuzz/${name}/${name}.dict" ]; then options+=(-dict="fuzz/${name}/${name}.dict"); fi
  echo "--- fuzz_${name}: ${seconds} s"
  VELTRO_SESSION="${session}" "build/fuzz/bin/fuzz_${name}" "${options[@]}" "${work}" 2>&1 | tail -n 12
  # A run that ended normally removed its session itself.
  if ! left=$(check_sessions_empty "${session}"); then
    echo "fuzz_${name}: ${left}" >&2
    exit 1
  fi
done
