"""An adversarial review of the velmora command for secrets in what it writes.

Each property checks the command against a reference written here in plain
Python: what a set of rules hides is decided by a small model of its own
(json.loads of the input, the rules and paths matched by hand), and a
secret is a unique token, so "it leaked" is a byte search of the output.
Runs are in this process (``velmora.cli.main``, with the read block made
tiny so that every line and every secret crosses a block's end), except
where a signal, a pipe or the standard streams are the point.
"""

from __future__ import annotations

import bz2
import contextlib
import gzip
import io
import itertools
import json
import lzma
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velmora import cli
from velmora.cli import reading, runs, sniffing
from velmora.detect import Detector
from velmora.rules import DEFAULT_DENYLIST, RuleNoTrustOmitter, RuleOmitter
from velmora.scan import scan

COMMAND = [sys.executable, "-m", "velmora"]
BOM = b"\xef\xbb\xbf"
FAST = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# ---- Running the command -------------------------------------------------------------


@contextlib.contextmanager
def read_block(size):
    """The command's read block (1 MiB) made `size` bytes for a while."""
    saved = reading.BLOCK, runs.BLOCK
    reading.BLOCK = runs.BLOCK = size
    try:
        yield
    finally:
        reading.BLOCK, runs.BLOCK = saved


class Workdir:
    """A directory for the runs of one test (hypothesis examples share it)."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-review-")
        self.path = self.tmp.name

    def file(self, name, data):
        path = os.path.join(self.path, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def read(self, name):
        path = os.path.join(self.path, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def clear(self, *names):
        for name in names:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.path, name))

    def run(self, argv, data, block=None, name="in"):
        """``velmora ARGV IN -o OUT`` in this process: (status, output bytes
        or None, standard error)."""
        self.clear("out", "rejects")
        source = self.file(name, data)
        err = io.StringIO()
        with read_block(block or reading.BLOCK), contextlib.redirect_stderr(err):
            status = cli.main([*argv, source, "-o", os.path.join(self.path, "out")])
        return status, self.read("out"), err.getvalue()


@pytest.fixture
def work():
    w = Workdir()
    yield w
    w.tmp.cleanup()


def velmora(*args, stdin=b"", cwd=None, timeout=120):
    proc = subprocess.run(COMMAND + [str(a) for a in args], input=stdin, cwd=cwd, capture_output=True,
                          timeout=timeout, check=False)
    assert b"Traceback" not in proc.stderr, proc.stderr.decode()
    return proc.returncode, proc.stdout, proc.stderr.decode()


# ---- Secrets: unique tokens -------------------------------------------------------------

_serial = itertools.count()


def token(kind="S"):
    """A value that appears nowhere else: its first seven characters are
    searched for in the output (masks show at most three of its last)."""
    n = next(_serial)
    return f"{kind}{n:06d}qz"


# ---- Documents, and the rules' reference ---------------------------------------------------

KEYS = ["pw", "Pw", "card", "iban", "name", "user", "a b", "list", "db_password", "X-Session", "note"]
WORDS = ["ar", "AM", "se"]
PATTERNS = ["^b$", "^us", "d$", "(?i)^IB"]
PATHS = ["$.user.name", "$..card", "$.list[1]", "$.user.*", "$['a b']", "$..iban", "$.list[*].pw", "$.note[*]"]


def documents(max_leaves=12):
    """JSON-able documents whose every str is a unique token (drawn at
    build time: hypothesis shrinks the shape, the tokens follow)."""
    scalar = st.one_of(st.just("<str>"), st.integers(-10**20, 10**20), st.booleans(), st.none(),
                       st.floats(allow_nan=False, allow_infinity=False))
    tree = st.recursive(scalar, lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.lists(st.tuples(st.sampled_from(KEYS), inner), max_size=5)),
        max_leaves=max_leaves)
    return tree.map(_fill_tokens)


def _fill_tokens(shape):
    if shape == "<str>":
        return token()
    if isinstance(shape, list) and shape and all(isinstance(x, tuple) for x in shape):
        return Pairs([(k, _fill_tokens(v)) for k, v in shape])
    if isinstance(shape, list):
        return [_fill_tokens(x) for x in shape]
    return shape


class Pairs(list):
    """An object as its members in order, duplicate keys kept."""


def dumps(value, rnd_escape=False):
    """JSON text of a document; keys may be written with \\u escapes."""
    if isinstance(value, Pairs):
        members = []
        for k, v in value:
            key = json.dumps(k)
            if rnd_escape and k[:1].isalpha():
                key = f'"\\u{ord(k[0]):04x}' + key[2:]
            members.append(f"{key}: {dumps(v, rnd_escape)}")
        return "{" + ", ".join(members) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(dumps(v, rnd_escape) for v in value) + "]"
    return json.dumps(value)


def parse_path(path):
    steps = []
    for m in re.finditer(r"\.\.(\w+)|\.(\w+)|\['([^']*)'\]|\.\*|\[\*\]|\[(\d+)\]", path[1:]):
        if m[1]:
            steps.append(("deep", m[1]))
        elif m[2] or m[3] is not None:
            steps.append(("member", m[2] or m[3]))
        elif m[4]:
            steps.append(("index", int(m[4])))
        else:
            steps.append(("any", None))
    return steps


def path_selects(steps, where):
    if not steps:
        return not where
    kind, arg = steps[0]
    if kind == "deep":
        return any(where[i] == arg and path_selects(steps[1:], where[i + 1:]) for i in range(len(where))
                   if isinstance(where[i], str))
    if not where:
        return False
    here = where[0]
    ok = (kind == "any" or (kind == "member" and isinstance(here, str) and here == arg)
          or (kind == "index" and isinstance(here, int) and here == arg))
    return ok and path_selects(steps[1:], where[1:])


class Rules:
    """What a rule configuration hides, decided without velmora."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.paths = [parse_path(p) for p in cfg["paths"]]

    def key_matches(self, key):
        c = self.cfg
        folded = key.casefold()
        return (key in c["keys"] or (c["ignore_case"] and folded in {k.casefold() for k in c["keys"]})
                or any(w.casefold() in folded for w in c["contains"])
                or any(re.search(p, key) for p in c["patterns"])
                or (c["defaults"] and not c["trust"] and self.denied(key)))

    def denied(self, key):
        return any(w in key.casefold() for w in DEFAULT_DENYLIST)

    def selected(self, where):
        return any(path_selects(steps, where) for steps in self.paths)

    def hidden_strings(self, doc):
        """(hidden, shown): the tokens the configuration must hide, and those it
        must leave as they are."""
        hidden, shown = [], []
        trust, whole, defaults = self.cfg["trust"], self.cfg["whole"], self.cfg["defaults"]

        def walk(value, where, hide, inside):
            if isinstance(value, str):
                (hidden if hide else shown).append(value)
            elif whole and hide and isinstance(value, list):
                hidden.extend(strings(value))
            elif isinstance(value, Pairs):
                for key, member in value:
                    here = [*where, key]
                    chosen = self.selected(here)
                    if not trust:
                        verdict = inside or chosen or self.key_matches(key)
                    elif inside or chosen:  # trusted by a path, unless a default word denies the key
                        verdict = defaults and self.denied(key)
                    else:
                        verdict = not self.key_matches(key) or (defaults and self.denied(key))
                    walk(member, here, verdict, inside or chosen)
            elif isinstance(value, list):
                for i, item in enumerate(value):
                    chosen = self.selected([*where, i])
                    verdict = (hide or chosen) if not trust else hide and not (chosen and not inside)
                    walk(item, [*where, i], verdict, inside or chosen)

        chosen = self.selected([])
        walk(doc, [], chosen != trust, chosen)
        return hidden, shown


