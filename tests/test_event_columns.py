"""The six event columns of the batch methods: which buffers pass, the order of the checks and
their messages, and that a refused batch leaves the engine as it was."""

import array
import ctypes
import inspect
import re

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state, fill_tuples
from event_stream import columns, mixed_stream, own_order_plan

BATCH_METHODS = ["apply_events_batch", "apply_events_batch_with_marks", "apply_events_until_fill"]
NAMES = ["ts_ns", "action", "side", "price_ticks", "size", "order_id"]


def good_columns(n=3):
    """n well-formed rows: adds on alternating sides, as numpy arrays of the column types."""
    return {
        "ts_ns": np.arange(5_000, 5_000 + n, dtype=np.int64),
        "action": np.full(n, ord("A"), dtype=np.uint8),
        "side": np.array([ord("BA"[i % 2]) for i in range(n)], dtype=np.uint8),
        "price_ticks": np.array([99 if i % 2 == 0 else 101 for i in range(n)], dtype=np.int64),
        "size": np.full(n, 4, dtype=np.int32),
        "order_id": np.arange(500, 500 + n, dtype=np.int64),
    }


def with_columns(n=3, **replaced):
    given = good_columns(n)
    given.update(replaced)
    return [given[name] for name in NAMES]


def unaligned(column):
    """The same values, contiguous, but one byte off the alignment of their type."""
    view = memoryview(column)
    return memoryview(bytearray(b"\0" + view.tobytes()))[1:].cast(view.format)


def engine_with_history(engine):
    """Book on both sides, a resting own order behind the market, one own fill in the log."""
    engine.apply_event(1_000, "add", "B", 100, 5, 1)
    engine.apply_event(1_001, "add", "A", 102, 5, 2)
    engine.place_limit("B", 100, 3, "GTC")
    engine.place_limit("A", 103, 2, "GTC")
    engine.apply_event(1_002, "add", "A", 103, 6, 3)
    engine.apply_event(1_003, "trade", "A", 103, 1, 0)
    return engine


def clock_is(engine, ts):
    """Probes the clock: it may be set to its own value, not to one below."""
    with pytest.raises(RuntimeError, match=re.escape("cannot move engine time backwards")):
        engine.advance_time(ts - 1)
    engine.advance_time(ts)
    return True


def call(engine, method, columns):
    return getattr(engine, method)(*columns)


def i64_view(n, step):
    """A view of n int64 elements taken every step elements, from a memoryview, which keeps the
    stride of its slice whatever the length (numpy reports any 0- or 1-element array as
    contiguous)."""
    base = memoryview(np.arange(500, 500 + 2 * max(n, 1), dtype=np.int64))
    return base[::step][:n] if step > 0 else base[:n][::-1]


