"""Rule omitters with a detector: every str value the key verdicts let
through, and every such list item, has the detector's spans masked, in the
in-place walk and in redacted() alike; keys never change."""

import copy
import json
import pickle
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import assert_no_leak, assert_runs_clean
from velmora.detect import Detector
from velmora.redact import redacted
from velmora.rules import RuleNoTrustOmitter, RuleOmitter

VALUES = ["relay-pass-2026", "ß-geheim-€-😀x", "hunter2hunter2"]
TOKENS = ["AKIAIOSFODNN7ABCDEFG", "ghp_" + "R4nd0mT0k3n" * 3 + "abc", "postgres://ann:Xk9hunter@db/app"]
SECRETS = VALUES + TOKENS
NEIGHBOURS = ["", " ", "é", "€", "😀", "x", "\n"]


def detectors():
    return {
        "stars": Detector(VALUES),
        "fixed": Detector(VALUES, mask="[S]"),
        "keep": Detector(VALUES, formats=["all"], keep_last=3),
    }


def omitters(d):
    return {
        "hide": RuleOmitter(["password", "token"], detect=d),
        "fixed": RuleOmitter(["password"], mask="[x]", detect=d),
        "keep": RuleOmitter(["token"], keep_last=2, detect=d),
        "whole": RuleOmitter(["password"], whole=True, detect=d),
        "trust": RuleNoTrustOmitter(["msg", "note", None], detect=d),
    }


# ---- The plain-Python model ----------------------------------------------------------


def key_mask(o, s):
    if o.mask is not None:
        return o.mask
    if o.keep_last is not None and len(s) > o.keep_last:
        return "*" * (len(s) - o.keep_last) + s[-o.keep_last:]
    return "*" * len(s)


def hidden(o, k):
    keys = list(o.keys or ())
    return (k not in keys) if isinstance(o, RuleNoTrustOmitter) else (k in keys)


def model_dict(o, d, x):
    out = {}
    for k, v in x.items():
        if o.whole and isinstance(k, str) and hidden(o, k):
            out[k] = o.mask
        elif isinstance(v, str):
            out[k] = key_mask(o, v) if hidden(o, k) else d.mask(v)
        elif isinstance(v, dict):
            out[k] = model_dict(o, d, v)
        elif isinstance(v, list):
            out[k] = model_list(o, d, v, hidden(o, k))
        else:
            out[k] = v
    return out


def model_list(o, d, x, do):
    out = []
    for v in x:
        if isinstance(v, str):
            out.append(key_mask(o, v) if do else d.mask(v))
        elif isinstance(v, dict):
            out.append(model_dict(o, d, v))
        elif isinstance(v, list):
            out.append(model_list(o, d, v, do))
        else:
            out.append(v)
    return out


# ---- Generated data ---------------------------------------------------------------------

text = st.lists(
    st.one_of(st.sampled_from(SECRETS), st.sampled_from(NEIGHBOURS),
              st.text(st.sampled_from("ab -:/é€😀AKI_0"), max_size=8)),
    max_size=4).map("".join)
keys = st.sampled_from(["password", "token", "msg", "note", "AKIAIOSFODNN7ABCDEFG", "relay-pass-2026", "é€😀", None])
leaves = st.one_of(text, st.integers(-3, 3), st.none(), st.booleans(), st.floats(0, 1))
data = st.recursive(leaves, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                    st.dictionaries(keys, inner, max_size=5)),
                    max_leaves=25)
dicts = st.dictionaries(keys, data, max_size=6)

DETECTORS = detectors()
GENERATED = settings(derandomize=True, max_examples=120, deadline=None,
                     suppress_health_check=[HealthCheck.too_slow])


@pytest.mark.parametrize("dname", sorted(DETECTORS))
@pytest.mark.parametrize("oname", sorted(omitters(None)))
@GENERATED
@given(x=dicts)
def test_walks_match_the_model(dname, oname, x):
    d = DETECTORS[dname]
    o = omitters(d)[oname]
    before = copy.deepcopy(x)
    expected = model_dict(o, d, x)
    copied = redacted(o, x)
    assert x == before  # copy-on-write leaves the input alone
    if expected == x:
        assert copied is x
    walked = copy.deepcopy(x)
    assert o.omit(walked) is walked
    assert walked == expected
    assert copied == expected
    assert list(walked) == list(x)  # keys unchanged, in order


