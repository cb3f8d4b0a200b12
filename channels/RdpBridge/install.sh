#!/usr/bin/env bash
# Installs RdpBridge.so where the agent loads it for protocol "RDP":
#   <local application-data folder>/RdpBridge/RdpBridge.so
# where the folder is $XDG_DATA_HOME, else $HOME/.local/share.
#
#   install.sh [--library PATH] [--mode host|endpoint] [DEST_DIR]
#
# --library  the library to install (default: the RdpBridge.so next to this
#            script, else the newest build/*/lib/RdpBridge.so of the tree)
# --mode     the mode written into a new RdpBridge.conf (default host: inside
#            the xrdp session; endpoint: beside the remote-desktop client)
# DEST_DIR   the folder to install into (default: the one above)
#
# An RdpBridge.conf that exists is left alone; a new one is mode 600.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "${here}/../.." && pwd)"

library=""
mode="host"
dest=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --library) library="$2"; shift 2 ;;
    --mode) mode="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "install.sh: unknown option $1" >&2; exit 2 ;;
    *) dest="$1"; shift ;;
  esac
done
case "${mode}" in host|endpoint) ;; *) echo "install.sh: --mode is host or endpoint, not ${mode}" >&2; exit 2 ;; esac

[ -n "${library}" ] || library="$(ls -t "${here}/RdpBridge.so" "${root}"/build/*/lib/RdpBridge.so 2>/dev/null | head -n 1 || true)"
if [ -z "${library}" ] || [ ! -f "${library}" ]; then
  echo "install.sh: no built RdpBridge.so found; build first or pass --library PATH" >&2
  exit 1
fi
if [ -z "${dest}" ]; then
  data="${XDG_DATA_HOME:-${HOME:+${HOME}/.local/share}}"
  [ -n "${data}" ] || { echo "install.sh: neither XDG_DATA_HOME nor HOME is set; pass DEST_DIR" >&2; exit 1; }
  dest="${data}/RdpBridge"
fi

umask 077
mkdir -p "${dest}" && chmod 700 "${dest}"
install -m 0755 "${library}" "${dest}/RdpBridge.so.new"
mv -f "${dest}/RdpBridge.so.new" "${dest}/RdpBridge.so"
echo "installed ${dest}/RdpBridge.so"
if [ ! -e "${dest}/RdpBridge.conf" ]; then
  printf '# RdpBridge: see its README for every key.\nmode = %s\n' "${mode}" > "${dest}/RdpBridge.conf"
  chmod 600 "${dest}/RdpBridge.conf"
  echo "wrote ${dest}/RdpBridge.conf (mode = ${mode})"
fi
