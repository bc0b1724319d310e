"""Compare two builds of velmora.detect in one process, interleaved.

    python bench/ab_detect.py OLD.so NEW.so [--pairs 30]
    python bench/ab_detect.py --callgrind OLD.so NEW.so

Each build's extension file is loaded as its own module (each library has
its own statics). A pair runs one case once with each build, in
alternating order; the result per case is the median of the per-pair time
ratios NEW/OLD (below 1: NEW is faster), with the quartiles of the ratios.
Drift of the machine's speed hits both builds of a pair alike. The cases
are bench_detect.py's: its log corpus masked line by line with 100 values
and every default format, and `find` on the log, prose, id and non-ASCII
corpora with nothing to find.

--callgrind counts the instructions of a `find` of each corpus with each
build under valgrind's callgrind (a run that scans it four times minus one
that scans it once, over three), which the load of the machine does not
move.
"""

import argparse
import gc
import importlib.machinery
import importlib.util
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_detect  # noqa: E402


def load_build(path, folder):
    # A copy under a name of its own, so that two identical files are two libraries.
    copy = os.path.join(folder, f"build{len(os.listdir(folder))}_{os.path.basename(path)}")
    shutil.copy(path, copy)
    loader = importlib.machinery.ExtensionFileLoader("velmora.detect", copy)
    spec = importlib.util.spec_from_file_location("velmora.detect", copy, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def corpora():
    rng = random.Random(5)
    words = bench_detect.WORDS
    return {
        "log": ("\n".join(bench_detect.log_lines(30_000)) + "\n").encode(),
        "words": " ".join(rng.choice(words) for _ in range(600_000)).encode(),
        "ids": "".join(rng.choice("abcdef0123456789-_:/ ") for _ in range(3_000_000)).encode(),
        "non-ASCII": ("données à caché — ключ " * 120_000).encode(),
    }


def cases(module):
    values = bench_detect.secrets(100)
    lines = bench_detect.log_lines(10_000, values)
    d = module.Detector(values)
    d.find("warm")
    out = {"log lines, mask": lambda: [d.mask(line) for line in lines]}
    for name, data in corpora().items():
        out[f"{name}, find"] = lambda data=data: d.find(data)
    return out


def timed(fn):
    gc.disable()
    t0 = time.process_time_ns()
    fn()
    t1 = time.process_time_ns()
    gc.enable()
    return t1 - t0


def compare(old_path, new_path, pairs):
    with tempfile.TemporaryDirectory() as folder:
        old, new = load_build(old_path, folder), load_build(new_path, folder)
        old_cases, new_cases = cases(old), cases(new)
        probe = "postgres://ann:pa/ss@db X-Api-Key: 8f2b41c07d9e4a6b AKIAIOSFODNN7ABCDEFG"
        print(f"OLD {old_path}: {old.Detector().mask(probe)}")
        print(f"NEW {new_path}: {new.Detector().mask(probe)}")
        print(f"time NEW/OLD, median of {pairs} interleaved pairs [quartiles]")
        for name in old_cases:
            ratios = []
            for k in range(pairs):
                first, second = (old_cases, new_cases) if k % 2 == 0 else (new_cases, old_cases)
                a = timed(first[name])
                b = timed(second[name])
                old_ns, new_ns = (a, b) if k % 2 == 0 else (b, a)
                ratios.append(new_ns / old_ns)
            q = statistics.quantiles(ratios, n=4)
            print(f"  {name:18s} x{statistics.median(ratios):.3f} [{q[0]:.3f}, {q[2]:.3f}]")


CALLGRIND_CHILD = """
import sys
sys.path.insert(0, {here!r})
import ab_detect
module = ab_detect.load_build({path!r}, {folder!r})
d = module.Detector(ab_detect.bench_detect.secrets(100))
data = open({corpus!r}, "rb").read()
d.find(b"warm")
for _ in range({run}):
    d.find(data)
"""


def instructions(path, corpus, runs, folder):
    code = CALLGRIND_CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), path=path, corpus=corpus, run=runs,
                                  folder=folder)
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", code],
                          capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))


def callgrind(paths):
    print("instructions per byte of one find (100 values, default formats), and NEW/OLD")
    with tempfile.TemporaryDirectory() as folder:
        for corpus, data in corpora().items():
            file = os.path.join(folder, "corpus")
            with open(file, "wb") as f:
                f.write(data)
            builds = os.path.join(folder, "builds")
            os.makedirs(builds, exist_ok=True)
            counts = [(instructions(p, file, 4, builds) - instructions(p, file, 1, builds)) / (3 * len(data))
                      for p in paths]
            ratios = "".join(f", x{c / counts[0]:.3f}" for c in counts[1:])
            print(f"  {corpus:10s} " + ", ".join(f"{c:.3f}" for c in counts) + ratios, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--pairs", type=int, default=30)
    parser.add_argument("--callgrind", action="store_true")
    opts = parser.parse_args()
    if opts.callgrind:
        callgrind(opts.builds)
    else:
        compare(opts.builds[0], opts.builds[1], opts.pairs)


if __name__ == "__main__":
    main()
