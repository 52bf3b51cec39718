#!/usr/bin/python3
"""Runs quillpost, the same-steps baseline and the transport floor side by side.

Called by bench/run.sh once everything is built. Each program runs as a child
process of bench-measure, in turn, several rounds, against one smtp-sink on
loopback; its CPU time (user + system), peak RSS and wall time come from
bench-measure (wait4(2) and a monotonic clock). Every run is checked: exit status 0, nothing on standard
error, every message accepted by the sink, over one connection.

The latency scenario puts relay_proxy.py between quillpost and the sink, so
that every reply of the server comes some milliseconds late, as from a
distant relay, and compares quillpost's SMTP sessions (smtpSessions) with
instances (processes sharing one source directory, deleting what they sent).
Its rate is timed by the proxy, from the first connection to the end of the
last one, so that the start of the program does not count.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import genmail  # noqa: E402

PROGRAMS = ("quillpost", "baseline", "floor")
SENDER = "Bench Sender <sender@bench.test>"
TO = "Records Office <records@bench.test>, archive@bench.test"
CC = "audit@bench.test"
BCC = "backup@bench.test"
ENVELOPE = "records@bench.test,archive@bench.test,audit@bench.test,backup@bench.test"
MB = 1024 * 1024
# The latency scenario: one recipient, so that a message costs four round
# trips (MAIL, RCPT, DATA, the data), and its setups: (label, sessions of
# each instance, instances).
LATENCY_TO = "records@bench.test"
LATENCY_SETUPS = (("1 session", 1, 1), ("2 sessions", 2, 1), ("4 sessions", 4, 1), ("8 sessions", 8, 1),
                  ("2 instances", 1, 2), ("4 instances", 1, 4))


class Failure(Exception):
    pass


class Sink:
    """smtp-sink on a free loopback port, counting messages and sessions."""

    def __init__(self, program, workdir):
        self.out = os.path.join(workdir, "sink.out")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        argv = [program, "-c"]
        if os.geteuid() == 0:
            argv += ["-u", "nobody"]
        argv += ["127.0.0.1:%d" % self.port, "256"]
        self.pid = os.posix_spawn(program, argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_OPEN, 1, self.out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_OPEN, 2, os.path.join(workdir, "sink.err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
             0o644)])
        deadline = time.monotonic() + 10
        while True:
            if os.waitpid(self.pid, os.WNOHANG)[0] != 0:
                self.pid = None
                raise Failure("smtp-sink did not start: " + open(os.path.join(workdir, "sink.err")).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("smtp-sink does not answer on 127.0.0.1:%d" % self.port)
                time.sleep(0.05)
        self.counters()

    def counters(self):
        """(sessions ended, messages) as the sink last counted them."""
        with open(self.out, "rb") as file:
            file.seek(0, os.SEEK_END)
            file.seek(max(0, file.tell() - 256))
            records = file.read().decode().replace("\n", "\r").split("\r")
        for record in reversed(records):
            fields = dict(item.split("=") for item in record.split() if "=" in item)
            if "mesg" in fields:
                return int(fields["sess"]), int(fields["mesg"])
        return 0, 0

    def stop(self):
        if self.pid:
            os.kill(self.pid, 15)
            os.waitpid(self.pid, 0)
            self.pid = None


class Relay:
    """relay_proxy.py in front of the sink: every server reply DELAY ms late."""

    def __init__(self, script, sink_port, delay_ms, workdir):
        self.log = os.path.join(workdir, "relay.log")
        open(self.log, "w").close()
        self.offset = 0
        self.process = subprocess.Popen(
            [sys.executable, script, "--target", "127.0.0.1:%d" % sink_port, "--delay", str(delay_ms),
             "--log", self.log], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        if len(words) != 2 or words[0] != "READY":
            self.stop()
            raise Failure("relay_proxy.py did not start")
        self.port = int(words[1])

    def window(self, deadline=5.0):
        """(connections, seconds from the first open to the last close) since the last call."""
        end = time.monotonic() + deadline
        while True:
            with open(self.log, "rb") as file:
                file.seek(self.offset)
                text = file.read()
            # Whole lines only: the proxy may be writing one.
            text = text[:text.rfind(b"\n") + 1]
            events = [line.split() for line in text.decode().splitlines()]
            opens = [float(t) for kind, t in events if kind == "open"]
            closes = [float(t) for kind, t in events if kind == "close"]
            if opens and len(closes) == len(opens) or time.monotonic() > end:
                break
            time.sleep(0.01)
        self.offset += len(text)
        if not opens or len(closes) != len(opens):
            raise Failure("the relay saw %d connection(s) open and %d closed" % (len(opens), len(closes)))
        return len(opens), max(closes) - min(opens)

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
            self.process = None


class Bench:
    def __init__(self, args):
        self.args = args
        self.sink = None
        self.samples = []

    def command(self, program, source, config):
        url = "smtp://127.0.0.1:%d" % self.sink.port
        if program == "quillpost":
            return [self.args.quillpost, "-o", "1", "-d", "0", config]
        if program == "baseline":
            return [self.args.baseline, url, self.args.badges, SENDER, TO, CC, BCC, source]
        return [self.args.floor, url, "sender@bench.test", ENVELOPE, source]

    def run(self, program, source, config, count):
        argv = self.command(program, source, config)
        errors = os.path.join(self.args.workdir, "stderr.txt")
        environment = dict(os.environ, LANG="en_US.UTF-8",
                           QUILLPOST_KEY_FILE=os.path.join(self.args.workdir, "password.key"))
        sessions, messages = self.sink.counters()
        costs = os.path.join(self.args.workdir, "costs.txt")
        measure = [self.args.measure, costs] + argv
        pid = os.posix_spawn(measure[0], measure, environment, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)])
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        text = open(errors, errors="replace").read()
        if status != 0:
            raise Failure("bench-measure failed for %s:\n%s" % (program, text[:2000]))
        code, wall, user, system, rss, minflt, majflt = open(costs).read().split()
        if int(code) != 0 or text:
            raise Failure("%s exited with %s on %s:\n%s" % (program, code, source, text[:2000]))
        # The sink counts a session when it ends, a moment after the client.
        deadline = time.monotonic() + 5
        while True:
            now_sessions, now_messages = self.sink.counters()
            if now_messages - messages == count and now_sessions - sessions >= 1 or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        if now_messages - messages != count or now_sessions - sessions != 1:
            raise Failure("%s on %s: the sink received %d of %d messages over %d connections"
                          % (program, source, now_messages - messages, count, now_sessions - sessions))
        return {"wall": float(wall), "cpu": float(user) + float(system), "user": float(user),
                "system": float(system), "rss": int(rss) / 1024.0, "minflt": int(minflt), "majflt": int(majflt)}

    def spawn(self, argv, index):
        """Starts argv under bench-measure; returns (pid, costs file, errors file)."""
        costs = os.path.join(self.args.workdir, "costs-%d.txt" % index)
        errors = os.path.join(self.args.workdir, "stderr-%d.txt" % index)
        environment = dict(os.environ, LANG="en_US.UTF-8",
                           QUILLPOST_KEY_FILE=os.path.join(self.args.workdir, "password.key"))
        measure = [self.args.measure, costs] + argv
        pid = os.posix_spawn(measure[0], measure, environment, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)])
        return pid, costs, errors

    def latency_run(self, relay, master, sessions, instances):
        """One run of `instances` programs of `sessions` sessions each over a fresh copy of master."""
        source = os.path.join(self.args.workdir, "latency-source")
        shutil.rmtree(source, ignore_errors=True)
        os.makedirs(source)
        names = sorted(os.listdir(master))
        for name in names:
            os.link(os.path.join(master, name), os.path.join(source, name))
        config = os.path.join(self.args.workdir, "latency-%d.json" % sessions)
        with open(config, "w") as file:
            json.dump({"source": source, "oneShot": True, "delete": True, "smtpHost": "127.0.0.1",
                       "smtpPort": relay.port, "smtpTransport": "clear", "resentFrom": SENDER,
                       "resentTo": LATENCY_TO, "smtpSessions": sessions, "verbose": "none"}, file)
        sessions_before, messages_before = self.sink.counters()
        children = [self.spawn([self.args.quillpost, config], index) for index in range(instances)]
        cpu = 0.0
        for pid, costs, errors in children:
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            text = open(errors, errors="replace").read()
            if status != 0:
                raise Failure("bench-measure failed for quillpost:\n%s" % text[:2000])
            code, _wall, user, system = open(costs).read().split()[:4]
            if int(code) != 0 or text:
                raise Failure("quillpost exited with %s in the latency scenario:\n%s" % (code, text[:2000]))
            cpu += float(user) + float(system)
        count = len(names)
        if count == 0:
            return {"cpu": cpu}
        connections, wall = relay.window()
        deadline = time.monotonic() + 5
        while True:
            sessions_now, messages_now = self.sink.counters()
            if messages_now - messages_before == count or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        left = os.listdir(source)
        if messages_now - messages_before != count or left:
            raise Failure("latency scenario, %d session(s) x %d instance(s): the sink received %d of %d messages, "
                          "%d file(s) left" % (sessions, instances, messages_now - messages_before, count, len(left)))
        if connections > sessions * instances:
            raise Failure("latency scenario: %d connections for %d session(s) x %d instance(s)"
                          % (connections, sessions, instances))
        return {"wall": wall, "cpu": cpu, "connections": connections}

    def latency(self):
        """Sessions and instances through a relay whose every reply comes late."""
        args = self.args
        size = genmail.parse_size(args.latency_size)
        master = os.path.join(args.workdir, "latency-master")
        total = genmail.generate(master, args.latency_count, size, args.shape, args.seed)
        empty = os.path.join(args.workdir, "latency-empty")
        os.makedirs(empty, exist_ok=True)
        relay = Relay(args.relay, self.sink.port, args.latency_ms, args.workdir)
        print("\n== latency: every server reply %g ms late, %d %s messages of %d bytes on average, one recipient;"
              " %d round(s)" % (args.latency_ms, args.latency_count, args.shape, total // args.latency_count,
                                args.latency_rounds), flush=True)
        results = {label: [] for label, _, _ in LATENCY_SETUPS}
        startup = []
        try:
            for round_ in range(args.latency_rounds):
                # The cost of a program that starts, makes a cycle and ends:
                # paid once per instance, not per message.
                startup.append(self.latency_run(relay, empty, 1, 1)["cpu"])
                order = LATENCY_SETUPS[round_ % len(LATENCY_SETUPS):] + LATENCY_SETUPS[:round_ % len(LATENCY_SETUPS)]
                for label, sessions, instances in order:
                    sample = self.latency_run(relay, master, sessions, instances)
                    results[label].append(sample)
                    self.samples.append(dict(sample, scenario="latency", setup=label, n=args.latency_count,
                                             size=total // args.latency_count, round=round_))
                print("  round %d done" % (round_ + 1), flush=True)
        finally:
            relay.stop()
            shutil.rmtree(master, ignore_errors=True)
        return latency_report(results, median(startup), args.latency_count)

    def prepare(self, name, size, shape, counts):
        """Writes the largest set and links the smaller ones to its first files."""
        top = os.path.join(self.args.workdir, "%s-%d" % (name, counts[-1]))
        total = genmail.generate(top, counts[-1], size, shape, self.args.seed)
        sets = {}
        for count in counts:
            source = os.path.join(self.args.workdir, "%s-%d" % (name, count))
            if count != counts[-1]:
                os.makedirs(source, exist_ok=True)
                for index in range(1, count + 1):
                    file = "msg-%06d.eml" % index
                    os.link(os.path.join(top, file), os.path.join(source, file))
            config = source + ".json"
            with open(config, "w") as file:
                json.dump({"source": source, "oneShot": True, "delete": False, "smtpHost": "127.0.0.1",
                           "smtpPort": self.sink.port, "smtpTransport": "clear", "resentFrom": SENDER,
                           "resentTo": TO, "resentCc": CC, "resentBcc": BCC, "verbose": "none"}, file)
            sets[count] = (source, config)
        return sets, total // counts[-1]

    def scenario(self, name, label, size, shape, counts):
        sets, mean = self.prepare(name, size, shape, counts)
        print("\n== %s: %s, %d bytes on average; N = %s; %d round(s)"
              % (name, label, mean, " and ".join(map(str, counts)), self.args.rounds), flush=True)
        if not self.args.quick:
            for program in PROGRAMS:
                self.run(program, *sets[counts[0]], counts[0])
        results = {(p, n): [] for p in PROGRAMS for n in counts}
        for round_ in range(self.args.rounds):
            order = PROGRAMS[round_ % 3:] + PROGRAMS[:round_ % 3]
            for count in counts:
                for program in order:
                    sample = self.run(program, *sets[count], count)
                    results[(program, count)].append(sample)
                    self.samples.append(dict(sample, scenario=name, program=program, n=count, size=mean,
                                             round=round_))
            print("  round %d done" % (round_ + 1), flush=True)
        shutil.rmtree(os.path.join(self.args.workdir, "%s-%d" % (name, counts[-1])))
        for count in counts[:-1]:
            shutil.rmtree(os.path.join(self.args.workdir, "%s-%d" % (name, count)))
        return report(name, results, counts, mean)


def median(values):
    return statistics.median(values) if values else float("nan")


def report(name, results, counts, size):
    """Prints the scenario's table; returns its figures per program."""
    print("  %-10s %6s %9s %9s %12s %9s %12s" % ("program", "N", "wall s", "msg/s", "CPU ms/msg", "RSS MB",
                                                 "minflt/msg"))
    for program in PROGRAMS:
        for count in counts:
            samples = results[(program, count)]
            wall = median([s["wall"] for s in samples])
            cpu = median([s["cpu"] for s in samples])
            print("  %-10s %6d %9.3f %9.1f %12.3f %9.1f %12.1f"
                  % (program, count, wall, count / wall, 1000 * cpu / count, median([s["rss"] for s in samples]),
                     median([s["minflt"] for s in samples]) / count))
    figures = {}
    for program in PROGRAMS:
        low = results[(program, counts[0])]
        high = results[(program, counts[-1])]
        entry = {"rss": median([s["rss"] for s in high]), "cpu": median([s["cpu"] for s in high]),
                 "wall": median([s["wall"] for s in high]), "size": size}
        if len(counts) > 1:
            span = counts[-1] - counts[0]
            # Each round's pair of runs gives a slope; the median of the
            # slopes is the marginal cost, free of the start-up.
            cpu_slopes = [(h["cpu"] - l["cpu"]) / span for l, h in zip(low, high)]
            wall_slopes = [(h["wall"] - l["wall"]) / span for l, h in zip(low, high)]
            entry["cpu_slopes"] = cpu_slopes
            entry["cpu_per_msg"] = median(cpu_slopes)
            entry["wall_per_msg"] = median(wall_slopes)
            entry["startup"] = median([l["cpu"] - entry["cpu_per_msg"] * counts[0] for l in low])
            entry["rss_low"] = median([s["rss"] for s in low])
        figures[program] = entry
    if len(counts) > 1:
        print("  marginal cost from N = %d to %d (median of the rounds' slopes):" % (counts[0], counts[-1]))
        print("  %-10s %12s %19s %9s %14s %16s" % ("program", "CPU ms/msg", "rounds min - max", "msg/s",
                                                    "start-up CPU ms", "RSS N1 -> N2 MB"))
        for program in PROGRAMS:
            entry = figures[program]
            print("  %-10s %12.4f %9.4f - %-7.4f %9.1f %14.1f %8.1f -> %.1f"
                  % (program, 1000 * entry["cpu_per_msg"], 1000 * min(entry["cpu_slopes"]),
                     1000 * max(entry["cpu_slopes"]),
                     1 / entry["wall_per_msg"] if entry["wall_per_msg"] > 0 else float("inf"),
                     1000 * entry["startup"], entry["rss_low"], entry["rss"]))
        q, b, f = (figures[p]["cpu_per_msg"] for p in PROGRAMS)
        qw, bw, fw = (figures[p]["wall_per_msg"] for p in PROGRAMS)
        # The runs of one round are next to each other in time: their ratio
        # shows how much the load of the machine moved the figures.
        paired = [qs / bs for qs, bs in zip(figures["quillpost"]["cpu_slopes"], figures["baseline"]["cpu_slopes"])
                  if bs > 0]
        print("  ratios, CPU per message: quillpost/baseline %.2f (round by round %.2f - %.2f), quillpost/floor"
              " %.2f, baseline/floor %.2f" % (q / b, min(paired, default=float("nan")),
                                              max(paired, default=float("nan")), q / f, b / f))
        print("  ratios, wall per message: quillpost/baseline %.2f, quillpost/floor %.2f, baseline/floor %.2f"
              % (qw / bw, qw / fw, bw / fw))
    else:
        print("  peak RSS / message size: quillpost %.2f, baseline %.2f, floor %.2f"
              % tuple(figures[p]["rss"] * MB / size for p in PROGRAMS))
    return figures


