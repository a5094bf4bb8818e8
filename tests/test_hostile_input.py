"""Hostile input: arguments, feeds, files and runs. Each gets a clear Python exception naming
what is wrong (the row, line, byte or field), or its documented result, and leaves the engine
as the rules say, usable afterwards, with no Python error left pending. The hostile files also
run in a child process under 1 GB of memory and 60 s."""

import array
import ctypes
import io
import math
import os
import re
import struct
import zipfile
from dataclasses import replace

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


# ---- hostile feeds: what the package refuses, naming the row or field

from matching_engine import Engine as ReplayEngine  # noqa: E402
from matching_engine import Feed  # noqa: E402


def feed_of(ts=(1, 2, 3), action=b"AAA", side=b"BAB", price=(100, 101, 99), size=(1, 1, 1),
            **meta):
    return Feed.from_columns(list(ts), action, side, list(price), list(size), [1, 2, 3], **meta)


def day(start, time_zone="UTC"):
    return feed_of(ts=(start, start + 1, start + 2), time_zone=time_zone)


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda: feed_of(ts=(10**12, 2 * 10**12, 10**12 - 1)),
                 "Feed row 2: ts_ns 999999999999 is before the previous row's 2000000000000",
                 id="time-going-back-at-the-end"),
    pytest.param(lambda: feed_of(size=(1, -5, 1)), "Feed row 1: size -5 is negative",
                 id="a-negative-size"),
    pytest.param(lambda: feed_of(price=(100, 0, 99)), "Feed row 1: price_ticks 0 is not positive",
                 id="a-price-of-zero"),
    pytest.param(lambda: feed_of(price=(-1, 101, 99), size=(1, -1, 1)),
                 "Feed row 0: price_ticks -1 is not positive", id="the-first-bad-row-is-named"),
    pytest.param(lambda: feed_of(tick_size=0), "tick_size must be positive and finite, got 0",
                 id="a-tick-of-zero"),
    pytest.param(lambda: feed_of(tick_size=math.inf),
                 "tick_size must be positive and finite, got inf", id="an-infinite-tick"),
    pytest.param(lambda: feed_of(tick_size=math.nan),
                 "tick_size must be positive and finite, got nan", id="a-tick-not-a-number"),
    pytest.param(lambda: feed_of(tick_size="0.25"), "tick_size must be a number, got '0.25'",
                 id="a-tick-as-text"),
    pytest.param(lambda: Feed.concat([day(10**12), day(10)]),
                 "Feed.concat: feed 1 starts at ts_ns 10, before feed 0 ends at 1000000000002",
                 id="days-concatenated-out-of-order"),
    pytest.param(lambda: Feed.concat([day(10, "ns after midnight"), day(20)]),
                 "Feed.concat: feed 0 (no source) counts time as 'ns after midnight', not since "
                 "the epoch; load each day with its date", id="days-without-their-dates"),
])
def test_feeds_that_break_a_rule_are_refused_naming_the_row(make, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        make()


def test_clears_and_cancels_need_no_price_and_slices_keep_the_checked_meaning():
    feed = feed_of(action=b"RAC", price=(0, 100, 0), tick_size=0.25)
    assert feed[1:].tick_size == 0.25 and feed[1:].price_ticks.tolist() == [100, 0]


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda e: e.place_limit("B", 2**64, 1),
                 "place_limit: price_ticks 18446744073709551616 does not fit in 64 bits",
                 id="a-limit-price"),
    pytest.param(lambda e: e.place_market("B", 2**63),
                 "place_market: size 9223372036854775808 does not fit in 64 bits",
                 id="a-market-size"),
    pytest.param(lambda e: e.cancel(-(2**63) - 1),
                 "cancel: order_id -9223372036854775809 does not fit in 64 bits",
                 id="an-order-id-below"),
    pytest.param(lambda e: e.advance_time(2**63),
                 "advance_time: ts_ns 9223372036854775808 does not fit in 64 bits",
                 id="a-time"),
])
def test_whole_numbers_beyond_64_bits_name_their_argument(call, message):
    with pytest.raises(OverflowError, match="^" + re.escape(message) + "$"):
        call(ReplayEngine())


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda e: e.apply(1, "A", "B", 100, -5, 1), "size -5 is negative",
                 id="apply"),
    pytest.param(lambda e: e.replay(*feed_of().columns()[:4], np.array([1, -5, 1], np.int32),
                                    np.array([1, 2, 3], np.int64)),
                 "row 1: size -5 is negative", id="replay-names-the-row"),
    pytest.param(lambda e: e.apply(1, "A", "A", -1, 5, 1), "price_ticks -1 is not positive",
                 id="a-bid-at-minus-one-would-read-as-no-bid"),
    pytest.param(lambda e: e.replay(*feed_of().columns()[:3], np.array([100, 0, 99], np.int64),
                                    *feed_of().columns()[4:]),
                 "row 1: price_ticks 0 is not positive", id="replay-of-a-price-of-zero"),
])
def test_negative_sizes_and_prices_do_not_reach_the_book_through_the_engine(call, message):
    engine = ReplayEngine()
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        call(engine)
    # The row before the bad one was applied; the bad one left no phantom lots.
    assert engine.book_depth(5)[1] == []


