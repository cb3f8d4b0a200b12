#!/usr/bin/env python3
"""The chaos run's accounting (scripts/soak.sh --chaos): per stream, what the
writing clients sent against what the reading clients got and what the two
agents counted as dropped.

  chaos_account.py WORK_DIR

Reads, in WORK_DIR: reports/chaos-streams.txt ("ID NAME SIZE WRITER-SIDE
READER-SIDE" a line), reports/events.txt ("KIND START_MS END_MS [DETAIL]" a
line), reports/run.txt (key=value: start_ms, drain_ms), the clients' files in
state/ (tools/soak/ChaosClient.h) and the agents' statistics in stats/
(`veltro-client stats --json`: the final ones of both agents and those taken
of the peer agent just before each kill, whose counters die with it).

A sequence number whose fate its writer could not know (the message a killed
writer was writing, a refused write) counts as sent when it arrived, and when
a drop counted by an agent can stand for it; otherwise as never sent.

Messages lost without a counted reason are allowed only where nothing can
count them, and are reported apart: sent from 3 s before the peer agent was
killed (or the connection cut) until 2 s after it was back, and at most one per
killed reader, right where its successor began (the message it had taken but
not yet recorded), and only as far as the agents' counts of messages taken by
readers exceed what the readers recorded (agents without the drop reason
"writer_died" count in "out" what they wrote, so they give no such evidence).
Everything else must balance: sent = delivered + counted drops, and nothing
may arrive twice, out of order or damaged. Exit code 0 when every stream
balances.
"""
import json
import os
import sys

WINDOW_BEFORE_MS = 3000
WINDOW_AFTER_MS = 2000
# The kinds of event whose losses nothing can count.
UNCOUNTED_KINDS = ("peer-kill", "cut")


def key_values(path):
    values = {}
    if os.path.exists(path):
        with open(path) as lines:
            for line in lines:
                if "=" in line:
                    key, value = line.strip().split("=", 1)
                    values[key] = int(value) if value.isdigit() else value
    return values


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path) as lines:
        return [line.split() for line in lines if line.strip()]


def drops_of(stream):
    """The drops an agent counted on one stream, by reason, and their total."""
    reasons = {key[len("dropped_"):]: value for key, value in stream.items()
               if key.startswith("dropped_") and isinstance(value, int)}
    total = stream.get("dropped")
    if not isinstance(total, int):
        total = sum(reasons.values())
    return total, reasons


def counted(stats_files, name):
    """Drops (total, by reason), messages still queued at the end, and
    messages taken by the stream's readers, over all the statistics."""
    total, reasons, pending, taken = 0, {}, 0, 0
    for path in stats_files:
        try:
            with open(path) as text:
                snapshot = json.load(text)
        except (OSError, ValueError):
            continue
        for stream in snapshot.get("streams") or []:
            if stream.get("name") != name:
                continue
            dropped, by_reason = drops_of(stream)
            total += dropped
            for reason, value in by_reason.items():
                reasons[reason] = reasons.get(reason, 0) + value
            pending += stream.get("pending_messages", 0) if "final" in os.path.basename(path) else 0
            # Only an agent that counts drops of a writer that died says with
            # its out count what readers took; an older one counts there what
            # it wrote into the region, read or not.
            if stream.get("direction") == "WRITE" and "dropped_writer_died" in stream:
                taken += stream.get("out_messages", 0)
    return total, reasons, pending, taken


