"""The integrations under data built to leak: secrets at every depth of
every container kind they accept, hostile objects, keys that are str
subclasses, containers whose repr shows more than their items, omitters
whose mask text is anything at all, and filters and formatters stacked.
For each: nothing that must be hidden reaches the output (or anything a
handler could render: every attribute of the record), the caller's objects
are as they were (equal, and the same objects at every depth), and the
caller's call returns."""

import collections
import copy
import io
import logging
import logging.handlers
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import SENTRY_CAPTURE, assert_runs_clean
from velmora.detect import Detector
from velmora.integrations.logging import RedactingFilter, RedactingFormatter
from velmora.integrations.structlog import RedactingProcessor
from velmora.omit import NoTrustOmitter, Omitter
from velmora.rules import RuleNoTrustOmitter, RuleOmitter

SECRET = "Zq9-secret"
KEYS = ["password", "user", "note", "Password"]


class Tag(str):
    pass


class Rows(list):
    pass


class Bag(dict):
    pass


Pair = collections.namedtuple("Pair", "left right")

# Each omitter with its own reference of what it hides: the key (None for a
# value under no key) -> hidden. The allowlists name "event" too: structlog's
# event name is a value like any other.
OMITTERS = {
    "hide": (lambda: Omitter(["password"]), lambda key: key == "password"),
    "trust": (lambda: NoTrustOmitter(["user", "event"]), lambda key: key not in ("user", "event")),
    "rules-hide": (lambda: RuleOmitter(["password"], ignore_case=True),
                   lambda key: key is not None and key.lower() == "password"),
    "rules-trust-x": (lambda: RuleNoTrustOmitter(["user", "event"], mask="x"),
                      lambda key: key not in ("user", "event")),
}


def build(draw, hidden_here, hidden, depth=0):
    """A value in which every str that must be hidden holds SECRET, and no
    other str does: `hidden_here` says whether str values here are hidden
    (a sequence passes it on; a mapping decides by its own keys)."""
    kinds = ["str", "int", "bytes", "none"]
    if depth < 4:
        kinds += ["dict", "ordered", "default", "bag", "proxy", "list", "tuple", "set", "frozenset", "deque", "rows",
                  "pair", "tag"]
    kind = draw(st.sampled_from(kinds))

    def text():
        return f"{SECRET}{draw(st.integers(0, 999))}" if hidden_here else f"ok{draw(st.integers(0, 999))}"

    if kind == "str":
        return text()
    if kind == "tag":
        return Tag(text())
    if kind == "int":
        return draw(st.integers())
    if kind == "bytes":
        return b"ok"
    if kind == "none":
        return None
    if kind in ("set", "frozenset"):
        return {"set": set, "frozenset": frozenset}[kind](text() for _ in range(draw(st.integers(0, 3))))
    if kind in ("list", "tuple", "deque", "rows"):
        items = [build(draw, hidden_here, hidden, depth + 1) for _ in range(draw(st.integers(0, 3)))]
        return {"list": list, "tuple": tuple, "deque": collections.deque, "rows": Rows}[kind](items)
    if kind == "pair":
        # A namedtuple's items are decided by the field names its repr shows.
        return Pair(build(draw, hidden("left"), hidden, depth + 1), build(draw, hidden("right"), hidden, depth + 1))
    keys = draw(st.lists(st.sampled_from(KEYS), max_size=3, unique=True))
    items = [(key, build(draw, hidden(key), hidden, depth + 1)) for key in keys]
    return {"dict": dict, "ordered": collections.OrderedDict, "bag": Bag,
            "default": lambda pairs: collections.defaultdict(list, pairs),
            "proxy": lambda pairs: types.MappingProxyType(dict(pairs))}[kind](items)


def snapshot(value):
    """What `value` holds, at every depth, with the types (a mapping proxy
    cannot be deep-copied)."""
    if isinstance(value, (dict, types.MappingProxyType)):
        return type(value), [(type(key), key, snapshot(item)) for key, item in value.items()]
    if isinstance(value, (list, tuple, collections.deque)):
        return type(value), [snapshot(item) for item in value]
    if isinstance(value, (set, frozenset)):
        return type(value), sorted(map(snapshot, value), key=repr)
    return type(value), value


