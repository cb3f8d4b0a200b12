#!/usr/bin/env python3
"""Moves messages on a stream with the Veltro SDK's Python package.

    echo.py CLIENT write STREAM MESSAGE...   sends each MESSAGE to the peer
    echo.py CLIENT read STREAM COUNT         prints COUNT messages from the peer

The agent of CLIENT ("Parlox", ...) must run in this session (VELTRO_SESSION)
and be connected to its peer, where another client plays the other part.
"""
import sys

import veltro

REGION = 64 * 1024


def main(argv):
    if len(argv) < 5 or argv[2] not in ("write", "read"):
        print(__doc__, file=sys.stderr)
        return 2
    client, part, stream = argv[1], argv[2], argv[3]
    try:
        with veltro.InfoChannel(client) as info:
            if part == "write":
                with info.open_writer(stream, REGION) as writer:
                    for message in argv[4:]:
                        writer.write(message.encode())
                print(f"sent {len(argv) - 4} messages")
            else:
                with info.open_reader(stream, REGION) as reader:
                    print(f"stream {stream} is up", file=sys.stderr, flush=True)
                    for _ in range(int(argv[4])):
                        message = reader.receive(timeout=30)
                        if message is None:
                            print("echo.py: no message for 30 s", file=sys.stderr)
                            return 1
                        print(message.decode(errors="replace"), flush=True)
    except veltro.Error as error:
        print(f"echo.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
