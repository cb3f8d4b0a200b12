# Sourced after setting.sh: the two agents over the real setting. The host
# agent runs inside a test user's xrdp session (RdpBridge in host mode); the
# peer agent, xfreerdp with the plug-in and every client run as that same
# user on the "endpoint" side (RdpBridge in endpoint mode, its sockets in a
# folder of the user's), so that the plug-in's owner checks pass as they do
# on a real endpoint. Each side has its own VELTRO_SESSION and application-
# data folder.
#
#   rdp_agents_user NAME BUILD   a user whose session launches the host agent
#                                (client Parlox, protocol RDP) and watches it
#   rdp_peer_agent NAME          launches the peer agent of that user
#   rdp_agents_client NAME       xfreerdp with the plug-in for that user
#   rdp_host_agent NAME          the host agent's process id, once the
#                                session has launched it (at most 40 s)
#   on_host NAME ARGS...         veltro-client ARGS in the host agent's session
#   on_peer NAME ARGS...         veltro-client ARGS in the peer agent's session
#   rdp_as NAME CMD...           CMD as the user, with a clean environment
#
# RDP_BIN is the folder of the agent and veltro-client; the RdpBridge of
# BUILD is copied into each side's application-data folder, as install.sh
# would, owned by the user.

RDP_BIN=
RDP_CLIENT_NAME=Parlox

rdp_as() { # user command...
  local u=$1 home
  shift
  home=$(rdp_home "${u}")
  setpriv --reuid="${u}" --regid="$(id -g "${u}")" --init-groups \
    env -i HOME="${home}" USER="${u}" LOGNAME="${u}" PATH=/usr/bin:/bin "$@" 9>&-
}

on_host() { # user args...
  local u=$1
  shift
  rdp_as "${u}" VELTRO_SESSION=rdp-host XDG_DATA_HOME="$(rdp_home "${u}")/host-data" "${RDP_BIN}/veltro-client" "$@"
}

on_peer() { # user args...
  local u=$1
  shift
  rdp_as "${u}" VELTRO_SESSION=rdp-peer XDG_DATA_HOME="$(rdp_home "${u}")/peer-data" "${RDP_BIN}/veltro-client" "$@"
}

rdp_agents_user() { # user build
  local u=$1 build=$2 home side
  RDP_BIN=${build}/bin
  home=$(rdp_home "${u}")
  # The session: the host agent launched as a client application launches it,
  # then its INFO notifications until it ends (which ends the session too).
  rdp_user "${u}" /bin/sh -c "VELTRO_SESSION=rdp-host XDG_DATA_HOME=${home}/host-data \
    ${RDP_BIN}/veltro-client launch --agent ${RDP_BIN}/veltroruvevuri --log-dir ${home}/host-log \
    --client ${RDP_CLIENT_NAME} --protocol RDP --output ${home}/host-log/agent.out >${home}/host-launch.out 2>&1 \
    && exec env VELTRO_SESSION=rdp-host ${RDP_BIN}/veltro-client watch --label host --elapsed --exit-with-agent \
    >${home}/host-watch.out 2>&1"
  for side in host peer; do
    mkdir -p "${home}/${side}-data/RdpBridge" "${home}/${side}-log"
    install -m 755 "${build}/lib/RdpBridge.so" "${home}/${side}-data/RdpBridge/RdpBridge.so"
  done
  # The endpoint's RdpBridge listens for the plug-in in a folder of the user's.
  printf 'mode = endpoint\nsocket_folder = %s\n' "${home}/sockets" >"${home}/peer-data/RdpBridge/RdpBridge.conf"
  mkdir -p "${home}/client"
  chown -R "${u}:" "${home}"
  chmod 700 "${home}/peer-data/RdpBridge" "${home}/host-data/RdpBridge"
  chmod 600 "${home}/peer-data/RdpBridge/RdpBridge.conf"
}

rdp_peer_agent() { # user
  local u=$1 home
  home=$(rdp_home "${u}")
  on_peer "${u}" launch --agent "${RDP_BIN}/veltroruvevuri" --log-dir "${home}/peer-log" --client "${RDP_CLIENT_NAME}" \
    --protocol RDP --output "${home}/peer-log/agent.out"
}

rdp_agents_client() { # user [xfreerdp args...]
  local u=$1
  shift
  RDP_CLIENT_AS=${u} rdp_client "${u}" "$(rdp_home "${u}")/xfreerdp.out" "/dvc:veltrorv,dir:$(rdp_home "${u}")/sockets" "$@"
}

rdp_host_agent() { # user
  local out
  out="$(rdp_home "$1")/host-launch.out"
  rdp_wait 40 grep -q '^agent started' "${out}" || { cat "${out}" >&2 2>/dev/null; return 1; }
  sed -n 's/^agent started, process id //p' "${out}"
}