def strings(value):
    if isinstance(value, str):
        return [value]
    if isinstance(value, Pairs):
        return [s for _, v in value for s in strings(v)]
    if isinstance(value, list):
        return [s for v in value for s in strings(v)]
    return []


def assert_hides(rules, doc, output, exactly=True):
    """No token `rules` hide is in `output`; with `exactly`, every other one is."""
    hidden, shown = rules.hidden_strings(doc)
    text = output.decode()
    leaked = [s for s in hidden if s[:7] in text]
    assert not leaked, f"in clear: {leaked}"
    lost = [s for s in shown if s not in text]
    assert not (exactly and lost), f"masked though no rule hides them: {lost}"


SCALAR = re.compile(rb'"(?:[^"\\]|\\.)*"|-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][-+]?\d+)?|true|false')


def skeleton(text):
    """The text with every scalar but null made one placeholder: what a
    mask may not change (white space, punctuation, order, nulls)."""
    return SCALAR.sub(b"V", text)


POLICY = st.fixed_dictionaries({}, optional={
    "mask": st.sampled_from(["[p]", "", "#"]), "keep_last": st.integers(1, 3),
    "numbers": st.sampled_from(["keep", "zero", "digits", "string"]),
    "booleans": st.sampled_from(["keep", "false", "string"])},
).filter(lambda p: p and not {"mask", "keep_last"} <= p.keys())


@st.composite
def configs(draw):
    """A rule configuration the command and RuleOmitter both take."""
    def subset(items, n):
        return st.lists(st.sampled_from(items), unique=True, max_size=n)

    cfg = {"keys": draw(subset(KEYS, 3)), "contains": draw(subset(WORDS, 2)), "patterns": draw(subset(PATTERNS, 2)),
           "paths": draw(subset(PATHS, 3)), "ignore_case": draw(st.booleans()), "defaults": draw(st.booleans()),
           "trust": draw(st.booleans()), "whole": False, "mask": None, "keep_last": None, "numbers": None,
           "booleans": None, "policies": {}}
    if not any(cfg[k] for k in ("keys", "contains", "patterns", "paths", "defaults")) or (
            cfg["trust"] and not cfg["keys"]):
        cfg["keys"].append("pw")  # --trust takes a key: trust is said by at least one
    mask = draw(st.sampled_from(["stars", "mask", "keep", "whole"]))
    if mask == "mask":
        cfg["mask"] = draw(st.sampled_from(["[m]", "*"]))
    elif mask == "keep":
        cfg["keep_last"] = draw(st.integers(1, 3))
    elif mask == "whole" and not cfg["trust"]:
        cfg["whole"] = True
        cfg["mask"] = draw(st.sampled_from([None, "<w>"]))
    if not cfg["whole"]:
        cfg["numbers"] = draw(st.sampled_from([None, "keep", "zero", "digits", "string"]))
        cfg["booleans"] = draw(st.sampled_from([None, "keep", "false", "string"]))
    rules = cfg["keys"] + cfg["contains"] + cfg["patterns"] + cfg["paths"]
    if not cfg["trust"] and rules:
        for rule in draw(st.lists(st.sampled_from(rules), unique=True)):
            cfg["policies"][rule] = {"mask": draw(st.sampled_from(["[w]", "x"]))} if cfg["whole"] else draw(POLICY)
    return cfg


