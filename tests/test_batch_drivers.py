"""The three batch methods replay columns exactly as apply_event replays the same events one at
a time: the same fills in the same order and the same book after, with own orders placed
between batches; plus the mark series, stopping at a fill, and a row that fails."""

import random
import re
import struct

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state, fill_tuples
from event_stream import apply_one_by_one, columns, mixed_stream, own_order_plan

INT64_MAX = 2**63 - 1
A, C, M, T = (ord(c) for c in "ACMT")  # action bytes
B, ASK = ord("B"), ord("A")  # side bytes


def packed(values):
    return struct.pack(f"<{len(values)}q", *values)


def clock_is(engine, ts):
    """Probes the clock: it may be set to its own value, not to one below."""
    with pytest.raises(RuntimeError, match=re.escape("cannot move engine time backwards")):
        engine.advance_time(ts - 1)
    engine.advance_time(ts)
    return True


def split(rows, seed):
    """Consecutive chunks of uneven length, an empty one among them."""
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(1, len(rows)), 6)) + [len(rows)]
    cuts.insert(3, cuts[2])
    chunks, start = [], 0
    for cut in cuts:
        chunks.append(rows[start:cut])
        start = cut
    return chunks


def expected_result(engine, method, rows):
    """What method should return for rows, from a replay one event at a time."""
    fills, mark_ts, mark_sums = [], [], []
    for row in rows:
        fills += fill_tuples(apply_one_by_one(engine, [row])[0])
        bid, ask = engine.book_top()
        if bid >= 0 and ask >= 0:
            mark_ts.append(row[0])
            mark_sums.append(bid + ask)
    if method == "apply_events_batch":
        return fills
    return (fills, packed(mark_ts), packed(mark_sums))


def actual_result(engine, method, rows):
    result = getattr(engine, method)(*columns(rows))
    if method == "apply_events_batch":
        return fill_tuples(result)
    return (fill_tuples(result[0]), result[1], result[2])


def place(engine, order):
    side, price, size = order
    order_id, fills = engine.place_limit(side, price, size, "GTC")
    return order_id, fill_tuples(fills)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("method", ["apply_events_batch", "apply_events_batch_with_marks"])
def test_batches_replay_like_single_events_with_own_orders_between_them(method, seed):
    rows = mixed_stream(seed, 3_000)
    engine, reference = mec.MatchingEngineCpp(), mec.MatchingEngineCpp()
    fills = 0
    plan = own_order_plan(seed, 40)
    for k, chunk in enumerate(split(rows, seed)):
        for order in plan[5 * k:5 * k + 5]:
            assert place(engine, order) == place(reference, order)
        expected = expected_result(reference, method, chunk)
        assert actual_result(engine, method, chunk) == expected
        assert book_state(engine) == book_state(reference)
        if chunk:
            assert clock_is(engine, chunk[-1][0])
        fills += len(expected if method == "apply_events_batch" else expected[0])
    assert fills > 20


def filling_rows(engine, rows):
    return [i for i, fills in enumerate(apply_one_by_one(engine, rows)) if fills]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_until_fill_stops_at_every_filling_row_and_goes_on_with_slices(seed):
    rows = mixed_stream(seed, 3_000)
    cols = columns(rows)
    plan = own_order_plan(seed, 200)
    engine, reference = mec.MatchingEngineCpp(), mec.MatchingEngineCpp()
    for order in plan[:10]:
        assert place(engine, order) == place(reference, order)
    start, stops = 0, 0
    while start < len(rows):
        count, fills = engine.apply_events_until_fill(*(c[start:] for c in cols))
        expected = apply_one_by_one(reference, rows[start:start + count])
        assert count >= 1
        assert not any(expected[:-1])
        assert fill_tuples(fills) == fill_tuples(expected[-1])
        assert book_state(engine) == book_state(reference)
        assert clock_is(engine, rows[start + count - 1][0])
        assert clock_is(reference, rows[start + count - 1][0])
        start += count
        if fills:
            # React as a strategy would: place another order before going on.
            stops += 1
            order = plan[10 + stops % 190]
            assert place(engine, order) == place(reference, order)
        else:
            assert start == len(rows)
    assert stops > 20


