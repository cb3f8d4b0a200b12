#!/usr/bin/env bash
# check_install.sh layout|deb|lintian|unit|docs|sdk BUILD_DIR CMAKE CPACK VERSION [SOURCE_DIR]
#
# layout: cmake --install BUILD_DIR into a scratch prefix; the installed
#   veltro-client prints VERSION, the installed agent refuses a wrong command
#   line and prints its help, the installed install.sh sets SockBridge up in
#   a user's folder, and the prefix holds exactly the installed set: no test
#   binary, test library, benchmark or fuzz target.
# deb: cpack -G DEB makes the four packages, which together hold the same
#   files, each with its copyright file and changelog, and whose dependencies
#   name the libraries the binaries need and each other.
# lintian: Debian's lintian finds no error and no warning in the packages.
# unit: systemd-analyze verify accepts the installed systemd user unit, with
#   the installed agent and manual page.
# docs: every relative link of the installed documentation names an installed
#   file, and its #anchor a heading there.
# sdk: against the client SDK installed into a scratch prefix, an outside
#   CMake project (SOURCE_DIR/examples, with find_package(Veltro)) and a
#   pkg-config build of the C example are made, and they and the Python
#   package run from the prefix alone: each reports the missing agent of an
#   empty session with its error code, and Python reads the version.
# Exits 77 (skipped) when a tool the check needs is missing.
set -euo pipefail
mode="$1" build="$2" cmake="$3" cpack="$4" version="$5" source="${6:-}"

scratch="$(mktemp -d)"
trap 'rm -rf "${scratch}"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

major="${version%%.*}"
doc=share/doc/veltro
# What the install holds, relative to the prefix; anything else is a fault.
expected=(
  bin/veltroruvevuri
  bin/veltro-client
  lib/veltro/libveltro_logging.so
  lib/veltro/SockBridge.so
  lib/veltro/install.sh
  lib/veltro/RdpBridge.so
  lib/veltro/install-rdpbridge.sh
  share/veltro/SockBridge.conf.example
  share/man/man1/veltroruvevuri.1.gz
  share/man/man1/veltro-client.1.gz
  "lib/systemd/user/veltro-agent@.service"
  "${doc}/README.md"
  "${doc}/docs/operating.md"
  "${doc}/docs/protocol.md"
  "${doc}/docs/glossary.md"
  "${doc}/docs/regions.md"
  "${doc}/channels/SockBridge/README.md"
  "${doc}/tools/veltro-client/README.md"
  "${doc}/sdk/README.md"
  "${doc}/examples/README.md"
  "${doc}/examples/CMakeLists.txt"
  "${doc}/examples/cpp/send.cpp"
  "${doc}/examples/c/receive.c"
  "${doc}/examples/python/echo.py"
  include/veltro/client.h
  include/veltro/client.hpp
  include/veltro/client_version.h
  lib/libveltroclient.so
  "lib/libveltroclient.so.${major}"
  "lib/libveltroclient.so.${version}"
  lib/cmake/Veltro/VeltroConfig.cmake
  lib/cmake/Veltro/VeltroConfigVersion.cmake
  lib/cmake/Veltro/VeltroTargets.cmake
  lib/pkgconfig/veltro-client.pc
  lib/python3/dist-packages/veltro/__init__.py
  lib/python3/dist-packages/veltro/_library.py
)
packages=(veltro "libveltroclient${major}" libveltroclient-dev python3-veltro)
# The FreeRDP 2 plug-in, when the build has it (FreeRDP's headers were there):
# in FreeRDP's add-in folder, in a package of its own.
plugin=
if [ -f "${build}/lib/libveltrorv-client.so" ]; then
  plugin="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)/freerdp2/libveltrorv-client.so"
  expected+=("${plugin}")
  packages+=(veltro-freerdp2-plugin)
fi
for package in "${packages[@]}"; do
  expected+=("share/doc/${package}/copyright" "share/doc/${package}/changelog.gz")
