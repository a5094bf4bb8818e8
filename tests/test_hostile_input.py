"""Hostile arguments: each gets a clear Python exception (or its documented value) and leaves
the engine as the rules say, usable afterwards, with no Python error left pending."""

import array
import ctypes
import re
import struct

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state, fill_tuples
from model import Model, incompatible


def refused(engine, method, *args):
    """Asserts the call-matching TypeError, exactly, and that the book did not change."""
    before = book_state(engine)
    error = incompatible(method, repr(engine), args)
    with pytest.raises(TypeError, match=re.escape(str(error)) + "$"):
        getattr(engine, method)(*args)
    assert book_state(engine) == before


# ---- integers


class IndexRaises:
    def __index__(self):
        raise ZeroDivisionError("index")


class IndexReturns:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IntRaises:
    def __int__(self):
        raise OverflowError("int")


class SneakyInt(int):
    """An int subclass whose hooks lie: the int's own value is what counts."""

    def __index__(self):
        return 999

    def __int__(self):
        return 998


class FloatWithIndex(float):
    def __index__(self):
        return 7


class ReprRaises:
    def __repr__(self):
        raise ValueError("repr")


@pytest.mark.parametrize("price, taken", [
    pytest.param(IndexReturns(7), 7, id="an-index-hook-returning-an-int-gives-that-int"),
    pytest.param(IntOnly(7), 7, id="an-int-hook-alone-is-the-fallback"),
    pytest.param(SneakyInt(7), 7, id="an-int-subclass-counts-by-its-value-not-its-hooks"),
    pytest.param(True, 1, id="true-is-one"),
    pytest.param(np.int64(2**63 - 1), 2**63 - 1, id="a-numpy-integer-at-the-top-of-the-range"),
    pytest.param(IndexRaises(), None, id="an-index-hook-that-raises-is-refused"),
    pytest.param(IndexReturns("7"), None, id="an-index-hook-returning-a-str-is-refused"),
    pytest.param(IndexReturns(7.0), None, id="an-index-hook-returning-a-float-is-refused"),
    pytest.param(IndexReturns(2**63), None, id="an-index-hook-out-of-range-is-refused"),
    pytest.param(IntRaises(), None, id="an-int-hook-that-raises-is-refused"),
    pytest.param(IntOnly(2.5), None, id="an-int-hook-returning-a-float-is-refused"),
    pytest.param(IntOnly(2**64), None, id="an-int-hook-out-of-range-is-refused"),
    pytest.param(FloatWithIndex(7.0), None, id="a-float-subclass-is-refused-whatever-its-hooks"),
    pytest.param(np.float64(7.0), None, id="a-numpy-float-is-refused"),
    pytest.param(np.uint64(2**64 - 1), None, id="a-numpy-unsigned-beyond-the-range-is-refused"),
    pytest.param("7", None, id="digits-in-a-str-are-refused"),
    pytest.param(None, None, id="none-is-refused"),
])
def test_integer_parameters_take_the_value_or_refuse_cleanly(engine, price, taken):
    if taken is None:
        refused(engine, "place_limit", "B", price, 1, "GTC")
        assert engine.place_limit("B", 5, 1, "GTC")[0] == 1_000_000_000  # usable, no id taken
    else:
        order_id, _ = engine.place_limit("B", price, 1, "GTC")
        assert engine.own_orders() == [(order_id, "B", taken, 1, 0)]


def test_an_argument_whose_repr_raises_is_shown_as_such(engine):
    with pytest.raises(TypeError, match=re.escape(", <repr raised Error>") + "$"):
        engine.cancel(ReprRaises())
    assert engine.cancel(5) is False


def test_an_index_hook_that_reenters_the_engine_runs_before_the_call(engine):
    class PlacesFirst:
        def __index__(self):
            engine.place_limit("B", 100, 2, "GTC")
            return 100

    order_id, _ = engine.place_limit("B", PlacesFirst(), 3, "GTC")
    assert engine.own_orders() == [(order_id - 1, "B", 100, 2, 0), (order_id, "B", 100, 3, 2)]


# ---- text and characters


class SneakyStr(str):
    def __str__(self):
        return "cancel"

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__

    def __len__(self):
        return 9


class SneakyBytes(bytes):
    def __bytes__(self):
        return b"cancel"

    def __len__(self):
        return 9


class SneakyByteArray(bytearray):
    pass