def latency_report(results, startup, count):
    """Prints the latency scenario's table; returns its figures per setup."""
    figures = {}
    for label, sessions, instances in LATENCY_SETUPS:
        samples = results[label]
        rate = median([count / s["wall"] for s in samples])
        cpu = median([(s["cpu"] - instances * startup) / count for s in samples])
        figures[label] = {"rate": rate, "cpu_per_msg": cpu, "connections": median([s["connections"] for s in samples]),
                          "rates": [count / s["wall"] for s in samples]}
    one = figures["1 session"]
    print("  %-12s %9s %9s %19s %12s %9s %12s" % ("setup", "msg/s", "x one", "rounds min - max", "CPU ms/msg",
                                                  "vs one", "connections"))
    for label, _, _ in LATENCY_SETUPS:
        entry = figures[label]
        print("  %-12s %9.1f %9.2f %9.1f - %-7.1f %12.3f %+8.0f%% %12d"
              % (label, entry["rate"], entry["rate"] / one["rate"], min(entry["rates"]), max(entry["rates"]),
                 1000 * entry["cpu_per_msg"], 100 * (entry["cpu_per_msg"] / one["cpu_per_msg"] - 1),
                 entry["connections"]))
    print("  (CPU per message: all the processes' CPU, less the start-up of each, %.1f ms, over the messages)"
          % (1000 * startup))
    return figures


