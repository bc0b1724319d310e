"""Cost of velmora.detect: against the Python a user writes today, flat in
the number of values, throughput on text with nothing to find, and linear
time on text built to make it slow.

    python bench/bench_detect.py             # 15 interleaved rounds
    python bench/bench_detect.py --rounds 5  # a short run
    python bench/bench_detect.py --callgrind # instructions on the hostile texts

Every comparison samples its contenders round robin in one process, in a
rotating order, and quotes the median of the per-round ratios: drift of the
machine's speed hits all of them alike.

- python:  one compiled alternation of the escaped secrets and the format
           regexes a user would write, `pattern.sub` per log line;
- module:  `Detector(secrets).mask(line)` per line, with every default
           format (the same 100 secrets);
- stream:  `Detector.masker()` fed the log file's bytes in 1 MiB blocks.

    python bench/bench_detect.py --cli       # the command line only

`velmora --lines --detect all` against `velmora --lines` (same keys, same
file, output to /dev/null), each run a process of its own, alternating:
on the API-log corpus of bench_cli.py (64 MiB) and on the benchmark JSON
corpora laid out as lines (32 MiB).
"""

import argparse
import gc
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

from velmora.detect import Detector

FORMAT_REGEXES = [
    r"\b(?:AKIA|ASIA)[A-Z0-9]{16}\b",
    r"\bgh[pousr]_[A-Za-z0-9]{36,}\b",
    r"\bgithub_pat_[A-Za-z0-9_]{22,}\b",
    r"\bglpat-[A-Za-z0-9_-]{20,}",
    r"\bxox[abposr]-[A-Za-z0-9-]{10,}",
    r"\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b",
    r"\bAIza[A-Za-z0-9_-]{35}\b",
    r"\beyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*",
    r"-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|\Z)",
    r"(?<=://)[^\s:/@]*:[^\s/@]+(?=@)",
    r"\b(?i:bearer|basic|token)[ \t]+[A-Za-z0-9._~+/=-]{8,}",
]

WORDS = ("request", "user", "session", "cache", "worker", "queue", "db", "retry", "upstream", "handler",
         "payment", "order", "invoice", "token", "auth", "connection", "timeout", "GET", "POST", "ok")


def secrets(n, seed=7):
    rng = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(10, 24))) for _ in range(n)]


def log_lines(n, planted=(), seed=3):
    """Server-log lines; about one in a hundred carries a secret."""
    rng = random.Random(seed)
    samples = ["AKIAIOSFODNN7ABCDEFG", "ghp_" + "x1" * 19, "postgres://app:{}@db:5432/app",
               "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sig-abc_123", "xoxb-123-456-abcDEF"]
    lines = []
    for i in range(n):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9)))
        line = (f"2024-05-{1 + i % 28:02d}T12:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 1000:03d}Z "
                f"{rng.choice(['INFO', 'DEBUG', 'WARN', 'ERROR'])} [{rng.choice(WORDS)}-{i % 16}] {words} "
                f"id={rng.randrange(10**9)} took={rng.random() * 100:.2f}ms path=/api/v1/{rng.choice(WORDS)}/{i}")
        if planted and rng.random() < 0.01:
            line += " " + rng.choice(samples).format(rng.choice(planted)) + " " + rng.choice(planted)
        lines.append(line)
    return lines


def python_masker(values):
    pattern = re.compile("|".join([re.escape(v) for v in values] + FORMAT_REGEXES))
    return lambda line: pattern.sub(lambda m: "*" * len(m.group()), line)


def timed(fn):
    gc.disable()
    t0 = time.perf_counter_ns()
    fn()
    t1 = time.perf_counter_ns()
    gc.enable()
    return t1 - t0


