"""The package's Engine: executions, clears, replays of columns and Feeds, and its arguments.

Every replay case runs by two roads, event by event through apply and in one call through
replay (and a third, replay with stop_on_fill resumed after each stop), and each road must give
the same fills and leave the same book.
"""

import random
import re

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import engine_state, fill_records, own_records
from matching_engine import FILL_DTYPE, OWN_ORDER_DTYPE, Engine, Feed, _replay

OWN = 1_000_000_000  # the first own order's id
NOT_INITIALISED = "Engine instance is not initialised: __init__() was not called"
ACTION_CHOICES = "is not one of 'A', 'C', 'M', 'T', 'F', 'R', 'S'"


def feed_of(events):
    """A Feed of events given as (ts_ns, action, side, price_ticks, size, order_id) with
    one-letter action and side."""
    ts, action, side, price, size, order_id = zip(*events) if events else ((),) * 6
    return Feed.from_columns(ts, "".join(action).encode("latin-1"),
                             "".join(side).encode("latin-1"), price, size, order_id)


def engine_with(book=(), own=()):
    """An engine that has replayed `book` and then placed `own` (side, price, size) orders,
    which rest under the ids OWN, OWN + 1, ..."""
    engine = Engine()
    for event in book:
        engine.apply(*event)
    for side, price, size in own:
        engine.place_limit(side, price, size)
    return engine


def by_apply(engine, events):
    fills = []
    for event in events:
        fills += fill_records(engine.apply(*event))
    return fills


def by_replay(engine, events):
    rows, fills = engine.replay(feed_of(events))
    assert rows == len(events)
    return fill_records(fills)


def by_replay_until_fill(engine, events):
    feed, fills, start = feed_of(events), [], 0
    while start < len(feed):
        rows, filled = engine.replay(feed, start=start, stop_on_fill=True)
        assert rows > 0
        fills += fill_records(filled)
        start += rows
    return fills


ROADS = [by_apply, by_replay, by_replay_until_fill]
ASK_FAR = (1, "A", "A", 105, 10, 9)

