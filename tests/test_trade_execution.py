"""Trades consume one price queue from the front; own orders fill only after what is ahead."""

import pytest

from conftest import fill_tuples, replay

OWN = 1_000_000_000  # the first own order's id


@pytest.mark.parametrize(
    "events, expected",
    [
        pytest.param(
            [(1, "add", "X", 100, 4, 1), (2, "trade", "A", 100, 4, 0)],
            ([], [(100, 4)]),
            id="a trade where no queue exists changes nothing though a level is there",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "trade", "A", 100, 5, 0)],
            ([(100, 5)], []),
            id="a trade under another side byte than the orders' finds nothing",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "trade", "B", 100, 0, 0)],
            ([(100, 5)], []),
            id="a trade of size zero changes nothing",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "trade", "B", 100, -4, 0)],
            ([(100, 5)], []),
            id="a trade of negative size changes nothing",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "trade", "B", 100, 2, 0)],
            ([(100, 3)], []),
            id="a trade smaller than the front order takes part of it",
        ),
        pytest.param(
            [
                (1, "add", "B", 100, 5, 1),
                (2, "add", "B", 100, 2, 2),
                (3, "add", "B", 99, 4, 3),
                (4, "trade", "B", 100, 20, 0),
            ],
            ([(99, 4)], []),
            id="a trade larger than the queue empties its level and drops the rest",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1), (2, "add", "X", 100, 4, 2), (3, "trade", "A", 100, 9, 0)],
            ([], [(100, 4)]),
            id="a trade lowers the level only by what its queue held",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1), (2, "add", "X", 100, 4, 2), (3, "trade", "X", 100, 9, 0)],
            ([], [(100, 5)]),
            id="a trade under another ask letter consumes that letter's queue",
        ),
        pytest.param(
            [
                (1, "add", "B", 100, 5, 1),
                (2, "trade", "B", 100, 5, 0),
                (3, "cancel", "B", 100, 3, 1),
            ],
            ([], []),
            id="a trade that consumes an order removes it",
        ),
        pytest.param(
            [
                (1, "add", "B", 100, 5, 1),
                (2, "add", "B", 100, 4, 2),
                (3, "trade", "B", 100, 5, 0),
                (4, "cancel", "B", 100, 9, 2),
            ],
            ([], []),
            id="a trade equal to the front order leaves the next one whole",
        ),
    ],
)
def test_trades_consume_market_orders(engine, events, expected):
    assert replay(engine, events) == []
    assert engine.book_depth(10) == expected


def test_own_buy_behind_market_orders_fills_after_the_quantity_ahead(engine):
    replay(engine, [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 2, 2)])
    assert engine.place_limit("B", 100, 3, "GTC") == (OWN, [])
    assert engine.own_orders() == [(OWN, "B", 100, 3, 7)]
    assert engine.book_depth(10) == ([(100, 10)], [])

    assert engine.apply_event(10, "trade", "B", 100, 4, 0) == []
    assert engine.own_orders() == [(OWN, "B", 100, 3, 3)]

    fills = engine.apply_event(20, "trade", "B", 100, 6, 0)
    assert fill_tuples(fills) == [(OWN, "B", 100, 3, 20)]
    assert engine.own_orders() == []
    assert engine.book_depth(10) == ([], [])
    assert engine.position() == 3


