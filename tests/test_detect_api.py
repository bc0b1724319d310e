"""The engine's C API (src/velmora/detect/abi.h), called through ctypes as
another native module of the package calls it: the capsule's table, scans
without the interpreter lock, spans carried across pieces, masks written
to a caller's sink, and engines that outlive their detector."""

import ctypes
import gc
import sys

import pytest

import velmora.detect as detect
from velmora.detect import Detector

c_size_t, c_uint32, c_int = ctypes.c_size_t, ctypes.c_uint32, ctypes.c_int


class Span(ctypes.Structure):
    _fields_ = [("begin", c_size_t), ("end", c_size_t), ("kinds", c_uint32)]


class SpanList(ctypes.Structure):
    _fields_ = [("inline", Span * 16), ("data", ctypes.POINTER(Span)), ("size", c_size_t), ("capacity", c_size_t)]

    def __init__(self):
        super().__init__()
        self.data = ctypes.cast(ctypes.addressof(self.inline), ctypes.POINTER(Span))
        self.capacity = 16

    def spans(self):
        return [(self.data[i].begin, self.data[i].end, self.data[i].kinds) for i in range(self.size)]

    def free(self):
        if ctypes.addressof(self.data.contents) != ctypes.addressof(self.inline):
            ctypes.CDLL(None).free(ctypes.cast(self.data, ctypes.c_void_p))


class Carry(ctypes.Structure):
    _fields_ = [("in_block", ctypes.c_bool)]


class SpanMask(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("keep", c_size_t), ("text", ctypes.c_void_p), ("text_size", c_size_t)]


class MaskPolicy(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("text", ctypes.c_void_p), ("keep", ctypes.c_ssize_t),
                ("whole", ctypes.c_bool)]


APPEND = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), c_size_t)
FILL = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.c_uint8, c_size_t)


class ByteSink(ctypes.Structure):
    _fields_ = [("context", ctypes.c_void_p), ("append", APPEND), ("fill", FILL)]


class DetectApi(ctypes.Structure):
    _fields_ = [("version", c_uint32), ("size", c_uint32), ("detector_type", ctypes.c_void_p)] + [
        (name, ctypes.c_void_p) for name in
        ("acquire", "mask_policy", "span_mask", "mask_str", "release", "find_utf8", "find_str", "mask_utf8")]


# Under the lock (PYFUNCTYPE: ctypes keeps the lock and raises a set exception).
ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)
MASK_POLICY = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)
SPAN_MASK = ctypes.PYFUNCTYPE(c_int, ctypes.c_void_p, ctypes.POINTER(SpanMask))
MASK_STR = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p)
# Without it (CFUNCTYPE: ctypes releases the lock around the call).
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
FIND_UTF8 = ctypes.CFUNCTYPE(c_int, ctypes.c_void_p, ctypes.c_char_p, c_size_t, ctypes.POINTER(SpanList),
                             ctypes.POINTER(Carry))
FIND_STR = ctypes.CFUNCTYPE(c_int, ctypes.c_void_p, ctypes.py_object, ctypes.POINTER(SpanList))
MASK_UTF8 = ctypes.CFUNCTYPE(c_int, ctypes.c_char_p, c_size_t, ctypes.POINTER(SpanList), ctypes.POINTER(SpanMask),
                             ctypes.POINTER(ByteSink))


@pytest.fixture(scope="module")
def api():
    get = ctypes.pythonapi["PyCapsule_GetPointer"]
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = DetectApi.from_address(get(detect._C_API, b"velmora.detect._C_API"))
    funcs = {name: proto(getattr(table, name)) for name, proto in [
        ("acquire", ACQUIRE), ("mask_policy", MASK_POLICY), ("span_mask", SPAN_MASK), ("mask_str", MASK_STR),
        ("release", RELEASE), ("find_utf8", FIND_UTF8), ("find_str", FIND_STR), ("mask_utf8", MASK_UTF8)]}
    funcs["table"] = table
    return type("Api", (), funcs)


def take(pointer):
    """The object behind a new reference returned as a pointer."""
    obj = ctypes.cast(pointer, ctypes.py_object).value
    ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(pointer))
    return obj


KINDS = {name: 1 << i for i, name in enumerate(detect.FORMATS + ("value",))}


def as_bits(spans):
    return [(b, e, sum(KINDS[k] for k in kinds)) for b, e, kinds in spans]


def test_the_table(api):
    assert api.table.version == 1 and api.table.size >= ctypes.sizeof(DetectApi)
    assert api.table.detector_type == id(Detector)
    with pytest.raises(TypeError, match="expected a velmora.detect.Detector"):
        api.acquire(object())


TEXT = "AKIAABCDEFGHIJKLMNOP é hunter2hunter2 postgres://a:pw-secret@h 😀 " * 7  # more spans than kept inline


