#!/usr/bin/env bash
# The whole test suite from scratch: installs what it needs, then builds and
# runs every test three ways (normal, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer), runs the one-minute chaos run
# on the release build (scripts/soak.sh --chaos), builds the benchmarks as
# bench/endtoend/run.sh does, runs the RDP stage (scripts/test-rdp.sh: real
# xrdp and xfreerdp), gives each fuzz target a short run, and builds
# the Windows flavour and runs its tests under wine (scripts/test-windows.sh,
# with the release build as the Linux peer), and runs the README's quick start
# as written (scripts/check-quickstart.sh). It ends by checking that it left
# no session folder of named objects behind.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmarks are built too (bench/), Boost.Interprocess being the
# shared-memory benchmark's yardstick.
scripts/install-deps.sh build fuzz bench rdp

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Session folders (in /dev/shm or the user's runtime folder) of earlier test
# runs that were killed before they could clean up after themselves.
for parent in /dev/shm ${XDG_RUNTIME_DIR:+"${XDG_RUNTIME_DIR%/}"}; do
  rm -rf "${parent}"/veltro-u"$(id -u)"-st* "${parent}"/veltro-u"$(id -u)"-sfuzz*
done
# Every stage removes what it made: the session folders there at the end that
# were not there now are what the run left behind (checked last).
session_folders() {
  local parent
  for parent in /dev/shm ${XDG_RUNTIME_DIR:+"${XDG_RUNTIME_DIR%/}"}; do
    ls -d "${parent}"/veltro-u"$(id -u)"-s* 2>/dev/null || true
  done | sort
}
folders_at_start=$(session_folders)

passed=0
failed=0
for preset in release asan tsan; do
  echo "=== ${preset}: build"
  rm -rf "build/${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  echo "=== ${preset}: tests"
  log="build/${preset}/ctest.log"
  status=0
  ctest --preset "${preset}" 2>&1 | tee "${log}" || status=$?
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "${log}" | tail -1 || true)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"${summary:-out of 0}")
  bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"${summary:-, 0 tests failed}")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "${status}" -ne 0 ] && [ "${bad}" -eq 0 ]; then failed=$((failed + 1)); fi
  if [ "${preset}" = release ]; then
    # The chaos run of a minute on the release build: every message
    # accounted for while clients and the peer agent are killed, the
    # connection is cut and readers stall (docs/soak.md).
    echo "=== release: chaos run (1 min)"
    if scripts/soak.sh --chaos --minutes 1 --build build/release 2>&1 | tee build/release/chaos.log; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  fi
done

# What bench/endtoend/run.sh builds, at the bench preset's -O3, where GCC
# warns about things that -O2 does not see: a benchmark that no longer
# builds there fails here, not in the next measurement.
echo "=== bench: build (not run)"
rm -rf build/bench
cmake --preset bench >/dev/null
if cmake --build --preset bench; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

# Real xrdp sessions and a real xfreerdp with the client plug-in, on the
# release build (scripts/test-rdp.sh; needs root, serialised machine-wide).
echo "=== rdp: xrdp, sessions and xfreerdp with the plug-in"
rlog="build/test-rdp.log"
rstatus=0
scripts/test-rdp.sh --build build/release 2>&1 | tee "${rlog}" || rstatus=$?
rsummary=$(grep -E '^rdp: [0-9]+ passed, [0-9]+ failed' "${rlog}" | tail -1 || true)
if [ -n "${rsummary}" ]; then
  passed=$((passed + $(sed -E 's/^rdp: ([0-9]+) passed.*/\1/' <<<"${rsummary}")))
  failed=$((failed + $(sed -E 's/^rdp: [0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"${rsummary}")))
fi
if [ "${rstatus}" -ne 0 ] && ! grep -qE ', [1-9][0-9]* failed' <<<"${rsummary}"; then failed=$((failed + 1)); fi

# The README's quick start from the installed packages, run as written (the
# default generator, the documented commands) in a copy of the tree.
echo "=== quick start: the README's, as written"
if scripts/check-quickstart.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

echo "=== fuzz: short runs"
if scripts/fuzz.sh 30; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

echo "=== windows: mingw-w64 build, tests under wine"
wlog="build/test-windows.log"
mkdir -p build
wstatus=0
LINUX_BUILD=build/release scripts/test-windows.sh 2>&1 | tee "${wlog}" || wstatus=$?
wsummary=$(grep -E '^windows: [0-9]+ passed, [0-9]+ failed$' "${wlog}" | tail -1 || true)
if [ -n "${wsummary}" ]; then
  passed=$((passed + $(sed -E 's/^windows: ([0-9]+) passed.*/\1/' <<<"${wsummary}")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"${wsummary}")))
fi
if [ "${wstatus}" -ne 0 ] && ! grep -qE ' [1-9][0-9]* failed$' <<<"${wsummary}"; then failed=$((failed + 1)); fi

echo "=== nothing left behind"
left=$(comm -13 <(printf '%s\n' "${folders_at_start}") <(session_folders))
if [ -z "${left}" ]; then
  passed=$((passed + 1))
else
  echo "session folders left behind:"
  while IFS= read -r folder; do
    echo "  ${folder}: $(ls -A "${folder}" 2>/dev/null | wc -l) named objects"
  done <<<"${left}"
  failed=$((failed + 1))
fi

echo "${passed} passed, ${failed} failed"
[ "${failed}" -eq 0 ]