done
allowed='^(bin/(veltroruvevuri|veltro-client)|lib/veltro/(libveltro_logging\.so|SockBridge\.so|install\.sh|RdpBridge\.so|install-rdpbridge\.sh)|share/veltro/SockBridge\.conf\.example|share/man/man1/(veltroruvevuri|veltro-client)\.1\.gz|lib/systemd/user/veltro-agent@\.service|share/doc/veltro/([A-Za-z0-9_./-]+\.(md|png|svg|dot|cpp|c|py)|examples/CMakeLists\.txt)|share/doc/[a-z0-9.-]+/(copyright|changelog\.gz)|include/veltro/client(\.h|\.hpp|_version\.h)|lib/libveltroclient\.so(\.[0-9.]+)?|lib/cmake/Veltro/Veltro[A-Za-z-]*\.cmake|lib/pkgconfig/veltro-client\.pc|lib/python3/dist-packages/veltro/(__init__|_library)\.py|lib/[a-z0-9_-]+/freerdp2/libveltrorv-client\.so)$'

# Installs the build into a scratch prefix: "${scratch}/prefix".
install_prefix() {
  prefix="${scratch}/prefix"
  "${cmake}" --install "${build}" --prefix "${prefix}" > "${scratch}/install.log" \
    || { cat "${scratch}/install.log" >&2; fail "cmake --install"; }
}

# Makes the Debian packages: "${scratch}"/deb/*.deb.
make_packages() {
  command -v dpkg-deb > /dev/null || { echo "skipped: dpkg-deb is not installed"; exit 77; }
  command -v dpkg-shlibdeps > /dev/null || { echo "skipped: dpkg-shlibdeps (dpkg-dev) is not installed"; exit 77; }
  "${cpack}" -G DEB --config "${build}/CPackConfig.cmake" -B "${scratch}/deb" > "${scratch}/cpack.log" 2>&1 \
    || { cat "${scratch}/cpack.log" >&2; fail "cpack -G DEB"; }
}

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
  install_prefix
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
  # The example, with a port of this user's own: users of one server differ.
  port=$((47001 + $(id -u) % 10000))
  sed "s/^port = 47001\$/port = ${port}/" "${prefix}/share/veltro/SockBridge.conf.example" \
    | cmp -s - "${scratch}/user/SockBridge/SockBridge.conf" \
    || fail "install.sh did not write SockBridge.conf from the installed example with port ${port}"
  grep -qx "port = ${port}" "${scratch}/user/SockBridge/SockBridge.conf" \
    || fail "install.sh did not give this user's port ${port}"
  [ -s "${scratch}/user/SockBridge/SockBridge.secret" ] || fail "install.sh made no secret"
  # Run again, as after an upgrade: the library is a new file renamed into
  # place, never the old one rewritten (which a running agent has mapped).
  before="$(stat -c %i "${scratch}/user/SockBridge/SockBridge.so")"
  "${prefix}/lib/veltro/install.sh" "${scratch}/user/SockBridge" > /dev/null || fail "install.sh failed the second time"
  [ "$(stat -c %i "${scratch}/user/SockBridge/SockBridge.so")" != "${before}" ] \
    || fail "install.sh rewrote SockBridge.so in place instead of renaming a new copy over it"
  [ ! -e "${scratch}/user/SockBridge/SockBridge.so.new" ] || fail "install.sh left SockBridge.so.new behind"

  # Run from the prefix alone: the agent finds its logging library there.
  status=0
  out="$(cd "${scratch}" && timeout 20 "${prefix}/bin/veltroruvevuri" wrong 2>&1)" || status=$?
  [ "${status}" -ne 124 ] || fail "the agent did not end on a wrong command line"
  grep -qF "RuvEvuri: Wrong command line" <<<"${out}" \
    || fail "the agent said '${out}' (exit ${status}) to a wrong command line"
  out="$("${prefix}/bin/veltroruvevuri" --version)" || fail "veltroruvevuri --version exited with $?"
  [ "${out}" = "veltroruvevuri ${version}" ] || fail "veltroruvevuri --version printed '${out}'"
  # The pkg-config file names the prefix it was installed under, as it is.
  grep -qxF "prefix=${prefix}" "${prefix}/lib/pkgconfig/veltro-client.pc" \
    || fail "the pkg-config file names another prefix: $(head -n 1 "${prefix}/lib/pkgconfig/veltro-client.pc")"
  ;;