EXECUTION_CASES = [
    pytest.param(
        [(1, "A", "A", 101, 10, 9)], [("B", 100, 3)],
        [(3, "A", "B", 100, 5, 7), (4, "F", "B", 100, 5, 7), (5, "C", "B", 100, 5, 7)],
        [(OWN, "B", 100, 3, 4, False)],
        ((-1, 101), ([], [(101, 10)]), [], 3),
        id="an execution fills the own order queued ahead of it, and its cancel empties the level",
    ),
    pytest.param(
        [(1, "A", "B", 99, 4, 5), (1, "A", "A", 101, 10, 9)], [("B", 100, 2)],
        [(3, "F", "B", 99, 3, 5), (4, "C", "B", 99, 3, 5)],
        [(OWN, "B", 100, 2, 3, False)],
        ((99, 101), ([(99, 1)], [(101, 10)]), [], 2),
        id="an execution below our bid trades through it at our price and leaves no crossed book",
    ),
    pytest.param(
        [(1, "A", "B", 99, 4, 5), (1, "A", "A", 101, 10, 9)], [("B", 100, 5)],
        [(3, "F", "B", 99, 3, 5), (4, "C", "B", 99, 3, 5)],
        [(OWN, "B", 100, 3, 3, False)],
        ((100, 101), ([(100, 2), (99, 1)], [(101, 10)]), [(OWN, "B", 100, 2, 0)], 3),
        id="a trade-through smaller than our bid fills part of it",
    ),
    pytest.param(
        [ASK_FAR], [("B", 100, 2), ("B", 100, 3)],
        [(3, "A", "B", 100, 5, 7), (4, "F", "B", 100, 4, 7), (5, "C", "B", 100, 4, 7)],
        [(OWN, "B", 100, 2, 4, False), (OWN + 1, "B", 100, 2, 4, False)],
        ((100, 105), ([(100, 2)], [(105, 10)]), [(OWN + 1, "B", 100, 1, 0)], 4),
        id="the executed size caps the fills of several own orders, the last one in part",
    ),
    pytest.param(
        [ASK_FAR], [("B", 101, 1), ("B", 102, 1), ("B", 100, 2)],
        [(3, "A", "B", 100, 5, 7), (4, "F", "B", 100, 3, 7), (5, "C", "B", 100, 3, 7)],
        [(OWN + 1, "B", 102, 1, 4, False), (OWN, "B", 101, 1, 4, False),
         (OWN + 2, "B", 100, 1, 4, False)],
        ((100, 105), ([(100, 3)], [(105, 10)]), [(OWN + 2, "B", 100, 1, 0)], 3),
        id="better-priced own orders fill first, best price first, then those at the price",
    ),
    pytest.param(
        [ASK_FAR, (1, "A", "B", 100, 5, 7)], [("B", 100, 3)],
        [(3, "F", "B", 100, 5, 7), (4, "C", "B", 100, 5, 7)],
        [],
        ((100, 105), ([(100, 3)], [(105, 10)]), [(OWN, "B", 100, 3, 0)], 0),
        id="an own order queued behind the executed order is not filled",
    ),
    pytest.param(
        [ASK_FAR], [("B", 101, 1), ("B", 100, 2)],
        [(3, "F", "B", 100, 5, 77)],
        [(OWN, "B", 101, 1, 3, False)],
        ((100, 105), ([(100, 2)], [(105, 10)]), [(OWN + 1, "B", 100, 2, 0)], 1),
        id="an execution of an unknown order fills only better-priced own orders",
    ),
    pytest.param(
        [ASK_FAR], [("B", 101, 1), ("B", 100, 2)],
        [(3, "A", "B", 100, 4, 0), (4, "F", "B", 100, 5, 0)],
        [(OWN, "B", 101, 1, 4, False)],
        ((100, 105), ([(100, 6)], [(105, 10)]), [(OWN + 1, "B", 100, 2, 0)], 1),
        id="a hidden execution of id 0 fills only better-priced own orders, even if 0 rests",
    ),
    pytest.param(
        [ASK_FAR], [("B", 100, 3)],
        [(3, "A", "B", 100, 5, 7), (4, "F", "A", 100, 5, 7)],
        [],
        ((100, 105), ([(100, 8)], [(105, 10)]), [(OWN, "B", 100, 3, 0)], 0),
        id="an execution naming the other side than its order's fills nothing at that price",
    ),
    pytest.param(
        [ASK_FAR], [("B", 100, 3)],
        [(3, "A", "B", 100, 5, 7), (4, "F", "B", 100, 0, 7)],
        [],
        ((100, 105), ([(100, 8)], [(105, 10)]), [(OWN, "B", 100, 3, 0)], 0),
        id="an execution of no quantity fills nothing",
    ),
    pytest.param(
        [(1, "A", "B", 95, 10, 8)], [("A", 101, 2)],
        [(3, "A", "A", 101, 4, 7), (4, "F", "A", 101, 3, 7), (5, "C", "A", 101, 3, 7)],
        [(OWN, "A", 101, 2, 4, False)],
        ((95, 101), ([(95, 10)], [(101, 1)]), [], -2),
        id="an execution on the ask side fills own asks ahead of it and sells",
    ),
    pytest.param(
        [(1, "A", "B", 95, 10, 8), (1, "A", "A", 102, 4, 7)], [("A", 101, 2)],
        [(3, "F", "A", 102, 4, 7), (4, "C", "A", 102, 4, 7)],
        [(OWN, "A", 101, 2, 3, False)],
        ((95, -1), ([(95, 10)], []), [], -2),
        id="an execution above our ask trades through it",
    ),
    pytest.param(
        [ASK_FAR, (1, "A", "B", 100, 2, 6)], [("B", 100, 3)],
        [(3, "A", "B", 100, 5, 7), (4, "T", "B", 100, 4, 0)],
        [(OWN, "B", 100, 2, 4, False)],
        ((100, 105), ([(100, 6)], [(105, 10)]), [(OWN, "B", 100, 1, 0)], 2),
        id="a trade takes the queue from the front and our order absorbs its share",
    ),
    pytest.param(
        [ASK_FAR, (1, "A", "B", 100, 2, 6)], [("B", 100, 3), ("A", 104, 1)],
        [(3, "R", "X", 0, 0, 0)],
        [],
        ((-1, -1), ([], []), [], 0),
        id="a clear empties the book and cancels own orders, whatever its side",
    ),
    pytest.param(
        [ASK_FAR, (1, "A", "B", 100, 2, 6)], [("B", 100, 3)],
        [(3, "R", "B", 0, 0, 0), (4, "A", "B", 99, 1, 6), (5, "F", "B", 99, 1, 6)],
        [],
        ((99, -1), ([(99, 1)], []), [], 0),
        id="the book is rebuilt after a clear from the feed alone",
    ),
]


@pytest.mark.parametrize("road", ROADS, ids=lambda road: road.__name__)
@pytest.mark.parametrize("book, own, events, fills, state", EXECUTION_CASES)
def test_replay_cases(road, book, own, events, fills, state):
    engine = engine_with(book, own)
    assert road(engine, events) == fills
    assert engine_state(engine) == (*state, events[-1][0])


def test_after_an_execution_and_its_cancel_a_new_bid_has_nothing_ahead():
    engine = engine_with([(1, "A", "A", 101, 10, 9)], [("B", 100, 3)])
    by_apply(engine, [(3, "A", "B", 100, 5, 7), (4, "F", "B", 100, 5, 7),
                      (5, "C", "B", 100, 5, 7)])
    order_id, fills = engine.place_limit("B", 100, 2)
    assert (order_id, len(fills)) == (OWN + 1, 0)
    assert own_records(engine.own_orders()) == [(OWN + 1, "B", 100, 2, 0)]


# Clears