def python_omitter(cfg):
    kind = RuleNoTrustOmitter if cfg["trust"] else RuleOmitter
    options = {k: cfg[k] for k in ("ignore_case", "contains", "patterns", "paths", "defaults", "whole", "mask",
                                   "keep_last", "numbers", "booleans") if cfg[k] is not None}
    return kind(cfg["keys"], policies=cfg["policies"] or None, **options)


def command_line(cfg, split, work):
    """The configuration as flags and a rules file: `split` says, for each
    list item (in order) and each choice, whether it goes to the file."""
    argv, toml = [], []
    for name, flag in (("keys", "--trust" if cfg["trust"] else "--hide"), ("contains", "--contains"),
                       ("patterns", "--pattern"), ("paths", "--path")):
        items = cfg[name]
        cut = split.randint(1 if name == "keys" and cfg["trust"] else 0, len(items))
        for item in items[:cut]:
            argv += [flag, item]
        if items[cut:]:
            toml.append(f"{name} = {json.dumps(items[cut:])}")
    for name in ("numbers", "booleans"):
        if cfg[name] is not None:
            if split.random() < 0.5:
                argv += [f"--{name}", cfg[name]]
            else:
                toml.append(f"{name} = {json.dumps(cfg[name])}")
    argv += [f"--{name.replace('_', '-')}" for name in ("ignore_case", "defaults", "whole") if cfg[name]]
    if cfg["mask"] is not None:
        argv += ["--mask", cfg["mask"]]
    if cfg["keep_last"] is not None:
        argv += ["--keep-last", str(cfg["keep_last"])]
    if cfg["policies"]:
        toml.append("[policies]")
        toml += [f"{json.dumps(rule)} = {{ {', '.join(f'{k} = {json.dumps(v)}' for k, v in p.items())} }}"
                 for rule, p in cfg["policies"].items()]
    if toml:
        argv += ["--rules", work.file("rules.toml", "\n".join(toml) + "\n")]
    return argv + ["--quiet"]


@FAST
@given(cfg=configs(), doc=documents(), split=st.randoms(use_true_random=False), escape=st.booleans(),
       lines=st.booleans())
def test_flags_a_rules_file_and_python_hide_the_same_and_nothing_less(cfg, doc, split, escape, lines):
    """The same rules given as flags, in a rules file, or both, give the bytes
    RuleOmitter gives in Python; the model's hidden tokens are nowhere in
    them, the others all there, and nothing but values changed."""
    # Every rule meets a value in every example: one under each key, and the
    # places the paths name, around the generated document.
    doc = Pairs([*((k, token()) for k in KEYS), ("list", [token(), token(), Pairs([("pw", token())])]),
                 ("user", Pairs([("name", token()), ("pw", [token(), 7])])), ("note", [token()]), ("x", doc)])
    work = Workdir()
    try:
        text = dumps(doc, escape).encode()
        argv = command_line(cfg, split, work)
        omitter = python_omitter(cfg)
        if lines:
            text = text + b"\r\n" + text + b"\n"
            status, out, err = work.run([*argv, "--lines"], text, block=7)
        else:
            status, out, err = work.run(argv, text, block=7)
    finally:
        work.tmp.cleanup()
    assert (status, err) == (0, "")
    assert out == (scan(omitter, text.split(b"\r\n")[0]) + b"\r\n" + scan(omitter, text.split(b"\r\n")[1])
                   if lines else scan(omitter, text))
    assert_hides(Rules(cfg), doc, out)
    if not cfg["whole"]:
        assert skeleton(out) == skeleton(text)


# ---- --text: what it cannot read it must not pass through ---------------------------------


SECRET = "hunter2-Zq9xW"
LOG = (f"2026-01-02 login ok user=ann password={SECRET}\r\n"
       "key=AKIAABCDEFGHIJKLMNOP region=eu\nGET /db?dsn=postgres://ann:Xk9-hunter2@db/app\n")


def _zstd(data):
    # A zstd frame that stores `data` raw: magic, header (single segment,
    # 1-byte content size), one last raw block.
    return b"\x28\xb5\x2f\xfd" + bytes([0x20, len(data)]) + (len(data) << 3 | 1).to_bytes(3, "little") + data


ENCODED = {
    "utf-16": lambda t: t.encode("utf-16"),
    "utf-16-le": lambda t: t.encode("utf-16-le"),
    "utf-16-be": lambda t: t.encode("utf-16-be"),
    "utf-32": lambda t: t.encode("utf-32"),
    "utf-32-le": lambda t: t.encode("utf-32-le"),
    "utf-32-be": lambda t: t.encode("utf-32-be"),
    "gzip": lambda t: gzip.compress(t.encode(), mtime=0),
    "bzip2": lambda t: bz2.compress(t.encode()),
    "xz": lambda t: lzma.compress(t.encode()),
    "zstd": lambda t: _zstd(t.encode()[:200]),
}


def secret_forms(secret):
    """The ways `secret` may stand in a text that is not UTF-8."""
    return [secret.encode(e) for e in ("utf-8", "utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be")]