deb)
  make_packages
  : > "${scratch}/files"
  for package in "${packages[@]}"; do
    debs=("${scratch}"/deb/"${package}"_*.deb)
    [ -f "${debs[0]}" ] || fail "cpack made no package ${package}: $(ls "${scratch}/deb")"
    [ "$(dpkg-deb -f "${debs[0]}" Version)" = "${version}" ] || fail "${package}'s version is not ${version}"
    # Entries as ./usr/bin/x; the prefix of a package is /usr.
    dpkg-deb -c "${debs[0]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort > "${scratch}/${package}.files"
    grep -qxF "share/doc/${package}/copyright" "${scratch}/${package}.files" || fail "${package} has no copyright file"
    cat "${scratch}/${package}.files" >> "${scratch}/files"
    printf '%s\n' "$(dpkg-deb -f "${debs[0]}" Depends)" > "${scratch}/${package}.depends"
  done
  sort -o "${scratch}/files" "${scratch}/files"
  duplicates="$(uniq -d "${scratch}/files")"
  [ -z "${duplicates}" ] || fail "in more than one package: ${duplicates}"
  check_list "${scratch}/files"
  requires() {  # package, then what its Depends must name
    local package="$1" name
    shift
    for name in "$@"; do
      grep -qF "${name}" "${scratch}/${package}.depends" || fail "${package}'s Depends lacks ${name}: $(cat "${scratch}/${package}.depends")"
    done
  }
  requires veltro libssl libstdc++ "libveltroclient${major} (= ${version})"
  requires "libveltroclient${major}" libspdlog libfmt libstdc++
  requires libveltroclient-dev "libveltroclient${major} (= ${version})"
  requires python3-veltro python3 "libveltroclient${major} (= ${version})"
  if [ -n "${plugin}" ]; then requires veltro-freerdp2-plugin libfreerdp-client2 libwinpr2 libstdc++; fi
  lib_deb=("${scratch}"/deb/"libveltroclient${major}"_*.deb)
  dpkg-deb -e "${lib_deb[0]}" "${scratch}/control"
  grep -qE "^libveltroclient ${major} libveltroclient${major} " "${scratch}/control/shlibs" \
    || fail "libveltroclient${major} has no shlibs entry: $(cat "${scratch}/control/shlibs" 2>/dev/null)"
  grep -qxF "activate-noawait ldconfig" "${scratch}/control/triggers" || fail "libveltroclient${major} does not trigger ldconfig"
  ;;