def test_a_clear_reports_the_cancelled_own_ids_once_and_keeps_fills_position_and_ids():
    engine = engine_with([ASK_FAR, (1, "A", "B", 100, 2, 6)], [("B", 100, 3), ("A", 104, 1)])
    by_apply(engine, [(2, "T", "B", 100, 3, 0)])  # fills 1 lot of ours
    engine.apply(7, "R", "B", 0, 0, 0)
    cleared = engine.pop_cleared()
    assert cleared.dtype == np.int64 and cleared.tolist() == [OWN, OWN + 1]
    assert engine.pop_cleared().tolist() == []
    assert (engine.position, engine.now) == (1, 7)
    assert engine.place_limit("B", 90, 1)[0] == OWN + 2


@pytest.mark.parametrize(
    "own, first, events, rows",
    [
        pytest.param([("B", 100, 3)], [],
                     [(2, "A", "B", 99, 1, 6), (3, "R", "B", 0, 0, 0), (4, "A", "B", 99, 1, 7)],
                     2, id="stops after the clear that cancelled own orders"),
        pytest.param([], [],
                     [(2, "A", "B", 99, 1, 6), (3, "R", "B", 0, 0, 0), (4, "A", "B", 99, 1, 7)],
                     3, id="goes on past a clear that cancelled nothing"),
        pytest.param([("B", 100, 3)], [(2, "R", "B", 0, 0, 0)],
                     [(2, "A", "B", 99, 1, 6), (3, "R", "B", 0, 0, 0), (4, "A", "B", 99, 1, 7)],
                     3, id="goes on past a clear of nothing while earlier cleared ids wait"),
    ],
)
def test_stop_on_fill_counts_a_clear_only_when_it_cancels_own_orders(own, first, events, rows):
    engine = engine_with([ASK_FAR], own)
    engine.replay(feed_of(first))
    applied, fills = engine.replay(feed_of(events), stop_on_fill=True)
    assert (applied, len(fills)) == (rows, 0)


# Replay windows and failing rows

WINDOW_EVENTS = [(1, "A", "B", 99, 1, 1), (2, "A", "B", 98, 1, 2), (3, "A", "B", 97, 1, 3),
                 (3, "A", "B", 96, 1, 4), (4, "A", "B", 95, 1, 5)]


@pytest.mark.parametrize(
    "window, applied",
    [
        pytest.param({}, range(0, 5), id="all rows by default"),
        pytest.param({"until_ts": 3}, range(0, 2), id="until_ts stops before the first row at it"),
        pytest.param({"start": 1, "until_ts": 3}, range(1, 2), id="start and until_ts together"),
        pytest.param({"until_ts": 1}, range(0, 0), id="until_ts at the first time applies none"),
        pytest.param({"stop": 4}, range(0, 4), id="stop is exclusive"),
        pytest.param({"start": 2, "stop": 2}, range(2, 2), id="an empty window applies none"),
        pytest.param({"start": 5}, range(5, 5), id="start at the end applies none"),
        pytest.param({"start": 1, "stop": 4, "until_ts": 99}, range(1, 4),
                     id="until_ts beyond the window changes nothing"),
    ],
)
def test_replay_applies_exactly_the_rows_of_its_window(window, applied):
    engine = Engine()
    rows, fills = engine.replay(feed_of(WINDOW_EVENTS), **window)
    expected = Engine()
    by_apply(expected, [WINDOW_EVENTS[i] for i in applied])
    assert (rows, len(fills)) == (len(applied), 0)
    assert engine_state(engine) == engine_state(expected)


@pytest.mark.parametrize(
    "window, message",
    [
        pytest.param({"start": -1}, "start must lie in 0..5, got -1", id="negative start"),
        pytest.param({"start": 6}, "start must lie in 0..5, got 6", id="start past the end"),
        pytest.param({"start": 3, "stop": 2}, "stop must lie in 3..5, got 2",
                     id="stop before start"),
        pytest.param({"stop": 6}, "stop must lie in 0..5, got 6", id="stop past the end"),
    ],
)
def test_a_window_outside_the_rows_is_refused_before_any_row(window, message):
    engine = engine_with([ASK_FAR], [("B", 100, 1)])
    before = engine_state(engine)
    with pytest.raises(ValueError, match=re.escape(message)):
        engine.replay(feed_of(WINDOW_EVENTS), **window)
    assert engine_state(engine) == before


BAD_ROW_EVENTS = [(2, "A", "B", 100, 5, 7), (3, "T", "B", 100, 2, 0), (4, "X", "B", 100, 1, 8),
                  (5, "A", "B", 99, 1, 9)]


@pytest.mark.parametrize(
    "bad_row, start, message",
    [
        pytest.param((4, "X", "B", 100, 1, 8), 0,
                     f"row 2: action 'X' {ACTION_CHOICES}", id="an unknown action"),
        pytest.param((4, "\x00", "B", 100, 1, 8), 0,
                     f"row 2: action 0x00 {ACTION_CHOICES}", id="an unprintable action byte"),
        pytest.param((4, "A", "x", 100, 1, 8), 0,
                     "row 2: side 'x' is not 'B' or 'A'", id="an unknown side"),
        pytest.param((4, "F", "\xe9", 100, 1, 8), 1,
                     "row 2: side 0xE9 is not 'B' or 'A'", id="counted from row 0, not start"),
    ],
)
def test_a_bad_row_stops_the_replay_keeping_the_rows_before_it(bad_row, start, message):
    events = [*BAD_ROW_EVENTS[:2], bad_row, BAD_ROW_EVENTS[3]]
    engine = engine_with([ASK_FAR], [("B", 100, 2)])
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        engine.replay(feed_of(events), start=start)
    expected = engine_with([ASK_FAR], [("B", 100, 2)])
    fills = by_apply(expected, events[start:2])
    assert raised.value.rows_applied == 2 - start
    assert fill_records(raised.value.fills) == fills == [(OWN, "B", 100, 2, 3, False)]
    assert engine_state(engine) == engine_state(expected)


