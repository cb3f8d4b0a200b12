# Sourced by scripts/test-rdp.sh, scripts/demo.sh --channel rdp and
# bench/rdp/run.sh: a real remote-desktop setting on this machine, started
# by hand and torn down without a trace. xrdp-sesman and xrdp run with copies
# of the package's ini files on a loopback port and a certificate of the
# run's own; each test user's ~/startwm.sh runs the host side inside that
# user's session; xfreerdp runs under Xvfb with the plug-in.
#
#   rdp_begin WORK BUILD       root only; waits for the machine-wide lock,
#                              starts the daemons and Xvfb, installs the
#                              plug-in from BUILD/lib when it is not there
#   rdp_user NAME COMMAND...   a user whose session execs COMMAND (words
#                              taken as they are); its password in WORK
#   rdp_client USER OUT ARG... xfreerdp logging in as USER (RDP_CLIENT_PID),
#                              its output in OUT, with ARG... (/dvc:veltrorv...);
#                              as root, or as the user RDP_CLIENT_AS names
#   rdp_session_pid USER       the session's host command, once it runs
#   rdp_wait SECONDS CMD...    CMD until it succeeds, at most SECONDS
#   rdp_drop_user NAME         ends the user's session and removes the user
#   rdp_end                    ends every process and removes every user and
#                              file it made (on EXIT, installed by rdp_begin)
#
# xrdp's ports and /etc/xrdp/sesman.ini (which xrdp and chansrv always read)
# are machine-wide, so runs are serialised with flock on RDP_LOCK (on
# descriptor 9, which nothing started here inherits: scripts start their
# programs with 9>&-, so that a leftover process cannot hold the lock).
# Nothing here uses systemd.

RDP_LOCK=/run/lock/veltro-rdp.lock
RDP_PORT=${VELTRO_RDP_PORT:-33901}
RDP_XVFB=${VELTRO_RDP_XVFB:-93}
RDP_PLUGIN_DIR=/usr/lib/x86_64-linux-gnu/freerdp2
RDP_PLUGIN=${RDP_PLUGIN_DIR}/libveltrorv-client.so
RDP_PIDS=()          # what was started here, ended with its descendants
RDP_CLIENT_PIDS=()   # of those, the xfreerdp processes (their /dev/shm objects)
RDP_USERS=()         # users made here
RDP_PLUGIN_INSTALLED=0
RDP_WORK=

rdp_log() { printf '[rdp %s] %s\n' "$(date +%T.%N | cut -c1-12)" "$*" >&2; }

