"""A plain-Python reference of the rule omitters' walks with a detector,
and a generator of data built to leak, for tests/test_review_detect_walks.py.

The model takes the key verdicts from a twin of the omitter without its
detector (the omitters' verdicts are not what is checked here), masks the
values of hidden keys by the omitter's own policy, and gives every other str
value and list item to a copy of the detector taken when the call begins, so
that a call sees one set of values whatever is added while it runs. It walks
in the order of the in-place walk: insertion order, the number test first,
then str, dict and list values, refusing subclasses where the walk does."""

import copy
import pickle
import random

from velmora.detect import Detector
from velmora.rules import RuleNoTrustOmitter, RuleOmitter

# Registered values of every str kind, and tokens of the default formats.
VALUES = ["relay-pass-2026", "ß-geheim-€x", "😀-geheimnis-9", "hunter2hunter2"]
TOKENS = [
    "AKIAIOSFODNN7ABCDEFG",
    "ghp_" + "Zq8" * 12,
    "postgres://ann:Xk9hunter@db/app",
    "glpat-" + "a1B2c3D4e5F6g7H8i9J0",
]
SECRETS = VALUES + TOKENS
NEIGHBOURS = ["", " ", "é", "€", "😀", "x", "\n", "-", "\ud800", "\x00"]
KEYS = ["password", "token", "msg", "note", "PassWord", "user_secret", "x", None]


class Sub(str):
    """A str subclass whose overrides would hide its text from a careless
    reader: the walk must look at the text itself."""

    def __str__(self):
        return "harmless"

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def __getitem__(self, i):
        return ""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


def text(rnd):
    parts = [rnd.choice(NEIGHBOURS)]
    for _ in range(rnd.randint(0, 2)):
        parts.append(rnd.choice(SECRETS) if rnd.random() < 0.7 else "plain")
        parts.append(rnd.choice(NEIGHBOURS))
    return "".join(parts)


def value(rnd, depth):
    r = rnd.random()
    if depth > 0 and r < 0.25:
        return dict_(rnd, depth - 1)
    if depth > 0 and r < 0.45:
        return [value(rnd, depth - 1) for _ in range(rnd.randint(0, 4))]
    if r < 0.75:
        return text(rnd)
    if r < 0.82:
        return Sub(text(rnd))
    return rnd.choice([7, None, 1.5, True, (text(rnd),), b"AKIAIOSFODNN7ABCDEFG"])


def dict_(rnd, depth):
    out = {}
    for _ in range(rnd.randint(0, 5)):
        k = rnd.choice(KEYS)
        v = value(rnd, depth)
        if rnd.random() < 0.03:  # a key the walk refuses under a str or a list
            k = rnd.randint(0, 3)
        out[k] = v
    return out


def data(seed, depth=3):
    """The same data for the same seed, built afresh each time."""
    rnd = random.Random(seed)
    return dict_(rnd, depth) if rnd.random() < 0.8 else [value(rnd, depth) for _ in range(rnd.randint(0, 5))]


def detectors():
    return [
        Detector(VALUES),
        Detector(VALUES, mask="[S]"),
        Detector(VALUES, formats=["all"], keep_last=3),
        Detector(),
    ]


def omitters(d):
    return [
        RuleOmitter(["password", "token"], detect=d),
        RuleOmitter(["password"], mask="[x]", contains=["secret"], detect=d),
        RuleOmitter(["token"], keep_last=2, ignore_case=True, detect=d),
        RuleOmitter(["password", None], whole=True, detect=d),
        RuleNoTrustOmitter(["msg", "note", None], detect=d),
        RuleNoTrustOmitter(["msg", "x"], whole=True, mask="#", detect=d),
    ]


def without_detector(o):
    """A twin of `o` with the same keys, rules and policy, and no detector."""
    rebuild, args, state = o.__reduce__()[:3]
    twin = rebuild(*args)
    twin.__setstate__(state[:9])
    return twin


def expect(ok, name, obj):
    """The walk's refusal of an object of the wrong type."""
    if not ok:
        raise TypeError("Expected %s, got %s" % (name, type(obj).__name__))