def interleaved(contenders, rounds):
    """Median ns per call of each contender, sampled round robin."""
    names = list(contenders)
    samples = {name: [] for name in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            samples[name].append(timed(contenders[name]))
    return {name: statistics.median(v) for name, v in samples.items()}, samples


def ratio(samples, a, b):
    """Median of the per-round ratios a/b."""
    return statistics.median(x / y for x, y in zip(samples[a], samples[b]))


def against_python(rounds):
    values = secrets(100)
    lines = log_lines(20_000, values)
    text = ("\n".join(lines) + "\n").encode()
    d = Detector(values)
    py = python_masker(values)
    # Both mask every planted secret (the regexes also mask prose after
    # "token": "token connection").
    planted = [line for line in lines if any(v in line for v in values)]
    assert all(v not in d.mask(line) and v not in py(line) for line in planted for v in values)

    def stream():
        m = d.masker()
        for k in range(0, len(text), 1 << 20):
            m.feed(text[k:k + (1 << 20)])
        m.finish()

    contenders = {"python": lambda: [py(line) for line in lines],
                  "module": lambda: [d.mask(line) for line in lines],
                  "stream": stream}
    med, samples = interleaved(contenders, rounds)
    mb = len(text) / 1e6
    print(f"log corpus: {len(lines):,} lines, {mb:.1f} MB, 100 secrets, default formats")
    for name in contenders:
        print(f"  {name:7s} {med[name] / len(lines):8.0f} ns/line  {mb / (med[name] / 1e9):8.1f} MB/s")
    print(f"  module vs python: x{ratio(samples, 'python', 'module'):.1f} per line; "
          f"stream vs python: x{ratio(samples, 'python', 'stream'):.1f}")


def flat_in_values(rounds):
    lines = log_lines(20_000)
    text = ("\n".join(lines) + "\n").encode()
    detectors = {n: Detector(secrets(n, seed=n)) for n in (1, 100, 10_000)}
    for d in detectors.values():
        d.find("warm")  # compile outside the timing
    contenders = {}
    for n, d in detectors.items():
        contenders[f"lines {n}"] = lambda d=d: [d.mask(line) for line in lines]
        contenders[f"bytes {n}"] = lambda d=d: d.find(text)
    med, samples = interleaved(contenders, rounds)
    print(f"values: 1, 100, 10,000 (default formats), same {len(text) / 1e6:.1f} MB log without secrets")
    for form in ("lines", "bytes"):
        base = f"{form} 1"
        print(f"  {form}: " + ", ".join(
            f"{n:,}: {len(text) / med[f'{form} {n}'] * 1e3:.0f} MB/s (x{ratio(samples, f'{form} {n}', base):.2f})"
            for n in detectors))


def throughput(rounds):
    rng = random.Random(5)
    prose = " ".join(rng.choice(WORDS) for _ in range(2_000_000)).encode()
    ids = "".join(rng.choice("abcdef0123456789-_:/ ") for _ in range(8_000_000)).encode()
    utf8 = ("données à caché — ключ " * 400_000).encode()
    corpora = {"log lines": ("\n".join(log_lines(60_000)) + "\n").encode(), "words": prose, "ids": ids,
               "non-ASCII": utf8}
    d0, d100 = Detector(formats=[]), Detector(secrets(100))
    contenders = {}
    for name, data in corpora.items():
        contenders[f"{name} formats+100"] = lambda data=data: d100.find(data)
        contenders[f"{name} values only"] = lambda data=data: d0.find(data)
    med, _ = interleaved(contenders, rounds)
    print("throughput of find() on UTF-8 with nothing to find (GB/s)")
    for name, data in corpora.items():
        print(f"  {name:10s} {len(data) / 1e6:5.1f} MB: default formats and 100 values "
              f"{len(data) / med[name + ' formats+100']:.2f}, no format and no value "
              f"{len(data) / med[name + ' values only']:.2f}")


# Texts built to make a naive scan quadratic: runs that every candidate
# would read again, blocks with no END line, values sharing long prefixes.
HOSTILE = {
    "jwt runs": "eyJa-",
    "gitlab runs": "glpat-x-",
    "open keys": "-----BEGIN PRIVATE KEY-----\n",
    "urls": "a://b:",
    "phrases": "Bearer x.",
    "digits": "4242 ",
    "shared prefixes": "a",
    "url passwords cut short": "a://b:c/d ",
    "api key headers": "X-Api-Key:",
    "digests in values": 'Digest a=", digest b=", c=", ',
    "curl options": "curl -u 'a:",
}
HOSTILE_VALUES = ["a" * 40 + "b", "a" * 20 + "c"] + ["a" * k + "d" for k in range(5, 60, 7)]


def hostile(rounds):
    """The hostile texts masked as bytes: the time for 4x the text should
    be about 4x (the machine's caches blur it; --callgrind counts)."""
    shapes = HOSTILE
    d = Detector(HOSTILE_VALUES, formats=["all", "card"])
    contenders = {}
    for name, unit in shapes.items():
        for size in (200_000, 800_000):
            text = (unit * (size // len(unit))).encode()
            contenders[f"{name} {size}"] = lambda text=text: d.mask(text)
    med, samples = interleaved(contenders, rounds)
    print("hostile texts: time for 800 kB over time for 200 kB (linear: about 4)")
    print("  " + ", ".join(f"{name}: x{ratio(samples, name + ' 800000', name + ' 200000'):.1f} "
                           f"({0.8 / (med[name + ' 800000'] / 1e9):.0f} MB/s)" for name in shapes))


CALLGRIND_CHILD = """
import sys
from velmora.detect import Detector
sys.path.insert(0, {here!r})
from bench_detect import HOSTILE, HOSTILE_VALUES
d = Detector(HOSTILE_VALUES, formats=["all", "card"])
unit = HOSTILE[{shape!r}]
text = (unit * ({size} // len(unit))).encode()
d.mask(b"warm")
if {run}:
    d.mask(text)
"""


def instructions(shape, size, run):
    import os
    import subprocess

    code = CALLGRIND_CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), shape=shape, size=size, run=run)
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", code],
                          capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))


