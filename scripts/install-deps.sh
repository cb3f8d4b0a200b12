#!/usr/bin/env bash
# Installs the Debian packages that a part of the project needs, and only those
# that are missing (checked with dpkg -s). Safe to run again; when nothing is
# missing it changes nothing and needs no privileges.
#
#   scripts/install-deps.sh [GROUP...]
#
# Groups (default: build fuzz):
#   build    compilers, CMake, the libraries of the agent, its tools and tests
#            (FreeRDP 2's headers for the client plug-in too),
#            and what its packaging, its pictures and their checks use
#            (help2man, lintian, graphviz, systemd-analyze)
#   fuzz     clang with libFuzzer, for the fuzz targets
#   bench    the benchmarks' baselines and plots
#   windows  mingw-w64 (POSIX threads) and wine, for the Windows flavour
#   rdp      xrdp, an Xorg session, FreeRDP 2 (client and headers) and Xvfb,
#            for the client plug-in and the RDP stage (scripts/test-rdp.sh)
set -euo pipefail

packages_of() {
  case "$1" in
    build) echo cmake ninja-build g++ graphviz libgtest-dev libgmock-dev libspdlog-dev libfmt-dev libcli11-dev libssl-dev procps dpkg-dev pkg-config python3 help2man lintian systemd freerdp2-dev ;;
    fuzz) echo clang libclang-rt-dev ;;
    bench) echo libboost-dev gnuplot-nox libcli11-dev ;;
    windows) echo g++-mingw-w64-x86-64-posix wine64 wine googletest libspdlog-dev libfmt-dev cmake ninja-build ;;
    rdp) echo xrdp xorgxrdp xserver-xorg-core freerdp2-x11 freerdp2-dev xvfb openssl procps ;;
    *) echo "install-deps: unknown group '$1' (build, fuzz, bench, windows, rdp)" >&2; return 2 ;;
  esac
}

groups=("$@")
if [ "${#groups[@]}" -eq 0 ]; then groups=(build fuzz); fi

missing=()
for group in "${groups[@]}"; do
  list=$(packages_of "${group}")
  for package in ${list}; do
    if ! dpkg -s "${package}" >/dev/null 2>&1 && [[ " ${missing[*]-} " != *" ${package} "* ]]; then
      missing+=("${package}")
    fi
  done
done
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi

if ! command -v apt-get >/dev/null 2>&1 || [ ! -f /etc/debian_version ]; then
  echo "install-deps: this is not a Debian system; install these packages (or their equivalents) yourself:" >&2
  echo "  ${missing[*]}" >&2
  exit 1
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these packages are missing and installing them needs root, but sudo is not there:" >&2
    echo "  ${missing[*]}" >&2
    echo "Run as root: apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