def goals(figures, quick):
    """The figures the project's performance goals are checked against."""
    print("\n== Goal figures (medians of this run)")
    if quick:
        print("  (quick mode: a few tiny runs, which check that everything works; the figures mean nothing)")

    def verdict(ok):
        return "met" if ok else "NOT met"

    for name, label in (("small", "small messages"), ("large", "large messages")):
        if name in figures:
            quillpost, baseline = figures[name]["quillpost"], figures[name]["baseline"]
            ratio = quillpost["cpu_per_msg"] / baseline["cpu_per_msg"]
            paired = [q / b for q, b in zip(quillpost["cpu_slopes"], baseline["cpu_slopes"]) if b > 0]
            print("  CPU per message, quillpost / baseline, %s (%d bytes): %.2f, round by round %.2f - %.2f"
                  " (goal <= 1.25: %s)" % (label, quillpost["size"], ratio, min(paired, default=float("nan")),
                                           max(paired, default=float("nan")), verdict(ratio <= 1.25)))
    if "huge" in figures:
        huge = figures["huge"]
        print("  peak RSS with one message of %.1f MB: quillpost %.1f MB (goal <= %.0f MB: %s); baseline %.1f MB,"
              " floor %.1f MB" % (huge["quillpost"]["size"] / MB, huge["quillpost"]["rss"],
                                 2 * huge["quillpost"]["size"] / MB + 40,
                                 verdict(huge["quillpost"]["rss"] <= 2 * huge["quillpost"]["size"] / MB + 40),
                                 huge["baseline"]["rss"], huge["floor"]["rss"]))
    if "small" in figures:
        small = figures["small"]["quillpost"]
        growth = small["rss"] - small["rss_low"]
        print("  peak RSS of quillpost, small messages, fewer -> more: %.1f -> %.1f MB (%+.1f MB; flat: %s)"
              % (small["rss_low"], small["rss"], growth, verdict(growth <= 1.0)))
        for program in PROGRAMS:
            entry = figures["small"][program]
            print("  slope in N, %-9s: %.4f ms CPU per message, start-up %.1f ms"
                  % (program, 1000 * entry["cpu_per_msg"], 1000 * entry["startup"]))
    if "small" in figures and "large" in figures:
        for program in PROGRAMS:
            low, high = figures["small"][program], figures["large"][program]
            slope = (high["cpu_per_msg"] - low["cpu_per_msg"]) / (high["size"] - low["size"]) * MB
            fixed = low["cpu_per_msg"] - slope * low["size"] / MB
            line = "  slope in size, %-9s: %.2f ms CPU per MB (+ %.3f ms per message)" % (program, 1000 * slope,
                                                                                        1000 * fixed)
            if "huge" in figures and figures["huge"][program]["shape"] == low["shape"]:
                huge = figures["huge"][program]
                measured = huge["cpu"] - low["startup"]
                predicted = fixed + slope * huge["size"] / MB
                line += "; %.0f MB message: %.0f ms measured, %.0f ms on the line" % (
                    huge["size"] / MB, 1000 * measured, 1000 * predicted)
            print(line)
    if "latency" in figures:
        latency = figures["latency"]
        one = latency["1 session"]
        for label, goal in (("4 sessions", 3.5), ("8 sessions", 6.0)):
            ratio = latency[label]["rate"] / one["rate"]
            print("  messages per second through a distant relay, %s / 1 session: %.2f (goal >= %.1f: %s)"
                  % (label, ratio, goal, verdict(ratio >= goal)))
        for label in ("4 sessions", "8 sessions"):
            rise = latency[label]["cpu_per_msg"] / one["cpu_per_msg"] - 1
            print("  CPU per message through a distant relay, %s against 1 session: %+.0f%% (goal <= +10%%: %s)"
                  % (label, 100 * rise, verdict(rise <= 0.10)))
    if "huge" in figures:
        for program in PROGRAMS:
            huge = figures["huge"][program]
            startup = figures["small"][program]["startup"] if "small" in figures else 0.0
            print("  one %.0f MB message (%s), %-9s: %.0f ms CPU beyond the start-up, %.1f ms per MB"
                  % (huge["size"] / MB, huge["shape"], program, 1000 * (huge["cpu"] - startup),
                     1000 * (huge["cpu"] - startup) / (huge["size"] / MB)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quillpost", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--measure", required=True, help="the bench-measure program")
    parser.add_argument("--badges", required=True, help="directory of badge.txt and badge.html")
    parser.add_argument("--sink", default=shutil.which("smtp-sink") or "/usr/sbin/smtp-sink")
    parser.add_argument("--relay", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay_proxy.py"),
                        help="the delaying proxy of the latency scenario")
    parser.add_argument("--workdir", help="where the messages are written (default: a temporary directory)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=3000, help="small messages (default 3000)")
    parser.add_argument("--size", default="20k", help="size of the small messages (default 20k)")
    parser.add_argument("--large-count", type=int, default=100, help="large messages (default 100)")
    parser.add_argument("--large-size", default="1m", help="size of the large messages (default 1m)")
    parser.add_argument("--huge-size", default="50m", help="size of the single huge message (default 50m)")
    parser.add_argument("--shape", choices=genmail.SHAPES, default="multipart",
                        help="shape of the small and large messages (default multipart)")
    parser.add_argument("--huge-shape", choices=genmail.SHAPES, default="attachment",
                        help="shape of the huge message (default attachment)")
    parser.add_argument("--latency-count", type=int, default=300, help="messages of the latency scenario (default 300)")
    parser.add_argument("--latency-size", default="20k", help="their size (default 20k)")
    parser.add_argument("--latency-ms", type=float, default=20, help="delay of each server reply, ms (default 20)")
    parser.add_argument("--latency-rounds", type=int, default=3, help="rounds of the latency scenario (default 3)")
    parser.add_argument("--only", default="small,large,huge,latency", help="scenarios to run, comma-separated")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="also write every sample to this file")
    parser.add_argument("--quick", action="store_true", help="a few tiny messages, one round: checks it works")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.count, args.size = 1, 4, "20k"
        args.large_count, args.large_size, args.huge_size = 2, "256k", "2m"
        args.latency_count, args.latency_rounds = 8, 1

    keep = args.workdir is not None
    if keep:
        os.makedirs(args.workdir, exist_ok=True)
    else:
        args.workdir = tempfile.mkdtemp(prefix="quillpost-bench.")
    bench = Bench(args)
    scenarios = {
        "small": ("%s, %s" % (args.shape, args.size), genmail.parse_size(args.size),
                  (max(1, args.count // 10), args.count)),
        "large": ("%s, %s" % (args.shape, args.large_size), genmail.parse_size(args.large_size),
                  (max(1, args.large_count // 10), args.large_count)),
        "huge": ("%s, one message of %s" % (args.huge_shape, args.huge_size), genmail.parse_size(args.huge_size),
                 (1,)),
    }
    chosen = [name for name in args.only.split(",") if name]
    unknown = [name for name in chosen if name not in scenarios and name != "latency"]
    if unknown:
        parser.error("unknown scenario: " + ", ".join(unknown))
    print("quillpost benchmark, %s, %s, %d CPU(s), sink %s"
          % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), platform.node(), os.cpu_count(), args.sink))
    figures = {}
    try:
        bench.sink = Sink(args.sink, args.workdir)
        for name in chosen:
            if name == "latency":
                figures[name] = bench.latency()
                continue
            label, size, counts = scenarios[name]
            shape = args.huge_shape if name == "huge" else args.shape
            figures[name] = bench.scenario(name, label, size, shape, counts)
            for entry in figures[name].values():
                entry["shape"] = shape
        goals(figures, args.quick)
        if args.json:
            with open(args.json, "w") as file:
                json.dump({"samples": bench.samples, "figures": figures}, file, indent=1)
    except Failure as failure:
        print("benchmark failed: %s" % failure, file=sys.stderr)
        return 1
    finally:
        if bench.sink:
            bench.sink.stop()
        if not keep:
            shutil.rmtree(args.workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
