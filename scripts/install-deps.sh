#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and the
# benchmarks need. Safe to run again.
set -euo pipefail
packages=(
  cmake ninja-build g++ make pkg-config
  clang libclang-rt-14-dev            # fuzzing (libFuzzer)
  libgtest-dev libgmock-dev           # tests
  libbenchmark-dev libboost-dev gnuplot-nox   # benchmarks and their plots
  libspdlog-dev libfmt-dev            # logging backend
  libcli11-dev                        # command lines of the tools
  libssl-dev                          # the TCP channel's authentication
)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