@pytest.mark.parametrize("do", [True, False])
@pytest.mark.parametrize("oname", ["hide", "trust", "keep"])
@GENERATED
@given(x=st.lists(data, max_size=5))
def test_list_walks_match_the_model(oname, do, x):
    d = DETECTORS["stars"]
    o = omitters(d)[oname]
    before = copy.deepcopy(x)
    expected = model_list(o, d, x, do)
    assert redacted(o, x, do) == expected
    assert x == before
    walked = copy.deepcopy(x)
    assert o.omit_recurse(walked, do) == expected


# ---- Planted secrets ----------------------------------------------------------------------


@pytest.mark.parametrize("secret", SECRETS)
@pytest.mark.parametrize("left, right", [("", ""), ("é", "é "), ("€ ", " €"), ("😀 ", " 😀"), ("x y ", "\n")])
@pytest.mark.parametrize("walk", ["omit", "redacted"])
def test_planted_secrets_are_masked_everywhere(secret, left, right, walk):
    d = Detector(VALUES)
    o = RuleOmitter(["password"], detect=d)
    line = left + secret + right
    x = {"msg": line, "list": [line, 7, [line]], "nested": {"deeper": {None: line}}, "password": line, secret: "k"}
    got = o.omit(copy.deepcopy(x)) if walk == "omit" else redacted(o, x)
    masked = d.mask(line)
    if line != masked:  # a token glued to a word is no token
        assert secret not in masked
    assert got == {"msg": masked, "list": [masked, 7, [masked]], "nested": {"deeper": {None: masked}},
                   "password": "*" * len(line), secret: "k"}
    assert list(got) == list(x)


@pytest.mark.parametrize("walk", ["omit", "redacted"])
def test_str_subclasses_are_looked_at_through_their_text(walk):
    class S(str):
        pass

    o = RuleOmitter(["password"], detect=Detector(VALUES))
    fine = S("nothing here")
    x = {"a": S("pw relay-pass-2026"), "b": fine, "l": [S("hunter2hunter2"), fine]}
    got = o.omit(x) if walk == "omit" else redacted(o, x)
    assert got == {"a": "pw ***************", "b": fine, "l": ["**************", fine]}
    assert type(got["a"]) is str and got["b"] is fine and got["l"][1] is fine
    with pytest.raises(TypeError, match="Expected unicode, got S"):  # a hidden one is refused, as ever
        o.omit({"password": S("x")}) if walk == "omit" else redacted(o, {"password": S("x")})


def test_nothing_found_allocates_nothing_and_copies_nothing():
    o = RuleOmitter(["password"], detect=Detector(VALUES))
    value = "a plain value of some length"
    x = {"a": value, "l": [value, {"b": value}]}
    assert redacted(o, x) is x
    o.omit(x)
    assert x["a"] is value and x["l"][0] is value and x["l"][1]["b"] is value


def test_without_a_detector_nothing_changes():
    x = {"msg": "relay-pass-2026 AKIAIOSFODNN7ABCDEFG", "l": ["relay-pass-2026"]}
    for o in (RuleOmitter(["password"]), RuleOmitter(["password"], detect=None), RuleNoTrustOmitter(["msg", "l"])):
        assert o.detect is None
        assert redacted(o, x) is x
        assert o.omit(copy.deepcopy(x)) == x


# ---- The argument, repr, pickles -----------------------------------------------------------


@pytest.mark.parametrize("cls", [RuleOmitter, RuleNoTrustOmitter])
@pytest.mark.parametrize("bad", [5, "relay-pass-2026", Detector.mask, object()])
def test_a_detect_argument_must_be_a_detector(cls, bad):
    with pytest.raises(TypeError, match="^detect must be a velmora.detect.Detector or None, not "):
        cls(detect=bad)
    o = cls(["k"], detect=Detector(VALUES))
    with pytest.raises(TypeError):
        o.__init__(["j"], detect=bad)
    assert o.keys == ("k",) and len(o.detect) == len(VALUES)  # a failed __init__ changes nothing