@pytest.mark.parametrize("seed", [1, 2])
def test_going_on_after_each_fill_gives_the_uninterrupted_replay(seed):
    rows = mixed_stream(seed, 3_000)
    cols = columns(rows)
    engine, uninterrupted = mec.MatchingEngineCpp(), mec.MatchingEngineCpp()
    for order in own_order_plan(seed, 20):
        assert place(engine, order) == place(uninterrupted, order)
    fills, start, calls = [], 0, 0
    while start < len(rows):
        count, row_fills = engine.apply_events_until_fill(*(c[start:] for c in cols))
        fills += fill_tuples(row_fills)
        start += count
        calls += 1
    assert fills == fill_tuples(uninterrupted.apply_events_batch(*cols))
    assert book_state(engine) == book_state(uninterrupted)
    assert calls > 10


def own_bid_at_100(engine):
    engine.apply_event(1, "add", "B", 100, 2, 1)
    engine.place_limit("B", 100, 3, "GTC")
    return engine


QUIET = [(10, A, ASK, 105, 4, 2), (11, C, ASK, 105, 1, 2), (12, M, B, 99, 6, 3)]
FILL = (13, T, B, 100, 4, 0)  # takes the market 2 lots, then 2 of our 3


@pytest.mark.parametrize(
    ("rows", "count", "filling_row"),
    [
        pytest.param([FILL] + QUIET, 1, 0, id="a fill at the first row stops after one row"),
        pytest.param(QUIET + [FILL], 4, 3, id="a fill at the last row returns every row and it"),
        pytest.param(QUIET, 3, None, id="rows without fills are all applied"),
        pytest.param([(13, T, ASK, 100, 4, 0), (14, T, B, 101, 4, 0)] + QUIET, 5, None,
                     id="trades that reach no own order do not stop it"),
    ],
)
def test_until_fill_counts_the_rows_it_applied(rows, count, filling_row):
    engine = own_bid_at_100(mec.MatchingEngineCpp())
    reference = own_bid_at_100(mec.MatchingEngineCpp())
    expected = apply_one_by_one(reference, rows[:count])
    result = engine.apply_events_until_fill(*columns(rows))
    assert result[0] == count
    if filling_row is None:
        assert result[1] == []
    else:
        assert fill_tuples(result[1]) == [(1_000_000_000, "B", 100, 2, 13)]
        assert fill_tuples(result[1]) == fill_tuples(expected[filling_row])
    assert book_state(engine) == book_state(reference)
    assert clock_is(engine, rows[count - 1][0])


def two_sided(bid, ask):
    return [(1, A, B, bid, 1, 1), (2, A, ASK, ask, 1, 2)]


@pytest.mark.parametrize(
    ("rows", "marks"),
    [
        pytest.param([(1, A, B, 100, 5, 1), (2, A, B, 101, 5, 2), (3, C, B, 101, 5, 2)], [],
                     id="a one-sided book gives no marks"),
        pytest.param(two_sided(100, 102), [(2, 202)], id="best bid 100 and best ask 102 give 202"),
        pytest.param(two_sided(100, 102) + [(2, C, B, 90, 1, 77), (9, M, ASK, 102, 3, 2),
                                            (9, T, B, 50, 1, 0)],
                     [(2, 202), (2, 202), (9, 202), (9, 202)],
                     id="every row adds a mark while both sides stand, idle rows too"),
        pytest.param(two_sided(100, 102) + [(3, C, ASK, 102, 1, 2), (4, A, ASK, 103, 1, 3)],
                     [(2, 202), (4, 203)], id="a row that empties a side adds no mark"),
        pytest.param(two_sided(0, 5), [(2, 5)], id="a best bid of 0 counts as a level"),
        pytest.param(two_sided(0, 0), [(2, 0)], id="a best bid and ask of 0 give 0"),
        pytest.param(two_sided(-5, 10), [], id="a best bid below 0 counts as absent"),
        pytest.param(two_sided(10, -1), [], id="a best ask below 0 counts as absent"),
        pytest.param(two_sided(INT64_MAX, INT64_MAX), [(2, -2)],
                     id="the largest prices wrap to -2 as 64-bit two's complement"),
        pytest.param(two_sided(INT64_MAX, 1), [(2, -(2**63))],
                     id="a sum one past the largest wraps to the smallest"),
        pytest.param(two_sided(INT64_MAX, 0), [(2, INT64_MAX)],
                     id="the largest sum that does not wrap"),
    ],
)
def test_marks_follow_every_row_that_leaves_a_two_sided_book(engine, rows, marks):
    fills, mark_ts, mark_sums = engine.apply_events_batch_with_marks(*columns(rows))
    assert fills == []
    assert mark_ts == packed([ts for ts, _ in marks])
    assert mark_sums == packed([total for _, total in marks])


