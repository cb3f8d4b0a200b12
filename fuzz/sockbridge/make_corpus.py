#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_sockbridge into fuzz/corpus/sockbridge/.

Each seed is a control byte (see fuzz_sockbridge.cpp) and the bytes a peer
sends: a hello ("VSB2" and a nonce), a proof (forged by the harness when bit 1
of the control byte is set) and frames (4-byte little-endian length, bytes),
which the harness also seals with the peer's key when it forges the proof.
The bytes after the control byte are also read as one opened VSB3 record
(entries of a 4-byte little-endian length and a message).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "corpus", "sockbridge")


def frame(message: bytes) -> bytes:
    return struct.pack("<I", len(message)) + message


def hello(seed: int) -> bytes:
    return b"VSB2" + bytes((seed + i) & 0xFF for i in range(32))


PROOF = bytes(32)  # replaced by the harness when forging

SEEDS = {
    # control: role listening, forge, pieces of 5 bytes
    "frames_after_handshake.bin": bytes([0x02 | (5 << 2)]) + hello(1) + PROOF
    + frame(b"one") + frame(b"") + frame(b"three"),
    "connecting_role.bin": bytes([0x03]) + hello(2) + PROOF + frame(b"hello"),
    "partial_frame.bin": bytes([0x02 | (1 << 2)]) + hello(3) + PROOF + struct.pack("<I", 100) + b"abc",
    "oversized_frame.bin": bytes([0x02]) + hello(4) + PROOF
    + struct.pack("<I", 64 * 1024 * 1024 + 64 * 1024 + 16 + 1),
    "old_version.bin": bytes([0x00]) + b"VSB1" + bytes(range(32)) + PROOF,
    "sealed_sized_frames.bin": bytes([0x02 | (3 << 2)]) + hello(7) + PROOF
    + frame(bytes(16)) + frame(bytes(15)) + frame(b"a frame that is longer than its tag"),
    "frame_over_small_max.bin": bytes([0x02 | (7 << 2)]) + hello(5) + PROOF + frame(bytes(65)) + frame(b"x"),
    "wrong_proof.bin": bytes([0x00]) + hello(6) + bytes(range(32)) + frame(b"never"),
    "bad_magic.bin": bytes([0x00]) + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + bytes(20),
    "echoed_nonce.bin": bytes([0x02]) + b"VSB2" + bytes(0xA0 + i for i in range(32)) + PROOF,
    "record.bin": bytes([0x00]) + frame(b"one") + frame(b"") + frame(b"three"),
    "record_cut_short.bin": bytes([0x00]) + frame(b"one") + struct.pack("<I", 9) + b"abc",
    "record_last_length_alone.bin": bytes([0x00]) + frame(b"on") + struct.pack("<I", 1),
    # Small messages that share records, and one too large to share.
    "many_small_frames.bin": bytes([0x02]) + hello(8) + PROOF
    + b"".join(frame(bytes([i]) * (i % 40)) for i in range(60)) + frame(bytes(5000)) + frame(b"last"),
    "config.bin": b"# conf\nmode = connect\naddress = ::1\nport = 47001\nsecret = s\n",
}

os.makedirs(OUT, exist_ok=True)
for name, content in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(content)
print(f"wrote {len(SEEDS)} seeds to {os.path.normpath(OUT)}")
