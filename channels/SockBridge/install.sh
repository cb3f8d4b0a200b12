#!/usr/bin/env bash
# Installs SockBridge.so where the agent loads it for protocol "TCPSocket":
#   <local application-data folder>/SockBridge/SockBridge.so
# where the folder is $XDG_DATA_HOME, else $HOME/.local/share.
#
#   install.sh [--library PATH] [DEST_DIR]
#
# --library  the library to install (default: the SockBridge.so next to this
#            script when it is the installed copy in <prefix>/lib/veltro,
#            else the newest build/*/lib/SockBridge.so of the source tree)
# DEST_DIR   the folder to install into (default: the one above)
#
# Besides the library, when they do not exist yet: SockBridge.conf (a copy of
# SockBridge.conf.example, listening on 127.0.0.1 on a port of the user's
# own, 47001 + uid % 10000, so that the users of one desktop server do not
# meet on one port) and SockBridge.secret (32 random bytes, mode 600).
# Existing files are left alone. The peer needs the same secret bytes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "${here}/../.." && pwd)"

library=""
dest=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --library) library="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    -*) echo "install.sh: unknown option $1" >&2; exit 2 ;;
    *) dest="$1"; shift ;;
  esac
done

if [ -z "${library}" ] && [ -f "${here}/SockBridge.so" ]; then
  library="${here}/SockBridge.so"
fi
if [ -z "${library}" ]; then
  library="$(ls -t "${root}"/build/*/lib/SockBridge.so 2>/dev/null | head -n 1 || true)"
fi
# The example configuration: beside this script in the source tree, in
# <prefix>/share/veltro once installed.
example="${here}/SockBridge.conf.example"
if [ ! -f "${example}" ]; then
  example="${here}/../../share/veltro/SockBridge.conf.example"
fi
if [ -z "${library}" ] || [ ! -f "${library}" ]; then
  echo "install.sh: no built SockBridge.so found; build first or pass --library PATH" >&2
  exit 1
fi

if [ -z "${dest}" ]; then
  base="${XDG_DATA_HOME:-}"
  if [ -z "${base}" ]; then
    if [ -z "${HOME:-}" ]; then
      echo "install.sh: neither XDG_DATA_HOME nor HOME is set; pass DEST_DIR" >&2
      exit 1
    fi
    base="${HOME}/.local/share"
  fi
  dest="${base}/SockBridge"
fi

umask 077
mkdir -p "${dest}"
chmod 700 "${dest}"
install -m 0755 "${library}" "${dest}/SockBridge.so.new"
mv -f "${dest}/SockBridge.so.new" "${dest}/SockBridge.so"
echo "installed ${dest}/SockBridge.so"

if [ ! -e "${dest}/SockBridge.conf" ]; then
  # Users whose uids differ by a multiple of 10000 share a port: one of them
  # then changes it (the agent's error says so).
  port=$((47001 + $(id -u) % 10000))
  sed "s/^port = 47001\$/port = ${port}/" "${example}" > "${dest}/SockBridge.conf.new"
  chmod 600 "${dest}/SockBridge.conf.new"
  mv -f "${dest}/SockBridge.conf.new" "${dest}/SockBridge.conf"
  echo "wrote ${dest}/SockBridge.conf (listen on 127.0.0.1:${port}, this user's port)"
fi
if [ ! -e "${dest}/SockBridge.secret" ]; then
  head -c 32 /dev/urandom > "${dest}/SockBridge.secret"
  chmod 600 "${dest}/SockBridge.secret"
  echo "wrote ${dest}/SockBridge.secret (32 random bytes); give the peer the same file"
fi
