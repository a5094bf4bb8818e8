"""What each kind of argument accepts and refuses: integers of both widths, text, single
characters, batch columns and self. A refused argument is a TypeError of call matching (its text
is pinned in test_face_signatures.py); a bad character is a ValueError raised only after every
argument has been loaded."""

import array
import decimal
import fractions
import re

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state


class Index:
    def __index__(self):
        return 7


class IntOnly:
    def __int__(self):
        return 9


class IndexAndInt:
    def __index__(self):
        return 7

    def __int__(self):
        return 9


class FloatOnly:
    def __float__(self):
        return 3.0


class IndexRaises:
    def __index__(self):
        raise ValueError("no index")


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


class StrSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


def refused(exc_type=TypeError, message=None):
    """The failure of a call: by default the TypeError of call matching."""
    return (exc_type, message)


def raising(expected):
    exc_type, message = expected
    if message is None:
        return pytest.raises(exc_type, match=r"^\w+\(\): incompatible function arguments\. ")
    return pytest.raises(exc_type, match=f"^{re.escape(message)}$")


SIZE_MUST_BE_POSITIVE = refused(RuntimeError, "size must be positive")

# (kind, argument, the value the engine receives or (exception type, message))
INTEGER_RULE = [
    pytest.param("64-bit", 5, 5, id="int-is-taken"),
    pytest.param("64-bit", IntSubclass(6), 6, id="int-subclass-is-taken"),
    pytest.param("64-bit", True, 1, id="true-is-1"),
    pytest.param("32-bit", True, 1, id="true-is-1-for-a-size"),
    pytest.param("64-bit", Index(), 7, id="index-is-used"),
    pytest.param("32-bit", Index(), 7, id="index-is-used-for-a-size"),
    pytest.param("64-bit", IndexAndInt(), 7, id="index-wins-over-int"),
    pytest.param("64-bit", IntOnly(), 9, id="int-is-the-fallback"),
    pytest.param("32-bit", IntOnly(), 9, id="int-is-the-fallback-for-a-size"),
    pytest.param("64-bit", decimal.Decimal("2.7"), 2, id="decimal-is-truncated-toward-zero"),
    pytest.param("64-bit", decimal.Decimal("-2.7"), -2, id="negative-decimal-is-truncated-toward-zero"),
    pytest.param("64-bit", fractions.Fraction(-7, 2), -3, id="fraction-is-truncated-toward-zero"),
    pytest.param("64-bit", np.int64(-5), -5, id="numpy-int64-is-taken"),
    pytest.param("32-bit", np.int32(4), 4, id="numpy-int32-is-taken-for-a-size"),
    pytest.param("64-bit", np.float32(1.5), 1, id="numpy-float32-is-no-float-and-goes-through-int"),
    pytest.param("64-bit", 1.0, refused(), id="float-is-refused-whatever-its-value"),
    pytest.param("32-bit", 1.0, refused(), id="float-is-refused-for-a-size"),
    pytest.param("64-bit", FloatSubclass(2), refused(), id="float-subclass-is-refused"),
    pytest.param("64-bit", np.float64(3.0), refused(), id="numpy-float64-is-a-float-and-refused"),
    pytest.param("64-bit", FloatOnly(), refused(), id="float-conversion-alone-is-refused"),
    pytest.param("64-bit", IndexRaises(), refused(), id="error-of-index-becomes-the-type-error"),
    pytest.param("64-bit", decimal.Decimal("NaN"), refused(), id="decimal-nan-is-refused"),
    pytest.param("64-bit", "5", refused(), id="str-of-digits-is-refused"),
    pytest.param("64-bit", b"5", refused(), id="bytes-is-refused"),
    pytest.param("64-bit", None, refused(), id="none-is-refused"),
    pytest.param("64-bit", complex(1, 0), refused(), id="complex-is-refused"),
    pytest.param("64-bit", 2**63 - 1, 2**63 - 1, id="largest-64-bit-value-is-taken"),
    pytest.param("64-bit", -(2**63), -(2**63), id="smallest-64-bit-value-is-taken"),
    pytest.param("64-bit", 2**63, refused(), id="64-bit-overflow-is-refused"),
    pytest.param("64-bit", -(2**63) - 1, refused(), id="64-bit-underflow-is-refused"),
    pytest.param("64-bit", np.uint64(2**64 - 1), refused(), id="numpy-uint64-out-of-range-is-refused"),
    pytest.param("32-bit", 2**31 - 1, 2**31 - 1, id="largest-32-bit-value-is-taken"),
    pytest.param("32-bit", -(2**31), SIZE_MUST_BE_POSITIVE, id="smallest-32-bit-value-reaches-the-engine"),
    pytest.param("32-bit", 2**31, refused(), id="32-bit-overflow-is-refused-without-wrapping"),
    pytest.param("32-bit", -(2**31) - 1, refused(), id="32-bit-underflow-is-refused"),
    pytest.param("32-bit", 2**32 + 5, refused(), id="value-that-would-wrap-to-5-is-refused"),
]


