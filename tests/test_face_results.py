"""The Python form of every result: exact types, not only equal values (True is not 1, a tuple is
not a list)."""

import struct

import numpy as np
import pytest

import _matching_engine_cpp as mec


class Fill(tuple):
    """The fields of an expected FillRow, in attribute order."""


def typed(value):
    """The value with the exact type of every part, so that comparison checks both."""
    if isinstance(value, mec.FillRow):
        value = Fill(getattr(value, f) for f in ("order_id", "side", "price_ticks", "size", "ts_ns"))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(item) for item in value])
    return (type(value).__name__, value)


def one_row(ts_ns, action, side, price_ticks, size, order_id):
    return (
        np.array([ts_ns], np.int64),
        np.frombuffer(action, np.uint8),
        np.frombuffer(side, np.uint8),
        np.array([price_ticks], np.int64),
        np.array([size], np.int32),
        np.array([order_id], np.int64),
    )


@pytest.fixture
def book():
    """Bid 100 x 5 (market) and 3 more of our own behind it, ask 101 x 4."""
    engine = mec.MatchingEngineCpp()
    engine.apply_event(1, "add", "B", 100, 5, 1)
    engine.apply_event(2, "add", "A", 101, 4, 2)
    engine.place_limit("B", 100, 3, "GTC")
    return engine


FIRST_OWN = 1_000_000_000

RESULTS = [
    pytest.param(lambda e: e.position(), 0, id="position-is-an-int"),
    pytest.param(lambda e: e.cancel(7), False, id="cancel-of-an-unknown-id-is-false"),
    pytest.param(lambda e: e.cancel(FIRST_OWN), True, id="cancel-of-a-resting-order-is-true"),
    pytest.param(lambda e: e.advance_time(3), None, id="advance-time-returns-none"),
    pytest.param(lambda e: e.book_top(), (100, 101), id="book-top-is-a-pair"),
    pytest.param(
        lambda e: e.book_depth(2), ([(100, 8)], [(101, 4)]), id="book-depth-is-a-pair-of-lists-of-pairs"
    ),
    pytest.param(lambda e: e.own_orders(), [(FIRST_OWN, "B", 100, 3, 5)], id="own-orders-are-five-tuples"),
    pytest.param(
        lambda e: e.place_limit("A", 102, 1, "GTC"), (FIRST_OWN + 1, []), id="place-limit-is-id-and-fills"
    ),
    pytest.param(
        lambda e: e.place_market("B", 1),
        [Fill((FIRST_OWN + 1, "B", 101, 1, 2))],
        id="place-market-is-a-list-of-fill-rows",
    ),
    pytest.param(
        lambda e: e.apply_event(3, "trade", "B", 100, 6, 0),
        [Fill((FIRST_OWN, "B", 100, 1, 3))],
        id="apply-event-is-a-list-of-fill-rows",
    ),
    pytest.param(lambda e: e.apply_events_batch(*one_row(3, b"A", b"A", 102, 1, 3)), [], id="batch-is-a-list"),
    pytest.param(
        lambda e: e.apply_events_batch_with_marks(*one_row(3, b"A", b"A", 102, 1, 3)),
        ([], struct.pack("<q", 3), struct.pack("<q", 201)),
        id="batch-with-marks-is-fills-and-two-byte-strings",
    ),
    pytest.param(
        lambda e: e.apply_events_until_fill(*one_row(3, b"A", b"A", 102, 1, 3)),
        (1, []),
        id="until-fill-is-rows-applied-and-fills",
    ),
]


@pytest.mark.parametrize("call, expected", RESULTS)
def test_result_has_its_python_form(book, call, expected):
    assert typed(call(book)) == typed(expected)