class Model:
    def __init__(self, omitter):
        self.o = omitter
        self.twin = without_detector(omitter)
        self.snap = None

    # ---- a call ---------------------------------------------------------------

    def omit(self, target):
        self.begin()
        return self.walk_dict(target)

    def omit_recurse(self, target, do=True):
        self.begin()
        return self.walk_list(target, bool(do))

    def redacted(self, target, do=True):
        """What redacted() must give: the in-place walk on a deep copy."""
        copied = copy.deepcopy(target)
        return self.omit(copied) if type(copied) is dict else self.omit_recurse(copied, do)

    def begin(self):
        d = self.o.detect
        # One set for the call: a copy of the detector as it is now.
        self.snap = pickle.loads(pickle.dumps(d)) if d is not None else None

    # ---- verdicts and masks ---------------------------------------------------

    def hidden(self, key):
        probe = "\x01probe\x01"
        return self.twin.omit({key: probe})[key] != probe

    def hide(self, s):
        o = self.o
        if o.mask is not None:
            return o.mask
        if o.keep_last is not None:
            n = o.keep_last
            return "*" * (len(s) - n) + s[-n:] if len(s) > n else "*" * len(s)
        return "*" * len(s)

    def look(self, s):
        """A str the verdict lets through: the detector's spans masked; the
        very object back when nothing is found."""
        if self.snap is None:
            return s
        plain = str.__str__(s)
        masked = self.snap.mask(plain)
        return s if masked == plain else masked

    # ---- the walk -------------------------------------------------------------

    @staticmethod
    def is_number(v):
        return isinstance(v, (bool, int, float, complex))

    def walk_dict(self, d):
        if d is None:
            raise AttributeError("'NoneType' object has no attribute 'items'")
        size = len(d)
        for k in list(d):
            if len(d) != size:
                raise RuntimeError("dictionary changed size during iteration")
            v = d[k]
            if self.o.whole and type(k) is str and self.hidden(k):
                d[k] = self.o.mask
                continue
            if self.is_number(v):
                continue
            if isinstance(v, str):
                expect(k is None or type(k) is str, "unicode", k)
                if not self.hidden(k):
                    d[k] = self.look(v)
                    continue
                expect(type(v) is str, "unicode", v)
                d[k] = self.hide(v)
            elif isinstance(v, dict):
                expect(type(v) is dict, "dict", v)
                d[k] = self.walk_dict(v)
            elif isinstance(v, list):
                expect(k is None or type(k) is str, "unicode", k)
                do = self.hidden(k)
                expect(type(v) is list, "list", v)
                d[k] = self.walk_list(v, do)
        if len(d) != size:
            raise RuntimeError("dictionary changed size during iteration")
        return d

    def walk_list(self, items, do):
        if items is None:
            raise TypeError("object of type 'NoneType' has no len()")
        for i in range(len(items)):
            item = items[i]
            if isinstance(item, dict):
                expect(type(item) is dict, "dict", item)
                items[i] = self.walk_dict(item)
            elif isinstance(item, list):
                expect(type(item) is list, "list", item)
                items[i] = self.walk_list(item, do)
            elif isinstance(item, str):
                if not do:
                    items[i] = self.look(item)
                    continue
                expect(type(item) is str, "unicode", item)
                items[i] = self.hide(item)
        return items


def same(a, b):
    """Equal in structure, types and text (a str subclass compared by its
    text, as its own __eq__ says nothing)."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:  # keys in order, each with its value
        a, b = list(a.items()), list(b.items())
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, str):
        return str.__str__(a) == str.__str__(b)
    return a == b


def outcome(call):
    """(result, exception type) of a call."""
    try:
        return call(), None
    except Exception as exc:  # noqa: BLE001 - the type is the result
        return None, type(exc)


def check_seed(o, seed, do=True):
    """Compare the module with the model on the data of `seed`: the in-place
    walk (result, error, and what it left in the data), and redacted()
    (result or error, and the input unchanged). Returns a list of problems."""
    problems = []
    model = Model(o)
    mine, theirs = data(seed), data(seed)
    if type(mine) is dict:
        got, got_exc = outcome(lambda: o.omit(mine))
        want, want_exc = outcome(lambda: model.omit(theirs))
    else:
        got, got_exc = outcome(lambda: o.omit_recurse(mine, do))
        want, want_exc = outcome(lambda: model.omit_recurse(theirs, do))
    if got_exc is not want_exc or not same(mine, theirs) or (got_exc is None and got is not mine):
        problems.append(("in place", seed, got_exc, want_exc))
    source, before = data(seed), data(seed)
    r_got, r_exc = outcome(lambda: __import__("velmora.redact").redact.redacted(o, source, do))
    r_want, r_want_exc = outcome(lambda: model.redacted(data(seed), do))
    if r_exc is not r_want_exc or (r_exc is None and not same(r_got, r_want)) or not same(source, before):
        problems.append(("redacted", seed, r_exc, r_want_exc))
    return problems


def run_seeds(seeds):
    """Every omitter of every detector over `seeds`; the problems found."""
    problems = []
    for d in detectors():
        for o in omitters(d):
            for seed in seeds:
                problems += [(repr(o.__class__.__name__), p) for p in check_seed(o, seed, do=seed % 3 != 0)]
    return problems