# ---- hostile files: saved feeds


def saved_feed(path, members=None, compress=False):
    """A saved feed's zip, its members replaced by `members` (name -> bytes, None: left out)."""
    feed_of(tick_size=0.25).save(path)
    with zipfile.ZipFile(path) as archive:
        contents = {info.filename: archive.read(info) for info in archive.infolist()}
    for member, data in (members or {}).items():
        contents.pop(member, None)
        if data is not None:
            contents[member] = data
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
                         ) as archive:
        for member, data in contents.items():
            archive.writestr(member, data)
    return path


def npy(array=None, *, shape=None, dtype="<i8", data=b""):
    """A .npy member: an array's, or a header declaring `shape` followed by `data`."""
    out = io.BytesIO()
    if array is not None:
        np.save(out, array)
        return out.getvalue()
    np.lib.format.write_array_header_1_0(out, {"descr": dtype, "fortran_order": False,
                                               "shape": shape})
    return out.getvalue() + data


def meta(text):
    return npy(np.array([text]))


@pytest.mark.parametrize("write, message", [
    pytest.param(lambda p: p.write_bytes(b""), " is not a saved feed: File is not a zip file",
                 id="an-empty-file"),
    pytest.param(lambda p: saved_feed(p, compress=True),
                 ": column meta is compressed; a saved feed stores its columns as Feed.save "
                 "writes them", id="columns-compressed-a-small-file-of-gigabytes"),
    pytest.param(lambda p: saved_feed(p, {"ts_ns.npy": npy(shape=(150_000_000,),
                                                           data=bytes(24))}),
                 ": column ts_ns declares shape (150000000,) of int64 (1200000000 bytes) but "
                 "the file holds 24 bytes of it", id="a-declared-size-beyond-the-file"),
    pytest.param(lambda p: saved_feed(p, {"size.npy": None}),
                 " is not a saved feed: no size", id="a-column-missing"),
    pytest.param(lambda p: saved_feed(p, {"meta.npy": meta("{'version': 1}")}),
                 ": the feed's meta has no tick_size, instrument, source, time_zone",
                 id="meta-without-its-keys"),
    pytest.param(lambda p: saved_feed(p, {"meta.npy": meta("5")}),
                 ": the feed's meta is not readable", id="meta-not-a-dict"),
    pytest.param(lambda p: saved_feed(p, {"meta.npy": meta("{'version': 1, 'tick_size': 0, "
                                                          "'instrument': '', 'source': '', "
                                                          "'time_zone': 'UTC'}")}),
                 ": tick_size must be positive and finite, got 0", id="meta-with-a-zero-tick"),
    pytest.param(lambda p: saved_feed(p, {"ts_ns.npy": npy(np.array([3, 2, 1]))}),
                 ": Feed row 1: ts_ns 2 is before the previous row's 3",
                 id="times-going-back"),
])
def test_saved_feeds_that_lie_are_refused_naming_the_file(tmp_path, write, message):
    path = tmp_path / "day.npz"
    write(path)
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}{message}") + "$"):
        Feed.load(path)


# ---- hostile files: DBN and LOBSTER


def dbn_records(*records):
    """A DBN file's bytes: a header for ESH4 (instrument 7), then records made by
    mbo(ts, action, side, price in 0.25 ticks, size, order id, ...)."""
    dbn = pytest.importorskip("tests.test_loaders_dbn")
    return dbn.header() + b"".join(dbn.mbo(*record) for record in records)


def dbn_start():
    return len(pytest.importorskip("tests.test_loaders_dbn").header())


def with_price(record, price):
    """A record's bytes with its raw price (units of 1e-9) replaced."""
    data = bytearray(record)
    struct.pack_into("<q", data, 24, price)
    return bytes(data)