@pytest.mark.parametrize("action, side", [
    pytest.param(SneakyStr("add"), SneakyStr("B"), id="str-subclasses-count-by-their-characters"),
    pytest.param(SneakyBytes(b"add"), SneakyBytes(b"B"),
                 id="bytes-subclasses-count-by-their-bytes"),
    pytest.param(SneakyByteArray(b"add"), SneakyByteArray(b"B"), id="bytearray-subclasses-too"),
])
def test_subclasses_of_text_types_are_read_by_their_contents(engine, action, side):
    engine.apply_event(1, action, side, 100, 5, 1)
    assert engine.book_depth(1) == ([(100, 5)], [])


@pytest.mark.parametrize("args", [
    pytest.param((1, "\ud800", "B", 100, 5, 1), id="an-action-with-a-lone-surrogate"),
    pytest.param((1, "add", "\udcff", 100, 5, 1), id="a-side-with-a-lone-surrogate"),
    pytest.param((1, memoryview(b"add"), "B", 100, 5, 1), id="an-action-given-as-a-memoryview"),
    pytest.param((1, "add", 66, 100, 5, 1), id="a-side-given-as-an-int"),
    pytest.param((1, "add", "B", 100, 2**31, 1), id="a-size-one-past-32-bits"),
    pytest.param((1, "add", "B", 100, -(2**31) - 1, 1), id="a-size-one-below-32-bits"),
    pytest.param((2**63, "add", "B", 100, 5, 1), id="a-time-one-past-64-bits"),
])
def test_unconvertible_event_arguments_are_refused(engine, args):
    refused(engine, "apply_event", *args)


