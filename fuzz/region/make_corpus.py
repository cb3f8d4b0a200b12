#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_region: proper messages of each variant, in
one chunk and in several, and the broken headers that a hostile writer
writes. Usage: make_corpus.py [output folder]"""
import os
import struct
import sys

PLAIN, BROADCAST, MULTIPLE_WRITERS = 0, 1, 2
BEFORE_OPEN = 4
# Indexes into kDataSizes of fuzz_region.cpp: 1, 3, 8, 13, 64, 100, 255, 1000, 4000.
SIZE_8, SIZE_64, SIZE_100 = 2, 4, 5


def frame(count, number, total, length, data=b"", ids=None, word0=0, word4=0):
    """One frame: announced as a writer does, or with its own ids (message id, read id)."""
    own = ids is not None
    message_id, read_id = ids if own else (0, 0)
    header = struct.pack("<iiiiIIII", word0, word4, message_id, read_id, count, number, total, length)
    return bytes([1 if own else 0]) + header + struct.pack("<H", len(data)) + data


def message(data, size):
    """The frames of a whole message in chunks of the data size."""
    chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    return b"".join(frame(len(chunks), n + 1, len(data), len(c), c) for n, c in enumerate(chunks))


def batch(*messages):
    """A batch frame: chunk number 0, count 1; the fill word, then each message's length and bytes."""
    records = b"".join(struct.pack("<I", len(m)) + m for m in messages)
    return frame(1, 0, 0, 0, struct.pack("<I", len(records)) + records)


def batch_claiming(extra, *messages):
    """A batch whose fill counts its records, but whose last record claims `extra` bytes more than it has."""
    records = b"".join(struct.pack("<I", len(m)) + m for m in messages)
    last = len(records) - len(messages[-1]) - 4
    records = records[:last] + struct.pack("<I", len(messages[-1]) + extra) + records[last + 4:]
    return frame(1, 0, 0, 0, struct.pack("<I", len(records)) + records)


def seed(variant, size_index, *frames):
    return bytes([variant, size_index]) + b"".join(frames)


TEXT = bytes(range(32, 127))
SEEDS = {
    "plain_one_chunk": seed(PLAIN, SIZE_100, message(TEXT[:60], 100)),
    "plain_chunks": seed(PLAIN, SIZE_8, message(TEXT[:30], 8), message(TEXT[:8], 8)),
    "plain_exact_area": seed(PLAIN, SIZE_64, message(TEXT[:64], 64), message(TEXT[:65], 64)),
    "plain_before_open": seed(PLAIN | BEFORE_OPEN, SIZE_64, frame(1, 1, 5, 5, b"stale", ids=(7, 3)),
                              message(TEXT[:20], 64)),
    "plain_length_beyond_area": seed(PLAIN, SIZE_64, frame(1, 1, 100, 5000, TEXT[:64]), message(b"next", 64)),
    "plain_total_grows": seed(PLAIN, SIZE_8, frame(2, 1, 12, 8, TEXT[:8]), frame(2, 2, 900, 4, TEXT[:4])),
    "plain_total_too_long": seed(PLAIN, SIZE_64, frame(70000, 1, 300000000, 64, TEXT[:64])),
    "plain_total_largest": seed(PLAIN, SIZE_64, frame(4, 1, 256 * 1024 * 1024, 64, TEXT[:64]),
                                frame(4, 2, 256 * 1024 * 1024, 64, TEXT[:64])),
    "plain_out_of_order": seed(PLAIN, SIZE_8, frame(3, 1, 20, 8, TEXT[:8]), frame(3, 3, 20, 4, TEXT[:4])),
    "plain_without_first": seed(PLAIN, SIZE_8, frame(2, 2, 12, 4, TEXT[:4]), message(b"after", 8)),
    "plain_broken_then_whole": seed(PLAIN, SIZE_8, frame(3, 1, 20, 8, TEXT[:8]), message(TEXT[:10], 8)),
    "plain_hostile_ids": seed(PLAIN, SIZE_64, frame(1, 1, 4, 4, b"abcd", ids=(0x7FFFFFFF, -5)),
                              frame(1, 1, 4, 4, b"efgh", ids=(-1, 0)), message(b"ok", 64)),
    "plain_batch_then_chunk": seed(PLAIN, SIZE_64, batch(b"ab", b"c"), message(b"xyz", 64)),
    # Records to the data area's last byte, then fills and records whose ends
    # lie one to four bytes beyond it (their bytes cut at the area's end).
    "plain_batch_to_the_end": seed(PLAIN, SIZE_64, batch(TEXT[:56]), batch(b"alpha", TEXT[:47]), message(b"ok", 64)),
    "plain_batch_fill_beyond_the_end": seed(PLAIN, SIZE_64, *(batch(TEXT[:56 + k]) for k in range(1, 5)),
                                            message(b"ok", 64)),
    "plain_batch_record_beyond_the_end": seed(PLAIN, SIZE_64, *(batch_claiming(k, b"alpha", TEXT[:47])
                                                                for k in range(1, 5)), message(b"ok", 64)),
    "broadcast_messages": seed(BROADCAST, SIZE_64, frame(1, 1, 10, 10, TEXT[:10]), frame(1, 1, 64, 64, TEXT[:64])),
    "broadcast_lengths": seed(BROADCAST, SIZE_64, frame(1, 1, 10, 100000, TEXT[:10]),
                              frame(1, 1, 100000, 10, TEXT[:10]), frame(1, 1, 65, 65, TEXT[:64])),
    "broadcast_counters": seed(BROADCAST | BEFORE_OPEN, SIZE_8, frame(1, 1, 3, 3, b"abc", ids=(9, 9),
                                                                     word0=0x7FFFFFFF, word4=-1)),
    "multi_chunks": seed(MULTIPLE_WRITERS, SIZE_8, message(TEXT[:20], 8)),
    "multi_stale_lock": seed(MULTIPLE_WRITERS, SIZE_8, frame(1, 1, 3, 3, b"abc", ids=(0, 0), word0=1, word4=1),
                             message(b"next", 8)),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "region")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