def zstd_bomb(zeros_mib):
    """A zstd stream of a DBN header followed by zeros_mib MiB of zeros, in a few KiB: the
    same small frame of 64 MiB of zeros, repeated."""
    zstandard = pytest.importorskip("zstandard")
    compressor = zstandard.ZstdCompressor()
    zeros = compressor.compress(bytes(64 << 20))
    return compressor.compress(dbn_records()) + zeros * (zeros_mib // 64)


def dbn_hostile_cases():
    good = [(t, "A", "B", 100 + t % 3, 1, t) for t in range(1, 1200)]
    return {
        "bomb": (lambda: zstd_bomb(1024), "{start}: record type 0x00, expected MBO (0xa0)"),
        "side-n-add": (lambda: dbn_records((1, "A", "B", 100, 1, 1), (2, "A", "N", 100, 1, 2)),
                       "{second}: side 'N' of an add, cancel or modify is not B or A"),
        "int64-min-price": (
            lambda: dbn_records((1, "A", "B", 100, 1, 1))
            + with_price(dbn_records((2, "A", "B", 100, 1, 2))[dbn_start():], -(2**63)),
            "{second}: price -9223372036854775808 x 1e-9 is not positive"),
        "one-price-off-the-tick": (
            lambda: dbn_records((0, "A", "B", 100, 1, 99))
            + with_price(dbn_records((0, "A", "B", 100, 1, 98))[dbn_start():], 1)
            + dbn_records(*good)[dbn_start():],
            "{second}: price 1 x 1e-9 is off the tick 0.25 of the file's other prices; give "
            "tick_size to read it"),
    }


@pytest.mark.parametrize("case", ["bomb", "side-n-add", "int64-min-price",
                                  "one-price-off-the-tick"])
def test_hostile_dbn_files_are_refused_naming_the_byte(tmp_path, case):
    from matching_engine import FeedFormatError, load_dbn

    make, message = dbn_hostile_cases()[case]
    path = tmp_path / "day.dbn.zst"
    path.write_bytes(make())
    start = dbn_start()
    expected = message.format(start=f"byte {start}", second=f"byte {start + 56}")
    with pytest.raises(FeedFormatError, match="^" + re.escape(f"{path}: {expected}") + "$"):
        load_dbn(path)


@pytest.mark.parametrize("tick_size, message", [
    pytest.param(1e30, "tick_size 1e+30 is too large: it must be below 4.61169e+09",
                 id="a-tick-too-large-for-the-units"),
    pytest.param(math.inf, "tick_size must be positive and finite, got inf", id="infinite"),
    pytest.param(0.0, "tick_size must be positive and finite, got 0.0", id="zero"),
])
def test_a_dbn_tick_size_out_of_range_is_refused(tmp_path, tick_size, message):
    from matching_engine import load_dbn

    path = tmp_path / "day.dbn"
    path.write_bytes(dbn_records((1, "A", "B", 100, 1, 1)))
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        load_dbn(path, tick_size=tick_size)


LOBSTER_NAME = "TEST_2012-06-21_34200000_37800000_message_1.csv"


@pytest.mark.parametrize("messages, book, date, message", [
    pytest.param("18446744074.5,1,5,10,1000000,1\n", None, None,
                 "{messages}: line 1: field 1 is 2**63 ns or more: '18446744074.5'",
                 id="a-time-that-would-wrap-around"),
    pytest.param("34200.1,1,5,10,1000000,1\n", "1000100,3000000000,1000000,110\n", None,
                 "{book}: line 1: size 3000000000 does not fit the feed's 32-bit size",
                 id="an-orderbook-size-beyond-32-bits"),
    pytest.param("34200.1,1,5,10,1000000,1\n", None, "9999-12-31",
                 "date 9999-12-31 is outside 1970-01-02..2262-04-10, the days whose "
                 "nanoseconds since the epoch fit int64", id="a-date-beyond-int64"),
    pytest.param("34200.1,1,5,10,1000000,1\n", None, "12/31/2012",
                 "date '12/31/2012' is not a date of the form YYYY-MM-DD", id="a-date-misspelt"),
    pytest.param("9223372035.1,1,5,10,1000000,1\n", None, "2262-04-10",
                 "{messages}: line 1: time 9223372035.1 after the date's midnight is 2**63 ns "
                 "or more since the epoch", id="a-time-past-int64-after-the-date"),
])
def test_hostile_lobster_files_are_refused_naming_the_line(tmp_path, messages, book, date,
                                                           message):
    from matching_engine import load_lobster

    message_path = tmp_path / LOBSTER_NAME
    message_path.write_text(messages)
    book_path = None
    if book is not None:
        book_path = tmp_path / LOBSTER_NAME.replace("message", "orderbook")
        book_path.write_text(book)
    expected = message.format(messages=message_path, book=book_path)
    with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
        load_lobster(message_path, book_path, date=date)


# ---- hostile runs: a gap in time is no reason to work


class Ticking:
    """Counts its timer calls; sets a timer of interval_ns at the start."""

    def __init__(self, interval_ns):
        self.interval_ns, self.calls = interval_ns, []

    def on_start(self, ctx):
        ctx.set_timer(self.interval_ns)

    def on_timer(self, ctx):
        self.calls.append(ctx.now)


def ticking(interval_ns):
    from matching_engine.strategies import Strategy

    return type("TickingStrategy", (Ticking, Strategy), {})(interval_ns)


def spread_feed(times):
    """Bids and asks alternating at 100 and 101 at the given times."""
    n = len(times)
    return Feed.from_columns(list(times), b"A" * n, b"BA" * (n // 2) + b"B" * (n % 2),
                             [100, 101] * (n // 2) + [100] * (n % 2), [1] * n, range(1, n + 1))


FAR = 2**63 - 1


@pytest.mark.parametrize("times, interval_ns, budget, calls, merged", [
    pytest.param([0, 1000], 300, None, [300, 600, 900], 0,
                 id="every-tick-of-a-quiet-stretch-fires-at-its-time"),
    # Ticks 1.1 s to 1.9 s are quiet (another tick follows before the row at 2 s): three fire
    # on the budget, the other six merge into 2 s; after it, the ticks up to the record far in
    # the future merge into its last one.
    pytest.param([10**9, 2 * 10**9, FAR], 100_000_000, 3,
                 [1_100_000_000, 1_200_000_000, 1_300_000_000, 2_000_000_000,
                  9_223_372_036_800_000_000],
                 6 + (9_223_372_036_800_000_000 - 2_100_000_000) // 100_000_000,
                 id="a-record-far-in-the-future-past-the-budget"),
    pytest.param([10, 20, 21, 40], 1, 0, [20, 21, 40], 9 + 18,
                 id="a-1-ns-timer-without-budget-wakes-once-per-event-time"),
    pytest.param([0, 1000, 1000], 500, None, [500, 1000], 0,
                 id="a-tick-at-an-event-comes-before-it"),
    pytest.param([0, 100, 200, 300], 100, 0, [100, 200, 300], 0, id="busy-ticks-all-fire"),
])
def test_timer_ticks_fire_at_their_times_within_the_budget(times, interval_ns, budget, calls,
                                                           merged):
    from matching_engine import backtest

    strategy = ticking(interval_ns)
    result = backtest(spread_feed(times), strategy, max_quiet_ticks=budget)
    assert strategy.calls == calls
    assert result.summary["events"] == len(times)
    assert result.summary["timer_ticks_merged"] == merged
    from matching_engine.results.report import merged_ticks_warning

    warning = merged_ticks_warning(result.summary)
    assert warning is None if not merged else warning.startswith(
        f"warning: {merged:,} quiet timer ticks past the run's budget were merged")


def test_equity_rows_are_bounded_by_the_grid_not_by_wake_ups():
    from matching_engine import backtest
    from matching_engine.run.runner import GRID_POINTS

    times = list(range(0, 30_000, 3))
    result = backtest(spread_feed(times), ticking(1))
    grid = result.equity[result.equity["grid"]]
    assert len(grid) == GRID_POINTS + 1
    # At most the lowest, the highest and the last wake-up between two grid points.
    assert len(result.equity) <= 4 * len(grid)
    assert result.equity["ts_ns"][-1] == times[-1]
    assert result.equity["ts_ns"].tolist() == sorted(result.equity["ts_ns"].tolist())


# ---- the resource ceiling: each hostile input in a child process of 1 GB and 60 s

CEILING = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
path = sys.argv[1]
try:
{code}
except Exception as error:
    print(f"{{type(error).__name__}}: {{error}}")
"""


def ceiling_cases():
    def bomb(path):
        path.write_bytes(zstd_bomb(16 << 10))  # 16 GiB of zeros after the header

    def lying_npz(path):
        saved_feed(path, {"ts_ns.npy": npy(shape=(150_000_000,), data=bytes(24))})

    def far_future(path):
        spread_feed([10**9, 2 * 10**9, 2**63 - 1]).save(path)

    return [
        pytest.param(bomb, "day.dbn.zst", "from matching_engine import load_dbn\nload_dbn(path)",
                     "FeedFormatError: {path}: byte {start}: record type 0x00, expected MBO "
                     "(0xa0)", id="a-zstd-bomb"),
        pytest.param(lying_npz, "day.npz", "from matching_engine import Feed\nFeed.load(path)",
                     "ValueError: {path}: column ts_ns declares shape (150000000,) of int64 "
                     "(1200000000 bytes) but the file holds 24 bytes of it",
                     id="a-saved-feed-declaring-150-million-rows"),
        pytest.param(far_future, "day.npz",
                     "from matching_engine import Feed, backtest\n"
                     "from matching_engine.strategies import QueueAwareQuoter\n"
                     "result = backtest(Feed.load(path), QueueAwareQuoter(),\n"
                     "                  max_quiet_ticks=100_000)\n"
                     "print(result.summary['events'], len(result.equity) <= 4004,\n"
                     "      result.summary['timer_ticks_merged'] > 0)",
                     "3 True True", id="a-record-far-in-the-future-under-the-default-timer"),
        pytest.param(None, "", "from matching_engine import backtest\n"
                     "from matching_engine.files import synthetic_day\n"
                     "from matching_engine.strategies import Strategy\n"
                     "class Nanosecond(Strategy):\n"
                     "    def on_start(self, ctx):\n"
                     "        ctx.set_timer(1)\n"
                     "result = backtest(synthetic_day(200_000), Nanosecond(),\n"
                     "                  max_quiet_ticks=1_000_000)\n"
                     "print(result.summary['events'], len(result.equity) <= 4004)",
                     "200000 True", id="a-1-ns-timer-over-a-day-past-its-budget"),
    ]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit under a 1 GB address "
                           "space limit; the plain suite runs these")
@pytest.mark.parametrize("write, name, code, outcome", ceiling_cases())
def test_hostile_inputs_end_clearly_within_1_gb_and_60_s(tmp_path, write, name, code, outcome):
    import os
    import subprocess
    import sys
    import textwrap

    path = tmp_path / (name or "unused")
    if write is not None:
        write(path)
    script = CEILING.format(code=textwrap.indent(code, "    "))
    # One BLAS thread: each would reserve address space of its own under the limit.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    start = dbn_start() if name.endswith(".dbn.zst") else 0
    assert done.stdout.strip() == outcome.format(path=path, start=start)


def optional_columns_feed(**columns):
    return Feed.from_columns([1, 2, 2, 3], b"AAAA", b"BBAA", [100, 99, 101, 102], [1, 1, 1, 1],
                             [1, 2, 3, 4], **columns)


@pytest.mark.parametrize("columns, message", [
    pytest.param({"event_end": [1, 1, 1, 0]}, "Feed row 3: the last row must end an event",
                 id="a-last-row-that-ends-no-event"),
    pytest.param({"event_end": [1, 2, 1, 1]}, "Feed row 1: event_end 2 is not 0 or 1",
                 id="an-event-end-that-is-no-mark"),
    pytest.param({"event_end": [1, 1, 1]}, "Feed.event_end must have one value per row (4), "
                 "got 3", id="event-ends-too-few"),
    pytest.param({"ts_event_ns": [5, 4, 6, 7]}, "Feed row 1: ts_event_ns 4 is before the "
                 "previous row's 5", id="a-venue-time-going-back"),
])
def test_optional_time_columns_are_checked(columns, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        optional_columns_feed(**columns)


def test_optional_time_columns_survive_slices_joins_and_files(tmp_path):
    feed = optional_columns_feed(event_end=[1, 0, 1, 1], ts_event_ns=[0, 1, 1, 2])
    part = feed.between(2, 3)
    assert part.event_end.tolist() == [0, 1] and part.ts_event_ns.tolist() == [1, 1]
    feed.save(tmp_path / "day.npz")
    again = Feed.load(tmp_path / "day.npz")
    assert again.event_end.tolist() == [1, 0, 1, 1] and again.ts_event_ns.tolist() == [0, 1, 1, 2]
    plain = Feed.from_columns(*feed.columns())
    plain.save(tmp_path / "plain.npz")
    loaded = Feed.load(tmp_path / "plain.npz")
    assert loaded.event_end is None and loaded.ts_event_ns is None
    assert loaded.event_ends().tolist() == [1, 1, 1, 1]
    # Joined with a feed without marks, whose rows each end an event.
    later = Feed.from_columns([5, 6], b"AA", b"BA", [100, 101], [1, 1], [5, 6])
    days = [replace(d, time_zone="UTC") for d in (feed, later)]
    joined = Feed.concat([days[0], replace(days[1], ts_event_ns=np.array([3, 4]))])
    assert joined.event_end.tolist() == [1, 0, 1, 1, 1, 1]
    assert joined.ts_event_ns.tolist() == [0, 1, 1, 2, 3, 4]
    with pytest.raises(ValueError, match="some feeds have venue times"):
        Feed.concat(days)