# Each case: market events, an own limit order of the given side, price and size resting among
# them, then the trades; the result is their fills, the own orders, the depth and the position.
@pytest.mark.parametrize(
    "before, own, trades, fills, own_rows, expected_depth, position",
    [
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 2, 2)],
            ("B", 100, 3),
            [(3, "trade", "B", 100, 4, 0), (4, "trade", "B", 100, 3, 0)],
            [],
            [(OWN, "B", 100, 3, 0)],
            ([(100, 3)], []),
            0,
            id="trades adding up to the quantity ahead fill nothing",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 2, 2)],
            ("B", 100, 3),
            [(3, "trade", "B", 100, 4, 0), (4, "trade", "B", 100, 5, 0)],
            [(OWN, "B", 100, 2, 4)],
            [(OWN, "B", 100, 1, 0)],
            ([(100, 1)], []),
            2,
            id="the first fill is what the trades exceed the quantity ahead by",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            ("B", 100, 3),
            [
                (3, "trade", "B", 100, 7, 0),
                (4, "add", "B", 100, 4, 2),
                (5, "trade", "B", 100, 2, 0),
            ],
            [(OWN, "B", 100, 2, 3), (OWN, "B", 100, 1, 5)],
            [],
            ([(100, 3)], []),
            3,
            id="a partly filled own order stays first for the next trade",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1)],
            ("A", 100, 3),
            [(3, "trade", "A", 100, 6, 0)],
            [(OWN, "A", 100, 1, 3)],
            [(OWN, "A", 100, 2, 0)],
            ([], [(100, 2)]),
            -1,
            id="a trade on the ask side fills an own ask and lowers the position",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1)],
            ("X", 100, 3),
            [(3, "trade", "A", 100, 8, 0)],
            [(OWN, "A", 100, 3, 3)],
            [],
            ([], []),
            -3,
            id="an own sell under another letter rests and fills as an ask",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            ("B", 100, 3),
            [(3, "trade", "A", 100, 9, 0), (4, "trade", "b", 100, 9, 0)],
            [],
            [(OWN, "B", 100, 3, 5)],
            ([(100, 8)], []),
            0,
            id="trades under other side bytes never reach an own bid",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 101, 2, 1), (3, "cancel", "B", 101, 2, 1)],
            ("B", 100, 3),
            [(4, "trade", "B", 100, 2, 0)],
            [(OWN, "B", 100, 2, 4)],
            [(OWN, "B", 100, 1, 0)],
            ([(100, 6)], []),
            2,
            id="a stale entry ahead is passed over without using quantity",
        ),
        pytest.param(
            [(1, "add", "B", 100, 0, 1)],
            ("B", 100, 3),
            [(4, "trade", "B", 100, 2, 0)],
            [(OWN, "B", 100, 2, 4)],
            [(OWN, "B", 100, 1, 0)],
            ([(100, 1)], []),
            2,
            id="a market order of size zero ahead is removed without taking anything",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "modify", "B", 101, 0, 1), (3, "add", "B", 101, 4, 2)],
            ("B", 101, 3),
            [(4, "trade", "B", 101, 5, 0)],
            [(OWN, "B", 101, 1, 4)],
            [(OWN, "B", 101, 2, 0)],
            ([(101, 2)], []),
            1,
            id="an order moved with size zero is removed at the front at no cost",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, -2, 2)],
            ("B", 100, 4),
            [(4, "trade", "B", 100, 6, 0)],
            [(OWN, "B", 100, 3, 4)],
            [(OWN, "B", 100, 1, 0)],
            ([(100, 1)], []),
            3,
            id="a negative order ahead gives its size back to the trade and the level",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 101, 4, 1)],
            ("B", 101, 2),
            [(4, "trade", "B", 100, 3, 0)],
            [],
            [(OWN, "B", 101, 2, 1)],
            ([(101, 6), (100, 2)], []),
            0,
            id="a trade through an old entry serves the order where it now rests",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 101, 4, 1)],
            ("B", 101, 2),
            [
                (4, "trade", "B", 100, 3, 0),
                (5, "trade", "B", 100, 5, 0),
                (6, "trade", "B", 101, 2, 0),
            ],
            [(OWN, "B", 101, 2, 6)],
            [],
            ([(101, 4), (100, 1)], []),
            2,
            id="an order consumed through its old entry leaves its new entry stale",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 2, 1)],
            ("B", 100, 3),
            [(4, "trade", "B", 100, 2, 0), (5, "trade", "B", 100, 3, 0)],
            [(OWN, "B", 100, 3, 5)],
            [],
            ([(100, 5)], []),
            3,
            id="an order added twice at one price is taken once and its second entry skipped",
        ),
    ],
)
def test_trades_reach_own_orders_in_time_priority(
    engine, before, own, trades, fills, own_rows, expected_depth, position
):
    replay(engine, before)
    assert engine.place_limit(*own, "GTC") == (OWN, [])
    assert fill_tuples(replay(engine, trades)) == fills
    assert engine.own_orders() == own_rows
    assert engine.book_depth(10) == expected_depth
    assert engine.position() == position


def test_one_trade_fills_own_orders_in_queue_order(engine):
    replay(engine, [(1, "add", "B", 100, 1, 1)])
    first, _ = engine.place_limit("B", 100, 2, "GTC")
    replay(engine, [(2, "add", "B", 100, 1, 2)])
    second, _ = engine.place_limit("B", 100, 3, "GTC")
    fills = engine.apply_event(7, "trade", "B", 100, 6, 0)
    assert fill_tuples(fills) == [(first, "B", 100, 2, 7), (second, "B", 100, 2, 7)]
    assert engine.own_orders() == [(second, "B", 100, 1, 0)]
    # A later trade returns only its own fills.
    assert fill_tuples(engine.apply_event(8, "trade", "B", 100, 1, 0)) == [(second, "B", 100, 1, 8)]
    assert engine.position() == 5


def test_fill_carries_the_trade_time_even_when_it_goes_back(engine):
    engine.place_limit("B", 100, 3, "GTC")
    engine.advance_time(1_000)
    fills = engine.apply_event(500, "trade", "B", 100, 3, 0)
    assert fill_tuples(fills) == [(OWN, "B", 100, 3, 500)]