def main():
    work = sys.argv[1]
    run = key_values(os.path.join(work, "reports", "run.txt"))
    start_ms, drain_ms = run.get("start_ms", 0), run.get("drain_ms", 0)
    events = lines_of(os.path.join(work, "reports", "events.txt"))
    windows = [(int(e[1]) - WINDOW_BEFORE_MS, int(e[2]) + WINDOW_AFTER_MS) for e in events if e[0] in UNCOUNTED_KINDS]
    stats_dir = os.path.join(work, "stats")
    stats_files = sorted(os.path.join(stats_dir, f) for f in os.listdir(stats_dir) if f.endswith(".json"))
    state = os.path.join(work, "state")

    failures = []
    totals = {}
    rows = []
    for stream_id, name, _size, wside, rside in lines_of(os.path.join(work, "reports", "chaos-streams.txt")):
        writer = key_values(os.path.join(state, "writer-%s.state" % stream_id))
        reader = key_values(os.path.join(state, "reader-%s.state" % stream_id))
        uncertain = {int(line[0]) for line in lines_of(os.path.join(state, "writer-%s.uncertain" % stream_id))}
        used = writer.get("next", 0)
        expected = reader.get("expected", 0)
        # Missing: the reader's gaps and whatever never came after its last.
        # Gaps may overlap where a reader was killed between writing a gap
        # and its record; each missing number counts once.
        missing = {}
        for g in lines_of(os.path.join(state, "reader-%s.gaps" % stream_id)):
            first, last, before, after = int(g[0]), int(g[1]), max(int(g[2]), start_ms), int(g[3])
            for seq in range(first, last + 1):
                missing[seq] = (first, before, after)
        for seq in range(expected, used):
            missing.setdefault(seq, (expected, max(reader.get("last_sent_ms", 0), start_ms), drain_ms))
        starts = {int(s[0]) for s in lines_of(os.path.join(state, "reader-%s.starts" % stream_id))}
        reader_kills = sum(1 for e in events if e[0] == "reader-kill" and e[3:4] == [stream_id])
        lost_confirmed = 0      # sent for sure, never arrived
        uncertain_missing = 0   # fate unknown, never arrived
        in_windows = 0          # lost for sure while an agent was down or the connection cut
        restart_gaps = set()    # gaps where a reader that followed a killed one began
        for seq, (first, before, after) in missing.items():
            if seq in uncertain:
                uncertain_missing += 1
                continue
            lost_confirmed += 1
            if any(before <= w_end and after >= w_start for w_start, w_end in windows):
                in_windows += 1
            elif first in starts:
                restart_gaps.add(first)
        at_reader_restart = min(len(restart_gaps), reader_kills)  # one message each at the most
        uncertain_delivered = len(uncertain) - uncertain_missing
        drops, reasons, pending, taken = counted(stats_files, name)
        # A counted drop first stands for a message sent for sure; drops beyond
        # those stand for uncertain ones, which then were sent.
        uncounted = max(0, lost_confirmed - drops)
        uncertain_sent = min(max(0, drops - lost_confirmed), uncertain_missing)
        over_counted = max(0, drops - lost_confirmed - uncertain_missing)
        window_loss = min(uncounted, in_windows)
        # A killed reader's last message counts only where the agent says a
        # reader took more than the readers recorded.
        delivered = reader.get("delivered", 0)
        unrecorded = max(0, taken - delivered - reader.get("duplicates", 0) - reader.get("out_of_order", 0))
        restart_loss = min(uncounted - window_loss, at_reader_restart, unrecorded)
        unexplained = uncounted - window_loss - restart_loss
        sent = writer.get("confirmed", 0) + uncertain_delivered + uncertain_sent
        bad = {k: reader.get(k, 0) for k in ("duplicates", "out_of_order", "damaged", "foreign")}
        row = {
            "stream": name, "way": "%s>%s" % (wside, rside), "sent": sent, "delivered": delivered,
            "dropped": drops, "window": window_loss, "reader_restart": restart_loss,
            "unexplained": unexplained, "over_counted": over_counted, "pending": pending,
            "uncertain": "%d (%d arrived, %d counted, %d neither)" % (
                len(uncertain), uncertain_delivered, uncertain_sent,
                uncertain_missing - uncertain_sent), "bad": sum(bad.values()),
            "reasons": ",".join("%s %d" % (r, v) for r, v in sorted(reasons.items()) if v) or "-",
        }
        rows.append(row)
        for key in ("sent", "delivered", "dropped", "window", "reader_restart", "unexplained", "over_counted",
                    "pending", "bad"):
            totals[key] = totals.get(key, 0) + row[key]
        if unexplained:
            failures.append("%s: %d messages lost without a counted reason outside the kill and cut windows"
                            % (name, unexplained))
        if over_counted:
            failures.append("%s: %d more drops counted than messages went missing" % (name, over_counted))
        if any(bad.values()):
            failures.append("%s: %s" % (name, ", ".join("%s %d" % kv for kv in bad.items() if kv[1])))
        if pending:
            failures.append("%s: %d messages still queued in an agent at the end" % (name, pending))
        if delivered == 0:
            failures.append("%s: nothing arrived" % name)

    print("  %-26s %-9s %8s %9s %8s %8s %7s %11s %4s  %s" % (
        "stream", "way", "sent", "delivered", "counted", "windows", "reader", "unexplained", "bad",
        "counted drops by reason"))
    for r in rows:
        print("  %-26s %-9s %8d %9d %8d %8d %7d %11d %4d  %s" % (
            r["stream"], r["way"], r["sent"], r["delivered"], r["dropped"], r["window"], r["reader_restart"],
            r["unexplained"], r["bad"], r["reasons"]))
    print("  (sent = delivered + counted + windows + reader + unexplained)")
    print("  messages of unknown fate (a killed writer's last, refused writes): %s"
          % "; ".join("%s %s" % (r["stream"].split("-")[1], r["uncertain"]) for r in rows))
    print("ACCOUNT " + " ".join("%s=%d" % kv for kv in sorted(totals.items())))
    for failure in failures:
        print("soak: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
