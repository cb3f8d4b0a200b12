#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_framing: a few well-formed channel messages
and a few malformed ones. Usage: make_corpus.py [output folder]"""
import os
import struct
import sys


def checksum(data):
    if not data:
        return 0
    total = 0
    for i in range(0, len(data) - 1, 2):
        total = (total + data[i] + (data[i + 1] << 8)) & 0xFFFFFFFF
    if len(data) % 2:
        total = (total + data[-1]) & 0xFFFFFFFF
    folded = (total >> 16) + (total & 0xFFFF)
    folded += folded >> 16
    return ~folded & 0xFFFF


def header(magic, check, kind, length):
    return struct.pack("<HHBI", magic, check, kind, length) + bytes(11)


def block(kind, payload):
    return header(0xCDCD, checksum(payload), kind, 20 + len(payload)) + payload


def number(kind, value):
    return block(kind, struct.pack("<I", value))


def message(operation, *blocks):
    body = b"".join(blocks)
    return header(0xCBCB, checksum(body), operation, 20 + len(body)) + body


STREAMS = b"Basic-Generic-GenericUnReliable-LogCollection-Media-StringCipher-"
NAME = b"Media0000000001"

SEEDS = {
    "noop": message(0),
    "stream_name_abc": message(6, block(2, b"abc")),
    "connect": message(2, block(6, STREAMS), block(7, b"1.0.0.326")),
    "stream_create": message(6, block(2, NAME), number(3, 1), number(4, 65536)),
    "stream_route": message(9, block(2, NAME), number(3, 0), number(4, 65536), block(5, bytes(range(64)))),
    "not_supported": message(1, number(1, 12)),
    "unknown_operation": message(12),
    "two_messages": message(5) + message(11),
    "block_length_zero": message(6, header(0xCDCD, 0, 2, 0)),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "framing")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