def test_stop_on_fill_stops_before_a_bad_row_that_follows_a_fill():
    engine = engine_with([ASK_FAR], [("B", 100, 2)])
    rows, fills = engine.replay(feed_of(BAD_ROW_EVENTS), stop_on_fill=True)
    assert (rows, fill_records(fills)) == (2, [(OWN, "B", 100, 2, 3, False)])


def test_replay_takes_a_feed_or_six_columns():
    engine = Engine()
    with pytest.raises(TypeError, match=re.escape(
            "replay() takes a Feed or six columns, got 2 positional arguments")):
        engine.replay(*feed_of(WINDOW_EVENTS).columns()[:2])


# A longer stream: a Feed, its six columns and apply event by event give one result.


def mixed_events(seed, n):
    """Seeded feed rows of every action: adds, cancels, modifies, trades, executions of resting
    orders (and of unknown ones), and now and then a clear."""
    rng = random.Random(seed)
    resting, rows, next_id, ts = {}, [], 1, 0
    for _ in range(n):
        ts += rng.choice((0, 1, 5))
        roll = rng.random()
        side = rng.choice("BA")
        price = rng.randint(96, 100) if side == "B" else rng.randint(101, 105)
        if roll < 0.4 or not resting:
            resting[next_id] = (side, price)
            rows.append((ts, "A", side, price, rng.randint(1, 9), next_id))
            next_id += 1
            continue
        order_id = rng.choice(list(resting))
        side, price = resting[order_id]
        if roll < 0.55:
            rows.append((ts, "C", side, price, rng.randint(1, 9), order_id))
        elif roll < 0.65:
            rows.append((ts, "M", side, price, rng.randint(0, 9), order_id))
        elif roll < 0.75:
            rows.append((ts, "T", side, price, rng.randint(1, 12), 0))
        elif roll < 0.99:
            known = rng.random() < 0.9
            rows.append((ts, "F", side, price, rng.randint(1, 9), order_id if known else 0))
            rows.append((ts, "C", side, price, rng.randint(1, 9), order_id))
        else:
            rows.append((ts, "R", "B", 0, 0, 0))
            resting.clear()
    return rows


def quote(engine):
    """Rests one lot at each best price, so that the stream has own orders to fill."""
    bid, ask = engine.book_top()
    if bid > 0:
        engine.place_limit("B", bid, 1)
    if ask > 0:
        engine.place_limit("A", ask, 1)


@pytest.mark.parametrize("seed", range(3))
def test_a_feed_its_columns_and_apply_give_the_same_replay(seed):
    feed = feed_of(mixed_events(seed, 3_000))
    engines = [Engine(), Engine(), Engine()]
    results = [[], [], []]
    for start in range(0, len(feed), 100):
        for engine in engines:
            quote(engine)
        chunk = feed[start:start + 100]
        results[0] += fill_records(engines[0].replay(chunk)[1])
        results[1] += fill_records(engines[1].replay(*chunk.columns())[1])
        for event in zip(*(column.tolist() for column in chunk.columns())):
            ts, action, side, *numbers = event
            results[2] += fill_records(engines[2].apply(ts, chr(action), bytes([side]), *numbers))
    assert results[0] == results[1] == results[2]
    assert len(results[0]) > 50
    assert engine_state(engines[0]) == engine_state(engines[1]) == engine_state(engines[2])


# Fills and own orders as arrays


def test_fills_and_own_orders_have_their_documented_record_types():
    assert [(name, FILL_DTYPE.fields[name][0].str) for name in FILL_DTYPE.names] == [
        ("order_id", "<i8"), ("side", "|S1"), ("price_ticks", "<i8"), ("size", "<i4"),
        ("ts_ns", "<i8"), ("taker", "|b1")]
    assert [(name, OWN_ORDER_DTYPE.fields[name][0].str) for name in OWN_ORDER_DTYPE.names] == [
        ("order_id", "<i8"), ("side", "|S1"), ("price_ticks", "<i8"), ("size", "<i8"),
        ("queue_ahead", "<i8")]
    engine = engine_with([ASK_FAR], [("B", 100, 2)])
    nothing = engine.apply(2, "A", "B", 99, 1, 1)
    filled = engine.apply(3, "T", "B", 100, 1, 0)
    assert nothing.dtype == filled.dtype == FILL_DTYPE
    assert engine.own_orders().dtype == OWN_ORDER_DTYPE
    assert len(nothing) == 0 and not nothing.flags.writeable