def identities(value, out=None):
    """Every object in `value` (depth first) with its type: the same list
    afterwards means that no container was replaced or reordered."""
    out = [] if out is None else out
    out.append((id(value), type(value)))
    if isinstance(value, (dict, types.MappingProxyType)):
        for key, item in value.items():
            out.append((id(key), type(key)))
            identities(item, out)
    elif isinstance(value, (list, tuple, set, frozenset, collections.deque)):
        for item in value:
            identities(item, out)
    return out


class Dump(logging.Handler):
    """Keeps what it formats and every attribute of the record, as a
    handler that renders the whole record would."""

    def __init__(self, formatter):
        super().__init__()
        self.setFormatter(formatter)
        self.seen = []

    def emit(self, record):
        try:
            self.seen.append(self.format(record))
            self.seen.append(repr(sorted(vars(record).items(), key=lambda item: str(item[0]))))
        except Exception:  # as StreamHandler does: a failed format is the handler's
            self.handleError(record)


def a_logger(name, *filters, handler=None):
    log = logging.getLogger(f"velmora.review.integrations.{name}")
    log.handlers, log.filters, log.propagate = [], list(filters), False
    log.setLevel(logging.DEBUG)
    if handler is not None:
        log.addHandler(handler)
    return log


def rendered_by_structlog(processor, event):
    """What structlog's key-value renderer would make of the event dict the
    processor hands on."""
    structlog = pytest.importorskip("structlog")
    out = processor(None, "info", event)
    return structlog.processors.KeyValueRenderer(sort_keys=True)(None, "info", dict(out)), out


def generated(examples):
    return settings(max_examples=examples, derandomize=True, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))


# ---- Generated data, every container kind ------------------------------------------


@pytest.mark.parametrize("wiring", ["filter", "formatter"])
@pytest.mark.parametrize("kind", sorted(OMITTERS))
def test_logging_lets_nothing_hidden_through_and_leaves_the_callers_objects(kind, wiring):
    make, hidden = OMITTERS[kind]

    @generated(60)
    @given(st.data())
    def check(data):
        arg, other = build(data.draw, hidden(None), hidden), build(data.draw, False, hidden)
        password, note = build(data.draw, hidden("password"), hidden), build(data.draw, hidden("note"), hidden)
        mine = (arg, other, password, note)
        kept, ids = snapshot(mine), identities(mine)
        if wiring == "filter":
            handler = Dump(logging.Formatter("%(message)s"))
            log = a_logger(f"{kind}.{wiring}", RedactingFilter(make()), handler=handler)
        else:
            handler = Dump(RedactingFormatter("%(message)s %(password)s %(note)s", omitter=make(),
                                              defaults={"password": "", "note": ""}))
            log = a_logger(f"{kind}.{wiring}", handler=handler)
        log.warning("a %s %r", arg, other, extra={"password": password, "note": note})
        log.warning("b %(password)s %(note)s", {"password": password, "note": note})
        if not isinstance(arg, str):  # a str message is the format, never data
            log.warning(arg)
        # A formatter redacts a copy for its handler: only what it formats counts.
        shown = handler.seen if wiring == "filter" else handler.seen[0::2]
        assert not [text for text in shown if SECRET in text], shown
        assert snapshot(mine) == kept and identities(mine) == ids

    check()


@pytest.mark.parametrize("kind", sorted(OMITTERS))
def test_structlog_lets_nothing_hidden_through_and_leaves_the_callers_objects(kind):
    make, hidden = OMITTERS[kind]

    @generated(80)
    @given(st.data())
    def check(data):
        positional = tuple(build(data.draw, hidden(None), hidden) for _ in range(data.draw(st.integers(0, 3))))
        fields = {key: build(data.draw, hidden(key), hidden)
                  for key in data.draw(st.lists(st.sampled_from(KEYS), unique=True))}
        mine = (positional, fields)
        kept, ids = snapshot(mine), identities(mine)
        event = {"event": "login", **fields}
        if positional:
            event["positional_args"] = positional
        text, out = rendered_by_structlog(RedactingProcessor(make()), event)
        assert SECRET not in text and SECRET not in repr(out), text
        assert snapshot(mine) == kept and identities(mine) == ids

    check()