@pytest.mark.parametrize("how", ENCODED)
@pytest.mark.parametrize("pipe", [False, True], ids=["file", "pipe"])
def test_text_refuses_what_it_cannot_read_rather_than_pass_its_secrets(tmp_path, how, pipe):
    """--text masks UTF-8. A log written as UTF-16 (Windows PowerShell's `>`)
    or compressed (a rotated app.log.1.gz in a glob) holds its secrets in
    bytes no detector sees: it must be refused, not copied out unmasked."""
    data = ENCODED[how](LOG)
    (tmp_path / "secrets.txt").write_text(SECRET + "\n")
    (tmp_path / "app.log").write_bytes(data)
    args = ["--text", "--detect", "all", "--secrets-file", "secrets.txt"]
    if pipe:
        status, out, err = velmora(*args, stdin=data, cwd=tmp_path)
    else:
        status, out, err = velmora(*args, "app.log", "-o", "clean.log", cwd=tmp_path)
        assert not (tmp_path / "clean.log").exists()
    for form in secret_forms(SECRET) + secret_forms("AKIAABCDEFGHIJKLMNOP"):
        assert form not in out
    assert status == 2, err
    assert out == b""
    assert err.startswith(f"velmora: {'<stdin>' if pipe else 'app.log'}: ") and err.count("\n") == 1
    assert "UTF-8" in err or "compressed" in err


@pytest.mark.parametrize("head", [b"", b"\x00", b"\x00" * 7, b"\x00" * 4096, BOM, b"\x00\x00\x00"],
                         ids=["plain", "one-nul", "seven-nuls", "page-of-nuls", "bom", "three-nuls"])
def test_text_still_reads_utf8_that_starts_oddly(work, head):
    """What is refused is recognised exactly: the NUL run a copytruncate
    rotation leaves at the start of a log is still text, and masked."""
    data = head + LOG.encode()
    tmp = work.file("secrets.txt", SECRET + "\n")
    for block in (3, 1 << 20):
        status, out, err = work.run(["--text", "--detect", "all", "--secrets-file", tmp], data, block=block)
        assert (status, err) == (0, "")
        assert out == Detector([SECRET], formats=["all"]).mask(data)
        assert SECRET.encode() not in out and out.startswith(head)


MAGIC = re.compile(rb"\x1f\x8b|\xfd7zXZ\x00|\x28\xb5\x2f\xfd|\x04\x22\x4d\x18|PK\x03\x04|7z\xbc\xaf\x27\x1c"
                   rb"|BZh[1-9]1AY&SY")
MOSTLY_ASCII = st.text(st.sampled_from("abcdefghijklmnopqrstuvwxyz0123456789 =:/\t\r\n")
                       | st.sampled_from("é€ж中😺"), min_size=4, max_size=100).filter(
    lambda t: sum(c < "\x80" for c in t) >= max(4, len(t) / 2))


@settings(max_examples=300, deadline=None)
@given(text=st.text(st.characters(blacklist_characters="\x00")), nuls=st.integers(0, 600), cut=st.integers(0, 600))
def test_utf8_text_is_never_taken_for_something_else(text, nuls, cut):
    """Text without NULs, after a run of them of any length, cut anywhere:
    only the compression magics (which no text starts with) say "not text"."""
    head = (b"\x00" * nuls + text.encode("utf-8", "surrogatepass"))[:cut]
    assert (sniffing.unreadable(head) is not None) == bool(MAGIC.match(head))


@settings(max_examples=300, deadline=None)
@given(text=MOSTLY_ASCII, encoding=st.sampled_from(["utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le",
                                                    "utf-32-be"]))
def test_utf16_and_utf32_text_is_recognised(text, encoding):
    head = text.encode(encoding)[:sniffing.SNIFF]
    assert sniffing.unreadable(head) == sniffing.UTF16_OR_32


# ---- Secrets and keys files: values that could never match ----------------------------------


@pytest.mark.parametrize("encoding", ["utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be"])
@pytest.mark.parametrize("text", [False, True], ids=["json", "text"])
def test_a_secrets_file_in_utf16_is_refused_not_taken_as_values_that_never_match(work, encoding, text):
    """Written without a byte order mark, UTF-16 is valid UTF-8 with a NUL
    after every ASCII byte: each "value" then matches nothing, and the
    secrets it was meant to mask went out in clear with exit status 0."""
    secrets = work.file("secrets.txt", f"{SECRET}\nAnother-Secret-42\n".encode(encoding))
    args = ["--text"] if text else ["--lines"]
    data = f"user=ann pw={SECRET}\n" if text else json.dumps({"msg": f"pw={SECRET}"}) + "\n"
    status, out, err = work.run([*args, "--secrets-file", secrets], data)
    assert out is None or SECRET.encode() not in out
    assert status == 2 and out is None
    assert err.startswith(f"velmora: {secrets}:1: ") and err.count("\n") == 1
    assert "NUL" in err and SECRET not in err and "Another" not in err


@pytest.mark.parametrize("encoding", ["utf-16-le", "utf-16-be"])
def test_a_keys_file_in_utf16_is_refused_not_taken_as_keys_that_never_match(work, encoding):
    keys = work.file("keys.txt", "password\ntoken\n".encode(encoding))
    status, out, err = work.run(["--keys-file", keys], json.dumps({"password": SECRET}))
    assert out is None or SECRET.encode() not in out
    assert status == 2 and out is None
    assert err.startswith(f"velmora: keys file {keys}:1: ") and "NUL" in err and err.count("\n") == 1


# ---- --rejects: the unredacted lines must not land in the output -------------------------------


BAD_LINES = (b'{"pw": "' + SECRET.encode() + b'", "n": 1}\n'
             b'{"pw": "' + SECRET.encode() + b'" "n": 2}\n'  # no comma: rejected, as it was
             b'{"pw": "x"}\n')


@pytest.mark.parametrize("where", ["stdout-dash", "stdout-dev", "same-file", "same-file-via-link", "stdout-file",
                                   "input"])