def received_integer(engine, kind, value):
    """The value that reaches the engine: a bid price (64-bit) or an own order's size (32-bit)."""
    if kind == "64-bit":
        engine.apply_event(1, "add", "B", value, 5, 1)
        return engine.book_top()[0]
    order_id, _ = engine.place_limit("B", 100, value, "GTC")
    (row,) = engine.own_orders()
    assert row[0] == order_id
    return row[3]


@pytest.mark.parametrize("kind, value, expected", INTEGER_RULE)
def test_integer_rule(engine, kind, value, expected):
    if isinstance(expected, tuple):
        with raising(expected):
            received_integer(engine, kind, value)
        return
    assert received_integer(engine, kind, value) == expected


# (parameter, argument, what the engine does with it); "applied" and "rests" mean the text was the
# word itself, byte for byte.
TEXT_RULE = [
    pytest.param("action", "add", "applied", id="str"),
    pytest.param("action", StrSubclass("add"), "applied", id="str-subclass"),
    pytest.param("action", b"add", "applied", id="bytes-is-the-same-action"),
    pytest.param("action", BytesSubclass(b"add"), "applied", id="bytes-subclass"),
    pytest.param("action", bytearray(b"add"), "applied", id="bytearray"),
    pytest.param("action", "ADD", refused(RuntimeError, "unknown MBO action"), id="case-matters"),
    pytest.param("action", "add\0", refused(RuntimeError, "unknown MBO action"), id="embedded-nul-is-kept"),
    pytest.param("action", "\ud800", refused(), id="unpaired-surrogate-is-refused"),
    pytest.param("action", None, refused(), id="none-is-refused"),
    pytest.param("action", memoryview(b"add"), refused(), id="memoryview-is-refused"),
    pytest.param("action", 65, refused(), id="int-is-refused"),
    pytest.param("tif", "GTC", "rests", id="gtc-rests"),
    pytest.param("tif", b"GTC", "rests", id="gtc-as-bytes-rests"),
    pytest.param("tif", bytearray(b"GTC"), "rests", id="gtc-as-bytearray-rests"),
    pytest.param("tif", "GTC\0", "lapses", id="gtc-with-a-nul-is-another-word"),
    pytest.param("tif", "G\0TC", "lapses", id="nul-inside-the-word-is-kept"),
    pytest.param("tif", "gtc", "lapses", id="lower-case-is-another-word"),
    pytest.param("tif", "\udc80", refused(), id="lone-low-surrogate-is-refused"),
    pytest.param("tif", None, refused(), id="none-tif-is-refused"),
]


@pytest.mark.parametrize("parameter, value, expected", TEXT_RULE)
def test_text_rule(engine, parameter, value, expected):
    if parameter == "action":
        call = lambda: engine.apply_event(1, value, "B", 100, 5, 1)  # noqa: E731
        outcome = lambda: "applied" if engine.book_top() == (100, -1) else "ignored"  # noqa: E731
    else:
        call = lambda: engine.place_limit("B", 100, 5, value)  # noqa: E731
        outcome = lambda: "rests" if engine.own_orders() else "lapses"  # noqa: E731
    if isinstance(expected, tuple):
        before = book_state(engine)
        with raising(expected):
            call()
        assert book_state(engine) == before
        return
    call()
    assert outcome() == expected