@pytest.mark.parametrize("kind", sorted(OMITTERS))
def test_sentry_breadcrumbs_let_nothing_hidden_through_and_leave_the_callers_data(kind):
    pytest.importorskip("sentry_sdk")
    from velmora.integrations.sentry import SentryRedactor

    make, hidden = OMITTERS[kind]

    @generated(80)
    @given(st.data())
    def check(data):
        fields = {key: build(data.draw, hidden(key), hidden)
                  for key in data.draw(st.lists(st.sampled_from(KEYS), unique=True))}
        kept, ids = snapshot(fields), identities(fields)
        # As sentry-sdk hands it over: a shallow copy of the caller's crumb.
        crumb = {"type": "default", "category": "auth", "data": fields}
        if not hidden("category"):
            crumb["message"] = "login"
        out = SentryRedactor(make()).before_breadcrumb(crumb, {})
        assert out is not None and SECRET not in repr(out), out
        assert snapshot(fields) == kept and identities(fields) == ids

    check()


# ---- A mask of any text ---------------------------------------------------------------


MASKS = ["x", "x?", "*", "[Filtered]", "ok"]


@pytest.mark.parametrize("mask", MASKS)
def test_values_under_no_key_are_hidden_by_an_allowlist_whatever_its_mask(mask):
    # Whether the omitter hides what stands under no key is asked of the
    # omitter itself; a mask that happens to read as the question's own
    # value must not pass for "kept".
    handler = Dump(logging.Formatter("%(message)s"))
    log = a_logger(f"mask.{mask}", RedactingFilter(RuleNoTrustOmitter(["user"], mask=mask)), handler=handler)
    log.warning("login %s %s", SECRET, [SECRET, {"user": "ann"}])
    assert SECRET not in handler.seen[0] and "ann" in handler.seen[0], handler.seen
    processor = RedactingProcessor(RuleNoTrustOmitter(["user", "event"], mask=mask))
    text, _ = rendered_by_structlog(processor, {"event": "e", "positional_args": (SECRET, (SECRET,))})
    assert SECRET not in text, text


# ---- A formatter after a filter ---------------------------------------------------------


@pytest.mark.parametrize("before", [
    pytest.param(lambda log: log.addFilter(RedactingFilter(hide=["password"])), id="filter hiding other keys"),
    pytest.param(lambda log: log.addFilter(RedactingFilter(detect=Detector(formats=["all"]))),
                 id="filter with a detector alone"),
    pytest.param(lambda log: None, id="no filter, mark in extra"),
])
def test_a_formatter_hides_its_own_keys_whatever_ran_before(before):
    # The mark a filter leaves on a record is no reason for the formatter to
    # skip its own omitter: the filter may hide other keys, and extra= data
    # may carry the mark itself.
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(RedactingFormatter("%(message)s|%(token)s", hide=["token"]))
    log = a_logger(f"stacked.{id(before)}", handler=handler)
    before(log)
    payload = {"token": SECRET, "user": "ann"}
    kept = copy.deepcopy(payload)
    log.warning("call %s", payload, extra={"token": SECRET, "_velmora_redacted": True})
    log.warning("by name %(token)s", {"token": SECRET})
    log.warning(payload, extra={"token": "-"})
    out = stream.getvalue()
    assert SECRET not in out and out.count("ann") == 2, out
    assert payload == kept


def test_a_queued_record_a_filter_redacted_is_still_formatted_and_hidden_by_the_formatter():
    import logging.handlers
    import queue

    records = queue.SimpleQueue()
    front = logging.handlers.QueueHandler(records)
    front.addFilter(RedactingFilter(hide=["password"]))
    stream = io.StringIO()
    back = logging.StreamHandler(stream)
    back.setFormatter(RedactingFormatter("%(message)s|%(token)s", hide=["token"]))
    listener = logging.handlers.QueueListener(records, back)
    listener.start()
    try:
        a_logger("queued", handler=front).warning("user %s", {"password": SECRET, "user": "ann"},
                                                  extra={"token": SECRET})
    finally:
        listener.stop()
    out = stream.getvalue()
    # The merged message passes (the filter redacted it before the merge).
    assert SECRET not in out and "'user': 'ann'" in out and "withheld" not in out, out