def callgrind():
    """Instructions of one mask of each hostile text, 100 kB and 400 kB (a
    run that masks it minus one that does not)."""
    print("hostile texts, instructions for 400 kB over 100 kB (linear: 4)")
    for shape in HOSTILE:
        cost = [instructions(shape, size, True) - instructions(shape, size, False) for size in (100_000, 400_000)]
        print(f"  {shape}: {cost[0] / 1e5:.0f} and {cost[1] / 4e5:.0f} per byte, x{cost[1] / cost[0]:.2f}")


def command_line(rounds):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import corpora
    log, hidden = corpora.api_log(64 << 20)
    lines, keys = corpora.documents_as_lines(32 << 20)
    command = [sys.executable, "-m", "velmora", "--lines", "-q", "-o", os.devnull]
    with tempfile.TemporaryDirectory() as folder:
        for name, data, flags in [("API log", log, [f"--hide={k}" for k in hidden]),
                                  ("JSON corpora as lines", lines, [f"--hide={k}" for k in keys[:8]])]:
            path = os.path.join(folder, "in.jsonl")
            with open(path, "wb") as f:
                f.write(data)
            plain = command + flags + [path]
            contenders = {"--lines": lambda: subprocess.run(plain, check=True),
                          "--lines --detect all": lambda: subprocess.run(plain + ["--detect", "all"], check=True)}
            med, samples = interleaved(contenders, rounds)
            mb = len(data) / 1e6
            print(f"velmora on the {name} ({mb:.0f} MB), one process per run")
            for contender in contenders:
                print(f"  {contender:22s} {mb / (med[contender] / 1e9):8.1f} MB/s")
            print(f"  --detect all runs at {ratio(samples, '--lines', '--lines --detect all'):.2f} of the speed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--cli", action="store_true")
    opts = parser.parse_args()
    if opts.callgrind:
        callgrind()
        return
    if opts.cli:
        command_line(opts.rounds)
        return
    against_python(opts.rounds)
    flat_in_values(opts.rounds)
    throughput(opts.rounds)
    hostile(opts.rounds)
    command_line(opts.rounds)


if __name__ == "__main__":
    main()