REFUSED = [
    # One wrong column.
    pytest.param({"ts_ns": np.array(5_000, dtype=np.int64)}, 3, "ts_ns must be one-dimensional",
                 id="a zero-dimensional ts_ns is not one-dimensional"),
    pytest.param({"price_ticks": np.full((3, 1), 99, dtype=np.int64)}, 3,
                 "price_ticks must be one-dimensional", id="price_ticks of shape n by 1"),
    pytest.param({"price_ticks": np.full((1, 3), 99, dtype=np.int64)}, 3,
                 "price_ticks must be one-dimensional", id="price_ticks of shape 1 by n"),
    pytest.param({"price_ticks": np.full((1, 1), 99, dtype=np.int64)}, 1,
                 "price_ticks must be one-dimensional", id="price_ticks of shape 1 by 1"),
    pytest.param({"action": np.full(3, ord("A"), dtype=np.int8)}, 3, "action has the wrong dtype",
                 id="signed bytes b are not an action column"),
    pytest.param({"side": memoryview(b"BAB").cast("c")}, 3, "side has the wrong dtype",
                 id="chars c are not a side column"),
    pytest.param({"side": np.ones(3, dtype=np.bool_)}, 3, "side has the wrong dtype",
                 id="booleans are not a side column"),
    pytest.param({"ts_ns": np.arange(3, dtype=np.uint64)}, 3, "ts_ns has the wrong dtype",
                 id="unsigned 64-bit Q is not ts_ns"),
    pytest.param({"ts_ns": memoryview(np.arange(3, dtype=np.uint64)).cast("B").cast("N")}, 3,
                 "ts_ns has the wrong dtype", id="size_t N is not ts_ns"),
    pytest.param({"ts_ns": np.arange(3, dtype=np.float64)}, 3, "ts_ns has the wrong dtype",
                 id="doubles are not ts_ns"),
    pytest.param({"size": np.full(3, 4, dtype=np.int64)}, 3, "size has the wrong dtype",
                 id="64-bit integers are not a size column"),
    pytest.param({"size": np.full(3, 4, dtype=np.uint32)}, 3, "size has the wrong dtype",
                 id="unsigned 32-bit I is not a size column"),
    pytest.param({"size": np.full(3, 4, dtype=np.int16)}, 3, "size has the wrong dtype",
                 id="16-bit integers are not a size column"),
    pytest.param({"order_id": (ctypes.c_int64 * 3)(500, 501, 502)}, 3,
                 "order_id has the wrong dtype", id="little-endian prefix <q is refused"),
    pytest.param({"order_id": np.arange(500, 503, dtype=np.int64).astype(">i8")}, 3,
                 "order_id has the wrong dtype", id="big-endian prefix >q is refused"),
    pytest.param({"order_id": np.frombuffer(bytearray(32), dtype=np.int64, count=3, offset=1)},
                 3, "order_id has the wrong dtype", id="standard-size prefix =q is refused"),
    pytest.param({"order_id": memoryview(np.arange(500, 503, dtype=np.int64)).cast("B").cast("@q")},
                 3, "order_id has the wrong dtype", id="the native prefix @q is refused too"),
    pytest.param({"order_id": i64_view(3, 2)}, 3, "order_id must be contiguous",
                 id="order_id of stride 16"),
    pytest.param({"order_id": i64_view(1, 2)}, 1, "order_id must be contiguous",
                 id="order_id of stride 16 with one element"),
    pytest.param({"order_id": i64_view(0, 2)}, 0, "order_id must be contiguous",
                 id="order_id of stride 16 with no element"),
    pytest.param({"order_id": i64_view(3, -1)}, 3, "order_id must be contiguous",
                 id="reversed order_id of stride -8"),
    pytest.param({"order_id": i64_view(1, -1)}, 1, "order_id must be contiguous",
                 id="reversed order_id with one element"),
    pytest.param({"order_id": i64_view(0, -1)}, 0, "order_id must be contiguous",
                 id="reversed order_id with no element"),
    pytest.param({"action": b"AAAA"}, 5, "batch columns must have equal length",
                 id="action shorter than ts_ns"),
    pytest.param({"order_id": np.arange(6, dtype=np.int64)}, 5,
                 "batch columns must have equal length",
                 id="order_id longer than the five columns before it"),
    pytest.param({"ts_ns": np.arange(4, dtype=np.int64)}, 5, "batch columns must have equal length",
                 id="a short ts_ns sets the length that action then misses"),
    # Several wrong columns, or several faults in one: the first check that fails names it.
    pytest.param({"ts_ns": np.zeros((5, 2), dtype=np.int64), "action": np.zeros(5, dtype=np.int8),
                  "side": np.zeros((5, 1), dtype=np.uint8), "price_ticks": i64_view(5, 2),
                  "size": np.zeros(4, dtype=np.int32), "order_id": np.zeros(5, dtype=np.uint64)},
                 5, "ts_ns must be one-dimensional",
                 id="a two-dimensional ts_ns is reported before every other wrong column"),
    pytest.param({"side": np.zeros(4, dtype=np.int8)}, 5, "side has the wrong dtype",
                 id="a side of wrong length and dtype reports the dtype"),
    pytest.param({"action": b"AAAA", "side": np.zeros(5, dtype=np.int8)}, 5,
                 "batch columns must have equal length",
                 id="a short action is reported before a side of the wrong dtype"),
    pytest.param({"action": np.zeros((5, 1), dtype=np.int8)}, 5, "action must be one-dimensional",
                 id="dimensions are checked before the dtype"),
    pytest.param({"size": memoryview(np.zeros(10, dtype=np.int64))[::2]}, 5,
                 "size has the wrong dtype", id="the dtype is checked before the stride"),
    pytest.param({"order_id": i64_view(4, 2)}, 5, "order_id must be contiguous",
                 id="the stride is checked before the length"),
    pytest.param({"price_ticks": np.zeros(6, dtype=np.int64), "size": np.zeros(5, dtype=np.int16)},
                 5, "batch columns must have equal length",
                 id="columns are checked in order, price_ticks before size"),
]


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize(("replaced", "n", "message"), REFUSED)
def test_a_refused_batch_names_the_first_fault_and_leaves_the_engine_alone(
        engine, method, replaced, n, message):
    engine_with_history(engine)
    before = book_state(engine)
    with pytest.raises(ValueError, match=re.escape(message)) as refused:
        call(engine, method, with_columns(n, **replaced))
    assert type(refused.value) is ValueError
    assert str(refused.value) == message
    assert book_state(engine) == before
    assert clock_is(engine, 1_003)