# ---- Keys that are str subclasses -----------------------------------------------------


class OwnHash(str):
    """A key with a hash of its own: a plain str of the same text is
    another key."""

    def __hash__(self):
        return 7


@pytest.mark.parametrize("key_type", [Tag, OwnHash])
@pytest.mark.parametrize("with_plain_twin", [False, True])
@pytest.mark.parametrize("event_type", [dict, collections.OrderedDict])
def test_keys_that_are_str_subclasses_are_redacted_where_they_stand(key_type, with_plain_twin, event_type):
    # (structlog's context_class may be any dict-like class: an event that
    # is no dict is written back by key too.)
    fields = {key_type("password"): SECRET, key_type("user"): "ann"}
    if with_plain_twin:
        fields["password"] = SECRET + "2"
    kept = dict(fields)
    handler = Dump(logging.Formatter("%(message)s"))
    a_logger(f"keys.{key_type.__name__}.{with_plain_twin}", RedactingFilter(hide=["password"]),
             handler=handler).warning("m", extra=fields)
    assert SECRET not in handler.seen[1] and "'ann'" in handler.seen[1], handler.seen[1]
    event = RedactingProcessor(hide=["password"])(None, "info", event_type({"event": "e", **fields}))
    assert SECRET not in repr(event) and len(event) == len(fields) + 1, event
    assert fields == kept and list(map(type, fields)) == list(map(type, kept))


# ---- Containers that show more than their items ---------------------------------------


class Shows(dict):
    """A dict subclass whose items() leaves out what its repr shows."""

    def items(self):
        return [(key, value) for key, value in super().items() if key != "password"]


class Quoted(Pair):
    def __repr__(self):
        return f"Quoted(secret={SECRET!r})"


class Spoken(str):
    def __repr__(self):
        return f"Spoken({SECRET!r})"


SHOWING_MORE = {
    "chainmap": lambda: collections.ChainMap({"password": None}, {"password": SECRET}),
    "dict subclass": lambda: Shows(password=SECRET, user="ann"),
    "namedtuple subclass": lambda: Quoted("a", "b"),
    "str subclass": lambda: (Spoken("ann"),),
    "nested": lambda: ("ann", [collections.ChainMap({"password": 1}, {"password": SECRET})]),
}


@pytest.mark.parametrize("make", SHOWING_MORE.values(), ids=SHOWING_MORE.keys())
def test_a_container_that_shows_more_than_it_iterates_is_replaced_by_its_copy(make):
    # Where nothing in the plain copy is masked, the caller's container may
    # stand for it only if it shows no more than the copy holds.
    value = make()
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    log = a_logger(f"shows.{id(value)}", RedactingFilter(hide=["password"]), handler=handler)
    log.warning(value)
    log.warning("%s and %s", value, 1)
    assert SECRET not in stream.getvalue(), stream.getvalue()
    for processor in (RedactingProcessor(hide=["password"]), RedactingProcessor(detect=Detector(["ann-never"]))):
        text, _ = rendered_by_structlog(processor, {"event": "e", "positional_args": (value, 1)})
        assert SECRET not in text, text


@pytest.mark.parametrize("value", [("a", 1), Pair("a", 1), {"a"}, collections.OrderedDict(a="b"), Rows(["a"]),
                                   collections.deque(["a"]), frozenset(), collections.Counter("ab")], ids=repr)
def test_a_container_that_shows_what_it_holds_is_shown_as_it_is(value):
    # Where nothing is masked, such a container shows as itself, as without
    # the filter.
    expected = f"{value}|1\n"
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    a_logger(f"shown.{id(value)}", RedactingFilter(hide=["password"]), handler=handler).warning("%s|%s", value, 1)
    assert stream.getvalue() == expected


# ---- Hostile objects: the call returns, nothing hidden shows --------------------------


class RaisingRepr:
    def __repr__(self):
        raise RuntimeError(SECRET)


class RaisingEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("no comparing")