@pytest.mark.parametrize(
    "own, call, result, position",
    [
        pytest.param([], ("place_limit", "B", 102, 4), (-1, [
            (OWN, "B", 101, 2, 1, True), (OWN, "B", 102, 2, 1, True)]), 4,
            id="a limit bid takes each ask level as a taker"),
        pytest.param([("A", 101, 3)], ("place_limit", "B", 101, 4), (-1, [
            (OWN + 1, "B", 101, 4, 1, True), (OWN, "A", 101, 2, 1, False)]), 2,
            id="a bid crossing our own ask gives its taker fill and our ask's maker fill"),
        pytest.param([("A", 101, 3)], ("place_market", "B", 5), [
            (OWN + 1, "B", 101, 5, 1, True), (OWN, "A", 101, 3, 1, False)], 2,
            id="a market order crossing our own ask does the same"),
        pytest.param([], ("place_limit", "A", 110, 3, "IOC"), (-1, []), 0,
                     id="an IOC order that cannot trade lapses"),
        pytest.param([], ("place_limit", "A", 110, 3), (OWN, []), 0,
                     id="a GTC order that cannot trade rests"),
    ],
)
def test_own_order_fills_say_who_took_liquidity(own, call, result, position):
    engine = engine_with([(1, "A", "A", 101, 2, 9), (1, "A", "A", 102, 5, 10)], own)
    method, *args = call
    got = getattr(engine, method)(*args)
    if isinstance(got, tuple):
        got = (got[0], fill_records(got[1]))
    else:
        got = fill_records(got)
    assert got == result
    assert engine.position == position


# Arguments: refused before anything changes

SIZE_RANGE = "size must be a positive number of lots up to 2**31-1, got "


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(("place_limit", "X", 100, 1), ValueError, "side must be 'B' or 'A', got 'X'",
                     id="place_limit of an unknown side"),
        pytest.param(("place_limit", "", 100, 1), ValueError, "side must be 'B' or 'A', got ''",
                     id="place_limit of an empty side"),
        pytest.param(("place_limit", b"\xff", 100, 1), ValueError,
                     "side must be 'B' or 'A', got b'\\xff'",
                     id="place_limit of a side of bytes that are not text"),
        pytest.param(("place_limit", "B", 100, 0), ValueError, SIZE_RANGE + "0",
                     id="place_limit of size 0"),
        pytest.param(("place_limit", "B", 100, 2**31), ValueError, SIZE_RANGE + "2147483648",
                     id="place_limit of a size beyond 32 bits"),
        pytest.param(("place_limit", "B", 0, 1), ValueError, "price_ticks must be positive, got 0",
                     id="place_limit at price 0"),
        pytest.param(("place_limit", "B", 100, 1, "gtc"), ValueError,
                     "tif must be 'GTC' or 'IOC', got 'gtc'", id="place_limit of an unknown tif"),
        pytest.param(("place_market", "a", 1), ValueError, "side must be 'B' or 'A', got 'a'",
                     id="place_market of an unknown side"),
        pytest.param(("place_market", "A", -3), ValueError, SIZE_RANGE + "-3",
                     id="place_market of a negative size"),
        pytest.param(("book_depth", -1), ValueError, "levels must lie in 0..2**31-1, got -1",
                     id="book_depth of negative levels"),
        pytest.param(("advance_time", 4), RuntimeError, "cannot move engine time backwards",
                     id="advance_time backwards"),
        pytest.param(("apply", 6, "X", "B", 100, 1, 1), ValueError, f"action 'X' {ACTION_CHOICES}",
                     id="apply of an unknown action"),
        pytest.param(("apply", 6, "add", "B", 100, 1, 1), ValueError,
                     f"action 'add' {ACTION_CHOICES}", id="apply of an action word"),
        pytest.param(("apply", 6, b"x", "B", 100, 1, 1), ValueError,
                     f"action b'x' {ACTION_CHOICES}", id="apply of an unknown action as bytes"),
        pytest.param(("apply", 6, "\u20ac", "B", 100, 1, 1), ValueError,
                     f"action '\u20ac' {ACTION_CHOICES}", id="apply of an action beyond a byte"),
        pytest.param(("apply", 6, "F", "b", 100, 1, 1), ValueError, "side 'b' is not 'B' or 'A'",
                     id="apply of an unknown side"),
        pytest.param(("apply", 6, "A", "", 100, 1, 1), ValueError, "side '' is not 'B' or 'A'",
                     id="apply of an empty side"),
        pytest.param(("apply", 6, None, "B", 100, 1, 1), TypeError,
                     "action must be a one-character str or bytes, not NoneType",
                     id="apply of an action that is not text"),
        pytest.param(("apply", 6, "A", bytearray(b"B"), 100, 1, 1), TypeError,
                     "side must be a one-character str or bytes, not bytearray",
                     id="apply of a side as bytearray"),
        pytest.param(("apply", 6, "A", "B", 100, 2**31, 1), OverflowError,
                     "size 2147483648 does not fit in 32 bits",
                     id="apply of a size beyond 32 bits"),
        pytest.param(("apply", 6, "A", "B", 2**63, 1, 1), OverflowError, "int too big to convert",
                     id="apply of a price beyond 64 bits"),
        pytest.param(("apply", 6.0, "A", "B", 100, 1, 1), TypeError,
                     "'float' object cannot be interpreted as an integer",
                     id="apply at a time that is a float"),
        pytest.param(("apply", 6, "A", "B", 100, 1), TypeError,
                     "apply() takes 6 positional arguments (5 given)",
                     id="apply of five arguments"),
    ],
)
def test_refused_arguments_change_nothing(call, error, message):
    engine = engine_with([ASK_FAR, (5, "A", "B", 99, 4, 1)], [("B", 100, 2)])
    before = engine_state(engine)
    method, *args = call
    with pytest.raises(error, match=re.escape(message)):
        getattr(engine, method)(*args)
    assert engine_state(engine) == before
    assert engine.place_limit("B", 90, 1)[0] == OWN + 1  # no id was used up