def value_error(message):
    return refused(ValueError, message)


MULTI = value_error("Expected a character, but multi-character string found")
NOT_LATIN_1 = value_error("Character code point not in range(0x100)")

# (argument, the one-character str that the taker fill reports, or the failure)
CHARACTER_RULE = [
    pytest.param("B", "B", id="letter-b"),
    pytest.param("A", "A", id="letter-a"),
    pytest.param(b"B", "B", id="bytes-holding-b"),
    pytest.param(bytearray(b"B"), "B", id="bytearray-holding-b"),
    pytest.param("\x00", "\x00", id="nul-character"),
    pytest.param("\x80", "\x80", id="first-code-point-of-two-utf8-bytes"),
    pytest.param("\u00e9", "\u00e9", id="latin-1-letter-is-its-byte"),
    pytest.param("\u00ff", "\u00ff", id="last-latin-1-code-point"),
    pytest.param("\u00e9".encode(), "\u00e9", id="utf8-bytes-of-one-latin-1-letter"),
    pytest.param(b"\xe9", "\u00e9", id="one-raw-byte-is-taken-as-it-is"),
    pytest.param(b"\xc3\x28", "\u00e8", id="second-utf8-byte-is-not-examined"),
    pytest.param("BB", MULTI, id="two-letters"),
    pytest.param("BBBBB", MULTI, id="five-letters"),
    pytest.param(b"\x00\x00", MULTI, id="two-nul-bytes"),
    pytest.param(b"\xe2\x82", MULTI, id="truncated-three-byte-sequence"),
    pytest.param(b"\x80\x80", MULTI, id="continuation-byte-first"),
    pytest.param("", value_error("Cannot convert empty string to a character"), id="empty-string"),
    pytest.param(b"", value_error("Cannot convert empty string to a character"), id="empty-bytes"),
    pytest.param(None, value_error("Cannot convert None to a character"), id="none"),
    pytest.param("\u20ac", NOT_LATIN_1, id="euro-sign"),
    pytest.param("\u0100", NOT_LATIN_1, id="first-code-point-past-latin-1"),
    pytest.param("\U0001f600", NOT_LATIN_1, id="four-byte-code-point"),
    pytest.param(66, refused(), id="int-is-refused"),
    pytest.param("\ud800", refused(), id="unpaired-surrogate-is-refused"),
    pytest.param(memoryview(b"B"), refused(), id="memoryview-is-refused"),
]


@pytest.fixture
def two_sided_engine(engine):
    engine.apply_event(1, "add", "A", 101, 5, 1)
    engine.apply_event(1, "add", "B", 99, 5, 2)
    return engine


@pytest.mark.parametrize("value, expected", CHARACTER_RULE)
def test_character_rule(two_sided_engine, value, expected):
    engine = two_sided_engine
    if isinstance(expected, tuple):
        before = book_state(engine)
        with raising(expected):
            engine.place_market(value, 1)
        assert book_state(engine) == before
        return
    (fill,) = engine.place_market(value, 1)
    assert fill.side == expected
    assert fill.price_ticks == (101 if expected == "B" else 99)


@pytest.mark.parametrize(
    "call, exc_type",
    [
        pytest.param(
            lambda e: e.place_limit(None, 1.5, 1, "GTC"), TypeError, id="refused-price-wins-over-none-side"
        ),
        pytest.param(
            lambda e: e.place_limit("BB", 100, 1, None), TypeError, id="refused-tif-wins-over-long-side"
        ),
        pytest.param(lambda e: e.place_market("", 2**31), TypeError, id="refused-size-wins-over-empty-side"),
        pytest.param(
            lambda e: e.apply_event(1, None, "\u20ac", 100, 5, 1), TypeError, id="refused-action-wins"
        ),
        pytest.param(
            lambda e: e.apply_event(1, "add", "BB", 100, 5, "1"), TypeError, id="refused-last-argument-wins"
        ),
        pytest.param(
            lambda e: e.place_limit(None, 100, 1, "GTC"), ValueError, id="none-side-alone-is-a-value-error"
        ),
        pytest.param(
            lambda e: e.apply_event(1, "ADD", "BB", 100, 5, 1), ValueError, id="bad-side-comes-before-the-engine"
        ),
    ],
)
def test_characters_are_extracted_after_every_argument_is_loaded(two_sided_engine, call, exc_type):
    before = book_state(two_sided_engine)
    with pytest.raises(exc_type) as excinfo:
        call(two_sided_engine)
    assert type(excinfo.value) is exc_type
    assert book_state(two_sided_engine) == before


