#!/usr/bin/env python3
"""The chaos run's accounting (tools/soak/chaos_account.py) on made-up runs of
one stream: what balances, what is allowed apart, and what fails.

  test_chaos_account.py PATH-TO-chaos_account.py
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ACCOUNT = sys.argv.pop(1) if len(sys.argv) > 1 else "tools/soak/chaos_account.py"
START = 1_000_000
DRAIN = START + 60_000


def make_run(folder, used, delivered_seqs, uncertain=(), events=(), stats=(), starts=(0,), bad=None):
    """One stream of `used` sequence numbers of which the reader got
    `delivered_seqs` (in order), timed 10 ms apart from START."""
    for sub in ("reports", "state", "stats"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)

    def write(path, text):
        with open(os.path.join(folder, path), "w") as out:
            out.write(text)

    write("reports/chaos-streams.txt", "1 Media-chaos1-h2p-0001 4096 host peer\n")
    write("reports/run.txt", "start_ms=%d\ndrain_ms=%d\n" % (START, DRAIN))
    write("reports/events.txt", "".join(" ".join(str(f) for f in e) + "\n" for e in events))
    write("state/writer-1.state", "next=%d\nin_progress=0\nconfirmed=%d\n" % (used, used - len(uncertain)))
    write("state/writer-1.uncertain", "".join("%d killed\n" % seq for seq in uncertain))
    gaps, expected, last_sent = [], 0, 0
    for seq in delivered_seqs:
        if seq > expected:
            gaps.append("%d %d %d %d\n" % (expected, seq - 1, last_sent, START + 10 * seq))
        expected, last_sent = seq + 1, START + 10 * seq
    counts = {"duplicates": 0, "out_of_order": 0, "damaged": 0, "foreign": 0}
    counts.update(bad or {})
    write("state/reader-1.state", "expected=%d\nlast_sent_ms=%d\ndelivered=%d\n%s" % (
        expected, last_sent, len(delivered_seqs), "".join("%s=%d\n" % kv for kv in counts.items())))
    write("state/reader-1.gaps", "".join(gaps))
    write("state/reader-1.starts", "".join("%d\n" % s for s in starts))
    for index, (name, fields) in enumerate(stats):
        stream = {"name": "Media-chaos1-h2p-0001", "direction": "WRITE"}
        stream.update(fields)
        write("stats/%s-%d.json" % (name, index), json.dumps({"layout": 1, "streams": [stream]}))


def account(folder):
    done = subprocess.run([sys.executable, ACCOUNT, folder], capture_output=True, text=True)
    line = next(l for l in done.stdout.splitlines() if l.startswith("ACCOUNT "))
    totals = dict((k, int(v)) for k, v in (f.split("=") for f in line.split()[1:]))
    return done.returncode, totals


class ChaosAccount(unittest.TestCase):
    def test_cases(self):
        missing_3 = [s for s in range(100) if s not in (40, 41, 42)]
        kill_window = [("peer-kill", START + 400, START + 420)]
        # (what, run, exit code, totals that must hold)
        cases = [
            ("all delivered", dict(used=100, delivered_seqs=range(100)), 0,
             {"sent": 100, "delivered": 100, "unexplained": 0}),
            ("a loss counted with a new reason", dict(used=100, delivered_seqs=missing_3,
             stats=[("final", {"dropped": 3, "dropped_no_reader": 3})]), 0, {"dropped": 3, "unexplained": 0}),
            ("a loss counted by an older agent (no total)", dict(used=100, delivered_seqs=missing_3,
             stats=[("final", {"dropped_queue": 2, "dropped_write": 1})]), 0, {"dropped": 3}),
            ("drops of a killed agent's last statistics count", dict(used=100, delivered_seqs=missing_3,
             stats=[("peer-before-kill", {"dropped": 2}), ("final", {"dropped": 1})]), 0, {"dropped": 3}),
            ("an uncounted loss", dict(used=100, delivered_seqs=missing_3), 1, {"unexplained": 3}),
            ("an uncounted loss in a kill's window", dict(used=100, delivered_seqs=missing_3, events=kill_window),
             0, {"window": 3, "unexplained": 0}),
            ("an uncounted loss long after the window", dict(used=100, delivered_seqs=missing_3,
             events=[("peer-kill", START - 20_000, START - 19_000)]), 1, {"unexplained": 3}),
            ("a reader stall is no window", dict(used=100, delivered_seqs=missing_3,
             events=[("stall", START + 400, START + 420, 1)]), 1, {"unexplained": 3}),
            ("a drop counted for a message that arrived", dict(used=100, delivered_seqs=range(100),
             stats=[("final", {"dropped": 1})]), 1, {"over_counted": 1}),
            ("a message still queued at the end", dict(used=100, delivered_seqs=range(100),
             stats=[("final", {"pending_messages": 1})]), 1, {"pending": 1}),
            ("a duplicate", dict(used=100, delivered_seqs=range(100), bad={"duplicates": 1}), 1, {"bad": 1}),
            ("damaged", dict(used=100, delivered_seqs=range(100), bad={"damaged": 1}), 1, {"bad": 1}),
            ("a killed writer's message, counted", dict(used=100, delivered_seqs=[s for s in range(100) if s != 50],
             uncertain=[50], stats=[("final", {"dropped": 1, "dropped_writer_died": 1})]), 0,
             {"sent": 100, "dropped": 1, "unexplained": 0, "over_counted": 0}),
            ("a killed writer's message, never sent", dict(used=100, delivered_seqs=[s for s in range(100) if s != 50],
             uncertain=[50]), 0, {"sent": 99, "unexplained": 0}),
            ("a killed writer's message that arrived", dict(used=100, delivered_seqs=range(100), uncertain=[50]), 0,
             {"sent": 100}),
            ("a killed reader's unrecorded message", dict(used=100, delivered_seqs=[s for s in range(100) if s != 60],
             starts=[0, 60], events=[("reader-kill", START + 600, START + 600, 1)],
             stats=[("final", {"out_messages": 100, "dropped_writer_died": 0})]), 0,
             {"reader_restart": 1, "unexplained": 0}),
            ("an older agent's out count is no evidence of a take", dict(used=100,
             delivered_seqs=[s for s in range(100) if s != 60], starts=[0, 60],
             events=[("reader-kill", START + 600, START + 600, 1)], stats=[("final", {"out_messages": 100})]), 1,
             {"reader_restart": 0, "unexplained": 1}),
            ("a killed reader's loss that no agent saw taken", dict(used=100,
             delivered_seqs=[s for s in range(100) if s != 60], starts=[0, 60],
             events=[("reader-kill", START + 600, START + 600, 1)],
             stats=[("final", {"out_messages": 99, "dropped_writer_died": 0})]), 1,
             {"reader_restart": 0, "unexplained": 1}),
            ("lost at the end, no count", dict(used=100, delivered_seqs=range(95)), 1, {"unexplained": 5}),
        ]
        for what, run, code, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                make_run(folder, **run)
                got_code, totals = account(folder)
                self.assertEqual(got_code, code, totals)
                for key, value in expected.items():
                    self.assertEqual(totals.get(key), value, "%s in %s" % (key, totals))


if __name__ == "__main__":
    unittest.main()