def test_rejects_never_go_where_the_redacted_output_goes(tmp_path, where):
    """--rejects keeps the bad lines as they were, secrets and all. Written to
    the output itself (standard output both, -o and --rejects naming one
    file, or standard output redirected into the rejects file), the run
    said it redacted and left secrets in its output; onto an input, it
    replaced the input with its bad lines alone."""
    (tmp_path / "in.jsonl").write_bytes(BAD_LINES)
    (tmp_path / "link").symlink_to("out.jsonl")
    args = ["--hide", "pw", "--lines", "--skip-invalid", "in.jsonl"]
    stdout = subprocess.PIPE
    if where == "stdout-dash":
        args += ["--rejects", "-"]
    elif where == "stdout-dev":
        args += ["--rejects", "/dev/stdout"]
    elif where == "same-file":
        args += ["--rejects", "out.jsonl", "-o", "out.jsonl"]
    elif where == "same-file-via-link":
        args += ["--rejects", "link", "-o", "out.jsonl"]
    elif where == "stdout-file":
        args += ["--rejects", "out.jsonl"]
        stdout = open(tmp_path / "out.jsonl", "wb")  # noqa: SIM115 - closed below
    else:
        args += ["--rejects", "in.jsonl", "-o", "out.jsonl"]
    proc = subprocess.run(COMMAND + args, cwd=tmp_path, stdout=stdout, stderr=subprocess.PIPE, timeout=120, check=False)
    if stdout is not subprocess.PIPE:
        stdout.close()
    written = (proc.stdout or b"") + ((tmp_path / "out.jsonl").read_bytes() if (tmp_path / "out.jsonl").exists()
                                      else b"")
    assert SECRET.encode() not in written, "a rejected line is in the output"
    assert (tmp_path / "in.jsonl").read_bytes() == BAD_LINES
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.splitlines()[-1].startswith(b"velmora: error: --rejects "), proc.stderr
    assert SECRET.encode() not in proc.stderr


def test_rejects_on_standard_output_next_to_an_output_file_still_work(tmp_path):
    (tmp_path / "in.jsonl").write_bytes(BAD_LINES)
    status, out, err = velmora("--hide", "pw", "--lines", "--skip-invalid", "--rejects", "-", "in.jsonl",
                               "-o", "out.jsonl", cwd=tmp_path)
    assert status == 0 and out == BAD_LINES.splitlines(keepends=True)[1]
    assert (tmp_path / "out.jsonl").read_bytes() == b'{"pw": "*************", "n": 1}\n{"pw": "*"}\n'
    assert "skipped in.jsonl:2:" in err and SECRET not in err


# ---- -o onto a descriptor ------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
@pytest.mark.parametrize("stdout", ["pipe", "append", "truncate"])
def test_output_onto_a_descriptor_writes_through_it(tmp_path, name, stdout):
    """`-o /dev/stdout` is how scripts name standard output. Into a pipe it
    failed ("No such file or directory", the descriptor's link resolved as a
    path), and into a file opened for appending (`>> log`) it replaced the
    file, and what the file held before was lost."""
    (tmp_path / "in.json").write_text(json.dumps({"pw": SECRET, "n": 1}))
    target = tmp_path / "log"
    target.write_bytes(b"before\n")
    command = COMMAND + ["--hide", "pw", "in.json", "-o", name]
    if stdout == "pipe":
        proc = subprocess.run(command, cwd=tmp_path, capture_output=True, timeout=120, check=False)
        written = proc.stdout
        expected = b'{"pw": "*************", "n": 1}'
    else:
        with open(target, "ab" if stdout == "append" else "wb") as f:
            proc = subprocess.run(command, cwd=tmp_path, stdout=f, stderr=subprocess.PIPE, timeout=120, check=False)
        written = target.read_bytes()
        expected = (b"before\n" if stdout == "append" else b"") + b'{"pw": "*************", "n": 1}'
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert written == expected
    assert sorted(os.listdir(tmp_path)) == ["in.json", "log"]


def test_an_empty_keys_file_beside_a_rules_file_with_keys_is_no_reason_to_refuse(work):
    """The refusal of an empty keys file is for a run that would mask
    nothing; the keys of a rules file mask, so the run goes on (and names
    the empty file)."""
    keys = work.file("keys.txt", "# none yet\n")
    rules = work.file("rules.toml", 'keys = ["pw"]\n')
    status, out, err = work.run(["--keys-file", keys, "--rules", rules], json.dumps({"pw": SECRET}))
    assert (status, out) == (0, b'{"pw": "*************"}')
    assert err == f"velmora: keys file {keys} holds no key\n"


# ---- --lines: blocks, chunks, threads and bad lines --------------------------------------------


LINES_CFG = {"keys": ["pw"], "contains": [], "patterns": [], "paths": ["$.list[1]"], "ignore_case": False,
             "defaults": False, "trust": False, "whole": False}
LINES_OMITTER = RuleOmitter(["pw"], paths=["$.list[1]"], numbers="digits")


def valid_json(line):
    body = line.removeprefix(BOM)
    try:
        json.loads(body.decode("utf-8"))
    except ValueError:
        return False
    return True