class Shifting(collections.abc.Mapping):
    """Grows while it is read."""

    def __init__(self):
        self.data = {"password": SECRET}

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        for key in list(self.data):
            self.data[f"k{len(self.data)}"] = SECRET
            yield key

    def __len__(self):
        return len(self.data)


class Failing(collections.abc.Mapping):
    """Yields one item, then fails."""

    def __getitem__(self, key):
        return SECRET

    def __iter__(self):
        yield "password"
        raise RuntimeError("half read")

    def __len__(self):
        return 2


def cycle():
    data = {"password": SECRET, "note": [SECRET]}
    data["self"] = data
    return data


def deep(depth):
    data = leaf = {}
    for _ in range(depth):
        leaf["password"] = leaf = {}
    leaf["password"] = SECRET
    return data


HOSTILE = {
    "repr raises": RaisingRepr, "key eq raises": lambda: {RaisingEq("password"): SECRET},
    "mapping grows": Shifting, "mapping fails": Failing, "cycle": cycle, "deep": lambda: deep(50_000),
    "int key": lambda: {1: SECRET, "password": SECRET}, "huge": lambda: {"password": SECRET * 200_000},
    "tuple key": lambda: {("password",): [SECRET], "password": (SECRET,)},
}


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_data_never_raises_into_the_call_nor_shows_a_secret(make):
    value = make()
    handler = Dump(logging.Formatter("%(message)s %(password)s", defaults={"password": ""}))
    log = a_logger(f"hostile.{id(value)}", RedactingFilter(trust=["user"]), handler=handler)
    handler.handleError = lambda record: None  # a repr that raises fails the format, not the call
    try:
        kept = snapshot(value) if make not in (Shifting, Failing) else None  # these change as they are read
    except RecursionError:  # data that contains itself, or nested past the limit
        kept = None
    log.warning("%s", value)
    log.warning("%(password)s", value if isinstance(value, collections.abc.Mapping) else {"password": value})
    log.warning("m", extra={"password": value})
    if isinstance(value, (dict, collections.abc.Mapping)):
        log.warning(value)
    assert not [text for text in handler.seen if SECRET in text]
    processor = RedactingProcessor(trust=["event", "user"], detect=Detector([SECRET]))
    event = processor(None, "info", {"event": "e", "password": value, "positional_args": (value,)})
    # What the processor made holds no secret; the objects it could not look
    # into (the raising repr) are passed as they are, as any other object.
    assert not [v for v in event.values() if type(v) is not RaisingRepr and SECRET in _shown(v)], event
    assert kept is None or snapshot(value) == kept


def _shown(value):
    try:
        return repr(value)
    except RuntimeError:  # a repr that raises shows nothing
        return ""


@pytest.mark.parametrize("make", [cycle, lambda: deep(50_000), Failing, Shifting])
def test_sentry_hooks_drop_or_withhold_what_they_cannot_read(make):
    pytest.importorskip("sentry_sdk")
    from velmora.integrations.sentry import SentryRedactor

    redactor = SentryRedactor(detect=Detector([SECRET]))
    value = make()
    crumb = redactor.before_breadcrumb({"category": "c", "data": {"payload": value}}, {})
    assert crumb is None or SECRET not in repr(crumb.get("data"))
    event = {"extra": {"payload": value}, "message": "m"}
    sent = redactor.before_send(event, {})
    assert sent is None or not _holds(sent, SECRET)


def _holds(value, text):
    """Whether a str holding `text` is anywhere in `value` (looked through
    without recursion: the data may be nested past the recursion limit)."""
    seen, stack = set(), [value]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            if text in item:
                return True
        elif id(item) not in seen:
            seen.add(id(item))
            if isinstance(item, collections.abc.Mapping):
                stack.extend(item.keys())
                stack.extend(item.values())
            elif isinstance(item, (list, tuple, set, frozenset)):
                stack.extend(item)
    return False


# ---- Secrets inside text ---------------------------------------------------------------


TOKENS = ["ghp_" + "R4nd0m" * 6, "AKIAIOSFODNN7ABCDEFG", "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
          "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.kX3vL2mFq9", "xoxb-1234-5678-abcdEFGH"]