BATCH_METHODS = ["apply_events_batch", "apply_events_batch_with_marks", "apply_events_until_fill"]
COLUMN_NAMES = ["ts_ns", "action", "side", "price_ticks", "size", "order_id"]


def one_add_row():
    return {
        "ts_ns": np.array([1], np.int64),
        "action": np.frombuffer(b"A", np.uint8),
        "side": np.frombuffer(b"B", np.uint8),
        "price_ticks": np.array([100], np.int64),
        "size": np.array([5], np.int32),
        "order_id": np.array([1], np.int64),
    }


# (column, object put in its place, None when the batch runs or the failure)
COLUMN_RULE = [
    pytest.param("ts_ns", [1], refused(), id="list-is-refused"),
    pytest.param("order_id", (1,), refused(), id="tuple-is-refused"),
    pytest.param("side", None, refused(), id="none-is-refused"),
    pytest.param("action", "A", refused(), id="str-is-refused"),
    pytest.param("size", 5, refused(), id="int-is-refused"),
    pytest.param("action", b"A", None, id="bytes-is-a-column"),
    pytest.param("side", bytearray(b"B"), None, id="bytearray-is-a-column"),
    pytest.param("ts_ns", memoryview(np.array([1], np.int64)), None, id="memoryview-is-a-column"),
    pytest.param("price_ticks", array.array("q", [100]), None, id="array-module-array-is-a-column"),
    pytest.param(
        "ts_ns",
        np.array([[1]], np.int64),
        value_error("ts_ns must be one-dimensional"),
        id="any-buffer-is-taken-and-checked-afterwards",
    ),
]


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize("column, value, expected", COLUMN_RULE)
def test_column_rule(engine, method, column, value, expected):
    columns = one_add_row()
    columns[column] = value
    call = lambda: getattr(engine, method)(*columns.values())  # noqa: E731
    if expected is None:
        call()
        assert engine.book_top() == (100, -1)
        return
    with raising(expected):
        call()
    assert engine.book_top() == (-1, -1)


class Subclass(mec.MatchingEngineCpp):
    pass


@pytest.mark.parametrize(
    "self_value, expected",
    [
        pytest.param(lambda: Subclass(), (-1, -1), id="python-subclass-instance-is-taken"),
        pytest.param(lambda: None, TypeError, id="none-is-refused-and-never-a-null-engine"),
        pytest.param(lambda: 5, TypeError, id="int-is-refused"),
        pytest.param(lambda: object(), TypeError, id="plain-object-is-refused"),
        pytest.param(lambda: mec.MatchingEngineCpp, TypeError, id="the-class-itself-is-refused"),
    ],
)
def test_instance_rule(self_value, expected):
    call = lambda: mec.MatchingEngineCpp.book_top(self_value())  # noqa: E731
    if expected is TypeError:
        with pytest.raises(TypeError, match=r"^book_top\(\): incompatible function arguments"):
            call()
        return
    assert call() == expected


def test_instance_rule_refuses_a_fill_row_as_self_for_every_kind_of_method():
    fill_row = mec.FillRow.__new__(mec.FillRow)
    columns = one_add_row().values()
    for call in (
        lambda: mec.MatchingEngineCpp.position(fill_row),
        lambda: mec.MatchingEngineCpp.cancel(fill_row, 1),
        lambda: mec.MatchingEngineCpp.apply_events_batch(fill_row, *columns),
        lambda: mec.MatchingEngineCpp.apply_events_batch(None, *columns),
    ):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    message = "__init__(self, ...) called with invalid or missing `self` argument"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        mec.MatchingEngineCpp.__init__(fill_row)