class Recorder:
    """Exports a column through a Python-level buffer and records the flags of each request."""

    def __init__(self, column):
        self.column = column
        self.flags = []

    def __buffer__(self, flags):
        self.flags.append(flags)
        return memoryview(self.column)


class Refuser:
    """Refuses every request for a view with an error of its own."""

    def __init__(self):
        self.error = BufferError("this exporter gives no views today")

    def __buffer__(self, flags):
        raise self.error


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def released(array):
    view = memoryview(array)
    view.release()
    return view


def as_array_module(column):
    code = {"l": "q", "i": "i", "B": "B"}[memoryview(column).format]
    return array.array(code, column.tolist())


def outcome(result):
    """A batch method's result as plain values."""
    if isinstance(result, list):
        return fill_tuples(result)
    return tuple(fill_tuples(part) if isinstance(part, list) else part for part in result)


def engine_ready_for_stream(engine):
    engine_with_history(engine)
    for side, price, size in own_order_plan(seed=8, n=12):
        engine.place_limit(side, price, size, "GTC")
    return engine


def plain_stream_columns():
    return columns(mixed_stream(seed=5, n=400, first_ts=2_000, first_id=10))


def with_64_bit_columns(convert):
    return {name: convert for name in ("ts_ns", "price_ticks", "order_id")}


ACCEPTED = [
    pytest.param(with_64_bit_columns(lambda c: c.astype(np.longlong)),
                 id="numpy longlong arrays that describe themselves as q pass"),
    pytest.param(with_64_bit_columns(lambda c: memoryview(c).cast("B").cast("n")),
                 id="Py_ssize_t columns n pass as 64-bit integers"),
    pytest.param({name: as_array_module for name in NAMES}, id="array module arrays pass"),
    pytest.param({"action": lambda c: c.tobytes(), "side": lambda c: c.tobytes()},
                 id="bytes objects pass as one-byte columns"),
    pytest.param({"action": lambda c: bytearray(c.tobytes()),
                  "side": lambda c: bytearray(c.tobytes())},
                 id="bytearray objects pass as one-byte columns"),
    pytest.param({name: read_only for name in NAMES}, id="read-only arrays pass"),
    pytest.param({name: (lambda c: memoryview(read_only(c))) for name in NAMES},
                 id="read-only memoryviews pass"),
    pytest.param({name: Recorder for name in NAMES},
                 id="an exporter of any type with the right view passes"),
    pytest.param({name: unaligned for name in NAMES},
                 id="columns whose memory is not aligned to their type pass"),
]


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize("convert", ACCEPTED)
def test_accepted_columns_replay_like_numpy_int64_arrays(method, convert):
    plain = plain_stream_columns()
    assert [memoryview(c).format for c in plain] == ["l", "B", "B", "l", "i", "l"]
    given = [convert.get(name, lambda c: c)(column) for name, column in zip(NAMES, plain)]
    expected_engine = engine_ready_for_stream(mec.MatchingEngineCpp())
    expected = outcome(call(expected_engine, method, plain))
    engine = engine_ready_for_stream(mec.MatchingEngineCpp())
    assert outcome(call(engine, method, given)) == expected
    assert book_state(engine) == book_state(expected_engine)


