#!/usr/bin/env bash
# The Windows flavour's tests: cross-compiles the agent, SockBridge.dll and the
# tests with mingw-w64 (CMake preset "windows", build/windows) and runs them
# under wine with ctest, then the interoperability test of the Windows agent
# under wine with a Linux peer agent (the Linux side from LINUX_BUILD, default
# build/release, built here when it is missing).
#
#   scripts/test-windows.sh
#
# Installs what it needs (scripts/install-deps.sh build windows: mingw-w64
# with POSIX threads, wine). Each run gets a WINEPREFIX of its own and one wineserver for the
# whole run, ended on exit. The last line is "windows: N passed, N failed";
# the exit code is 0 when nothing failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
linux_build="${LINUX_BUILD:-build/release}"

scripts/install-deps.sh build windows

start=$(date +%s)
# The Linux side of the interoperability test.
if [ ! -f "${linux_build}/CMakeCache.txt" ]; then
  cmake --preset release >/dev/null
  linux_build=build/release
fi
cmake --build "${linux_build}" -j2 --target veltroruvevuri SockBridge test_interop

echo "=== windows: build"
rm -rf build/windows
cmake --preset windows -DVELTRO_INTEROP_LINUX_BUILD="${root}/${linux_build}" >/dev/null
cmake --build --preset windows -j2
built=$(date +%s)

echo "=== windows: tests under wine"
# Windows programs started from here must not hold ctest's pipes: the prefix,
# its services and the desktop start with their output sent elsewhere, and the
# one wineserver of the run is started before them and ended on exit.
wine_home="$(mktemp -d /tmp/veltro-wine-XXXXXX)"
export WINEPREFIX="${wine_home}/prefix" WINEARCH=win64 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "${WINEPREFIX}"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "${wine_home}"
}
trap cleanup EXIT
wineserver -p >/dev/null 2>&1 </dev/null
wineboot -i >/dev/null 2>&1 </dev/null
# The desktop process starts with the first program that needs it and inherits
# that program's standard error; this holder keeps it in use, started with
# nothing of ctest's, until the wineserver ends.
wine build/windows/bin/test_desktop_holder.exe >/dev/null 2>&1 </dev/null &
prefix_ready=$(date +%s)

log="build/windows/ctest.log"
status=0
ctest --preset windows 2>&1 | tee "${log}" || status=$?
end=$(date +%s)

# Judged by ctest's summary line, never by an exit code alone: a program that
# wine cannot start may end with 0 and say nothing.
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "${log}" | tail -1 || true)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"${summary:-out of 0}")
bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"${summary:-, 0 tests failed}")
passed=$((total - bad))
failed=${bad}
if [ "${total}" -eq 0 ] || { [ "${status}" -ne 0 ] && [ "${bad}" -eq 0 ]; }; then failed=$((failed + 1)); fi
if ! grep -q 'Interop.WindowsAgentUnderWineAndLinuxPeerMoveDataBothWays' "${log}"; then
  echo "windows: the interoperability test did not run"
  failed=$((failed + 1))
fi
echo "windows: build $((built - start)) s, wine prefix $((prefix_ready - built)) s, tests $((end - prefix_ready)) s"
echo "windows: ${passed} passed, ${failed} failed"
[ "${failed}" -eq 0 ]