@st.composite
def json_lines(draw):
    """(data, lines): JSON Lines text with blank, BOM-led and broken lines,
    LF and CRLF ends and maybe no last one; `lines` holds each line's body,
    end and document (None for a broken or blank one)."""
    lines = []
    for _ in range(draw(st.integers(0, 12))):
        kind = draw(st.sampled_from(["doc", "doc", "doc", "blank", "bom", "broken"]))
        doc = draw(documents(8)) if kind != "blank" else None
        body = b"" if doc is None else dumps(doc, draw(st.booleans())).encode()
        if kind == "blank":
            body = draw(st.sampled_from([b"", b" ", b"\t ", BOM]))
        elif kind == "bom":
            body = BOM + body
        elif kind == "broken":
            at = draw(st.integers(0, len(body)))
            body = body[:at] + draw(st.sampled_from([b"{", b"]", b",", b'"', b"\\", b"\x00", b"\x01", b"x", b"\xff",
                                                      b"\xc3", b"\xed\xa0\x80", b"", BOM])) + body[at + 1:]
        end = draw(st.sampled_from([b"\n", b"\r\n"]))
        # what the line now is (a break may leave JSON, of other keys)
        doc = json.loads(body.removeprefix(BOM), object_pairs_hook=Pairs) if valid_json(body) else None
        lines.append([body.replace(b"\n", b""), end, doc])
    if lines and draw(st.booleans()):
        lines[-1][1] = b""
        if not lines[-1][0]:
            lines.pop()
    return b"".join(body + end for body, end, _ in lines), lines


def blank(body):
    return not body.removeprefix(BOM).strip(b" \t\r")


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=json_lines(), block=st.sampled_from([1, 5, 64, 1 << 20]), jobs=st.sampled_from([1, 2, 3]),
       batch=st.sampled_from([None, 1, 2]))
def test_lines_across_blocks_chunks_and_threads(case, block, jobs, batch):
    """Whatever the read block, the chunks and the threads: each good line is
    its own redaction, blank lines pass, every bad line is left out, kept
    in the rejects file exactly as it was and named by its line number on
    standard error; no hidden token is anywhere in the output, and no token
    at all in the messages."""
    data, lines = case
    work = Workdir()
    try:
        rejects = os.path.join(work.path, "rejects")
        argv = ["--hide", "pw", "--path", "$.list[1]", "--numbers", "digits", "--lines", "--skip-invalid",
                "--rejects", rejects, "--jobs", str(jobs), "--quiet"] + (["--batch-size", str(batch)] if batch else [])
        status, out, err = work.run(argv, data, block=block)
        kept = work.read("rejects")
    finally:
        work.tmp.cleanup()
    expected, bad, numbers = b"", b"", []
    for number, (body, end, doc) in enumerate(lines, 1):
        nl = b"\n" if end else b""
        if blank(body):
            expected += body + end[:-1] + nl
        elif valid_json(body):
            expected += scan(LINES_OMITTER, body + end[:-1]) + nl
        else:
            bad += body + end
            numbers.append(number)
    assert status == 0
    assert out == expected
    assert kept == bad
    reported = [int(n) for n in re.findall(r"^velmora: skipped \S+?:(\d+):\d+: invalid JSON", err, re.MULTILINE)]
    assert reported == numbers
    rules = Rules(LINES_CFG)
    for body, _, doc in lines:
        if doc is not None and valid_json(body):
            hidden, _ = rules.hidden_strings(doc)
            assert not [s for s in hidden if s[:7].encode() in out]
    assert not re.search(r"[A-Z]\d{6}qz", err)


# ---- --text: secrets across blocks ------------------------------------------------------------


REGISTERED = ["hunter2-Zq9xW", "ключ-секрет-42", "p@ss w0rd!"]
PEM_BODY = ["MIIEowIBAAKCAQEAx1", "QWERTYUIOPASDFGHJKL"]


def pem(end):
    return end.join(["-----BEGIN RSA PRIVATE KEY-----", *PEM_BODY, "-----END RSA PRIVATE KEY-----"])


TEXT_PIECES = st.one_of(
    st.sampled_from(REGISTERED), st.sampled_from([pem("\n"), pem("\r\n"), pem("\r")]),
    st.sampled_from(["\n", "\r\n", "\r", " ", "x" * 300, "plain words "]),
    st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\x00"), max_size=20))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pieces=st.lists(TEXT_PIECES, max_size=14), block=st.sampled_from([1, 2, 7, 64, 1 << 20]),
       truncated=st.booleans())
def test_text_secrets_across_blocks_and_line_ends(pieces, block, truncated):
    """A registered value or a private key block cut anywhere by the read
    block, with LF, CRLF or CR-only line ends, or a log cut inside a key:
    no registered value and no line of key material is in the output, and
    every other byte is what masking the whole text at once leaves."""
    data = "".join(pieces).encode()
    if truncated:
        data += pem("\n")[:-40].encode()
    work = Workdir()
    try:
        secrets = work.file("secrets.txt", "\n".join(REGISTERED) + "\n")
        status, out, err = work.run(["--text", "--detect", "private-key", "--secrets-file", secrets, "--quiet"],
                                    data, block=block)
    finally:
        work.tmp.cleanup()
    assert (status, err) == (0, "")
    assert out == Detector(REGISTERED, formats=["private-key"]).mask(data)
    for secret in REGISTERED + PEM_BODY:
        assert secret.encode() not in out


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(doc=documents(), at=st.integers(0, 10**6), byte=st.sampled_from([b"{", b"]", b",", b'"', b"\\", b"\x00", b"x",
                                                                       b"\xff", b"\n", b"\r\n", b" ", b""]),
       layout=st.sampled_from([[], ["--compact"], ["--indent", "3"]]))