def test_find_utf8_and_find_str_without_the_lock(api):
    d = Detector(["hunter2hunter2"])
    engine = api.acquire(d)
    try:
        for text in (TEXT, "Ā" + TEXT, TEXT.replace("😀", "x"), "plain"):
            spans = SpanList()
            assert api.find_str(engine, text, ctypes.byref(spans)) == 0
            assert spans.spans() == as_bits(d.find(text))
            spans.free()
            data = text.encode()
            spans = SpanList()
            assert api.find_utf8(engine, data, len(data), ctypes.byref(spans), None) == 0
            assert spans.spans() == as_bits(d.find(data))
            spans.free()
    finally:
        api.release(engine)


def test_a_private_key_block_is_carried_across_pieces(api):
    engine = api.acquire(Detector())
    carry = Carry(False)
    seen = []
    for piece in (b"x -----BEGIN PRIVATE KEY-----\n", b"MIIE\n", b"-----END PRIVATE KEY----- y\n", b"MIIE\n"):
        spans = SpanList()
        assert api.find_utf8(engine, piece, len(piece), ctypes.byref(spans), ctypes.byref(carry)) == 0
        seen.append((spans.spans(), carry.in_block))
    api.release(engine)
    pk = KINDS["private-key"]
    assert seen == [([(2, 29, pk)], True), ([(0, 4, pk)], True), ([(0, 25, pk)], False), ([], False)]


def sink_into(out):
    def append(_, data, size):
        out.extend(ctypes.string_at(data, size))
        return True

    def fill(_, byte, count):
        out.extend(bytes([byte]) * count)
        return True

    callbacks = (APPEND(append), FILL(fill))
    return ByteSink(None, *callbacks), callbacks


@pytest.mark.parametrize("policy", [{}, {"mask": "[Filtered]"}, {"keep_last": 3}])
def test_masks_through_the_api_are_the_detectors(api, policy):
    d = Detector(["hunter2hunter2"], **policy)
    engine = api.acquire(d)
    policy_pointer = api.mask_policy(d)
    mask = SpanMask()
    assert api.span_mask(policy_pointer, ctypes.byref(mask)) == 0
    data = TEXT.encode()
    spans = SpanList()
    assert api.find_utf8(engine, data, len(data), ctypes.byref(spans), None) == 0
    out = bytearray()
    sink, callbacks = sink_into(out)
    assert api.mask_utf8(data, len(data), ctypes.byref(spans), ctypes.byref(mask), ctypes.byref(sink)) == 0
    spans.free()
    assert bytes(out) == d.mask(data)
    assert take(api.mask_str(engine, TEXT, policy_pointer)) == d.mask(TEXT)
    plain = "nothing to see"
    assert take(api.mask_str(engine, plain, policy_pointer)) is plain
    assert take(api.mask_str(engine, TEXT, None)) == Detector(["hunter2hunter2"]).mask(TEXT)
    api.release(engine)


def test_policies_of_other_modules(api):
    engine = api.acquire(Detector())
    keep = MaskPolicy(2, None, 2, True)  # keep-last 2; `whole` means nothing for a span
    assert take(api.mask_str(engine, "k AKIAABCDEFGHIJKLMNOP", ctypes.addressof(keep))) == "k " + "*" * 18 + "OP"
    bad = MaskPolicy(7, None, 0, False)
    with pytest.raises(ValueError, match="cannot follow"):
        api.mask_str(engine, "AKIAABCDEFGHIJKLMNOP", ctypes.addressof(bad))
    with pytest.raises(ValueError, match="cannot follow"):
        api.span_mask(ctypes.addressof(bad), ctypes.byref(SpanMask()))
    with pytest.raises(TypeError, match="expected str"):
        api.mask_str(engine, b"AKIA", None)
    api.release(engine)


def test_an_engine_outlives_its_detector_and_keeps_its_values(api):
    d = Detector(["first-secret"])
    engine = api.acquire(d)
    d.add("second-secret")
    newer = api.acquire(d)
    del d
    gc.collect()
    data = b"first-secret second-secret"
    for held, expected in ((engine, [(0, 12, KINDS["value"])]),
                           (newer, [(0, 12, KINDS["value"]), (13, 26, KINDS["value"])])):
        spans = SpanList()
        assert api.find_utf8(held, data, len(data), ctypes.byref(spans), None) == 0
        assert spans.spans() == expected
        api.release(held)


def test_the_module_uses_no_private_interpreter_api():
    # The extension may only name the public C API: no _Py symbols but the
    # ones public macros expand to (PyUnicode_READY is _PyUnicode_Ready on 3.11).
    import subprocess

    path = detect.__file__
    undefined = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True)
    if undefined.returncode != 0:
        pytest.skip("nm is not available")
    private = [line.split()[-1] for line in undefined.stdout.splitlines() if line.split()[-1].startswith("_Py")]
    allowed = {"_Py_Dealloc", "_Py_NoneStruct", "_Py_TrueStruct", "_Py_FalseStruct", "_PyArg_ParseTuple_SizeT",
               "_PyArg_ParseTupleAndKeywords_SizeT", "_Py_BuildValue_SizeT", "_Py_DecRef", "_Py_IncRef",
               "_PyUnicode_Ready"}
    assert [name for name in private if name not in allowed] == [], sys.version