@pytest.mark.parametrize("cls", [RuleOmitter, RuleNoTrustOmitter])
def test_repr_shows_the_detector_never_its_values(cls):
    d = Detector(VALUES, formats=["aws"], mask="[S]")
    o = cls(["k"], detect=d)
    assert o.detect is d
    assert repr(o) == f"{cls.__name__}(['k'], detect={d!r})"
    assert not any(v in repr(o) for v in VALUES)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("cls", [RuleOmitter, RuleNoTrustOmitter])
def test_pickles_carry_the_detector(cls, protocol):
    o = cls(["password"], contains=["tok"], mask="[x]", detect=Detector(VALUES, formats=["aws"], keep_last=2))
    back = pickle.loads(pickle.dumps(o, protocol))
    assert type(back) is cls and repr(back) == repr(o)
    assert back.detect is not o.detect and len(back.detect) == len(VALUES)
    x = {"password": "pw", "msg": "relay-pass-2026 AKIAIOSFODNN7ABCDEFG", "l": ["hunter2hunter2"]}
    assert back.omit(copy.deepcopy(x)) == o.omit(copy.deepcopy(x))
    assert copy.copy(o).detect is o.detect
    assert copy.deepcopy(o).detect is not o.detect


@pytest.mark.parametrize("cls", [RuleOmitter, RuleNoTrustOmitter])
def test_states_without_a_detector_keep_their_shape(cls):
    # Nine items, as pickles made before detectors hold; a tenth is the detector.
    plain = cls(["k"], contains=["w"])
    assert len(plain.__reduce__()[2]) == 9
    o = cls(["k"], detect=Detector(VALUES))
    state = o.__reduce__()[2]
    assert len(state) == 10 and state[9] is o.detect
    o.__setstate__(plain.__reduce__()[2])
    assert o.detect is None and o.contains == ("w",)
    with pytest.raises(TypeError, match="^detect must be"):
        o.__setstate__(state[:9] + ("not a detector",))
    assert o.detect is None


# ---- What runs mid-walk -------------------------------------------------------------------

MID_WALK = """
    import copy, gc, sys
    from velmora.detect import Detector
    from velmora.redact import redacted
    from velmora.rules import RuleOmitter

    d = Detector(["known-secret-1"], formats=[], mask="[S]")
    o = RuleOmitter(["drop"], whole=True, detect=d)

    class Finaliser:
        def __init__(self, action):
            self.action = action
        def __del__(self):
            self.action()

    def change():
        global d
        d.add("added-secret-2")
        d.discard("known-secret-1")
        o.__init__(["drop"], whole=True)  # no detector: the last reference but the call's
        del d
        gc.collect()

    late = "known-secret-1 added-secret-2"
    x = {"a": "x known-secret-1", "drop": Finaliser(change), "b": late, "n": {"c": [late, {"e": late}]}}
    assert o.omit(x) is x
    # The call masks by the values it began with, whatever its finaliser did,
    # at every level.
    seen = "[S] added-secret-2"
    assert x == {"a": "x [S]", "drop": "[Filtered]", "b": seen, "n": {"c": [seen, {"e": seen}]}}, x
    assert o.detect is None
    assert o.omit({"b": "known-secret-1"}) == {"b": "known-secret-1"}

    # A call made from the finaliser is a call of its own: it sees the values as they are.
    d2 = Detector(["known-secret-1"], formats=[])
    o2 = RuleOmitter(["drop"], whole=True, detect=d2)
    inner = {}
    def nested():
        d2.add("added-secret-2")
        inner.update(o2.omit({"i": "added-secret-2 known-secret-1"}))
    y = {"drop": Finaliser(nested), "b": ["added-secret-2 known-secret-1"]}
    o2.omit(y)
    assert inner == {"i": "************** **************"}, inner
    assert y["b"] == ["added-secret-2 **************"], y

    # The same in a copy-on-write walk, with the number test's __class__ as the foreign code.
    d3 = Detector(["known-secret-1"], formats=[])
    o3 = RuleOmitter([], detect=d3)
    class Sneaky:
        @property
        def __class__(self):
            d3.add("added-secret-2")
            d3.discard("known-secret-1")
            return Sneaky
    z = {"a": "known-secret-1", "s": Sneaky(), "b": {"c": ["known-secret-1 added-secret-2"]}}
    got = redacted(o3, z)
    assert got["a"] == "*" * 14 and got["b"] == {"c": ["*" * 14 + " added-secret-2"]}, got
    print("ok")
"""


