"""Top and depth of the book, own orders with the quantity ahead, and quantities past 32 bits."""

import re

import pytest

from conftest import book_state, replay

OWN = 1_000_000_000  # the first own order's id
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

BOOK = [
    (1, "add", "B", 100, 5, 1),
    (2, "add", "B", 99, 7, 2),
    (3, "add", "B", 98, 1, 3),
    (4, "add", "A", 101, 2, 4),
    (5, "add", "A", 102, 4, 5),
]


def test_new_engine_reports_an_empty_book(engine):
    assert book_state(engine) == ((-1, -1), ([], []), [], 0)
    assert engine.book_depth(0) == ([], [])
    assert engine.book_depth(INT32_MAX) == ([], [])


def test_top_of_a_one_sided_book(engine):
    replay(engine, [(1, "add", "B", 99, 1, 1), (2, "add", "B", 100, 1, 2)])
    assert engine.book_top() == (100, -1)


@pytest.mark.parametrize(
    "n, expected",
    [
        pytest.param(2, ([(100, 5), (99, 7)], [(101, 2), (102, 4)]), id="two levels a side"),
        pytest.param(1, ([(100, 5)], [(101, 2)]), id="the best level a side"),
        pytest.param(
            10,
            ([(100, 5), (99, 7), (98, 1)], [(101, 2), (102, 4)]),
            id="more levels than a side holds",
        ),
        pytest.param(0, ([], []), id="no levels"),
        pytest.param(
            INT32_MAX,
            ([(100, 5), (99, 7), (98, 1)], [(101, 2), (102, 4)]),
            id="the largest count gives the whole book",
        ),
    ],
)
def test_book_depth(engine, n, expected):
    replay(engine, BOOK)
    assert engine.book_top() == (100, 101)
    assert engine.book_depth(n) == expected


@pytest.mark.parametrize(
    "n", [pytest.param(-1, id="minus one"), pytest.param(INT32_MIN, id="the lowest count")]
)
def test_book_depth_of_a_negative_count_fails(engine, n):
    replay(engine, BOOK)
    with pytest.raises(ValueError, match=re.escape("vector too long")):
        engine.book_depth(n)
    assert engine.book_depth(1) == ([(100, 5)], [(101, 2)])


def test_crossed_book_is_reported_as_it_stands(engine):
    bid_id, _ = engine.place_limit("B", 101, 3, "GTC")
    replay(engine, [(1, "add", "A", 100, 2, 1), (2, "add", "A", 101, 4, 2)])
    assert book_state(engine) == (
        (101, 100),
        ([(101, 3)], [(100, 2), (101, 4)]),
        [(bid_id, "B", 101, 3, 0)],
        0,
    )


def test_own_orders_come_in_placement_order_whatever_their_price_or_side(engine):
    replay(engine, [(1, "add", "B", 95, 4, 1), (2, "add", "A", 105, 6, 2)])
    rows = [
        engine.place_limit("A", 110, 1, "GTC")[0],
        engine.place_limit("B", 90, 2, "GTC")[0],
        engine.place_limit("A", 105, 3, "GTC")[0],
        engine.place_limit("B", 95, 4, "GTC")[0],
        engine.place_limit("B", 95, 5, "GTC")[0],
    ]
    assert rows == [OWN, OWN + 1, OWN + 2, OWN + 3, OWN + 4]
    assert engine.own_orders() == [
        (OWN, "A", 110, 1, 0),
        (OWN + 1, "B", 90, 2, 0),
        (OWN + 2, "A", 105, 3, 6),
        (OWN + 3, "B", 95, 4, 4),
        (OWN + 4, "B", 95, 5, 8),  # the earlier own order counts ahead like a market order
    ]


def test_queue_ahead_shrinks_as_the_earlier_own_order_fills(engine):
    first, _ = engine.place_limit("B", 100, 4, "GTC")
    second, _ = engine.place_limit("B", 100, 2, "GTC")
    replay(engine, [(1, "trade", "B", 100, 3, 0)])
    assert engine.own_orders() == [(first, "B", 100, 1, 0), (second, "B", 100, 2, 1)]