def test_apply_takes_action_and_side_as_str_or_bytes_and_ignores_a_clears_side():
    as_str, as_bytes = engine_with(), engine_with()
    for event in [(1, "A", "B", 100, 5, 1), (2, "A", "A", 101, 5, 2), (3, "M", "B", 100, 3, 1)]:
        as_str.apply(*event)
        ts, action, side, *numbers = event
        as_bytes.apply(ts, action.encode(), side.encode(), *numbers)
    assert engine_state(as_str) == engine_state(as_bytes)
    as_str.apply(4, "R", "?", 0, 0, 0)
    as_bytes.apply(4, b"R", b"", 0, 0, 0)
    assert engine_state(as_str) == engine_state(as_bytes) == ((-1, -1), ([], []), [], 0, 4)


class IndexOnly:
    """A number that is not an int but converts to one, as numpy's integers do."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("number", [
    pytest.param(int, id="ints"),
    pytest.param(IndexOnly, id="objects with __index__"),
])
@pytest.mark.parametrize("value", [-2**63, -2**31 - 1, -1, 2**30, 2**62 + 12345, 2**63 - 1])
def test_apply_reads_every_64_bit_number_exactly(number, value):
    engine = engine_with()
    if value <= 0:  # a price of 0 or below would read as an empty side: refused, shown exactly
        with pytest.raises(ValueError, match=f"^price_ticks {value} is not positive$"):
            engine.apply(number(value), "A", "B", number(value), 5, number(value))
        engine.apply(number(value), "A", "B", 1, 5, number(value))
        assert (engine.now, engine.book_top()) == (value, (1, -1))
    else:
        engine.apply(number(value), "A", "B", number(value), 5, number(value))
        assert (engine.now, engine.book_top()) == (value, (value, -1))
    engine.apply(number(value), "C", "B", 0, 5, number(value))  # found by its id, not its price
    assert engine.book_top() == (-1, -1)


def test_apply_refuses_keywords():
    with pytest.raises(TypeError, match=re.escape("Engine.apply() takes no keyword arguments")):
        Engine().apply(1, "A", "B", 100, 1, order_id=1)


class Quoter(Engine):
    """A subclass that keeps state of its own, as strategies do."""

    def __init__(self):
        super().__init__()
        self.quotes = 0


def test_a_subclass_is_an_engine():
    engine = Quoter()
    engine.apply(1, "A", "A", 101, 3, 9)
    engine.place_limit("B", 100, 2)
    rows, fills = engine.replay(feed_of([(2, "A", "B", 100, 1, 7), (3, "F", "B", 100, 1, 7)]))
    assert (rows, fill_records(fills), engine.quotes) == (2, [(OWN, "B", 100, 1, 3, False)], 0)


UNINITIALISED_CALLS = [
    ("apply", 1, "A", "B", 100, 1, 1), ("replay", *feed_of([]).columns()), ("replay", feed_of([])),
    ("place_limit", "B", 100, 1), ("place_market", "B", 1), ("cancel", OWN), ("pop_cleared",),
    ("amend", OWN, 100, 1),
    ("book_top",), ("book_depth", 1), ("own_orders",), ("advance_time", 1),
]


@pytest.mark.parametrize("cls", [Engine, Quoter], ids=["Engine", "subclass"])
@pytest.mark.parametrize("call", UNINITIALISED_CALLS, ids=[
    f"{c[0]} of a Feed" if len(c) == 2 and isinstance(c[1], Feed) else c[0]
    for c in UNINITIALISED_CALLS])
def test_an_engine_whose_init_never_ran_refuses_every_method(cls, call):
    engine = cls.__new__(cls)
    method, *args = call
    with pytest.raises(TypeError, match=re.escape(NOT_INITIALISED)):
        getattr(engine, method)(*args)
    for name in ("position", "now", "woke"):
        with pytest.raises(TypeError, match=re.escape(NOT_INITIALISED)):
            getattr(engine, name)
    assert repr(engine) == "Engine(<not initialised>)"


def init_both(instance):
    mec.MatchingEngineCpp.__init__(instance)
    _replay.Engine.__init__(instance)


class ExactFirst(mec.MatchingEngineCpp, _replay.Engine):
    """A class of both native engines, the exact module's first: two books in one object."""

    __init__ = init_both