def test_a_broken_document_is_refused_whole_and_the_message_quotes_nothing(doc, at, byte, layout):
    """A document broken anywhere: either it is still JSON (and redacted),
    or the run fails with one message naming a place, no output file, and
    no token of the text in the message."""
    text = dumps(doc).encode()
    at %= len(text) + 1
    broken = text[:at] + byte + text[at + 1:]
    work = Workdir()
    try:
        status, out, err = work.run(["--hide", "pw", "--path", "$..card", *layout], broken)
    finally:
        work.tmp.cleanup()
    if valid_json(broken):
        assert (status, err) == (0, "")
        # (a token the break made hold an escape is not searched for as written)
        assert_hides(Rules({**LINES_CFG, "paths": ["$..card"]}), json.loads(broken, object_pairs_hook=Pairs), out,
                     exactly=False)
    else:
        assert status == 2 and out is None
        assert re.fullmatch(r"velmora: \S+:\d+:\d+: invalid JSON at line \d+, column \d+: [^\n]*\n", err), err
        assert not re.search(r"[A-Z]\d{6}qz", err)


# ---- Signals mid-run --------------------------------------------------------------------------


@pytest.mark.parametrize("mode, how, unnamed", [
    (["--lines", "--skip-invalid", "--jobs", "2"], signal.SIGINT, True),
    (["--lines", "--skip-invalid"], signal.SIGTERM, False),
    (["--text", "--secrets-file", "secrets.txt"], signal.SIGTERM, True),
    (["--text", "--secrets-file", "secrets.txt"], signal.SIGINT, False),
], ids=["lines-jobs-int", "lines-term-named", "text-term", "text-int-named"])
def test_a_signal_mid_run_leaves_nothing_unredacted_anywhere(tmp_path, mode, how, unnamed):
    """Killed while a pipe still feeds it: what reached standard output is
    redacted, and neither -o's file, nor --rejects' file (which holds lines
    as they were), nor a temporary of either is left, with or without
    unnamed temporaries."""
    (tmp_path / "secrets.txt").write_text(SECRET + "\n")
    record = json.dumps({"pw": SECRET, "msg": f"pw={SECRET}", "pad": "x" * 200}).encode() + b"\n"
    bad = b'{"pw": "' + SECRET.encode() + b'" broken}\n'
    lines = "--lines" in mode
    extra = ["--hide", "pw", "--secrets-file", "secrets.txt", "--rejects", "rejects.jsonl"] if lines else []
    outputs = [[], ["-o", "out"]]
    prelude = "" if unnamed else "import os; del os.O_TMPFILE; "
    for output in outputs:
        code = prelude + "import sys; from velmora.cli import main; sys.exit(main(sys.argv[1:]))"
        proc = subprocess.Popen([sys.executable, "-c", code, *mode, *extra, "-", *output], cwd=tmp_path,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = []
        reader = threading.Thread(target=lambda p=proc, g=got: g.extend(
            iter(lambda: os.read(p.stdout.fileno(), 1 << 16), b"")))
        reader.start()
        proc.stdin.write((record * 200 + bad) * 20)
        proc.stdin.write(record[:40])  # and a line left open: the run waits for the rest
        proc.stdin.flush()
        deadline = time.monotonic() + 1.5
        while not got and time.monotonic() < deadline:  # once it is under way, or surely reading
            time.sleep(0.05)
        time.sleep(0.2)
        proc.send_signal(how)
        status = proc.wait(timeout=60)
        reader.join(timeout=60)
        proc.stdin.close()
        assert status == 128 + how, proc.stderr.read()
        assert SECRET.encode() not in b"".join(got)
        assert sorted(os.listdir(tmp_path)) == ["secrets.txt"]


# ---- -o onto the input itself -------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["document", "lines", "text"])
@pytest.mark.parametrize("through_link", [False, True], ids=["file", "link"])
def test_output_onto_its_own_input_replaces_it_redacted_or_not_at_all(tmp_path, mode, through_link):
    """Redacting a file in place (-o naming the input, or a link to it):
    afterwards it holds the redacted text with its mode (0600 stays 0600),
    or, when the input turns out bad halfway, exactly what it held before;
    never a mix, never a temporary beside it."""
    secrets = tmp_path / "secrets.txt"
    secrets.write_text(SECRET + "\n")
    good = {"document": json.dumps({"pw": SECRET, "n": [1, 2]}).encode(),
            "lines": (json.dumps({"pw": SECRET}) + "\n").encode() * 3000,
            "text": f"user=ann pw={SECRET}\n".encode() * 3000}[mode]
    bad = {"document": good[:-1], "lines": good + b'{"pw": "' + SECRET.encode() + b'" x}\n',
           "text": b"\x1f\x8b" + good}[mode]
    args = {"document": ["--hide", "pw"], "lines": ["--hide", "pw", "--lines"],
            "text": ["--text", "--secrets-file", str(secrets)]}[mode]
    target = tmp_path / "data"
    name = tmp_path / "link" if through_link else target
    if through_link:
        name.symlink_to("data")
    for data, ok in ((bad, False), (good, True)):
        target.write_bytes(data)
        target.chmod(0o600)
        status, out, err = velmora(*args, name, "-o", name, cwd=tmp_path)
        assert (status == 0) == ok, err
        assert out == b""
        after = target.read_bytes()
        assert after == data if not ok else (SECRET.encode() not in after and len(after.splitlines()) ==
                                             len(data.splitlines()))
        assert os.stat(target).st_mode & 0o777 == 0o600
        assert name.is_symlink() == through_link
        assert sorted(os.listdir(tmp_path)) == sorted(["data", "secrets.txt"] + (["link"] if through_link else []))


@pytest.mark.parametrize("existing, unnamed", [(None, True), (None, False), (0o644, True), (0o600, False)])
def test_a_new_rejects_file_is_private_to_its_owner(tmp_path, existing, unnamed):
    """The rejects file holds lines as they were, secrets and all. Made new
    under the usual umask 022 it was readable by every user of the machine,
    unlike the input it came from; it is now made readable by its owner
    alone. An existing rejects file keeps its mode, and the output file is
    made as before."""
    (tmp_path / "in.jsonl").write_bytes(BAD_LINES)
    (tmp_path / "in.jsonl").chmod(0o600)
    if existing is not None:
        (tmp_path / "rejects.jsonl").write_bytes(b"old\n")
        (tmp_path / "rejects.jsonl").chmod(existing)
    code = ("import os, sys; os.umask(0o022); " + ("" if unnamed else "del os.O_TMPFILE; ")
            + "from velmora.cli import main; sys.exit(main(sys.argv[1:]))")
    proc = subprocess.run([sys.executable, "-c", code, "--hide", "pw", "--lines", "--skip-invalid", "--rejects",
                           "rejects.jsonl", "in.jsonl", "-o", "out.jsonl"], cwd=tmp_path, capture_output=True,
                          timeout=120, check=False)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "rejects.jsonl").read_bytes() == BAD_LINES.splitlines(keepends=True)[1]
    assert os.stat(tmp_path / "rejects.jsonl").st_mode & 0o777 == (0o600 if existing is None else existing)
    assert os.stat(tmp_path / "out.jsonl").st_mode & 0o777 == 0o644