def test_queries_change_nothing(engine):
    replay(engine, BOOK)
    engine.place_limit("B", 100, 3, "GTC")
    first = book_state(engine)
    for _ in range(3):
        engine.book_top()
        engine.book_depth(5)
        engine.own_orders()
        engine.position()
    assert book_state(engine) == first


# Quantities that 32 bits cannot hold: level aggregates, resting sizes, queue-ahead sums and the
# position are kept in 64 bits, and Python sees the true integers.


def test_many_full_size_adds_at_one_price_add_up_past_32_bits(engine):
    replay(engine, [(i, "add", "B", 100, INT32_MAX, i) for i in range(1, 4)])
    own_id, _ = engine.place_limit("B", 100, 1, "GTC")
    assert engine.book_depth(1) == ([(100, 3 * INT32_MAX + 1)], [])
    assert engine.own_orders() == [(own_id, "B", 100, 1, 3 * INT32_MAX)]


@pytest.mark.parametrize(
    "first_size, new_size, expected_level",
    [
        pytest.param(
            INT32_MIN, INT32_MAX, [(100, 2**32 - 1)], id="from the lowest size to the highest"
        ),
        pytest.param(INT32_MAX, INT32_MIN, [], id="from the highest size to the lowest"),
    ],
)
def test_modify_between_extreme_sizes(engine, first_size, new_size, expected_level):
    replay(engine, [(1, "add", "B", 100, first_size, 1), (2, "modify", "B", 100, new_size, 1)])
    assert engine.book_depth(1) == (expected_level, [])
    own_id, _ = engine.place_limit("B", 100, 1, "GTC")
    assert engine.own_orders() == [(own_id, "B", 100, 1, new_size)]


def test_modify_of_an_order_raised_past_32_bits_takes_the_true_difference(engine):
    replay(
        engine,
        [
            (1, "add", "B", 100, 5, 1),
            (2, "cancel", "B", 100, INT32_MIN, 1),
            (3, "cancel", "B", 100, INT32_MIN, 1),
            (4, "modify", "B", 100, 1, 1),
        ],
    )
    assert engine.book_depth(1) == ([(100, 1)], [])


def test_negative_cancels_raise_an_order_past_32_bits(engine):
    replay(engine, [(1, "add", "B", 100, 5, 1)] + [(2, "cancel", "B", 100, INT32_MIN, 1)] * 3)
    size = 5 + 3 * 2**31
    own_id, _ = engine.place_limit("B", 100, 1, "GTC")
    assert engine.book_depth(1) == ([(100, size + 1)], [])
    assert engine.own_orders() == [(own_id, "B", 100, 1, size)]
    # Trades take it down in 32-bit steps; the own order fills only after all of it.
    fills = replay(engine, [(3, "trade", "B", 100, INT32_MAX, 0)] * 3)
    assert fills == []
    assert engine.own_orders() == [(own_id, "B", 100, 1, size - 3 * INT32_MAX)]


def test_trade_through_a_negative_order_carries_past_32_bits(engine):
    replay(engine, [(1, "add", "B", 100, INT32_MIN, 1), (2, "add", "B", 100, INT32_MAX, 2)])
    own_id, _ = engine.place_limit("B", 100, 1, "GTC")
    assert engine.own_orders() == [(own_id, "B", 100, 1, -1)]
    assert engine.book_depth(1) == ([(100, 2**31)], [])
    # The negative order hands 2**31 back to the trade, which then reaches our order as well.
    fills = engine.apply_event(3, "trade", "B", 100, INT32_MAX, 0)
    assert [(f.order_id, f.size) for f in fills] == [(own_id, 1)]
    assert engine.book_depth(1) == ([(100, 2**31)], [])


def test_position_grows_past_32_bits(engine):
    replay(engine, [(i, "add", "A", 100, INT32_MAX, i) for i in range(1, 4)])
    for _ in range(3):
        engine.place_market("B", INT32_MAX)
    assert engine.position() == 3 * INT32_MAX
    assert engine.book_depth(1) == ([], [])