def test_marks_are_little_endian_bytes(engine):
    result = engine.apply_events_batch_with_marks(*columns(two_sided(100, 102)))
    assert result == ([], bytes.fromhex("0200000000000000"), bytes.fromhex("ca00000000000000"))
    assert np.frombuffer(result[2], dtype="<i8").tolist() == [202]


def with_failing_row(rows, at, action=ord("X")):
    ts = rows[at - 1][0] + 3 if at else 77
    return rows[:at] + [(ts, action, B, 100, 1, 5)] + rows[at:], ts


def ready_for_failure(engine, seed):
    for order in own_order_plan(seed, 20):
        engine.place_limit(*order, "GTC")
    return engine


@pytest.mark.parametrize("method", ["apply_events_batch", "apply_events_batch_with_marks"])
@pytest.mark.parametrize(
    ("at", "action"),
    [
        pytest.param(0, ord("X"), id="an X as the first row"),
        pytest.param(250, ord("X"), id="an X after rows with fills"),
        pytest.param(400, ord("a"), id="a lower-case a as the last row"),
        pytest.param(120, 0, id="a zero byte in the middle"),
    ],
)
def test_a_failing_row_raises_with_the_rows_and_fills_before_it(method, at, action):
    rows = mixed_stream(7, 400)
    given, failing_ts = with_failing_row(rows, at, action)
    engine = ready_for_failure(mec.MatchingEngineCpp(), 7)
    reference = ready_for_failure(mec.MatchingEngineCpp(), 7)
    expected = [fill for fills in apply_one_by_one(reference, rows[:at]) for fill in fills]
    assert at < 200 or len(expected) > 5
    with pytest.raises(RuntimeError, match=re.escape("unknown MBO action")) as failed:
        getattr(engine, method)(*columns(given))
    assert type(failed.value) is RuntimeError
    assert failed.value.args == ("unknown MBO action",)
    assert failed.value.rows_applied == at
    assert all(type(fill) is mec.FillRow for fill in failed.value.fills)
    assert fill_tuples(failed.value.fills) == fill_tuples(expected)
    assert book_state(engine) == book_state(reference)
    assert clock_is(engine, failing_ts)
    # The rows after the failing one were not applied: they can be given again.
    rest = expected_result(reference, method, rows[at:])
    assert actual_result(engine, method, given[at + 1:]) == rest
    assert book_state(engine) == book_state(reference)


@pytest.mark.parametrize("first_fill", [True, False], ids=["before the first fill", "at the start"])
def test_until_fill_raises_with_the_rows_before_the_failing_row_and_no_fills(first_fill):
    rows = mixed_stream(7, 400)
    engine = ready_for_failure(mec.MatchingEngineCpp(), 7)
    reference = ready_for_failure(mec.MatchingEngineCpp(), 7)
    at = filling_rows(ready_for_failure(mec.MatchingEngineCpp(), 7), rows)[0] if first_fill else 0
    assert at > 0 or not first_fill
    given, failing_ts = with_failing_row(rows, at)
    apply_one_by_one(reference, rows[:at])
    with pytest.raises(RuntimeError, match=re.escape("unknown MBO action")) as failed:
        engine.apply_events_until_fill(*columns(given))
    assert type(failed.value) is RuntimeError
    assert failed.value.rows_applied == at
    assert failed.value.fills == []
    assert book_state(engine) == book_state(reference)
    assert clock_is(engine, failing_ts)
