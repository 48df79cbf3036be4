"""Compares velbrook-send and the library with other senders and with floors that no sender
of their kind can beat, each delivering into a discarding SMTP sink on 127.0.0.1 (or a private
Postfix), and prints Markdown tables and the targets on stdout. Progress goes to stderr.
bench/compare builds the programs and calls it.

  compare.py BUILD_DIR

The floors are velbrook-floor (bench/floor.cpp) sending velbrook's own message, prebuilt, after
a pipelined envelope: the sendfile floor (zero-copy, the physical limit of a prebuilt message),
the one-copy floor (the file mapped, sent in 256 KiB pieces: the limit of a sender that must
touch every byte once, as an encoder does), the read floor (read(2) and send(2) in 1 MiB
pieces: the limit of a sender that reads its input and writes it as it is), the in-memory floor
(the message held in memory, sent once a transaction) and the TLS floors (the mapped file
through SSL_write_ex in 16 KiB and 64 KiB writes).

Every case starts with a warm-up round; then come RUNS rounds, each running every sender of
the case once in a shuffled order. A ratio is taken within each round (sender / velbrook-send,
sender / floor) and the tables give the median of those ratios with their range across rounds.

Knobs (environment): RUNS rounds a case (default 5); COUNT_WRITES=0 no strace runs; QUICK=1
tiny sizes and 2 rounds, to see it work end to end; CASES a regular expression, only the cases
whose name it finds; SEED the seed of the shuffle.
"""

import contextlib
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import bench_postfix

PYTHON = "/usr/bin/python3"
FROM = "bench@example.org"
TO = "sink@example.org"
SUBJECT = "Velbrook benchmark"
KIB = 1024
MIB = 1024 * KIB
# The floors' names, as the tables show them.
SENDFILE_FLOOR = "sendfile floor"
ONE_COPY_FLOOR = "one-copy floor"
READ_FLOOR = "read floor"
PIPE_FLOOR = "read floor, pipe"
MEMORY_FLOOR = "in-memory floor"
TLS_FLOORS = {16: "TLS floor, 16 KiB writes", 64: "TLS floor, 64 KiB writes"}
WRITES = ("write", "writev", "sendto", "sendmsg")
SIGNALS = ("rt_sigaction", "rt_sigprocmask")

QUICK = os.environ.get("QUICK", "0") == "1"
RUNS = int(os.environ.get("RUNS", "2" if QUICK else "5"))
COUNT_WRITES = os.environ.get("COUNT_WRITES", "1") == "1"
ONLY = re.compile(os.environ.get("CASES", ""))
SEED = int(os.environ.get("SEED", str(int(time.time()))))

# Sizes of the full run, and of the quick one.
SIZES = {
    "attachments": (64 * KIB, 1 * MIB) if QUICK else (10 * MIB, 100 * MIB),
    "text": 1 * MIB if QUICK else 100 * MIB,
    "bcc": (20, 64 * KIB) if QUICK else (1000, 1 * MIB),
    "tls": 1 * MIB if QUICK else 100 * MIB,
    "huge": None if QUICK else 1024 * MIB + 24 * MIB,
    "prepared": (None, 64 * KIB) if QUICK else (None, 10 * MIB, 100 * MIB),  # None: 1 KiB
    "many": 50 if QUICK else 10000,
    "postfix": 200 if QUICK else 10000,
}


def say(text):
    print(text, file=sys.stderr, flush=True)


