"""Shared helpers for the tests: a fresh engine, and one comparable summary of a book."""

import pytest

import _matching_engine_cpp as mec


@pytest.fixture
def engine():
    return mec.MatchingEngineCpp()


def fill_tuple(fill):
    return (fill.order_id, fill.side, fill.price_ticks, fill.size, fill.ts_ns)


def fill_tuples(fills):
    return [fill_tuple(f) for f in fills]


def book_state(engine, depth=1_000):
    """Everything a caller can observe of the book, as one value."""
    return (engine.book_top(), engine.book_depth(depth), engine.own_orders(), engine.position())


def replay(engine, events):
    """Applies feed events given as apply_event argument tuples; returns all their fills."""
    fills = []
    for event in events:
        fills.extend(engine.apply_event(*event))
    return fills


# The package's Engine: fills and own orders come as numpy structured arrays.


def fill_records(fills):
    """A fills array as plain tuples (order_id, side, price_ticks, size, ts_ns, taker)."""
    return [(int(f["order_id"]), f["side"].decode("latin-1"), int(f["price_ticks"]),
             int(f["size"]), int(f["ts_ns"]), bool(f["taker"])) for f in fills]


def own_records(own):
    """An own orders array as plain tuples (order_id, side, price_ticks, size, queue_ahead)."""
    return [(int(o["order_id"]), o["side"].decode("latin-1"), int(o["price_ticks"]),
             int(o["size"]), int(o["queue_ahead"])) for o in own]


def engine_state(engine, depth=1_000):
    """Everything a caller can observe of an Engine's book, as one value."""
    return (engine.book_top(), engine.book_depth(depth), own_records(engine.own_orders()),
            engine.position, engine.now)