def test_views_are_requested_read_only_with_strides_and_format_once_per_column(engine):
    recorders = [Recorder(column) for column in with_columns()]
    engine.apply_events_batch(*recorders)
    wanted = inspect.BufferFlags.STRIDES | inspect.BufferFlags.FORMAT
    assert [recorder.flags for recorder in recorders] == [[wanted]] * 6


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize("position", range(6), ids=lambda i: f"{NAMES[i]} refuses")
def test_the_error_of_an_exporter_that_refuses_a_view_passes_unchanged(engine, method, position):
    engine_with_history(engine)
    before = book_state(engine)
    refuser = Refuser()
    given = with_columns()
    given[position] = refuser
    with pytest.raises(BufferError) as refused:
        call(engine, method, given)
    assert refused.value is refuser.error
    assert book_state(engine) == before


@pytest.mark.parametrize("method", BATCH_METHODS)
def test_a_released_memoryview_fails_with_the_interpreters_own_error(engine, method):
    given = with_columns(side=released(good_columns()["side"]))
    message = "operation forbidden on released memoryview object"
    with pytest.raises(ValueError, match=re.escape(message)):
        call(engine, method, given)


@pytest.mark.parametrize("method", BATCH_METHODS)
def test_an_exporter_is_not_asked_once_an_earlier_column_failed(engine, method):
    refuser = Refuser()
    given = with_columns(action=np.zeros(3, dtype=np.int8), size=refuser)
    with pytest.raises(ValueError, match=re.escape("action has the wrong dtype")):
        call(engine, method, given)


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize("bad", [None, "order_id"], ids=["after a replay", "after a refusal"])
def test_every_view_is_released_when_the_call_returns(engine, method, bad):
    action, side = bytearray(b"AAA"), bytearray(b"BAB")
    given = with_columns(action=action, side=side)
    if bad:
        given[NAMES.index(bad)] = np.zeros(3, dtype=np.uint64)
        with pytest.raises(ValueError, match=re.escape("order_id has the wrong dtype")):
            call(engine, method, given)
    else:
        call(engine, method, given)
    # A bytearray cannot change size while a view of it is held.
    action.append(ord("A"))
    side.append(ord("B"))


@pytest.mark.parametrize("one_byte", [np.uint8, bytes], ids=["numpy", "bytes"])
def test_six_empty_columns_replay_nothing(engine, one_byte):
    engine_with_history(engine)
    before = book_state(engine)
    empty = with_columns(0)
    if one_byte is bytes:
        empty[1], empty[2] = b"", b""
    assert engine.apply_events_batch(*empty) == []
    assert engine.apply_events_batch_with_marks(*empty) == ([], b"", b"")
    assert engine.apply_events_until_fill(*empty) == (0, [])
    assert book_state(engine) == before
    assert clock_is(engine, 1_003)


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize("kind", [list, tuple], ids=["lists", "tuples"])
def test_objects_without_the_buffer_protocol_do_not_match_the_call(engine, method, kind):
    given = with_columns()
    given[3] = kind(given[3].tolist())
    with pytest.raises(TypeError, match=re.escape(f"{method}(): incompatible function arguments.")):
        call(engine, method, given)


@pytest.mark.parametrize("method", BATCH_METHODS)
def test_an_uninitialised_engine_refuses_a_batch_before_asking_for_views(method):
    engine = mec.MatchingEngineCpp.__new__(mec.MatchingEngineCpp)
    recorders = [Recorder(column) for column in with_columns()]
    message = "MatchingEngineCpp instance is not initialised: __init__() was not called"
    with pytest.raises(TypeError, match=re.escape(message)):
        call(engine, method, recorders)
    assert [recorder.flags for recorder in recorders] == [[]] * 6