CARRIERS = ["{}", "token {} used", "postgres://ann:{}@db/app", "Authorization: Bearer {}", "t={}&x=1"]
DETECTOR = Detector(formats=["all"])


def with_token(draw):
    token = draw(st.sampled_from(TOKENS))
    return draw(st.sampled_from(CARRIERS)).format(token)


def texts(draw, depth=0):
    """A value whose every str carries a token, in any container."""
    kind = draw(st.sampled_from(["str", "tag", "list", "tuple", "set", "dict", "ordered", "pair"] if depth < 3
                                else ["str", "tag"]))
    if kind == "str":
        return with_token(draw)
    if kind == "tag":
        return Tag(with_token(draw))
    if kind == "set":
        return {with_token(draw) for _ in range(draw(st.integers(0, 2)))}
    if kind == "pair":
        return Pair(texts(draw, depth + 1), texts(draw, depth + 1))
    if kind in ("list", "tuple"):
        return {"list": list, "tuple": tuple}[kind](texts(draw, depth + 1) for _ in range(draw(st.integers(0, 2))))
    items = [(key, texts(draw, depth + 1)) for key in draw(st.lists(st.sampled_from(KEYS), max_size=3, unique=True))]
    return dict(items) if kind == "dict" else collections.OrderedDict(items)


def leaked_tokens(text):
    return [token for token in TOKENS if token in text]


def test_detect_masks_tokens_in_text_wherever_the_integrations_carry_it():
    pytest.importorskip("sentry_sdk")
    from velmora.integrations.sentry import SentryRedactor

    @generated(60)
    @given(st.data())
    def check(data):
        value, message = texts(data.draw), with_token(data.draw)
        kept, ids = snapshot(value), identities(value)
        handler = Dump(logging.Formatter("%(message)s|%(note)s"))
        log = a_logger("detect", RedactingFilter(detect=DETECTOR), handler=handler)
        log.warning("got %s " + message.replace("%", "%%"), value, extra={"note": value})
        try:
            raise ValueError(message)
        except ValueError as exc:
            exc.add_note(with_token(data.draw))
            log.exception("failed", extra={"note": "-"})
        assert not [text for text in handler.seen if leaked_tokens(text)], handler.seen
        text, _ = rendered_by_structlog(RedactingProcessor(detect=DETECTOR),
                                        {"event": message, "note": value, "positional_args": (value,)})
        assert not leaked_tokens(text), text
        redactor = SentryRedactor(detect=DETECTOR)
        crumb = redactor.before_breadcrumb({"message": message, "data": {"note": value}}, {})
        assert not leaked_tokens(repr(crumb)), crumb
        event = redactor.before_send({"message": message, "extra": {"note": copy.deepcopy(value)}}, {})
        assert not leaked_tokens(repr(event)), event
        assert snapshot(value) == kept and identities(value) == ids

    check()


# ---- A record formatted before it was redacted ------------------------------------------


class Posting(logging.handlers.HTTPHandler):
    """Sends what HTTPHandler sends, the record's attributes as they stand,
    to a list."""

    def __init__(self):
        super().__init__("localhost", "/log")
        self.sent = []

    def emit(self, record):
        self.sent.append(repr(self.mapLogRecord(record)))


@pytest.mark.parametrize("make", [lambda: RedactingFilter(hide=["password"]),
                                  lambda: RedactingFilter(detect=Detector([SECRET]))], ids=["keys", "detect"])
def test_a_filter_on_a_later_handler_drops_the_message_an_earlier_one_formatted(make):
    # Handler-level wiring: the first handler shows everything, the second
    # redacts; what the first formatted must not travel on with the record.
    first = logging.StreamHandler(io.StringIO())
    later = Posting()
    later.addFilter(make())
    log = a_logger(f"later.{id(later)}", handler=first)
    log.addHandler(later)
    log.warning("login %s", {"password": SECRET, "user": "ann"})
    assert SECRET in first.stream.getvalue()  # the first handler's own business
    assert SECRET not in later.sent[0] and "ann" in later.sent[0], later.sent


# ---- Numbers under no key ----------------------------------------------------------------


