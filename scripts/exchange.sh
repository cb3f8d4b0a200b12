# Sourced by demo.sh (over SockBridge and over RDP) and scripts/test-rdp.sh:
# the main job's data, both ways between two connected agents. The caller
# defines host_vc and peer_vc (veltro-client in each agent's session, any
# further words passed on), track and untrack (a background process id to
# end on a failure, and one that has been waited for).
#
#   exchange WORK LABEL   a stream each way; 100 short messages and one of
#                         1 MiB (16 regions) each way; every byte compared.
#                         Sets host_to_peer, peer_to_host (bytes) and
#                         exchange_s; prints what failed and returns 1.

exchange_wait_file() { # path seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# Waits for `pid`; prints `what` (and the file that says why) when it failed.
exchange_join() { # pid what [file]
  local status=0
  wait "$1" || status=$?
  untrack "$1"
  if [ "${status}" != 0 ]; then echo "$2${3:+: $(cat "$3")}"; fi
  return "${status}"
}

exchange() { # work label
  local work=$1 label=$2 region=65536 side up down start end status=0 peer_reader host_reader host_writer peer_writer
  up="Media-host-to-peer-${label}"
  down="Generic-peer-to-host-${label}"
  for side in host peer; do
    for i in $(seq 1 100); do echo "message ${i} from the ${side}'s client"; done >"${work}/${side}-lines.txt"
    head -c $((16 * region)) /dev/urandom >"${work}/${side}-big.bin"
    # What the other side must receive: the lines without their newlines, then the large message.
    { tr -d '\n' <"${work}/${side}-lines.txt"; cat "${work}/${side}-big.bin"; } >"${work}/${side}-expected.bin"
  done
  chmod 644 "${work}"/*-lines.txt "${work}"/*-big.bin
  rm -f "${work}/peer-ready" "${work}/host-ready" "${work}/peer-received.bin" "${work}/host-received.bin"
  echo "streams ${up} (host to peer) and ${down} (peer to host), regions of ${region} bytes"
  peer_vc read --stream "${up}" --size "${region}" --out "${work}/peer-received.bin" --messages 101 --idle 30000 \
    --ready-file "${work}/peer-ready" 2>"${work}/peer-read.txt" &
  peer_reader=$!
  track "${peer_reader}"
  host_vc read --stream "${down}" --size "${region}" --out "${work}/host-received.bin" --messages 101 --idle 30000 \
    --ready-file "${work}/host-ready" 2>"${work}/host-read.txt" &
  host_reader=$!
  track "${host_reader}"
  exchange_wait_file "${work}/peer-ready" 30 || { echo "the peer's reader did not come up within 30 s"; return 1; }
  exchange_wait_file "${work}/host-ready" 30 || { echo "the host's reader did not come up within 30 s"; return 1; }

  echo "moving data both ways: 100 short messages and one of $((16 * region)) bytes (16 regions) each way"
  start=$(date +%s.%N)
  host_vc write --stream "${up}" --size "${region}" --in "${work}/host-lines.txt" --lines &
  host_writer=$!
  track "${host_writer}"
  peer_vc write --stream "${down}" --size "${region}" --in "${work}/peer-lines.txt" --lines &
  peer_writer=$!
  track "${peer_writer}"
  exchange_join "${host_writer}" "the host's client could not write" || status=1
  exchange_join "${peer_writer}" "the peer's client could not write" || status=1
  host_vc write --stream "${up}" --size "${region}" --in "${work}/host-big.bin" &
  host_writer=$!
  track "${host_writer}"
  peer_vc write --stream "${down}" --size "${region}" --in "${work}/peer-big.bin" &
  peer_writer=$!
  track "${peer_writer}"
  exchange_join "${host_writer}" "the host's client could not write its large message" || status=1
  exchange_join "${peer_writer}" "the peer's client could not write its large message" || status=1
  exchange_join "${peer_reader}" "the peer's reader" "${work}/peer-read.txt" || status=1
  exchange_join "${host_reader}" "the host's reader" "${work}/host-read.txt" || status=1
  end=$(date +%s.%N)
  cat "${work}/peer-read.txt" "${work}/host-read.txt"
  cmp -s "${work}/host-expected.bin" "${work}/peer-received.bin" || { echo "the peer did not receive what the host sent"; status=1; }
  cmp -s "${work}/peer-expected.bin" "${work}/host-received.bin" || { echo "the host did not receive what the peer sent"; status=1; }
  host_to_peer=$(stat -c %s "${work}/peer-received.bin" 2>/dev/null || echo 0)
  peer_to_host=$(stat -c %s "${work}/host-received.bin" 2>/dev/null || echo 0)
  exchange_s=$(awk -v a="${start}" -v b="${end}" 'BEGIN { printf "%.2f", b - a }')
  return "${status}"
}
