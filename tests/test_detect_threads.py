"""Threads: values added, discarded and cleared while other threads scan
long texts without the interpreter lock. Each scan sees the set of values
as it was at some moment, never half of a change. Run in subprocesses, so
that a crash shows as a failure."""

from conftest import assert_runs_clean


def test_scans_see_a_whole_set_while_values_are_added():
    # Values are added in order, so every set a scan can see is a prefix
    # of the list; the text is long enough to be scanned without the lock.
    assert_runs_clean("""
        import threading
        from velmora.detect import Detector

        values = [f"secret-value-{i:05d}" for i in range(2500)]
        text = " ".join(values) + " " + "x" * 70_000
        data = text.encode()
        d = Detector(formats=[])
        problems = []

        def add():
            for v in values:
                d.add(v)

        def scan(kind):
            for _ in range(40):
                if kind == "str":
                    found = [text[b:e] for b, e, _ in d.find(text)]
                elif kind == "bytes":
                    found = [data[b:e].decode() for b, e, _ in d.find(data)]
                else:
                    masker = d.masker()
                    out = masker.feed(data + b"\\n") + masker.finish()
                    found = values[:out.count(b"*") // 18]
                    if d.mask(text).count("*") < out.count(b"*"):
                        problems.append("a later scan saw fewer values")
                if found != values[:len(found)]:
                    problems.append((kind, len(found)))

        threads = [threading.Thread(target=add)] + [threading.Thread(target=scan, args=(k,))
                                                     for k in ("str", "bytes", "stream")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not problems, problems[:5]
        assert d.mask(text).count("*") == 18 * len(values)
    """, timeout=300)


def test_hammering_a_detector_and_a_masker_from_many_threads_does_not_crash():
    proc = assert_runs_clean("""
        import random, sys, threading
        from velmora.detect import Detector

        d = Detector(["first-secret"], formats=["all", "card"])
        text = ("AKIAABCDEFGHIJKLMNOP first-secret 4242424242424242 é€😀 " * 2000)
        data = text.encode()
        masker = d.masker()
        busy = []

        def churn(seed):
            rng = random.Random(seed)
            for i in range(300):
                v = f"value-{seed}-{rng.randrange(50)}"
                rng.choice([lambda: d.add(v), lambda: d.discard(v), lambda: d.update([v, v + "x"]),
                            lambda: d.clear() if rng.random() < 0.05 else None])()

        def scan(seed):
            rng = random.Random(seed)
            for _ in range(30):
                rng.choice([lambda: d.find(text), lambda: d.mask(data), lambda: d.mask(text)])()
                try:
                    masker.feed(data[: rng.randrange(len(data))])
                except RuntimeError as e:
                    busy.append(str(e))

        threads = [threading.Thread(target=churn, args=(s,)) for s in range(3)]
        threads += [threading.Thread(target=scan, args=(s,)) for s in range(3)]
        sys.setswitchinterval(1e-5)
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        masker.finish()
        assert all("already in use" in b for b in busy)
        print("ok", len(busy))
    """, timeout=300)
    assert proc.stdout.startswith("ok")
