"""velmora.scan with a detector: what it finds inside string values is
masked, matching the decoded text (escapes included), and every byte
outside the spans is the input's. Checked against a Python reference made
of json.loads, Detector.mask and a re-encoding of the spans alone, on
every vector path."""

import json
import re
import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import velmora.scan as vscan
from conftest import assert_no_leak
from velmora.detect import Detector
from velmora.omit import NoTrustOmitter, Omitter
from velmora.rules import RuleNoTrustOmitter, RuleOmitter
from velmora.scan import _scan_lines_into, scan, scan_lines

PATHS = vscan._paths()
KEY = "AKIA" + "ABCDEFGHIJKLMNOP"
VALUE = "hunter2-corp-db"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"
PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----"
PLANTED = [KEY, VALUE, JWT, PEM, f"postgres://ann:{VALUE}x@db/app", "Bearer abcDEF0123456789", "ghp_" + "a" * 36,
           KEY[:12], VALUE[:9], "é😀", "\"q\\", "\x01\t", "\ud800", "/", "\u00ad", "\ud7ff",
           # Shapes whose characters the JSON text may write escaped: quotes, '/'.
           "mysql://ann:pa/ss?#@db/app", 'Digest username="a\\"b", response="6629fae4"', "{'X-Api-Key': '8f2b41c0'}",
           "curl -u 'ann:pw/x y' https://h"]
NAMED = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def json_char(c):
    """The one way the scanner writes a character it re-encodes."""
    if c in NAMED:
        return NAMED[c]
    if ord(c) < 0x20 or 0xD800 <= ord(c) <= 0xDFFF:
        return f"\\u{ord(c):04x}"
    return c


def escaped_char(c):
    if ord(c) > 0xFFFF:
        high, low = divmod(ord(c) - 0x10000, 0x400)
        return f"\\u{0xD800 + high:04X}\\u{0xDC00 + low:04x}"
    return f"\\u{ord(c):04x}" if c != "/" else "\\/"


class Doc:
    """A JSON text built token by token, each str value's characters written
    raw or escaped as `escapes` draws, with what --detect must make of it."""

    def __init__(self, detector, hidden, draw_escape):
        self.detector, self.hidden, self.draw = detector, hidden, draw_escape
        self.text, self.expected = [], []

    def emit(self, same, expected=None):
        self.text.append(same)
        self.expected.append(same if expected is None else expected)

    def string_value(self, s, hide):
        chars = [escaped_char(c) if self.draw() or 0xD800 <= ord(c) <= 0xDFFF else json_char(c) for c in s]
        if hide:
            self.emit('"' + "".join(chars) + '"', '"' + "*" * len(s) + '"')
            return
        masked = self.detector.mask(s)
        spans = [(b, e) for b, e, _ in self.detector.find(s)]
        assert len(masked) == len(s)  # the policies tried keep code point counts
        out, at = [], 0
        for b, e in spans:
            out += chars[at:b]
            out.append("".join(json_char(c) for c in masked[b:e]))
            at = e
        out += chars[at:]
        self.emit('"' + "".join(chars) + '"', '"' + "".join(out) + '"')

    def value(self, v, key):
        if isinstance(v, str):
            self.string_value(v, key in self.hidden)
        elif isinstance(v, dict):
            self.emit("{")
            for i, (k, item) in enumerate(v.items()):
                self.emit((", " if i else "") + json.dumps(k) + ": ")
                self.value(item, k)
            self.emit("}")
        elif isinstance(v, list):
            self.emit("[")
            for i, item in enumerate(v):
                if i:
                    self.emit(",")
                self.value(item, key)
            self.emit("]")
        else:
            self.emit(json.dumps(v))


pieces = st.lists(st.sampled_from(PLANTED) | st.text(st.sampled_from("ab .:/=@-é\n\"\\"), max_size=4), max_size=6)
strings = pieces.map("".join)
keys = st.sampled_from(["pw", "a", "b", KEY, VALUE])
documents = st.recursive(strings | st.integers(-5, 5) | st.none(),
                         lambda inner: st.lists(inner, max_size=4) | st.dictionaries(keys, inner, max_size=4),
                         max_leaves=12)