def size_name(size):
    if size >= MIB and size % MIB == 0:
        return "%d MiB" % (size // MIB)
    if size >= MIB:
        return "%.1f MiB" % (size / MIB)
    return "%d KiB" % (size // KIB) if size % KIB == 0 else "%d B" % size


# --- senders, sinks and results ----------------------------------------------------------

@dataclass
class Sender:
    name: str
    argv: list
    stdin: str = None  # a file for standard input
    piped: bool = False  # standard input through a pipe from cat, not the file itself
    trace: bool = True  # counted under strace when COUNT_WRITES
    expect: int = None  # messages a run delivers, where it differs from the case's


@dataclass
class Result:
    walls: list = field(default_factory=list)  # per round; None where it did not run
    cpus: list = field(default_factory=list)
    rsses: list = field(default_factory=list)  # KiB
    writes: int = None
    signals: int = None
    message: int = None  # bytes of the last message, as the sink counted them
    failed: str = None


@dataclass
class Case:
    id: str
    title: str
    sink: object
    senders: list
    expect: int = 1
    reference: str = "velbrook-send"
    floor: str = None  # the fair floor that the table's × floor is against
    rounds: int = None
    warmup: bool = True
    note: str = ""
    skipped: str = None
    results: dict = field(default_factory=dict)

    @property
    def floors(self):
        return [s.name for s in self.senders if is_floor(s.name)]


def is_floor(name):
    return name.endswith("floor") or "floor," in name


class Sink:
    """A velbrook-sink: with --log it appends "message BYTES" for every message it takes."""

    def __init__(self, binary, work, name, tls=(), prefix=(), port=0):
        self.log = os.path.join(work, name + ".log")
        open(self.log, "w").close()
        self.process = None
        port_file = os.path.join(work, name + ".port")
        with open(port_file, "w") as out, open(os.path.join(work, name + ".err"), "w") as err:
            self.process = subprocess.Popen([*prefix, binary, "--log", self.log, *tls, str(port)],
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        port = ""
        while not port and time.monotonic() < deadline and self.process.poll() is None:
            time.sleep(0.02)
            with open(port_file) as ports:
                port = ports.readline().strip()
        if not port:
            self.stop()
            with open(os.path.join(work, name + ".err")) as err:
                raise RuntimeError("the sink did not start: " + err.read().strip())
        self.port = int(port)
        self.server = "127.0.0.1:%d" % self.port

    def mark(self):
        return os.path.getsize(self.log)

    def delivered(self, mark, expect):
        with open(self.log, "rb") as log:
            log.seek(mark)
            lines = log.read().split(b"\n")[:-1]
        return len(lines), int(lines[-1].split()[1]) if lines else None

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class NoSink:
    """For a command that delivers nothing: every run counts as delivered."""

    def mark(self):
        return 0

    def delivered(self, mark, expect):
        return expect, None


@contextlib.contextmanager
def standard_input(sender):
    if sender.stdin is None:
        yield subprocess.DEVNULL
    elif sender.piped:
        feeder = subprocess.Popen(["cat", sender.stdin], stdout=subprocess.PIPE)
        try:
            yield feeder.stdout
        finally:
            feeder.stdout.close()
            feeder.wait()
    else:
        with open(sender.stdin, "rb") as data:
            yield data


class Runner:
    def __init__(self, work, rusage):
        self.work = work
        self.rusage = rusage
        self.figures = os.path.join(work, "rusage")
        self.err = os.path.join(work, "stderr")
        self.out = os.path.join(work, "stdout")
        self.strace = ["strace", "-f", "-c"]
        if subprocess.run(["strace", "--seccomp-bpf", "-f", "-c", "-o", "/dev/null", "-e",
                           "trace=write", "true"], stderr=subprocess.DEVNULL).returncode == 0:
            self.strace = ["strace", "--seccomp-bpf", "-f", "-c"]

    def run(self, sender, case):
        """One run: (wall s, CPU s, peak RSS KiB, message bytes), or a text why it failed."""
        mark = case.sink.mark()
        expect = sender.expect or case.expect
        with open(self.err, "wb") as err, open(self.out, "wb") as out, \
                standard_input(sender) as stdin:
            process = subprocess.run([self.rusage, self.figures, *sender.argv], stdin=stdin,
                                     stdout=out, stderr=err)
        if process.returncode != 0:
            return "exit status %d: %s" % (process.returncode, self.excerpt())
        count, message = case.sink.delivered(mark, expect)
        if count != expect:
            return "%d of %d messages arrived: %s" % (count, expect, self.excerpt())
        with open(self.figures) as figures:
            wall, cpu, rss = figures.read().split()
        return float(wall), float(cpu), int(rss), message

    def excerpt(self):
        with open(self.err, errors="replace") as err:
            return " ".join(err.read(300).split())

    def count_calls(self, sender):
        """(write calls, signal-handling calls) under strace -f -c, or (None, None)."""
        listing = os.path.join(self.work, "strace.out")
        calls = ",".join(WRITES + SIGNALS)
        with open(os.devnull, "wb") as null, standard_input(sender) as stdin:
            done = subprocess.run(self.strace + ["-o", listing, "-e", "trace=" + calls,
                                                 *sender.argv], stdin=stdin, stdout=null,
                                  stderr=null)
        if done.returncode != 0:
            return None, None
        counts = {}
        with open(listing) as table:
            for line in table:
                fields = line.split()
                if len(fields) >= 5 and fields[-1] in WRITES + SIGNALS and fields[3].isdigit():
                    counts[fields[-1]] = int(fields[3])
        return (sum(counts.get(name, 0) for name in WRITES),
                sum(counts.get(name, 0) for name in SIGNALS))

    def trust_files(self, sender):
        """The files under /etc/ssl and /usr/lib/ssl a run opens, with their sizes."""
        listing = os.path.join(self.work, "openat.out")
        with open(os.devnull, "wb") as null, standard_input(sender) as stdin:
            subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", listing,
                            *sender.argv], stdin=stdin, stdout=null, stderr=null)
        opened = {}
        with open(listing, errors="replace") as calls:
            for line in calls:
                found = re.search(r'"((?:/etc/ssl|/usr/lib/ssl)/[^"]*)"', line)
                if found and "= -1" not in line and os.path.isfile(found.group(1)):
                    opened[found.group(1)] = os.path.getsize(found.group(1))
        return opened


def measure(case, runner):
    say("  %s" % case.title)
    senders = list(case.senders)
    for sender in senders:
        case.results[sender.name] = Result()
    alive = list(senders)

    def attempt(sender):
        outcome = runner.run(sender, case)
        if isinstance(outcome, str):
            case.results[sender.name].failed = outcome
            alive.remove(sender)
            say("    %s failed: %s" % (sender.name, outcome))
            return None
        return outcome

    if case.warmup:
        for sender in random.sample(senders, len(senders)):
            attempt(sender)
    if COUNT_WRITES:
        for sender in [s for s in alive if s.trace]:
            result = case.results[sender.name]
            result.writes, result.signals = runner.count_calls(sender)
    for round_number in range(case.rounds or RUNS):
        order = random.sample(alive, len(alive))
        for sender in senders:
            result = case.results[sender.name]
            for values in (result.walls, result.cpus, result.rsses):
                values.append(None)
        for sender in order:
            outcome = attempt(sender)
            if outcome is None:
                continue
            result = case.results[sender.name]
            result.walls[-1], result.cpus[-1], result.rsses[-1], result.message = outcome
        say("    round %d: %s" % (round_number + 1, ", ".join(
            "%s %s" % (s.name, fmt_time(case.results[s.name].walls[-1])) for s in order)))


# --- figures -----------------------------------------------------------------------------

def present(values):
    return [v for v in values if v is not None]


def median(values):
    values = present(values)
    return statistics.median(values) if values else None


def peak(values):
    values = present(values)
    return max(values) if values else None


def round_ratios(case, name, over):
    """sender / over, a ratio of wall times in each round where both ran."""
    if name not in case.results or over not in case.results:
        return []
    pairs = zip(case.results[name].walls, case.results[over].walls)
    return [a / b for a, b in pairs if a is not None and b]


def spread(ratios):
    """(median, low, high) of per-round ratios, or None."""
    if not ratios:
        return None
    return statistics.median(ratios), min(ratios), max(ratios)


def fmt_spread(figures, digits=2):
    if figures is None:
        return "–"
    mid, low, high = figures
    return "%.*f (%.*f–%.*f)" % (digits, mid, digits, low, digits, high)


def fmt_time(seconds):
    if seconds is None:
        return "–"
    return "%.1f ms" % (seconds * 1000) if seconds < 1 else "%.2f s" % seconds


def fmt_kib(kib):
    return "–" if kib is None else "%.1f MiB" % (kib / 1024)


def fmt_bytes(count):
    if count is None:
        return "–"
    return "%d B" % count if count < MIB else "%.1f MiB" % (count / MIB)


def fmt_count(count):
    return "n/a" if count is None else str(count)


# --- the files and the cases -------------------------------------------------------------

class Bench:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.here = os.path.dirname(os.path.abspath(__file__))
        self.send = os.path.join(build, "velbrook-send")
        self.sendmail = os.path.join(build, "velbrook-sendmail")
        self.tool = lambda name: os.path.join(build, "bench", name)
        self.sinks = {}
        self.postfix = None
        self.namespace = None

    def path(self, name):
        return os.path.join(self.work, name)

    def prepare_files(self):
        say("writing the messages")
        lines = "".join("Line %02d of the benchmark message, plain printable ASCII text only....\n"
                        % n for n in range(1, 17))
        with open(self.path("text.txt"), "w") as text:
            text.write(lines[:1024])
        self.write_long_text(self.path("text-long.txt"), SIZES["text"])
        sizes = set(SIZES["attachments"]) | {SIZES["bcc"][1], SIZES["tls"]}
        sizes |= {size for size in SIZES["prepared"] if size}
        for size in sorted(sizes):
            with open(self.attachment(size), "wb") as data:
                for offset in range(0, size, MIB):
                    data.write(os.urandom(min(MIB, size - offset)))
        self.prebuild("message-1K.eml", self.path("text.txt"))
        self.prebuild("message-text.eml", self.path("text-long.txt"))
        for size in sorted(sizes):
            self.prebuild(self.prebuilt_name(size), self.path("text.txt"), self.attachment(size))
        for size in SIZES["prepared"]:
            self.write_lf_copy(self.prepared(size))

    def prepared(self, size):
        """The prebuilt message of a size, None for the 1 KiB one."""
        return self.path(self.prebuilt_name(size) if size else "message-1K.eml")

    def write_lf_copy(self, path):
        # As a mail program hands a message to sendmail: LF line ends.
        with open(path, "rb") as crlf, open(path[:-4] + "-lf.eml", "wb") as lf:
            for block in iter(lambda: crlf.read(MIB + 1), b""):
                while block.endswith(b"\r"):
                    block += crlf.read(1)
                lf.write(block.replace(b"\r\n", b"\n"))

    @staticmethod
    def write_long_text(path, size):
        # Lines of 72 characters that differ, as a real text's do.
        with open(path, "w") as text:
            written, number = 0, 0
            while written < size:
                block = "".join("Line %07d of a long text on standard input, printable ASCII"
                                " only.\n" % (number + n) for n in range(16384))
                number += 16384
                block = block[:size - written]
                text.write(block)
                written += len(block)

    def attachment(self, size):
        return self.path("attachment-%d.bin" % size)

    def prebuilt_name(self, size):
        return "message-%d.eml" % size

    def prebuild(self, name, text, attachment=None):
        # The floor sends what velbrook-send would, prebuilt (no line of it starts with a dot).
        argv = [self.send, "--print", "", "", "", FROM, TO, SUBJECT]
        if attachment:
            argv.append(attachment)
        with open(text, "rb") as stdin, open(self.path(name), "wb") as out:
            subprocess.run(argv, stdin=stdin, stdout=out, check=True)

    def start_sinks(self):
        sink = self.tool("velbrook-sink")
        self.sinks["plain"] = Sink(sink, self.work, "sink")
        say("sink on %s" % self.sinks["plain"].server)
        if not has_flag(sink, "--tls-cert"):
            return
        cert, key = self.make_certificates()
        for mode, extra in (("starttls", []), ("implicit", ["--implicit-tls"])):
            try:
                self.sinks[mode] = Sink(sink, self.work, "sink-" + mode,
                                        ["--tls-cert", cert, "--tls-key", key, *extra])
                say("%s sink on %s" % (mode, self.sinks[mode].server))
            except RuntimeError as error:
                say("no %s sink: %s" % (mode, error))

    def make_certificates(self):
        """A throwaway CA and a certificate for 127.0.0.1 and localhost that it signed."""
        ca_key, self.ca = self.path("ca.key"), self.path("ca.pem")
        key, request = self.path("server.key"), self.path("server.csr")
        cert = self.path("server.pem")
        extensions = self.path("server.ext")
        with open(extensions, "w") as ext:
            ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        for argv in (
                ["req", "-x509", *new_key, "-keyout", ca_key, "-out", self.ca,
                 "-subj", "/CN=Velbrook Bench CA", "-days", "2",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                ["req", *new_key, "-keyout", key, "-out", request, "-subj", "/CN=localhost"],
                ["x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", ca_key,
                 "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", cert]):
            subprocess.run(["openssl", *argv], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return cert, key

    def stop(self):
        for sink in self.sinks.values():
            sink.stop()
        if self.postfix is not None:
            self.postfix.stop()
        if self.namespace is not None:
            self.namespace.__exit__(None, None, None)

    # Command lines -----------------------------------------------------------------------

    def velbrook_send(self, server, attachment=None, options=()):
        argv = [self.send, *options, server, "", "", FROM, TO, SUBJECT]
        return argv + ([attachment] if attachment else [])

    def curl(self, url, attachment=None, options=()):
        argv = ["curl", "-sS", *options, url, "--mail-from", FROM, "--mail-rcpt", TO]
        if attachment is None:
            return argv + ["-T", self.path("message-1K.eml")]
        return argv + ["-H", "Subject: " + SUBJECT, "-H", "From: <%s>" % FROM,
                       "-H", "To: <%s>" % TO, "-F", "=(;type=multipart/mixed",
                       "-F", "=<%s;type=text/plain" % self.path("text.txt"),
                       "-F", "file=@%s;encoder=base64" % attachment, "-F", "=)"]

    def floor(self, name, server, message, options=(), stdin=None, piped=False):
        return Sender(name, [self.tool("velbrook-floor"), *options, server, FROM, TO, message],
                      stdin, piped=piped)

    def plain_floors(self, server, message):
        """The sendfile, one-copy and read floors on a prebuilt message."""
        return [self.floor(SENDFILE_FLOOR, server, message, ["--source", "sendfile"]),
                self.floor(ONE_COPY_FLOOR, server, message, ["--source", "mmap"]),
                self.floor(READ_FLOOR, server, message)]

    def msmtp(self, server, message, trace=True):
        host, port = server.split(":")
        return Sender("msmtp", ["msmtp", "--host=" + host, "--port=" + port, "--auth=off",
                                "--tls=off", "--from=" + FROM, "--", TO], message, trace=trace)

    def general_senders(self, server, attachment=None):
        """velbrook-send and the general tools, for the 1 KiB and attachment cases."""
        host, port = server.split(":")
        text = self.path("text.txt")
        s_nail = ["s-nail", "-:/", "-S", "v15-compat", "-S", "mta=smtp://" + server,
                  "-S", "smtp-auth=none", "-S", "sendwait", "-S", "nosave", "-S", "from=" + FROM,
                  "-S", "ttycharset=utf-8", "-S", "hostname=bench.example.org", "-s", SUBJECT]
        swaks = ["swaks", "--server", server, "--from", FROM, "--to", TO,
                 "--header", "Subject: " + SUBJECT, "--body", "@" + text, "--silent", "2"]
        smtplib = [PYTHON, os.path.join(self.here, "smtplib_send.py"), host, port, FROM, TO,
                   SUBJECT, text]
        if attachment:
            s_nail += ["-a", attachment]
            swaks += ["--attach", "@" + attachment]
            smtplib.append(attachment)
        prebuilt = self.prepared(os.path.getsize(attachment) if attachment else None)
        # The peers that write a line at a time take minutes under strace at large sizes.
        small = attachment is None
        return [Sender("velbrook-send", self.velbrook_send(server, attachment), text),
                Sender("curl", self.curl("smtp://" + server, attachment), text, trace=small),
                Sender("s-nail", s_nail + [TO], text, trace=small),
                Sender("swaks", swaks, text, trace=small),
                Sender("smtplib", smtplib, text, trace=small),
                self.msmtp(server, prebuilt, trace=small),
                *self.plain_floors(server, prebuilt)]

    # The cases ---------------------------------------------------------------------------

    def cases(self):
        plain = self.sinks["plain"]
        server = plain.server
        # A 1 KiB run takes milliseconds, so it gets more rounds.
        cases = [Case("1K", "1 KiB", plain, self.general_senders(server), rounds=2 * RUNS + 1,
                      floor=ONE_COPY_FLOOR)]
        for size in SIZES["attachments"]:
            cases.append(Case("attach-%d" % size, size_name(size), plain,
                              self.general_senders(server, self.attachment(size)),
                              floor=ONE_COPY_FLOOR))
        cases.append(self.text_case(server))
        cases.extend(self.prepared_case(server, size) for size in SIZES["prepared"])
        if SIZES["huge"] and ONLY.search("1 GiB"):
            cases.append(self.huge_case(server))
        cases.append(self.many_case(server))
        cases.append(self.bcc_case(server))
        cases.extend(self.tls_cases())
        cases.append(self.postfix_case())
        cases.append(self.connect_case())
        return [case for case in cases if ONLY.search(case.title)]

    def text_case(self, server):
        size = SIZES["text"]
        long_text = self.path("text-long.txt")
        prebuilt = self.path("message-text.eml")
        senders = [
            Sender("velbrook-send < file", self.velbrook_send(server), long_text),
            Sender("velbrook-send, pipe", self.velbrook_send(server), long_text, piped=True),
            Sender("curl, pipe", ["curl", "-sS", "smtp://" + server, "--mail-from", FROM,
                                  "--mail-rcpt", TO, "--crlf", "-T", "-"], long_text, piped=True,
                   trace=False),
            *self.plain_floors(server, prebuilt),
            self.floor(PIPE_FLOOR, server, "/dev/stdin", stdin=prebuilt, piped=True)]
        return Case("text", "%s text on standard input" % size_name(size), plain_sink(self),
                    senders, reference="velbrook-send < file", floor=READ_FLOOR,
                    note="velbrook-send reads the text from standard input, a file (< file) or"
                    " a pipe from cat; curl -T - --crlf sends the text from the pipe as it is,"
                    " with no header lines; the floors send velbrook-send's message, prebuilt,"
                    " from the file, the read floor through the pipe too")

    def prepared_case(self, server, size):
        """A prepared message as a mail program hands it over, through velbrook-sendmail and
        the general tools that take one, against the plain floors."""
        name = size_name(size) if size else "1 KiB"
        conf = self.path("sendmail.conf")
        with open(conf, "w") as account:
            account.write("account default\nhost 127.0.0.1\nport %s\nfrom %s\ntls off\n"
                          % (server.split(":")[1], FROM))
        host, port = server.split(":")
        prebuilt = self.prepared(size)
        lf = prebuilt[:-4] + "-lf.eml"
        small = size is None
        sendmail = [self.sendmail, "-C", conf, "-i", TO]
        senders = [
            Sender("velbrook-sendmail", sendmail, prebuilt, trace=False),
            Sender("velbrook-sendmail, LF", sendmail, lf, trace=False),
            Sender("curl", ["curl", "-sS", "smtp://" + server, "--mail-from", FROM,
                            "--mail-rcpt", TO, "-T", prebuilt], trace=small),
            self.msmtp(server, prebuilt, trace=small),
            Sender("swaks", ["swaks", "--server", server, "--from", FROM, "--to", TO,
                             "--data", "@" + prebuilt, "--silent", "2"], trace=small),
            Sender("smtplib", [PYTHON, os.path.join(self.here, "smtplib_send.py"), "--prepared",
                               host, port, FROM, TO, prebuilt], trace=small),
            *self.plain_floors(server, prebuilt)]
        return Case("prepared-%s" % (size or "1K"), "%s prepared" % name, plain_sink(self),
                    senders, reference="velbrook-sendmail", floor=SENDFILE_FLOOR,
                    note="velbrook-sendmail -i relays velbrook-send's message, prebuilt, from its"
                    " standard input (the file with CR LF line ends, and a copy with LF ends);"
                    " curl -T, msmtp, swaks --data and smtplib's sendmail send the same file;"
                    " s-nail is left out: its -t takes every line of the CR LF file for a"
                    " header line, and composes a message of its own")

    def huge_case(self, server):
        size = SIZES["huge"]
        huge = self.path("attachment-huge.bin")
        if shutil.disk_usage(self.work).free < 3 * size:
            return Case("huge", size_name(size), None, [], skipped="too little free space")
        # Written rather than allocated, so that it is read from the page cache as the
        # smaller ones are.
        source = self.attachment(SIZES["attachments"][-1])
        with open(huge, "wb") as out:
            while out.tell() < size:
                with open(source, "rb") as part:
                    shutil.copyfileobj(part, out, MIB)
            out.truncate(size)
        sender = Sender("velbrook-send", self.velbrook_send(server, huge), self.path("text.txt"),
                        trace=False)
        return Case("huge", "1 GiB", plain_sink(self), [sender], rounds=1, warmup=False,
                    note="velbrook-send alone, once, for its peak RSS")

    def many_case(self, server):
        count = SIZES["many"]
        many = self.tool("velbrook-send-many")
        senders = [Sender("velbrook-send-many", [many, server, str(count), "1024"]),
                   Sender("velbrook-send-many-ehlo", [many, "--ehlo", server, str(count), "1024"]),
                   Sender("velbrook-send-many-login",
                          [many, "--login", server, str(count), "1024"]),
                   Sender("smtp-source", ["/usr/sbin/smtp-source", "-d", "-s", "1", "-m",
                                          str(count), "-l", "1024", "-f", FROM, "-t", TO,
                                          server]),
                   self.floor(MEMORY_FLOOR, server, self.path("message-1K.eml"),
                              ["--source", "memory", "--transactions", str(count)])]
        return Case("many", "%d × 1 KiB" % count, plain_sink(self), senders, expect=count,
                    reference="velbrook-send-many", floor=MEMORY_FLOOR,
                    note="one connection; velbrook-send-many greets with HELO and sends one"
                    " command at a time, as smtp-source -d does; --ehlo: EHLO and PIPELINING;"
                    " --login: EHLO, AUTH, PIPELINING; the in-memory floor sends the prebuilt"
                    " 1 KiB message that many times, each envelope pipelined after the previous"
                    " dot")

    def bcc_case(self, server):
        count, size = SIZES["bcc"]
        attachment = self.attachment(size)
        bcc = ",".join("bcc%04d@example.org" % n for n in range(count))
        transactions = count + 1  # the To recipient's, then one for each Bcc recipient
        senders = [Sender("velbrook-send", self.velbrook_send(server, attachment, ["--bcc", bcc]),
                          self.path("text.txt"), trace=False)]
        library = bcc_library_sender(self, server, attachment, count)
        if library is not None:
            senders.append(library)
        floor = self.tool("velbrook-floor")
        prebuilt = self.path(self.prebuilt_name(size))
        for name, source in ((MEMORY_FLOOR, "memory"), (READ_FLOOR, "read")):
            senders.append(self.floor(name, server, prebuilt, ["--source", source,
                                                               "--transactions",
                                                               str(transactions)]))
        case = Case("bcc", "%d Bcc × %s" % (count, size_name(size)), plain_sink(self), senders,
                    expect=transactions, floor=MEMORY_FLOOR,
                    note="%d transactions over one connection: the To recipient's and one for"
                    " each Bcc recipient; the floors send the prebuilt message that many times,"
                    " each envelope pipelined after the previous dot, the in-memory floor from"
                    " memory, the read floor reading the file again for each" % transactions)
        if library is None:
            case.note += "; the library-side Bcc program is not on this branch yet"
        if not has_flag(floor, "--transactions"):
            case.skipped = "velbrook-floor has no --transactions"
        return case

    def tls_cases(self):
        cases = []
        for mode, title in (("implicit", "implicit TLS"), ("starttls", "STARTTLS")):
            for size in (None, SIZES["tls"]):
                name = size_name(size) if size else "1 KiB"
                case_id = "tls-%s-%s" % (mode, "big" if size else "1K")
                sink = self.sinks.get(mode)
                if sink is None:
                    cases.append(Case(case_id, "%s, %s" % (name, title), None, [],
                                      skipped="velbrook-sink has no --tls-cert"))
                    continue
                cases.append(self.tls_case(case_id, "%s, %s" % (name, title), sink, mode, size))
        return cases

    def tls_case(self, case_id, title, sink, mode, size):
        attachment = self.attachment(size) if size else None
        prebuilt = self.path(self.prebuilt_name(size) if size else "message-1K.eml")
        scheme = "smtps://" if mode == "implicit" else "smtp://"
        curl_tls = ["--cacert", self.ca, "--capath", "/etc/ssl/certs"]
        if mode == "starttls":
            curl_tls.append("--ssl-reqd")
        text = self.path("text.txt")
        floor = self.tool("velbrook-floor")
        senders = [
            Sender("velbrook-send", self.velbrook_send(sink.server, attachment,
                                                       ["--tls", mode, "--cafile", self.ca]),
                   text),
            Sender("curl", self.curl(scheme + sink.server, attachment, curl_tls), text,
                   trace=size is None),
            *(self.floor(TLS_FLOORS[kib], sink.server, prebuilt,
                         ["--tls", mode, "--source", "mmap", "--piece", str(kib * KIB)])
              for kib in sorted(TLS_FLOORS))]
        case = Case(case_id, title, sink, senders, rounds=None if size else 2 * RUNS + 1,
                    floor=TLS_FLOORS[64],
                    note="velbrook-send --cafile (the throwaway CA beside the system's store);"
                    " curl --cacert with --capath /etc/ssl/certs, the same two stores")
        if not has_flag(floor, "--tls"):
            del senders[-len(TLS_FLOORS):]
            case.floor = None
            case.note += "; no TLS floor: velbrook-floor has no --tls"
        return case

    def postfix_case(self):
        count = SIZES["postfix"]
        title = "%d × 1 KiB into Postfix" % count
        why = bench_postfix.unavailable()
        if why is None and not ONLY.search(title):
            why = "not selected"
        if why is not None:
            return Case("postfix", title, None, [], skipped=why)
        self.postfix = bench_postfix.DiscardingPostfix()
        self.postfix.start()
        server = self.postfix.server
        say("Postfix on %s (%s)" % (server, self.postfix.root))
        many = self.tool("velbrook-send-many")
        senders = [Sender("velbrook-send-many", [many, server, str(count), "1024"], trace=False),
                   Sender("velbrook-send-many-ehlo", [many, "--ehlo", server, str(count), "1024"],
                          trace=False),
                   Sender("smtp-source", ["/usr/sbin/smtp-source", "-d", "-s", "1", "-m",
                                          str(count), "-l", "1024", "-f", FROM, "-t", TO, server],
                          trace=False)]
        return Case("postfix", title, self.postfix, senders, expect=count,
                    reference="velbrook-send-many", floor=None,
                    note="a private Postfix, its queue on tmpfs, smtpd handing every message to"
                    " the discard transport; each run waits until the queue is empty. Both"
                    " velbrook-send-many and smtp-source -d greet with HELO and send one command"
                    " at a time over one connection, MAIL, RCPT, DATA, then the message with"
                    " 1,024 bytes of body (smtp-source cannot pipeline);"
                    " velbrook-send-many-ehlo: EHLO and PIPELINING. message: the size Postfix"
                    " logged")

    def connect_case(self):
        """velbrook-send to a name whose first address drops every SYN, against the same
        delivery to a name with the live address alone, both in a network namespace."""
        title = "1 KiB, dead first address"
        if not ONLY.search(title):
            return Case("connect", title, None, [], skipped="not selected")
        sys.path.insert(0, os.path.join(os.path.dirname(self.here), "tests", "integration"))
        from harness.hosts_namespace import PORT, HostsNamespace
        from harness.netns import NamespaceUnavailable
        dead = "2001:db8::dead"
        try:
            self.namespace = HostsNamespace({"dead-first.test": [dead, "127.0.0.1"],
                                             "live.test": ["127.0.0.1"]}, [dead])
            self.namespace.__enter__()
            sink = Sink(self.tool("velbrook-sink"), self.work, "sink-namespace",
                        prefix=self.namespace.prefix(), port=PORT)
            self.namespace.start("serve_dead", dead, str(PORT))
        except (NamespaceUnavailable, RuntimeError) as error:
            return Case("connect", title, None, [], skipped=str(error))
        self.sinks["namespace"] = sink
        text = self.path("text.txt")
        prefix = self.namespace.prefix()
        senders = [
            Sender("velbrook-send, dead first",
                   prefix + self.velbrook_send("dead-first.test:%d" % PORT), text, trace=False),
            Sender("velbrook-send, live alone",
                   prefix + self.velbrook_send("live.test:%d" % PORT), text, trace=False)]
        return Case("connect", title, sink, senders, reference="velbrook-send, live alone",
                    floor=None, rounds=2 * RUNS + 1,
                    note="in a network namespace whose hosts file gives dead-first.test the"
                    " addresses %s (its backlog full, so SYNs are dropped) and 127.0.0.1, and"
                    " live.test 127.0.0.1 alone; both runs go through ip netns exec" % dead)

    def base64_rows(self, runner):
        """The encoding benchmarks' rows, and the system's Base64 tools over the attachment."""
        say("  Base64")
        bench = self.tool("velbrook-bench")
        argv = [bench, "--benchmark_filter=Base64|QuotedPrintable", "--benchmark_format=json",
                "--benchmark_repetitions=%d" % RUNS]
        if QUICK:
            argv.append("--benchmark_min_time=0.05")
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        rows = {}
        if done.returncode == 0:
            for entry in json.loads(done.stdout)["benchmarks"]:
                if entry.get("run_type") == "iteration":
                    rows.setdefault(entry["run_name"], []).append(entry["bytes_per_second"] / 1e9)
        source = self.attachment(SIZES["attachments"][-1])
        tools = Case("base64", "Base64 tools", NoSink(), [
            Sender("base64 -w 76", ["base64", "-w", "76"], source, trace=False),
            Sender("openssl base64", ["openssl", "base64"], source, trace=False)])
        measure(tools, runner)
        size = os.path.getsize(source)
        for sender in tools.senders:
            walls = present(tools.results[sender.name].walls)
            rows["%s, %s" % (sender.name, size_name(size))] = [size / w / 1e9 for w in walls]
        return rows


def plain_sink(bench):
    return bench.sinks["plain"]


def bcc_library_sender(bench, server, attachment, count):
    """The library-side Bcc program as a sender; None until it is on this branch."""
    return None


def has_flag(binary, flag):
    """Whether a program's usage names flag: its text is in the binary."""
    try:
        with open(binary, "rb") as program:
            return flag.encode() in program.read()
    except OSError:
        return False


# --- the report --------------------------------------------------------------------------

def table(cases):
    print("| case | sender | wall time | CPU time | peak RSS | write calls | message |"
          " × velbrook-send | × floor |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for case in cases:
        if case.skipped:
            print("| %s | – | skipped: %s | | | | | | |" % (case.title, case.skipped))
            continue
        for sender in case.senders:
            result = case.results[sender.name]
            if result.failed and not present(result.walls):
                print("| %s | %s | failed: %s | | | | | | |"
                      % (case.title, sender.name, result.failed.replace("|", "/")[:200]))
                continue
            name = sender.name + (" (failed in a round)" if result.failed else "")
            to_reference = (fmt_spread(spread(round_ratios(case, sender.name, case.reference)))
                            if sender.name != case.reference else "1")
            to_floor = "–"
            if case.floor and sender.name != case.floor:
                to_floor = fmt_spread(spread(round_ratios(case, sender.name, case.floor)))
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                case.title, name, fmt_time(median(result.walls)),
                fmt_time(median(result.cpus)), fmt_kib(peak(result.rsses)),
                fmt_count(result.writes), fmt_bytes(result.message), to_reference, to_floor))


FLOOR_COLUMNS = [SENDFILE_FLOOR, ONE_COPY_FLOOR, READ_FLOOR, PIPE_FLOOR, MEMORY_FLOOR,
                 *(TLS_FLOORS[kib] for kib in sorted(TLS_FLOORS))]


def floor_table(cases):
    """Every Velbrook program against every floor of its case."""
    print("| case | Velbrook program | %s |" % " | ".join("× " + f for f in FLOOR_COLUMNS))
    print("| --- | --- |%s" % (" ---: |" * len(FLOOR_COLUMNS)))
    for case in cases:
        if case.skipped or not case.floors:
            continue
        for sender in case.senders:
            if not sender.name.startswith("velbrook"):
                continue
            cells = [fmt_spread(spread(round_ratios(case, sender.name, f)))
                     if f in case.floors else "" for f in FLOOR_COLUMNS]
            print("| %s | %s | %s |" % (case.title, sender.name, " | ".join(cells)))


def rates(cases):
    for case in cases:
        if case.skipped or case.expect < 2:
            continue
        parts = []
        for sender in case.senders:
            walls = present(case.results[sender.name].walls)
            if walls:
                per_second = sorted(case.expect / w for w in walls)
                parts.append("%s %.0f/s (%.0f–%.0f)" % (
                    sender.name, statistics.median(per_second), per_second[0], per_second[-1]))
        print("- %s: %s." % (case.title, ", ".join(parts) or "no runs"))


class Targets:
    def __init__(self, cases):
        self.cases = {case.id: case for case in cases}
        # What a case not run is called in its line.
        self.labels = {"attach-%d" % size: size_name(size) for size in SIZES["attachments"]}
        self.labels.update({"prepared-%s" % (size or "1K"): "%s prepared" % (
            size_name(size) if size else "1 KiB") for size in SIZES["prepared"]})
        self.labels.update({"huge": "1 GiB", "text": "text on standard input",
                            "many": "%d × 1 KiB" % SIZES["many"],
                            "connect": "1 KiB, dead first address"})
        for mode in ("implicit", "starttls"):
            self.labels["tls-%s-1K" % mode] = "1 KiB, %s" % mode
            self.labels["tls-%s-big" % mode] = "%s, %s" % (size_name(SIZES["tls"]), mode)

    def line(self, ok, text):
        verdict = "not measured" if ok is None else ("met" if ok else "**not met**")
        print("- %s: %s" % (verdict, text))

    def ratio(self, case_id, name, over, limit, text, inverse=False):
        case = self.cases.get(case_id)
        figures = None
        if case is not None and not case.skipped:
            figures = spread(round_ratios(case, over, name) if inverse
                             else round_ratios(case, name, over))
        ok = None if figures is None else (figures[0] >= limit if inverse else figures[0] <= limit)
        self.line(ok, "%s: %s× (median of per-round ratios, range across rounds)"
                  % (text, fmt_spread(figures)))

    def rss(self, case_id, name, limit_mib):
        case = self.cases.get(case_id)
        kib = None
        if case is not None and not case.skipped and name in case.results:
            kib = peak(case.results[name].rsses)
        ok = None if kib is None else kib <= limit_mib * 1024
        title = case.title if case is not None else self.labels.get(case_id, case_id)
        self.line(ok, "peak RSS ≤ %d MiB, %s at %s: %s" % (limit_mib, name, title, fmt_kib(kib)))

    def result(self, case_id, name):
        case = self.cases.get(case_id)
        if case is None or case.skipped or name not in case.results:
            return None
        return case.results[name]

    def print_all(self):
        attachments = ["attach-%d" % size for size in SIZES["attachments"]]
        largest = size_name(SIZES["attachments"][-1])
        self.ratio(attachments[-1], "velbrook-send", ONE_COPY_FLOOR, 1.0,
                   "plain %s attachment within 1.0× the one-copy floor" % largest)
        text = size_name(SIZES["text"])
        self.ratio("text", "velbrook-send < file", READ_FLOOR, 1.2, "%s of text on standard"
                   " input, < file, within 1.2× the read floor" % text)
        self.ratio("text", "velbrook-send, pipe", PIPE_FLOOR, 1.4, "%s of text on standard"
                   " input through a pipe within 1.4× the read floor through the pipe" % text)
        for name in ("velbrook-send < file", "velbrook-send, pipe"):
            self.rss("text", name, 16)
        prepared = "prepared-%d" % SIZES["prepared"][-1]
        size = size_name(SIZES["prepared"][-1])
        self.ratio(prepared, "velbrook-sendmail", SENDFILE_FLOOR, 1.6, "velbrook-sendmail, %s"
                   " prepared message with CR LF line ends, within 1.6× the sendfile floor" % size)
        self.ratio(prepared, "velbrook-sendmail, LF", SENDFILE_FLOOR, 2.0, "velbrook-sendmail,"
                   " %s prepared message with LF line ends, within 2× the sendfile floor" % size)
        count, size = SIZES["bcc"]
        for name in ("velbrook-send", "velbrook-bcc"):
            if self.result("bcc", name) is not None:
                self.ratio("bcc", name, MEMORY_FLOOR, 1.3, "%d Bcc recipients of a %s attachment,"
                           " %s, within 1.3× the in-memory N-transaction floor"
                           % (count, size_name(size), name))
                self.rss("bcc", name, 8)
        for mode in ("implicit", "starttls"):
            self.ratio("tls-%s-1K" % mode, "velbrook-send", "curl", 1.0,
                       "1 KiB over %s no slower than curl" % mode)
            self.ratio("tls-%s-big" % mode, "velbrook-send", TLS_FLOORS[64], 1.0, "%s over %s"
                       " within 1.0× the TLS floor with 64 KiB writes" % (size_name(SIZES["tls"]),
                                                                          mode))
            for size_id in ("1K", "big"):
                self.rss("tls-%s-%s" % (mode, size_id), "velbrook-send", 12)
            self.tls_calls(mode)
        for case_id in ["1K"] + attachments + ["huge"]:
            self.rss(case_id, "velbrook-send", 8)
        for size in SIZES["prepared"]:
            for name in ("velbrook-sendmail", "velbrook-sendmail, LF"):
                self.rss("prepared-%s" % (size or "1K"), name, 8)
        self.ratio("many", "velbrook-send-many-ehlo", MEMORY_FLOOR, 1.1, "%d × 1 KiB through"
                   " Send, EHLO and PIPELINING, within 1.1× the in-memory floor" % SIZES["many"])
        for name in ("velbrook-send-many", "velbrook-send-many-ehlo", "velbrook-send-many-login"):
            self.rss("many", name, 8)
        self.ratio("postfix", "velbrook-send-many", "smtp-source", 1.0, "%d messages of 1 KiB"
                   " into Postfix, velbrook-send-many (HELO, as smtp-source) at least as many a"
                   " second as smtp-source -d: messages a second, velbrook / smtp-source"
                   % SIZES["postfix"], inverse=True)
        self.ratio("1K", "velbrook-send", "curl", 1.0, "plain 1 KiB no slower than curl")
        self.stagger_cost()

    def stagger_cost(self):
        """A dead first address costs about the 250 ms stagger, not the time limit."""
        case = self.cases.get("connect")
        differences = None
        if case is not None and not case.skipped:
            dead = case.results["velbrook-send, dead first"].walls
            live = case.results["velbrook-send, live alone"].walls
            differences = [d - l for d, l in zip(dead, live) if d is not None and l is not None]
        figures = spread(differences) if differences else None
        ok = None if figures is None else figures[0] <= 0.35
        shown = "n/a" if figures is None else "%.0f ms (%.0f–%.0f)" % tuple(
            1000 * f for f in figures)
        self.line(ok, "dead first address: connected within the 250 ms stagger and 100 ms more:"
                  " dead first − live alone, per round, %s" % shown)

    def tls_calls(self, mode):
        small = self.result("tls-%s-1K" % mode, "velbrook-send")
        big = self.result("tls-%s-big" % mode, "velbrook-send")
        if big is None or big.writes is None or big.message is None:
            self.line(None, "full TLS records and no signal juggling over %s" % mode)
            return
        records = big.message // 16384 + 1
        self.line(big.writes <= records + 64, "full TLS records over %s at %s: %d write calls"
                  " for %d records of 16 KiB" % (mode, size_name(SIZES["tls"]), big.writes,
                                                 records))
        if small is not None and small.signals is not None:
            self.line(big.signals <= small.signals + 8, "no per-call signal juggling over %s:"
                      " %d signal calls at 1 KiB, %d at %s" % (mode, small.signals, big.signals,
                                                               size_name(SIZES["tls"])))


def trust_store_lines(runner, cases):
    """Whether velbrook-send reads the whole system bundle to verify one certificate."""
    for case in cases:
        if not case.id.endswith("-1K") or case.skipped or not case.id.startswith("tls"):
            continue
        if case.results["velbrook-send"].failed:
            continue
        opened = runner.trust_files(case.senders[0])
        big = {path: size for path, size in opened.items()
               if not path.endswith(".cnf") and size > 64 * KIB}
        verdict = "**not met**" if big else "met"
        print("- %s: trust store read only as verification needs it, %s: %s" % (
            verdict, case.title, ", ".join("%s (%s)" % (p, fmt_bytes(s)) for p, s in opened.items())
            or "no file opened"))


def report(bench, runner, cases, base64):
    print("## Benchmark: velbrook-send and other senders into a discarding sink on loopback")
    print()
    print("%s, %d cores, %s; %s%d rounds a case after a warm-up round, each round running every"
          " sender once in a shuffled order (seed %d). Times and CPU (user + system, with"
          " children) are medians over rounds, peak RSS the highest of them (wait4 in"
          " velbrook-rusage, which itself accounts for about 1.5 MiB); ratios are"
          " the median of per-round ratios, with their range across rounds in parentheses;"
          " × velbrook-send is against the case's Velbrook program, the row with 1 (1 KiB cases:"
          " 2 × %d + 1 rounds)."
          " Write calls: one run under strace -f (write, writev, sendto, sendmsg). Message: the"
          " bytes the sink received as DATA." % (
              time.strftime("%Y-%m-%d", time.gmtime()), os.cpu_count(), os.uname().release,
              "QUICK run, sizes reduced, figures not meaningful; " if QUICK else "", RUNS, SEED,
              RUNS))
    print()
    table(cases)
    print()
    by_floor = {}
    for case in cases:
        if not case.skipped and case.floor:
            by_floor.setdefault(case.floor, []).append(case.title)
    print("× floor is against the case's fair floor: %s." % "; ".join(
        "the %s for %s" % (floor, ", ".join(titles)) for floor, titles in by_floor.items()))
    print()
    print("Velbrook against each floor of its case (median of per-round ratios, range across"
          " rounds):")
    print()
    floor_table(cases)
    print()
    print("Messages a second (whole process; median, range across rounds):")
    rates(cases)
    print()
    print("| Base64 and quoted-printable | GB/s, median (range across repetitions) |")
    print("| --- | ---: |")
    for name, values in base64.items():
        print("| %s | %s |" % (name, fmt_spread(spread(values)) if values else "–"))
    print()
    print("Targets:")
    Targets(cases).print_all()
    trust_store_lines(runner, cases)
    print()
    print("Notes:")
    for case in cases:
        if case.note:
            print("- %s: %s." % (case.title, case.note))
    print("- All cases: curl sends the 1 KiB message prebuilt with -T (it composes nothing,"
          " which favours it); with an attachment it composes with -F and encoder=base64. msmtp"
          " composes nothing: it sends velbrook-send's message, prebuilt, from its standard"
          " input. The floors send velbrook-send's message, prebuilt, after a pipelined"
          " envelope: the sendfile floor with sendfile(2), no byte through user space (the"
          " physical limit for a prebuilt message); the one-copy floor from the mapped file in"
          " 256 KiB sends, every byte copied once (the limit for a sender that must encode);"
          " the read floor with read(2) and send(2) in 1 MiB pieces (the limit for a sender"
          " that reads its input and writes it as it is); the in-memory floor from memory,"
          " once a transaction; the TLS floors from the mapped file in SSL_write_ex calls of"
          " 16 or 64 KiB. s-nail writes a line at a time without TCP_NODELAY, so its last small"
          " write waits about 40 ms for the sink's delayed acknowledgement, as it would with any"
          " server.")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    # So that the sinks and the Postfix are stopped when the run is ended.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    build = os.path.abspath(sys.argv[1])
    random.seed(SEED)
    work = tempfile.mkdtemp(prefix="velbrook-compare-")
    bench = Bench(build, work)
    try:
        bench.prepare_files()
        bench.start_sinks()
        runner = Runner(work, bench.tool("velbrook-rusage"))
        cases = bench.cases()
        say("measuring (%d rounds a case, seed %d)" % (RUNS, SEED))
        for case in cases:
            if not case.skipped:
                measure(case, runner)
        base64 = bench.base64_rows(runner) if ONLY.search("Base64") else {}
        report(bench, runner, cases, base64)
    finally:
        bench.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
