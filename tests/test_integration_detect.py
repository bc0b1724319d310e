"""detect= on the integrations, with data built to leak: a DSN with a
password in a log argument, a JWT in a URL, a token in an exception
message, a private key in stack_info. What reaches the output holds none
of them, the caller's objects are unchanged, and nothing raises into the
caller's call."""

import copy
import io
import json
import logging
import re

import pytest

from conftest import SENTRY_CAPTURE, assert_runs_clean
from velmora.detect import Detector
from velmora.integrations._common import detected
from velmora.integrations.logging import RedactingFilter, RedactingFormatter
from velmora.omit import Omitter

PASSWORD = "hunter2-corp-db"
DSN = f"postgres://ann:{PASSWORD}@db:5432/app"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLXNlY3JldA"
URL = f"https://api.example/cb?access_token={JWT}&x=1"
TOKEN = "ghp_" + "Q7" * 18
PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAsecretkeymaterial\n-----END RSA PRIVATE KEY-----"
SECRETS = [PASSWORD, JWT, TOKEN, "MIIEpAIBAAKCAQEAsecretkeymaterial", "registered-value-42"]
DETECTOR = Detector(["registered-value-42"], formats=["all"])


def assert_clean(text):
    leaked = [secret for secret in SECRETS if secret in text]
    assert not leaked, (leaked, text)


# ---- logging -------------------------------------------------------------------------


def log_through(attach, emit):
    """Run `emit(logger)` with a stream handler; `attach` puts the filter or
    formatter in place. Returns what the handler wrote."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s %(dsn)s"))
    logger = logging.getLogger(f"velmora-detect-{id(stream)}")
    logger.propagate = False
    logger.addHandler(handler)
    attach(logger, handler)
    emit(logger)
    return stream.getvalue()


def leaky_calls(logger):
    args = {"where": DSN, "nested": [URL]}
    kept = copy.deepcopy(args)
    logger.warning("connecting to %s, then %s", DSN, URL, extra={"dsn": f"db={DSN}"})
    logger.warning("%(where)s %(nested)s", args, extra={"dsn": ["registered-value-42"]})
    try:
        raise RuntimeError(f"upstream said: Authorization: token {TOKEN}")
    except RuntimeError:
        logger.exception("call failed", extra={"dsn": "-"})
    logger.error("with stack", stack_info=True, extra={"dsn": "-"})
    logger.handle(logging.makeLogRecord({"msg": "manual", "stack_info": f"frame\n{PEM}\nend",
                                                     "dsn": "-", "levelname": "INFO", "levelno": 20}))
    assert args == kept


@pytest.mark.parametrize("attach", [
    lambda logger, handler: logger.addFilter(RedactingFilter(detect=DETECTOR)),
    lambda logger, handler: handler.addFilter(RedactingFilter(Omitter(["nothing"]), detect=DETECTOR)),
    lambda logger, handler: handler.setFormatter(
        RedactingFormatter("%(levelname)s %(message)s %(dsn)s", detect=DETECTOR)),
], ids=["filter on logger", "filter on handler", "formatter"])
def test_logging_masks_message_traceback_stack_and_extras(attach):
    out = log_through(attach, leaky_calls)
    assert_clean(out)
    assert "connecting to postgres://ann:" + "*" * len(PASSWORD) + "@db:5432/app, then https://api." in out
    assert "RuntimeError: upstream said: Authorization: token " + "*" * len(TOKEN) in out
    assert "Traceback (most recent call last)" in out and "Stack (most recent call last)" in out
    assert "frame\n" + "*" * 31 + "\n" in out


def test_a_record_is_masked_once_its_message_is_final_and_the_rest_kept():
    record = logging.makeLogRecord({"msg": "dsn=%s n=%d", "args": (DSN, 5)})
    RedactingFilter(detect=DETECTOR).filter(record)
    assert (record.msg, record.args) == ("dsn=postgres://ann:" + "*" * len(PASSWORD) + "@db:5432/app n=5", ())
    quiet = logging.makeLogRecord({"msg": "n=%d", "args": (5,)})
    RedactingFilter(detect=DETECTOR).filter(quiet)
    assert (quiet.msg, quiet.args) == ("n=%d", (5,))  # nothing found: the record keeps its arguments


class Hostile:
    def __str__(self):
        raise RuntimeError(f"cannot show {PASSWORD}")


class LoudError(Exception):
    def __str__(self):
        raise RuntimeError(f"no {PASSWORD}")


def test_logging_withholds_what_it_cannot_read_and_never_raises():
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    logger = logging.getLogger("velmora-detect-hostile")
    logger.propagate = False
    logger.addHandler(handler)
    logger.addFilter(RedactingFilter(detect=DETECTOR))
    logger.warning("%s", Hostile())
    try:
        raise LoudError()
    except LoudError:
        logger.exception("boom")
    out = stream.getvalue()
    assert_clean(out)
    assert "<withheld: RuntimeError while redacting>" in out


@pytest.mark.parametrize("call, message", [
    (lambda: RedactingFilter(detect="aws"), "RedactingFilter: detect must be a velmora.detect.Detector, not str"),
    (lambda: RedactingFilter(), "exactly one of omitter=, hide= or trust= (got 0)"),
])
def test_bad_arguments_are_refused(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


def test_detected_copies_only_what_it_masks_and_never_calls_str_subclass_methods():
    calls = []

    class Loud(str):
        def __eq__(self, other):
            calls.append("eq")
            return str.__eq__(self, other)
        __hash__ = str.__hash__

    untouched = {"a": ["x", ("y", 1)], "b": Loud("plain")}
    assert detected(DETECTOR, untouched) is untouched
    data = {"a": ["x", (DSN, 1)], "b": Loud(f"k {TOKEN}"), "c": {"d"}, "e": {URL}, 7: b"raw"}
    kept = copy.deepcopy(data)
    out = detected(DETECTOR, data)
    assert calls == []
    assert data == kept and out["c"] is data["c"] and out[7] is data[7]
    assert out["a"][1] == (DSN.replace(PASSWORD, "*" * len(PASSWORD)), 1) and type(out["a"][1]) is tuple
    assert type(out["b"]) is str and out["e"] == ["https://api.example/cb?access_token=" + "*" * len(JWT) + "&x=1"]
    assert_clean(repr(out))
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        detected(DETECTOR, cyclic)


# ---- structlog -------------------------------------------------------------------------


def test_structlog_masks_the_event_and_every_str_value():
    structlog = pytest.importorskip("structlog")
    from velmora.integrations.structlog import RedactingProcessor

    out = io.StringIO()
    log = structlog.wrap_logger(structlog.PrintLogger(out), processors=[
        structlog.processors.format_exc_info,
        RedactingProcessor(hide=["password"], detect=DETECTOR),
        structlog.processors.JSONRenderer(sort_keys=True)])
    bound = {"conn": {"dsn": DSN, "urls": (URL,)}, "password": "x"}
    kept = copy.deepcopy(bound)
    log = log.bind(**bound)
    log.info(f"calling {URL}", token_header=f"Bearer {JWT}", cyclic=Hostile())
    try:
        raise ValueError(f"bad token {TOKEN}")
    except ValueError:
        log.exception("failed")
    assert bound == kept
    text = out.getvalue()
    assert_clean(text)
    first = json.loads(text.splitlines()[0])
    assert first["event"] == "calling https://api.example/cb?access_token=" + "*" * len(JWT) + "&x=1"
    assert first["password"] == "*" and first["conn"]["dsn"].startswith("postgres://ann:***")
    assert "bad token " + "*" * len(TOKEN) in json.loads(text.splitlines()[1])["exception"]


def test_structlog_withholds_a_value_it_cannot_read():
    from velmora.integrations.structlog import RedactingProcessor

    cyclic = []
    cyclic.append(cyclic)
    event = {"event": DSN, "odd": cyclic}
    out = RedactingProcessor(detect=DETECTOR)(None, "info", event)
    assert out["odd"] == "<withheld: RecursionError while redacting>" and PASSWORD not in out["event"]


# ---- Sentry ----------------------------------------------------------------------------

SENTRY_SCRIPT = SENTRY_CAPTURE + """
import json, logging
from velmora.detect import Detector
from velmora.integrations.sentry import SentryRedactor