@pytest.mark.parametrize("policy", [{}, {"keep_last": 3}])
@settings(max_examples=150, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
@given(doc=documents, escapes=st.randoms(use_true_random=False), rate=st.sampled_from([0.0, 0.3, 1.0]))
def test_scan_with_detect_equals_the_python_reference(policy, doc, escapes, rate):
    detector = Detector([VALUE], formats=["all"], **policy)
    built = Doc(detector, {"pw"}, lambda: escapes.random() < rate)
    built.value(doc, None)
    data = "".join(built.text).encode("utf-8", "surrogatepass")
    expected = "".join(built.expected).encode("utf-8", "surrogatepass")
    assert json.loads(data) == doc
    # The detector given to the scan, or the omitter's own: masked alike.
    calls = [(Omitter(["pw"]), {"detect": detector}), (RuleOmitter(["pw"], detect=detector), {}),
             (RuleOmitter(["pw"], detect=detector), {"detect": detector})]
    previous = vscan._set_path("scalar")
    try:
        for path in PATHS:
            vscan._set_path(path)
            for omitter, kw in calls:
                assert scan(omitter, data, **kw) == expected, (path, omitter)
                out, errors, lines = scan_lines(omitter, data.replace(b"\n", b" ") + b"\n", **kw)
                assert errors == [] and out == expected.replace(b"\n", b" ") + b"\n"
    finally:
        vscan._set_path(previous)


@pytest.mark.parametrize("path", PATHS)
def test_escapes_cannot_hide_a_secret_and_keys_are_never_touched(path):
    previous = vscan._set_path(path)
    try:
        d = Detector([VALUE], formats=["aws", "private-key"])
        data = (f'{{"{KEY}": "\\u0041KIA{KEY[4:10]}\\u004B{KEY[11:]}", "{VALUE}": ["x{VALUE[:4]}\\u0065{VALUE[5:]}"], '
                f'"pem": "{json.dumps(PEM)[1:-1]}", "n": 1e400, "\\u0041b": "\\/{KEY}\\/"}}').encode()
        out = scan(Omitter([]), data, detect=d)
        assert out == (f'{{"{KEY}": "{"*" * 20}", "{VALUE}": ["x{"*" * 15}"], "pem": '
                       f'"{"*" * 31}\\n{"*" * 16}\\n{"*" * 29}", "n": 1e400, "\\u0041b": "\\/{"*" * 20}\\/"}}').encode()
    finally:
        vscan._set_path(previous)


@pytest.mark.parametrize("detector, expected", [
    (Detector(formats=["aws"], mask='"\\\n'), '"k \\"\\\\\\n x"'),   # a fixed mask is written as JSON
    (Detector(formats=["aws"], mask="🔒"), '"k 🔒 x"'),
    (Detector(formats=["aws"], mask=""), '"k  x"'),
    (Detector(formats=["aws"], keep_last=2), '"k ******************OP x"'),
    (Detector(formats=[]), f'"k {KEY} x"'),
])
def test_each_mask_policy_of_the_detector(detector, expected):
    assert scan(Omitter([]), f'"k {KEY} x"'.encode(), detect=detector) == expected.encode()


@pytest.mark.parametrize("omitter, expected", [
    (Omitter(["pw"]), '{"pw": "' + "*" * 20 + '", "a": [' + '"k ' + "*" * 20 + '"], "n": 1}'),
    (NoTrustOmitter(["a"]), '{"pw": "' + "*" * 20 + '", "a": [' + '"k ' + "*" * 20 + '"], "n": 1}'),
    (RuleOmitter(["pw"], whole=True), '{"pw": "[Filtered]", "a": [' + '"k ' + "*" * 20 + '"], "n": 1}'),
    (RuleOmitter(["a"], whole=True), '{"pw": "' + "*" * 20 + '", "a": "[Filtered]", "n": 1}'),
])
def test_key_verdicts_are_as_without_detection(omitter, expected):
    data = f'{{"pw": "{KEY}", "a": ["k {KEY}"], "n": 1}}'.encode()
    assert scan(omitter, data, detect=Detector(formats=["aws"])) == expected.encode()


@pytest.mark.parametrize("omitter", [RuleOmitter(["pw"], detect=Detector([VALUE], formats=["aws"])),
                                     RuleNoTrustOmitter(["a", "n"], detect=Detector([VALUE], formats=["aws"])),
                                     RuleOmitter(paths=["$.pw"], numbers="zero", detect=Detector([VALUE], formats=["aws"]))])
def test_the_omitters_own_detector_masks_what_the_walk_masks(omitter):
    """An omitter that looks inside str values itself (a rule omitter's detect=) is followed by the scan as by
    the walk and by redacted(), through every function of the scan and on every path."""
    doc = {"pw": VALUE, "a": [f"k {KEY}", f"and {VALUE}."], "n": {"deep": [f"x{VALUE}y"]}, "k": KEY}
    data = json.dumps(doc).encode()
    walked = json.dumps(omitter.omit(json.loads(data))).encode()
    assert VALUE.encode() not in walked and KEY.encode() not in walked
    previous = vscan._set_path("scalar")
    try:
        for path in PATHS:
            vscan._set_path(path)
            assert scan(omitter, data) == walked, path
            assert scan_lines(omitter, data + b"\n" + data) == (walked + b"\n" + walked, [], 2)
            target = bytearray(4)
            size, errors, count = _scan_lines_into(omitter, data, target)
            assert bytes(target[:size]) == walked and errors == [] and count == 1
    finally:
        vscan._set_path(previous)


def test_a_detector_given_beside_a_different_own_one_is_refused():
    """The scan masks by one detector; taking either of two that differ would leave the other's spans."""
    own = Detector([VALUE])
    omitter = RuleOmitter(["pw"], detect=own)
    for call in (scan, lambda o, d, **kw: scan_lines(o, d, **kw)):
        with pytest.raises(ValueError, match="differs from the omitter's own detector"):
            call(omitter, b'"x"', detect=Detector([VALUE]))
    assert scan(omitter, f'"{VALUE}"'.encode(), detect=own) == b'"' + b"*" * len(VALUE) + b'"'


def test_lines_and_lines_into_agree_with_scan_line_by_line():
    d = Detector([VALUE], formats=["all"])
    lines = [f'{{"a": "{VALUE}"}}', '{"a": bad}', f'"{KEY}"', "", f'["\\u0041KIA{KEY[4:]}"]']
    data = "\n".join(lines).encode() + b"\n"
    out, errors, count = scan_lines(Omitter([]), data, skip_invalid=True, detect=d)
    assert count == 5 and [e.lineno for e in errors] == [2]
    assert out.split(b"\n") == [scan(Omitter([]), line.encode(), detect=d) if line else b""
                                for line in lines if "bad" not in line] + [b""]
    target = bytearray(10)
    size, errors, count = _scan_lines_into(Omitter([]), data, target, skip_invalid=True, detect=d)
    assert bytes(target[:size]) == out


@pytest.mark.parametrize("bad, message", [
    (5, "scan() detect must be a velmora.detect.Detector or None, not int"),
    (Detector().masker(), "not velmora.detect.TextMasker"),
])
def test_detect_must_be_a_detector(bad, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        scan(Omitter([]), b'"x"', detect=bad)
    with pytest.raises(TypeError, match="scan_lines"):
        scan_lines(Omitter([]), b'"x"', detect=bad)


def test_a_scan_sees_the_values_it_began_with_while_another_thread_adds():
    d = Detector([VALUE])
    data = (f'["{VALUE}", "other-secret-9"]\n' * 200_000).encode()
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            d.add("other-secret-9")
            d.discard("other-secret-9")

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for _ in range(3):
            out, _, _ = scan_lines(Omitter([]), data, detect=d)
            first = out[:out.index(b"\n")]
            # Whatever the set was when the scan began, it was one set.
            assert out == (first + b"\n") * 200_000
            assert VALUE.encode() not in out
    finally:
        stop.set()
        worker.join()


def test_no_leak_with_a_detector():
    d = Detector([VALUE], formats=["all"], keep_last=2)
    data = f'{{"a": "\\u0041KIA{KEY[4:]} {VALUE}", "b": ["{JWT}"]}}'.encode()
    assert_no_leak(lambda: scan(Omitter([]), data, detect=d))
    assert_no_leak(lambda: scan_lines(Omitter([]), data + b"\n" + data, detect=d))
    own = RuleOmitter([], detect=d)
    held = sys.getrefcount(d)
    for _ in range(50):
        scan(own, data)
    assert sys.getrefcount(d) == held  # the omitter's detector is let go after each scan
    assert_no_leak(lambda: scan(own, data))
    assert_no_leak(lambda: scan_lines(own, data + b"\n" + data, detect=d))
    with pytest.raises(ValueError):
        scan(own, data, detect=Detector([VALUE]))
    assert_no_leak(lambda: pytest.raises(ValueError, scan, own, data, detect=Detector([VALUE])))
