#!/usr/bin/env bash
# check_install.sh layout|deb BUILD_DIR CMAKE CPACK VERSION
#
# layout: cmake --install BUILD_DIR into a scratch prefix; the installed
#   veltro-client prints VERSION, the installed agent refuses a wrong command
#   line, the installed install.sh sets SockBridge up in a user's folder, and
#   the prefix holds exactly the installed set: no test binary, test
#   library, benchmark or fuzz target.
# deb: cpack -G DEB makes a package whose file list holds the same files and
#   whose dependencies name the libraries the binaries need.
# Exits 77 (skipped) when a tool the check needs is missing.
set -euo pipefail
mode="$1" build="$2" cmake="$3" cpack="$4" version="$5"

scratch="$(mktemp -d)"
trap 'rm -rf "${scratch}"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What the install holds, relative to the prefix; anything else is a fault.
expected=(
  bin/veltroruvevuri
  bin/veltro-client
  lib/veltro/libveltro_logging.so
  lib/veltro/SockBridge.so
  lib/veltro/install.sh
  share/veltro/SockBridge.conf.example
  share/doc/veltro/README.md
  share/doc/veltro/SockBridge.md
)
allowed='^(bin/(veltroruvevuri|veltro-client)|lib/veltro/(libveltro_logging\.so|SockBridge\.so|install\.sh)|share/veltro/SockBridge\.conf\.example|share/doc/veltro/[A-Za-z0-9_.-]+\.md)$'

check_list() {  # $1: file with one installed path a line, relative to the prefix
  for path in "${expected[@]}"; do
    grep -qxF "${path}" "$1" || fail "not installed: ${path}"
  done
  local extra
  extra="$(grep -Ev "${allowed}" "$1" || true)"
  [ -z "${extra}" ] || fail "installed but not part of the product: ${extra}"
}

case "${mode}" in
layout)
  prefix="${scratch}/prefix"
  "${cmake}" --install "${build}" --prefix "${prefix}" > "${scratch}/install.log" \
    || { cat "${scratch}/install.log" >&2; fail "cmake --install"; }
  (cd "${prefix}" && find . -type f -o -type l | sed 's|^\./||' | sort) > "${scratch}/files"
  check_list "${scratch}/files"

  out="$("${prefix}/bin/veltro-client" --version)" || fail "veltro-client --version exited with $?"
  grep -qF "${version}" <<<"${out}" || fail "veltro-client --version printed '${out}', not ${version}"

  # The installed install.sh puts the installed SockBridge and a configuration
  # from the installed example into the user's folder.
  "${prefix}/lib/veltro/install.sh" "${scratch}/user/SockBridge" > /dev/null \
    || fail "the installed install.sh failed"
  cmp -s "${prefix}/lib/veltro/SockBridge.so" "${scratch}/user/SockBridge/SockBridge.so" \
    || fail "install.sh did not copy the installed SockBridge.so"
  cmp -s "${prefix}/share/veltro/SockBridge.conf.example" "${scratch}/user/SockBridge/SockBridge.conf" \
    || fail "install.sh did not write SockBridge.conf from the installed example"
  [ -s "${scratch}/user/SockBridge/SockBridge.secret" ] || fail "install.sh made no secret"

  # Run from the prefix alone: the agent finds its logging library there.
  status=0
  out="$(cd "${scratch}" && timeout 20 "${prefix}/bin/veltroruvevuri" wrong 2>&1)" || status=$?
  [ "${status}" -ne 124 ] || fail "the agent did not end on a wrong command line"
  grep -qF "RuvEvuri: Wrong command line" <<<"${out}" \
    || fail "the agent said '${out}' (exit ${status}) to a wrong command line"
  ;;
deb)
  command -v dpkg-deb > /dev/null || { echo "skipped: dpkg-deb is not installed"; exit 77; }
  command -v dpkg-shlibdeps > /dev/null || { echo "skipped: dpkg-shlibdeps (dpkg-dev) is not installed"; exit 77; }
  "${cpack}" -G DEB --config "${build}/CPackConfig.cmake" -B "${scratch}/deb" > "${scratch}/cpack.log" 2>&1 \
    || { cat "${scratch}/cpack.log" >&2; fail "cpack -G DEB"; }
  debs=("${scratch}"/deb/*.deb)
  [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
  # Entries as ./usr/bin/x; the prefix of a package is /usr.
  dpkg-deb -c "${debs[0]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort > "${scratch}/files"
  check_list "${scratch}/files"
  [ "$(dpkg-deb -f "${debs[0]}" Version)" = "${version}" ] || fail "package version is not ${version}"
  depends="$(dpkg-deb -f "${debs[0]}" Depends)"
  for library in libspdlog libfmt libssl libstdc++; do
    grep -qF "${library}" <<<"${depends}" || fail "Depends lacks ${library}: ${depends}"
  done
  ;;
*) fail "unknown mode ${mode}" ;;
esac
echo "ok: ${mode}"