def test_a_surrogate_in_the_time_in_force_is_refused(engine):
    refused(engine, "place_limit", "B", 100, 1, "GTC\ud800")


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda e: e.apply_event(1, "add\x00", "B", 100, 5, 1), RuntimeError,
                 "unknown MBO action", id="an-action-with-a-trailing-nul-is-unknown"),
    pytest.param(lambda e: e.apply_event(1, "add", "\U0001f600", 100, 5, 1), ValueError,
                 "Character code point not in range(0x100)", id="a-side-outside-latin-1"),
    pytest.param(lambda e: e.place_market(b"\xc3\xa9\xc3", 1), ValueError,
                 "Expected a character, but multi-character string found",
                 id="a-side-of-broken-utf-8-bytes"),
])
def test_bad_text_reaches_the_engine_only_as_the_rules_say(engine, call, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        call(engine)
    assert book_state(engine) == book_state(mec.MatchingEngineCpp())


def test_a_time_in_force_with_a_trailing_nul_is_not_gtc(engine):
    assert engine.place_limit("B", 100, 1, "GTC\x00") == (-1, [])
    assert engine.own_orders() == []


# ---- columns


def good_columns(n=1):
    return [np.zeros(n, np.int64), bytearray(b"A" * n), bytearray(b"B" * n),
            np.full(n, 100, np.int64), np.full(n, 5, np.int32), np.arange(n, dtype=np.int64)]


class ViewRaises:
    def __buffer__(self, flags):
        raise KeyError("no view today")


class ViewIsNotAView:
    def __buffer__(self, flags):
        return 5


BATCHES = ["apply_events_batch", "apply_events_batch_with_marks", "apply_events_until_fill"]


@pytest.mark.parametrize("method", BATCHES)
@pytest.mark.parametrize("position", range(6))
@pytest.mark.parametrize("exporter, error, message", [
    pytest.param(ViewRaises(), KeyError, "'no view today'", id="an-exporter-that-raises"),
    pytest.param(ViewIsNotAView(), TypeError, "__buffer__ returned non-memoryview object",
                 id="an-exporter-that-returns-no-view"),
])
def test_a_refusing_exporter_passes_its_error_and_releases_the_other_views(
        engine, method, position, exporter, error, message):
    columns = good_columns()
    columns[position] = exporter
    with pytest.raises(error, match=re.escape(message) + "$"):
        getattr(engine, method)(*columns)
    assert book_state(engine) == book_state(mec.MatchingEngineCpp())
    # A bytearray with a view still exported refuses to resize.
    for column in columns:
        if isinstance(column, bytearray):
            column.append(0)


def test_every_view_is_released_after_a_batch_and_after_a_failing_row(engine):
    columns = good_columns(2)
    engine.apply_events_batch(*columns)
    columns[1][1] = ord("X")
    with pytest.raises(RuntimeError, match="^unknown MBO action$") as raised:
        engine.apply_events_batch(*columns)
    assert (raised.value.rows_applied, raised.value.fills) == (1, [])
    columns[1].append(0)
    columns[2].append(0)


def ctypes_int64s(n):
    return (ctypes.c_int64 * n)()


@pytest.mark.parametrize("position, column, message", [
    pytest.param(0, ctypes_int64s(1), "ts_ns has the wrong dtype",
                 id="a-ctypes-array-states-its-byte-order-and-is-refused"),
    pytest.param(0, memoryview(bytearray(8)).cast("Q"), "ts_ns has the wrong dtype",
                 id="unsigned-64-bit-times"),
    pytest.param(3, memoryview(bytearray(8)).cast("d"), "price_ticks has the wrong dtype",
                 id="float-prices"),
    pytest.param(4, array.array("l", [5]), "size has the wrong dtype",
                 id="a-native-long-size-column-is-64-bits-here"),
    pytest.param(4, memoryview(bytearray(4)).cast("f"), "size has the wrong dtype",
                 id="float-sizes-of-the-right-width"),
    pytest.param(1, memoryview(bytearray(1)).cast("c"), "action has the wrong dtype",
                 id="char-actions"),
    pytest.param(5, np.zeros((1, 1), np.int64), "order_id must be one-dimensional",
                 id="a-one-by-one-matrix"),
    pytest.param(5, np.array(7, np.int64), "order_id must be one-dimensional",
                 id="a-scalar-array"),
    # numpy reports the plain stride for arrays of 0 or 1 elements; memoryview keeps its own.
    pytest.param(5, memoryview(bytearray(16)).cast("q")[::2], "order_id must be contiguous",
                 id="every-second-element-even-of-one"),
    pytest.param(5, memoryview(bytearray(8)).cast("q")[::-1], "order_id must be contiguous",
                 id="a-reversed-view-of-one"),
    pytest.param(0, memoryview(bytearray(16)).cast("q")[::-1][:0], "ts_ns must be contiguous",
                 id="a-reversed-view-of-none"),
    pytest.param(5, np.lib.stride_tricks.as_strided(np.zeros(1, np.int64), (2,), (0,)),
                 "order_id must be contiguous", id="a-zero-stride-view-before-its-length"),
    pytest.param(5, np.zeros(2, np.int64), "batch columns must have equal length",
                 id="one-row-too-many"),
    pytest.param(2, b"", "batch columns must have equal length", id="an-empty-bytes-side"),
])
def test_columns_of_every_wrong_kind_are_refused_before_any_row(engine, position, column, message):
    columns = good_columns()
    columns[position] = column
    for method in BATCHES:
        with pytest.raises(ValueError, match=re.escape(message) + "$"):
            getattr(engine, method)(*columns)
    assert book_state(engine) == book_state(mec.MatchingEngineCpp())


@pytest.mark.parametrize("column", [
    pytest.param(memoryview(bytearray(8)).cast("n"), id="ssize-t-ids"),
    pytest.param(array.array("l", [0]), id="native-long-ids"),
    pytest.param(array.array("q", [0]), id="long-long-ids"),
])
def test_every_native_code_of_a_64_bit_integer_is_a_64_bit_column(engine, column):
    columns = good_columns()
    columns[5] = column
    assert engine.apply_events_batch(*columns) == []
    assert engine.book_depth(1) == ([(100, 5)], [])


@pytest.mark.parametrize("column", [
    pytest.param([0], id="a-list"), pytest.param((0,), id="a-tuple"),
    pytest.param("A", id="a-str"), pytest.param(None, id="none"),
])
def test_objects_without_the_buffer_protocol_are_refused(engine, column):
    columns = good_columns()
    columns[1] = column
    refused(engine, "apply_events_batch", *columns)


def test_an_exporter_that_reenters_the_engine_runs_before_the_rows(engine):
    class AddsFirst:
        def __buffer__(self, flags):
            engine.apply_event(0, "add", "A", 101, 4, 9)
            return memoryview(bytearray(b"B"))

    columns = good_columns()
    columns[2] = AddsFirst()
    engine.apply_events_batch(*columns)
    assert engine.book_depth(5) == ([(100, 5)], [(101, 4)])


# ---- huge and negative quantities, depths, prices and times

BIG = 2**31 - 1


def test_quantities_past_32_bits_are_kept_whole(engine):
    for order_id in (1, 2, 3):
        engine.apply_event(1, "add", "A", 100, BIG, order_id)
    own_id, _ = engine.place_limit("A", 100, BIG, "GTC")
    assert engine.book_depth(1) == ([], [(100, 4 * BIG)])
    assert engine.own_orders() == [(own_id, "A", 100, BIG, 3 * BIG)]
    fills = [engine.place_market("B", BIG) for _ in range(4)]
    assert [fill_tuples(f) for f in fills[:3]] == [[(own_id + 1 + i, "B", 100, BIG, 1)]
                                                    for i in range(3)]
    assert engine.position() == 3 * BIG  # + 4 BIG taken, - 1 BIG for the own ask reached
    assert engine.book_top() == (-1, -1)


def test_negative_feed_sizes_follow_the_rules_without_overflow(engine):
    model = Model()
    events = [(1, "add", "B", 100, 5, 1), (2, "cancel", "B", 100, -(2**31), 1),
              (3, "cancel", "B", 100, -(2**31), 1), (4, "modify", "B", 100, -(2**31), 1),
              (5, "add", "B", 100, -(2**31), 2), (6, "trade", "B", 100, BIG, 0),
              (7, "modify", "B", 101, BIG, 1), (8, "cancel", "B", 101, -(2**31), 1)]
    for event in events:
        assert fill_tuples(engine.apply_event(*event)) == model.apply_event(*event)
        assert engine.book_depth(BIG) == model.book_depth(BIG)


@pytest.mark.parametrize("n, outcome", [
    pytest.param(BIG, ([(100, 5)], [(101, 2)]), id="the-largest-depth-lists-everything"),
    pytest.param(-1, ValueError, id="minus-one"),
    pytest.param(-(2**31), ValueError, id="the-smallest-32-bit-depth"),
])
def test_depths_at_the_ends_of_the_range(engine, n, outcome):
    engine.apply_event(1, "add", "B", 100, 5, 1)
    engine.apply_event(1, "add", "A", 101, 2, 2)
    if outcome is ValueError:
        with pytest.raises(ValueError, match="^vector too long$"):
            engine.book_depth(n)
    else:
        assert engine.book_depth(n) == outcome


def test_prices_and_times_at_the_ends_of_64_bits(engine):
    top = 2**63 - 1
    engine.apply_event(top, "add", "B", top, 1, 1)
    with pytest.raises(RuntimeError, match="^cannot move engine time backwards$"):
        engine.advance_time(top - 1)
    columns = [np.array([-(2**63)], np.int64), b"A", b"A", np.array([top], np.int64),
               np.array([1], np.int32), np.array([2], np.int64)]
    fills, times, sums = engine.apply_events_batch_with_marks(*columns)
    # The sum of the two best prices wraps in 64 bits, as its packed form does.
    assert (fills, times, sums) == ([], struct.pack("<q", -(2**63)), struct.pack("<q", -2))
    engine.advance_time(-(2**63))  # the feed moved the clock to the very bottom
    assert fill_tuples(engine.place_limit("A", top, 1, "GTC")[1]) == [
        (1_000_000_000, "A", top, 1, -(2**63))]
    with pytest.raises(RuntimeError, match="^price must be positive$"):
        engine.place_limit("A", -(2**63), 1, "GTC")


# ---- instances made without __init__


METHOD_CALLS = [
    ("apply_event", (1, "add", "B", 100, 5, 1)), ("apply_events_batch", good_columns()),
    ("apply_events_batch_with_marks", good_columns()), ("apply_events_until_fill", good_columns()),
    ("place_limit", ("B", 100, 1, "GTC")), ("place_market", ("B", 1)), ("cancel", (1,)),
    ("book_top", ()), ("book_depth", (1,)), ("position", ()), ("advance_time", (1,)),
    ("own_orders", ()),
]


@pytest.mark.parametrize("method, args", [pytest.param(m, a, id=m) for m, a in METHOD_CALLS])
def test_an_engine_made_without_init_refuses_every_method(method, args):
    bare = mec.MatchingEngineCpp.__new__(mec.MatchingEngineCpp)
    with pytest.raises(TypeError, match=re.escape(
            "MatchingEngineCpp instance is not initialised: __init__() was not called") + "$"):
        getattr(bare, method)(*args)


@pytest.mark.parametrize("field", ["order_id", "side", "price_ticks", "size", "ts_ns"])
def test_a_fill_made_without_the_engine_refuses_every_field(field):
    bare = mec.FillRow.__new__(mec.FillRow)
    with pytest.raises(TypeError, match=re.escape(
            "FillRow instance is not initialised: fills come only from the engine") + "$"):
        getattr(bare, field)