lintian)
  command -v lintian > /dev/null || { echo "skipped: lintian is not installed"; exit 77; }
  make_packages
  # Every error and warning fails; notes and pedantic hints do not. Two
  # warnings are not ours to mend: CPack (3.25) calls ldconfig in postinst
  # and postrm of every package with a library under /usr/lib, besides the
  # library package's trigger (harmless); and a build for /usr/local puts the
  # pkg-config file in lib/pkgconfig, where a build with
  # -DCMAKE_INSTALL_PREFIX=/usr gets the multiarch folder.
  # Of the hardening notes, those of position-independent code and of
  # relocations bound at start fail too (fortified calls are the packager's
  # build's, not a preset's).
  lintian --fail-on error,warning --tag-display-limit 0 --display-info \
    --suppress-tags maintscript-calls-ldconfig,pkg-config-unavailable-for-cross-compilation \
    "${scratch}"/deb/*.deb > "${scratch}/lintian.log" 2>&1 || { cat "${scratch}/lintian.log" >&2; fail "lintian"; }
  cat "${scratch}/lintian.log"
  # (A sanitized build is made without them: VELTRO_UNHARDENED_BUILD=1.)
  if [ "${VELTRO_UNHARDENED_BUILD:-0}" != 1 ] && grep -E 'hardening-no-(pie|bindnow|relro)' "${scratch}/lintian.log" >&2; then
    fail "lintian: binaries without hardening"
  fi
  ;;
unit)
  command -v systemd-analyze > /dev/null || { echo "skipped: systemd-analyze (package systemd) is not installed"; exit 77; }
  install_prefix
  # systemd-analyze needs a runtime folder of the user; its man look-up finds
  # the installed page.
  mkdir -m 700 "${scratch}/runtime"
  unit="${prefix}/lib/systemd/user/veltro-agent@.service"
  grep -qF "ExecStart=${prefix}/bin/veltroruvevuri " "${unit}" || fail "the unit does not start the installed agent"
  cp "${unit}" "${scratch}/veltro-agent@.service"
  out="$(cd "${scratch}" && XDG_RUNTIME_DIR="${scratch}/runtime" MANPATH="${prefix}/share/man" \
    systemd-analyze verify --user "${scratch}/veltro-agent@Parlox.service" 2>&1)" \
    || fail "systemd-analyze verify: ${out}"
  [ -z "${out}" ] || fail "systemd-analyze verify: ${out}"
  ;;
docs)
  install_prefix
  python3 "${source}/tests/install/check_links.py" "${prefix}/${doc}" || fail "broken links in the installed documentation"
  ;;
sdk)
  command -v pkg-config > /dev/null || { echo "skipped: pkg-config is not installed"; exit 77; }
  command -v python3 > /dev/null || { echo "skipped: python3 is not installed"; exit 77; }
  install_prefix
  # Nothing of the build tree may leak into what is built here.
  export VELTRO_SESSION="sdk$$" CMAKE_PREFIX_PATH="${prefix}" PKG_CONFIG_PATH="${prefix}/lib/pkgconfig"
  unset VELTRO_CLIENT_LIBRARY
  # A sanitized build's library needs its runtime first: run it under the same.
  "${cmake}" -S "${source}/examples" -B "${scratch}/outside" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="${VELTRO_SDK_CHECK_FLAGS:-}" -DCMAKE_CXX_FLAGS="${VELTRO_SDK_CHECK_FLAGS:-}" \
    > "${scratch}/outside.log" 2>&1 && "${cmake}" --build "${scratch}/outside" >> "${scratch}/outside.log" 2>&1 \
    || { cat "${scratch}/outside.log" >&2; fail "the outside CMake project did not build"; }
  # shellcheck disable=SC2046 # pkg-config's words are meant to split
  cc ${VELTRO_SDK_CHECK_FLAGS:-} -o "${scratch}/receive-pc" "${source}/examples/c/receive.c" \
    $(pkg-config --cflags --libs veltro-client) -pthread -Wl,-rpath,"${prefix}/lib" \
    || fail "the C example did not build with pkg-config"
  [ "$(pkg-config --modversion veltro-client)" = "${version}" ] || fail "pkg-config's version is not ${version}"

  expect_no_agent() {  # what, command...
    local what="$1" out status=0
    shift
    out="$(timeout 60 "$@" 2>&1)" || status=$?
    [ "${status}" -eq 1 ] || fail "${what} exited with ${status}: ${out}"
    grep -qF "no agent of client Parlox runs in this session" <<<"${out}" || fail "${what} said: ${out}"
    ldd "$1" 2>/dev/null | grep -q "${build}" && fail "${what} loads a library of the build tree"
    return 0
  }
  expect_no_agent "the CMake-built C++ example" "${scratch}/outside/veltro-example-send" Parlox Media-x hi
  expect_no_agent "the CMake-built C example" "${scratch}/outside/veltro-example-receive" Parlox Media-x 1
  expect_no_agent "the pkg-config-built C example" "${scratch}/receive-pc" Parlox Media-x 1
  if [ -z "${VELTRO_SDK_CHECK_FLAGS:-}" ]; then
    export PYTHONPATH="${prefix}/lib/python3/dist-packages"
    out="$(cd "${scratch}" && python3 -c 'import veltro; print(veltro.version(), veltro.__file__)')" \
      || fail "the installed Python package does not load: ${out}"
    [ "${out}" = "${version} ${prefix}/lib/python3/dist-packages/veltro/__init__.py" ] \
      || fail "python3 -c 'import veltro' printed '${out}'"
    expect_no_agent "the Python example" python3 "${source}/examples/python/echo.py" Parlox write Media-x hi
  fi
  ;;
*) fail "unknown mode ${mode}" ;;
esac
echo "ok: ${mode}"