rdp_wait() { # seconds command...
  local limit=$1 end
  shift
  end=$(($(date +%s%N) + limit * 1000000000))
  while [ "$(date +%s%N)" -lt "${end}" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

rdp_descendants() {
  local p c
  for p in "$@"; do
    for c in $(ps -o pid= --ppid "${p}" 2>/dev/null); do
      rdp_descendants "${c}"
      echo "${c}"
    done
  done
}

# Ends `pids...`: SIGTERM, up to 3 s, then SIGKILL.
rdp_stop() {
  local p alive i
  for p in "$@"; do kill -TERM "${p}" 2>/dev/null || true; done
  for ((i = 0; i < 30; i++)); do
    alive=0
    for p in "$@"; do if kill -0 "${p}" 2>/dev/null; then alive=1; fi; done
    [ "${alive}" = 0 ] && return 0
    sleep 0.1
  done
  for p in "$@"; do kill -KILL "${p}" 2>/dev/null || true; done
}

# The user's processes (Xorg, chansrv, the host side) end once its client
# has gone and sesman ended the session; what is left is ended here.
rdp_user_gone() { # user
  local u=$1 i
  for ((i = 0; i < 40; i++)); do
    pgrep -u "${u}" >/dev/null || break
    [ "${i}" = 5 ] && pkill -TERM -u "${u}"
    [ "${i}" = 25 ] && pkill -KILL -u "${u}"
    sleep 0.1
  done
  # What the user's agents and clients left in /dev/shm, and its socket folder in /tmp.
  local uid
  uid=$(id -u "${u}" 2>/dev/null) && rm -rf /dev/shm/veltro-u"${uid}"-s* "/tmp/veltro-rdp-${uid}"
  userdel "${u}" 2>/dev/null || rdp_log "warning: user ${u} not removed: $(ps -o pid=,comm= -u "${u}" | tr '\n' ' ')"
}

rdp_drop_user() { # user
  local u keep=()
  pkill -TERM -u "$1" || true
  rdp_user_gone "$1"
  for u in "${RDP_USERS[@]}"; do [ "${u}" = "$1" ] || keep+=("${u}"); done
  RDP_USERS=("${keep[@]}")
}

rdp_end() { # [status to exit with; default the one the shell is ending with]
  local status=${1:-$?} all p u
  trap - EXIT
  all="$(rdp_descendants "${RDP_PIDS[@]}") ${RDP_PIDS[*]}"
  # shellcheck disable=SC2086
  [ -n "${all// /}" ] && rdp_stop ${all}
  # xfreerdp leaves an 8-byte object per process behind, named by its pid.
  for p in "${RDP_CLIENT_PIDS[@]}"; do rm -f "$(printf '/dev/shm/com.freerdp.xfreerdp.tsmf_%016X' "${p}")"; done
  for u in "${RDP_USERS[@]}"; do rdp_user_gone "${u}"; done
  if [ "${RDP_PLUGIN_INSTALLED}" = 1 ]; then rm -f "${RDP_PLUGIN}"; rmdir "${RDP_PLUGIN_DIR}" 2>/dev/null || true; fi
  rm -f "/tmp/.X11-unix/X${RDP_XVFB}" "/tmp/.X${RDP_XVFB}-lock"
  [ -n "${RDP_WORK}" ] && [ "${VELTRO_RDP_KEEP:-0}" = 0 ] && rm -rf "${RDP_WORK}"
  exec 9>&-
  exit "${status}"
}

rdp_begin() { # work build
  RDP_WORK=$1
  local build=$2
  [ "$(id -u)" = 0 ] || { echo "rdp: the remote-desktop setting needs root (it starts xrdp and makes users)" >&2; return 1; }
  exec 9>"${RDP_LOCK}"
  rdp_log "waiting for the machine-wide lock ${RDP_LOCK}"
  flock -w 600 9 || { echo "rdp: another run holds ${RDP_LOCK}" >&2; return 1; }
  trap rdp_end EXIT
  trap 'exit 130' INT TERM
  mkdir -p "${RDP_WORK}/etc" && chmod 755 "${RDP_WORK}"
  if [ ! -e "${RDP_PLUGIN}" ]; then
    mkdir -p "${RDP_PLUGIN_DIR}"
    install -m 644 "${build}/lib/libveltrorv-client.so" "${RDP_PLUGIN}" || return 1
    RDP_PLUGIN_INSTALLED=1
  elif ! cmp -s "${build}/lib/libveltrorv-client.so" "${RDP_PLUGIN}"; then
    rdp_log "note: ${RDP_PLUGIN} is installed and differs from this build's; the installed one is used"
  fi
  # A certificate of the run's own: the package's snakeoil key is not
  # readable by the xrdp user, and without TLS FreeRDP refuses the session.
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout "${RDP_WORK}/etc/key.pem" \
    -out "${RDP_WORK}/etc/cert.pem" >/dev/null 2>&1 || return 1
  chmod 600 "${RDP_WORK}/etc/key.pem"
  sed -e "s#^port=3389#port=tcp://127.0.0.1:${RDP_PORT}#" -e 's/^autorun=$/autorun=Xorg/' \
    -e "s#^certificate=\$#certificate=${RDP_WORK}/etc/cert.pem#" -e "s#^key_file=\$#key_file=${RDP_WORK}/etc/key.pem#" \
    -e "s#^LogFile=xrdp.log#LogFile=${RDP_WORK}/xrdp.log#" -e 's/^EnableSyslog=true/EnableSyslog=false/' \
    /etc/xrdp/xrdp.ini >"${RDP_WORK}/etc/xrdp.ini"
  sed -e "s#^LogFile=xrdp-sesman.log#LogFile=${RDP_WORK}/sesman.log#" -e 's/^EnableSyslog=true/EnableSyslog=false/' \
    /etc/xrdp/sesman.ini >"${RDP_WORK}/etc/sesman.ini"
  sh /usr/share/xrdp/socksetup || return 1
  # Nothing started here keeps the lock's descriptor: the lock ends with this shell.
  xrdp-sesman -n -c "${RDP_WORK}/etc/sesman.ini" >"${RDP_WORK}/sesman.out" 2>&1 9>&- &
  RDP_PIDS+=($!)
  xrdp -n -c "${RDP_WORK}/etc/xrdp.ini" >"${RDP_WORK}/xrdp.out" 2>&1 9>&- &
  RDP_PIDS+=($!)
  Xvfb ":${RDP_XVFB}" -screen 0 1024x768x24 -nolisten tcp >"${RDP_WORK}/xvfb.out" 2>&1 9>&- &
  RDP_PIDS+=($!)
  rdp_wait 15 sh -c "ss -ltn | grep -q ':3350 ' && ss -ltn | grep -q '127.0.0.1:${RDP_PORT} '" \
    || { echo "rdp: xrdp and sesman did not listen within 15 s: $(cat "${RDP_WORK}"/*.out)" >&2; return 1; }
  rdp_wait 10 test -S "/tmp/.X11-unix/X${RDP_XVFB}" || { echo "rdp: Xvfb did not start" >&2; return 1; }
  rdp_log "xrdp on 127.0.0.1:${RDP_PORT}, sesman, Xvfb :${RDP_XVFB}"
}

rdp_user() { # name command...
  local user=$1 home pw
  shift
  home=${RDP_WORK}/home/${user}
  if ! id "${user}" >/dev/null 2>&1; then
    useradd -M -d "${home}" -s /bin/sh "${user}" || return 1
    RDP_USERS+=("${user}")
  fi
  mkdir -p "${home}" && chown "${user}:" "${home}" && chmod 700 "${home}"
  pw=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')Aa1
  echo "${user}:${pw}" | chpasswd
  (umask 077 && echo "${pw}" >"${RDP_WORK}/${user}.pw")
  {
    echo '#!/bin/sh'
    echo '# Run by xrdp-sesman as the window manager: the host side is the session.'
    echo "echo \$\$ > \"\$HOME/session.pid\""
    printf 'exec'
    printf ' %q' "$@"
    echo
  } >"${home}/startwm.sh"
  chmod 755 "${home}/startwm.sh" && chown "${user}:" "${home}/startwm.sh"
}

rdp_home() { echo "${RDP_WORK}/home/$1"; }

rdp_client() { # user out args...
  local user=$1 out=$2 as=()
  shift 2
  local home="${RDP_WORK}/client"
  # RDP_CLIENT_AS=USER: the client runs as that user (as on an endpoint), from its home.
  if [ -n "${RDP_CLIENT_AS:-}" ]; then
    home="$(rdp_home "${RDP_CLIENT_AS}")/client"
    as=(setpriv "--reuid=${RDP_CLIENT_AS}" "--regid=$(id -g "${RDP_CLIENT_AS}")" --init-groups)
  fi
  "${as[@]}" env -i HOME="${home}" PATH=/usr/bin:/bin DISPLAY=":${RDP_XVFB}" xfreerdp "/v:127.0.0.1:${RDP_PORT}" \
    "/u:${user}" "/p:$(cat "${RDP_WORK}/${user}.pw")" /cert:ignore /size:800x600 -wallpaper -themes /log-level:WARN "$@" \
    >>"${out}" 2>&1 9>&- &
  RDP_CLIENT_PID=$!
  RDP_PIDS+=("${RDP_CLIENT_PID}")
  RDP_CLIENT_PIDS+=("${RDP_CLIENT_PID}")
}

rdp_session_pid() { # user
  local file
  file="$(rdp_home "$1")/session.pid"
  [ -s "${file}" ] && cat "${file}"
}