@pytest.mark.parametrize("policy", [{"numbers": "digits"}, {"numbers": "zero"}, {"numbers": "string"},
                                    {"numbers": "zero", "booleans": "false"}])
@pytest.mark.parametrize("value", [4111111111111111, -4111.25, True])
def test_a_number_under_no_key_gets_the_policy_an_item_of_a_list_argument_gets(policy, value):
    # An allowlist with a number policy masks a number standing alone as it
    # masks one in a list argument; a denylist keeps both.
    for omitter, hides in ((RuleNoTrustOmitter(["user", "event"], **policy), True),
                           (RuleOmitter(["password"], **policy), False)):
        in_list = omitter.omit_recurse([value], hides)[0]
        handler = Dump(logging.Formatter("%(message)s"))
        a_logger(f"number.{id(omitter)}", RedactingFilter(omitter), handler=handler).warning(
            "%s|%s", value, [value])
        assert handler.seen[0] == f"{in_list}|[{in_list!r}]", handler.seen
        event = RedactingProcessor(omitter)(None, "info", {"event": "e", "positional_args": (value, [value])})
        assert event["positional_args"] == (in_list, [in_list])
        assert type(event["positional_args"][0]) is type(in_list)


# ---- structlog: an exception waiting for format_exc_info ---------------------------------


@pytest.mark.parametrize("with_positional", [False, True])
@pytest.mark.parametrize("make", [lambda: RedactingProcessor(hide=["password"]),
                                  lambda: RedactingProcessor(trust=["event"], detect=Detector(formats=["all"]))],
                         ids=["keys", "trust and detect"])
def test_an_exception_tuple_reaches_format_exc_info_as_it_was(make, with_positional):
    structlog = pytest.importorskip("structlog")
    try:
        raise ValueError("boom")
    except ValueError:
        import sys

        exc_info = sys.exc_info()
    event = {"event": "failed", "exc_info": exc_info, "password": SECRET}
    if with_positional:
        event["positional_args"] = ({"password": SECRET},)
    out = make()(None, "error", event)
    assert out["exc_info"] is exc_info and SECRET not in repr(out)
    formatted = structlog.processors.format_exc_info(None, "error", dict(out))
    assert "ValueError: boom" in formatted["exception"]


# ---- Sentry: objects sentry-sdk puts into the event as they are ---------------------------


SENTRY_REPR = SENTRY_CAPTURE + """
import json
from velmora.integrations.sentry import SentryRedactor
from velmora.omit import Omitter

class Settings:
    # sentry-sdk puts what __sentry_repr__ returns into the event as it is.
    def __init__(self):
        self.data = {"db": {"password": SECRET, "host": "db-1"}, "hosts": [{"password": SECRET}]}
    def __sentry_repr__(self):
        return self.data

transport = Capture()
redactor = SentryRedactor(eval(OMITTER))  # the default hooks, or hooks made with an omitter
sentry_sdk.init(dsn="https://public@sentry.invalid/1", transport=transport, default_integrations=False,
                before_send=redactor.before_send, **own_scrubber)
settings = Settings()
db, hosts = settings.data["db"], settings.data["hosts"]
sentry_sdk.set_extra("settings", settings)
sentry_sdk.set_context("app", {"settings": settings})
sentry_sdk.capture_message("started")
sentry_sdk.flush()
print(json.dumps({"sent": transport.events, "mine": settings.data,
                  "same": settings.data["db"] is db and settings.data["hosts"] is hosts}))
"""


@pytest.mark.parametrize("omitter", ["None", "Omitter(['password'])"])
def test_sentry_leaves_what_an_objects_sentry_repr_returns_as_it_was(omitter):
    pytest.importorskip("sentry_sdk")
    import json

    code = f"SECRET = {SECRET!r}\nOMITTER = {omitter!r}\n" + SENTRY_REPR
    result = json.loads(assert_runs_clean(code).stdout)
    assert len(result["sent"]) == 1 and SECRET not in json.dumps(result["sent"]), result["sent"]
    assert result["mine"] == {"db": {"password": SECRET, "host": "db-1"}, "hosts": [{"password": SECRET}]}
    assert result["same"]