@pytest.mark.parametrize("args", [["--lines", "--hide", "pw", "--jobs", "1"],
                                  ["--lines", "--hide", "pw", "--jobs", "2"], ["--text"]],
                         ids=["lines", "lines-jobs", "text"])
def test_what_was_read_from_a_quiet_pipe_is_written_before_more_comes(tmp_path, args):
    """`tail -f app.jsonl | velmora --lines ...`: the lines read so far are
    written while the pipe is quiet. They waited in the output's buffer
    (and, with threads, in the queue of results) until more input came, or
    for as long as the log was quiet."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    (tmp_path / "secrets.txt").write_text(SECRET + "\n")
    args = [*args, "--detect", "all", "--secrets-file", tmp_path / "secrets.txt"]
    proc = subprocess.Popen(COMMAND + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    line = (b'{"pw": "' + SECRET.encode() + b'", "key": "AKIAABCDEFGHIJKLMNOP"}\n')
    try:
        got = []
        reader = threading.Thread(target=lambda: got.append(proc.stdout.readline()))
        reader.start()
        proc.stdin.write(line)
        proc.stdin.flush()
        reader.join(timeout=30)
        assert got and got[0] and SECRET.encode() not in got[0] and b"AKIA" not in got[0]
        assert len(got[0]) == len(line)
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == 0


# ---- Keys given with a backslash ----------------------------------------------------------------


def written(key, how):
    """`key` as a JSON string's body, each character escaped or not by `how`."""
    out = []
    for c, escape in zip(key, itertools.cycle(how or [False])):
        if c in '"\\':
            out.append("\\" + c)
        elif escape:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return "".join(out)


@settings(max_examples=150, deadline=None)
@given(keys=st.lists(st.text("aw\\\"u0", min_size=1, max_size=4), min_size=1, max_size=4, unique=True),
       how=st.lists(st.booleans(), max_size=4), trust=st.booleans(), also_raw=st.booleans())
def test_a_key_given_with_a_backslash_is_the_key_it_spells(keys, how, trust, also_raw):
    """`--trust 'pass\\u0077ord'` trusts the key of those eleven characters,
    not the key "password" that JSON text writes as `"pass\\u0077ord"`. The
    scanner took the keys given as the raw bytes of keys written without
    escapes, so a given key holding a backslash matched the raw bytes of an
    escaped key: with --trust, a value under a key nobody trusted came out
    in clear."""
    members = [(written(k, how), k) for k in keys]
    given_keys = [raw for raw, _ in members] + (keys[:1] if also_raw else [])
    doc = "{" + ", ".join(f'"{raw}": "{token()}"' for raw, _ in members) + "}"
    work = Workdir()
    try:
        flag = "--trust" if trust else "--hide"
        status, out, err = work.run([x for k in given_keys for x in (flag, k)], doc)
    finally:
        work.tmp.cleanup()
    assert (status, err) == (0, "")
    result = json.loads(out, object_pairs_hook=Pairs)
    for (_, key), (_, value), (_, original) in zip(members, result, json.loads(doc, object_pairs_hook=Pairs)):
        hidden = (key in given_keys) != trust
        assert (value != original) == hidden, (key, given_keys, value)


@pytest.mark.parametrize("args", [[], ["--compact"], ["--lines", "--jobs", "2"]], ids=["document", "compact", "lines"])
def test_a_secret_at_the_bottom_of_deep_nesting_and_beside_huge_numbers(work, args):
    """Ten thousand levels of objects and arrays, a number of 5000 digits and
    one beyond any float: the secret at the bottom is masked, and every
    other byte is the input's (laid out anew with --compact)."""
    depth = 10_000
    big = "9" * 5000
    text = ('{"a": [' * depth + f'{{"pw": "{SECRET}", "n": -{big}.5e-99999, "m": 1e400}}' + "]}" * depth).encode()
    data = text + b"\n" + text if "--lines" in args else text
    status, out, err = work.run(["--hide", "pw", "--path", "$..m", "--numbers", "digits", *args], data, block=4096)
    assert (status, err) == (0, "")
    masked = text.replace(SECRET.encode(), b"*" * len(SECRET)).replace(b'"m": 1e400', b'"m": 8e888')
    if "--compact" in args:
        masked = masked.replace(b": ", b":").replace(b", ", b",") + b"\n"
    assert out == (masked + b"\n" + masked if "--lines" in args else masked)