transport = Capture()
redactor = SentryRedactor(detect=Detector(["registered-value-42"], formats=["all"]))
sentry_sdk.init(dsn="https://public@sentry.invalid/1", transport=transport, default_integrations=False,
                include_source_context=False, send_default_pii=True,
                before_send=redactor.before_send, before_breadcrumb=redactor.before_breadcrumb)
crumb = {"url": URL}
sentry_sdk.add_breadcrumb(category="http", message="GET " + URL, data=crumb)

def connect(dsn):
    conn_string = dsn
    note = "registered-value-42 in a local"
    raise ConnectionError(f"could not connect: Authorization: token {TOKEN}")

try:
    connect(DSN)
except ConnectionError:
    sentry_sdk.capture_exception()
sentry_sdk.capture_message("retrying " + DSN)
sentry_sdk.flush()
assert crumb == {"url": URL}
print(json.dumps(transport.events))
"""


def test_sentry_masks_exception_values_messages_breadcrumbs_and_frame_variables():
    pytest.importorskip("sentry_sdk")
    code = f"DSN = {DSN!r}\nURL = {URL!r}\nTOKEN = {TOKEN!r}\n" + SENTRY_SCRIPT
    events = json.loads(assert_runs_clean(code).stdout)
    assert len(events) == 2
    text = json.dumps(events)
    assert_clean(text)
    error, message = events
    assert error["exception"]["values"][0]["value"] == \
        "could not connect: Authorization: token " + "*" * len(TOKEN)
    frame_vars = error["exception"]["values"][0]["stacktrace"]["frames"][-1]["vars"]
    assert PASSWORD not in frame_vars["dsn"] and "postgres://ann:" in frame_vars["dsn"]
    assert frame_vars["note"].startswith("'" + "*" * 19)
    assert error["breadcrumbs"]["values"][0]["message"].startswith("GET https://api.example/cb?access_token=***")
    assert "retrying postgres://ann:***" in json.dumps(message)