class EngineFirst(_replay.Engine, mec.MatchingEngineCpp):
    __init__ = init_both


@pytest.mark.parametrize("cls", [ExactFirst, EngineFirst], ids=["exact-first", "engine-first"])
def test_a_class_of_both_native_engines_gives_each_face_its_own_book(cls):
    both = cls()
    _replay.Engine.apply(both, 1, "A", "B", 100, 5, 7)
    mec.MatchingEngineCpp.apply_event(both, 2, "add", "A", 105, 3, 8)
    order_id, _ = _replay.Engine.place_limit(both, "B", 100, 2)
    rows, fills = _replay.Engine.replay(both, *feed_of([(3, "T", "B", 100, 6, 0)]).columns())

    assert (order_id, rows, fill_records(fills)) == (OWN, 1, [(OWN, "B", 100, 1, 3, False)])
    face, exact = _replay.Engine, mec.MatchingEngineCpp
    assert (face.book_top(both), own_records(face.own_orders(both)), face.position.fget(both),
            face.now.fget(both)) == ((100, -1), [(OWN, "B", 100, 1, 0)], 1, 3)
    assert (exact.book_top(both), exact.own_orders(both), exact.position(both)) == (
        (-1, 105), [], 0)


@pytest.mark.parametrize("cls", [ExactFirst, EngineFirst], ids=["exact-first", "engine-first"])
@pytest.mark.parametrize("call", [c for c in UNINITIALISED_CALLS if Feed not in map(type, c)],
                         ids=lambda call: call[0])
def test_a_class_of_both_native_engines_that_built_only_the_exact_one_has_no_engine(cls, call):
    both = cls.__new__(cls)
    mec.MatchingEngineCpp.__init__(both)
    method, *args = call
    with pytest.raises(TypeError, match=re.escape(NOT_INITIALISED)):
        getattr(_replay.Engine, method)(both, *args)
    assert mec.MatchingEngineCpp.book_top(both) == (-1, -1)


# A bid of 5 (market order 1) with an own bid of 3 behind it, then market order 2 behind that,
# and an offer of 4 at 102.
AMEND_BOOK = [(1, "A", "B", 100, 5, 1), (3, "A", "B", 100, 2, 2), (4, "A", "A", 102, 4, 3)]


@pytest.mark.parametrize(("price", "size", "result", "own", "bids"), [
    pytest.param(100, 2, (OWN, []), [(OWN, "B", 100, 2, 5)], [(100, 9)],
                 id="smaller-keeps-its-place"),
    pytest.param(100, 3, (OWN, []), [(OWN, "B", 100, 3, 5)], [(100, 10)],
                 id="same-keeps-its-place"),
    pytest.param(100, 4, (OWN, []), [(OWN, "B", 100, 4, 7)], [(100, 11)],
                 id="larger-goes-to-the-back"),
    pytest.param(101, 1, (OWN, []), [(OWN, "B", 101, 1, 0)], [(101, 1), (100, 7)],
                 id="new-price-new-queue"),
    pytest.param(102, 6, (OWN, [(OWN, "B", 102, 4, 5, True)]), [(OWN, "B", 102, 2, 0)],
                 [(102, 2), (100, 7)], id="crossing-takes-then-rests"),
    pytest.param(102, 4, (-1, [(OWN, "B", 102, 4, 5, True)]), [], [(100, 7)],
                 id="crossing-fills-whole"),
])
def test_amend_keeps_or_loses_the_queue_place_under_the_venue_rule(price, size, result, own,
                                                                   bids):
    engine = Engine()
    engine.apply(*AMEND_BOOK[0])
    engine.place_limit("B", 100, 3)
    for event in AMEND_BOOK[1:]:
        engine.apply(*event)
    engine.advance_time(5)
    order_id, fills = engine.amend(OWN, price, size)
    assert (order_id, fill_records(fills)) == result
    assert own_records(engine.own_orders()) == own
    assert engine.book_depth(3) == (bids, [] if price == 102 else [(102, 4)])


def test_amend_of_an_order_that_does_not_rest_changes_nothing():
    engine = engine_with(AMEND_BOOK)
    assert engine.amend(OWN, 100, 1) is None
    with pytest.raises(ValueError, match="size must be a positive number of lots"):
        engine.amend(OWN, 100, 0)
    assert engine.book_depth(2) == ([(100, 7)], [(102, 4)])