def test_values_changed_mid_walk_reach_the_next_call_only():
    assert assert_runs_clean(MID_WALK).stdout.strip() == "ok"


def test_overrides_walk_with_the_detector():
    class Sub(RuleOmitter):
        def omit(self, target):
            return super().omit(target)

        def omit_recurse(self, target, do=True):
            return super().omit_recurse(target, do)

    o = Sub(["password"], detect=Detector(VALUES))
    x = {"a": {"b": ["relay-pass-2026"]}, "password": "p", "c": [{"d": "x hunter2hunter2"}]}
    expected = {"a": {"b": ["*" * 15]}, "password": "*", "c": [{"d": "x " + "*" * 14}]}
    assert redacted(o, x) == expected
    assert o.omit(x) == expected


CLOSED_GATES = """
    import json, random
    from velmora.detect import Detector
    from velmora.redact import redacted
    from velmora.rules import RuleNoTrustOmitter, RuleOmitter

    rng = random.Random(5)
    pieces = ["relay-pass-2026", "AKIAIOSFODNN7ABCDEFG", " ", "é", "€", "😀", "plain", "x"]
    def text():
        return "".join(rng.choice(pieces) for _ in range(rng.randrange(4)))
    def tree(depth):
        if depth == 0 or rng.random() < 0.3:
            return text() if rng.random() < 0.7 else rng.randrange(3)
        if rng.random() < 0.5:
            return [tree(depth - 1) for _ in range(rng.randrange(4))]
        return {rng.choice(["password", "msg", "k", "n"]): tree(depth - 1) for _ in range(rng.randrange(4))}
    d = Detector(["relay-pass-2026"])
    out = []
    for o in (RuleOmitter(["password"], detect=d), RuleNoTrustOmitter(["msg"], detect=d)):
        for _ in range(200):
            x = {"root": tree(4), "msg": text()}
            out.append([redacted(o, x), o.omit(x)])
    print(json.dumps(out))
"""


def test_closed_gates_walk_the_same():
    closed = assert_runs_clean(CLOSED_GATES, env={"VELMORA_CLOSE_GATES": "all"})
    opened = assert_runs_clean(CLOSED_GATES)
    assert json.loads(closed.stdout) == json.loads(opened.stdout)
    for copied, walked in json.loads(opened.stdout):
        assert copied == walked and "relay-pass-2026" not in json.dumps(walked)


# ---- Leaks -------------------------------------------------------------------------------


def leak_cases():
    d = Detector(VALUES)
    o = RuleOmitter(["password"], detect=d)
    found = {"msg": "relay-pass-2026 é", "l": ["AKIAIOSFODNN7ABCDEFG", {"k": "x hunter2hunter2"}], "password": "p"}
    plain = {"msg": "nothing here", "l": ["nor here", {"k": "x"}], "password": "p"}
    bad = {"msg": "relay-pass-2026", "l": [{"k": "fine", 5: "x"}]}  # fails mid-walk: an int key
    return d, {
        "omit found": lambda: o.omit(copy.deepcopy(found)),
        "omit nothing": lambda: o.omit(plain),
        "redacted found": lambda: redacted(o, found),
        "redacted nothing": lambda: redacted(o, plain),
        "list found": lambda: o.omit_recurse(copy.deepcopy(found["l"]), False),
        "failing omit": lambda: pytest.raises(TypeError, o.omit, copy.deepcopy(bad)),
        "failing redacted": lambda: pytest.raises(TypeError, redacted, o, bad),
    }


@pytest.mark.parametrize("case", sorted(leak_cases()[1]))
def test_no_leaks(case):
    d, cases = leak_cases()
    operation = cases[case]
    refs = sys.getrefcount(d)
    assert_no_leak(operation, repeat=1000)
    assert sys.getrefcount(d) == refs  # every call let go of the detector it held