@pytest.mark.parametrize(("options", "stops"), [
    # Rows: bid 100, offer 102, a bid at 99 below the touch, a trade at the bid, an offer
    # growing the touch.
    ({"stop_on_book": 1}, [(1, 1), (1, 1), (2, 1), (1, 1)]),
    ({"stop_on_book": 2}, [(1, 1), (1, 1), (1, 1), (1, 1), (1, 1)]),
    ({"stop_on_trade": True}, [(4, 2), (1, 0)]),
    ({"stop_on_book": 1, "stop_on_trade": True}, [(1, 1), (1, 1), (2, 3), (1, 1)]),
    ({"stop_on_row": True}, [(1, 4)] * 5),
    ({}, [(5, 0)]),
])
def test_replay_stops_after_the_rows_a_subscription_matches(options, stops):
    feed = feed_of([(1, "A", "B", 100, 5, 1), (2, "A", "A", 102, 5, 2), (3, "A", "B", 99, 1, 3),
                    (4, "T", "B", 100, 2, 0), (5, "A", "A", 102, 1, 4)])
    assert replay_stops(feed, len(stops), **options) == stops


def replay_stops(feed, most, **options):
    """(rows applied, woke) of each replay of the feed from where the last stopped, at most
    `most` of them."""
    engine, start, seen = Engine(), 0, []
    while start < len(feed) and len(seen) < most:
        applied, _ = engine.replay(feed, start=start, **options)
        seen.append((applied, engine.woke))
        start += applied
    return seen


def test_on_match_hears_each_matched_row_inside_the_replay_and_can_stop_it():
    feed = feed_of([(1, "A", "B", 100, 5, 1), (2, "A", "A", 102, 5, 2), (3, "A", "B", 99, 1, 3),
                    (4, "T", "B", 100, 2, 0), (5, "A", "A", 102, 1, 4)])
    heard = []

    def listen(row, woke):
        heard.append((row, woke, engine.now, engine.book_top()))
        return row == 3

    engine = Engine()
    assert engine.replay(feed, stop_on_book=1, stop_on_trade=True, on_match=listen)[0] == 4
    assert heard == [(0, 1, 1, (100, -1)), (1, 1, 2, (100, 102)), (3, 3, 4, (100, 102))]
    assert engine.woke == 3
    # Declined: the replay goes on to the end, and woke says the last row stopped nothing.
    assert engine.replay(feed, start=4, stop_on_book=1, on_match=lambda row, woke: False)[0] == 1
    assert engine.woke == 0


# One event of a bid and an offer (times 1), an execution of the bid with its cancel (one event
# at 2), and an own-order-free bid below (3). Event ends mark rows 1, 3 and 4.
EVENTS = [(1, "A", "B", 100, 5, 1), (1, "A", "A", 102, 5, 2), (2, "F", "B", 100, 5, 1),
          (2, "C", "B", 100, 5, 1), (3, "A", "B", 99, 1, 3)]
EVENT_ENDS = [0, 1, 0, 1, 1]


@pytest.mark.parametrize(("options", "stops"), [
    pytest.param({"stop_on_book": 1}, [(2, 1), (2, 1), (1, 1)],
                 id="the-book-is-looked-at-only-after-whole-events"),
    pytest.param({"stop_on_trade": True}, [(4, 2), (1, 0)],
                 id="a-trade-wakes-at-its-events-end"),
    pytest.param({"stop_on_row": True}, [(2, 4), (2, 4), (1, 4)],
                 id="every-event-not-every-row"),
    pytest.param({"until_ts": 2, "stop_on_book": 1}, [(2, 1), (0, 0)],
                 id="a-stop-in-time-falls-between-events"),
])
def test_with_event_ends_the_rows_of_one_event_are_applied_together(options, stops):
    ends = np.array(EVENT_ENDS, np.uint8)
    assert replay_stops(feed_of(EVENTS), len(stops), event_end=ends, **options) == stops


def test_a_fill_found_mid_event_stops_the_replay_at_the_events_end():
    # An own bid ahead of order 1 fills on the execution; the replay stops only after the
    # execution's cancel, so the caller never sees the book between the two.
    feed = feed_of([(1, "A", "A", 102, 5, 2), (2, "A", "B", 100, 5, 1), (3, "F", "B", 100, 5, 1),
                    (3, "C", "B", 100, 5, 1), (4, "A", "B", 99, 1, 3)])
    ends = np.array([1, 1, 0, 1, 1], np.uint8)
    engine = Engine()
    engine.replay(feed, stop=1)
    engine.place_limit("B", 100, 2)
    applied, fills = engine.replay(feed, start=1, stop_on_fill=True, event_end=ends)
    assert applied == 3 and fill_records(fills) == [(OWN, "B", 100, 2, 3, False)]
    assert engine.book_top() == (-1, 102)
    # A Feed's own marks are taken when it is given whole.
    marked = feed_of([(1, "A", "B", 100, 5, 1), (1, "A", "A", 102, 5, 2)])
    marked = Feed.from_columns(*marked.columns(), event_end=[0, 1])
    assert Engine().replay(marked, stop_on_book=1)[0] == 2


@pytest.mark.parametrize("ends, message", [
    pytest.param(np.ones(4, np.uint8), "event_end must be a one-dimensional contiguous uint8 "
                 "column of 5 rows", id="too-short"),
    pytest.param(np.ones(5, np.int64), "event_end must be a one-dimensional contiguous uint8 "
                 "column of 5 rows", id="not-uint8"),
])
def test_event_ends_of_the_wrong_shape_are_refused(ends, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        Engine().replay(feed_of(EVENTS), event_end=ends)
