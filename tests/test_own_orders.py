"""Own limit and market orders, own cancel, the clock and the position."""

import re

import pytest

from conftest import book_state, fill_tuples, replay

OWN = 1_000_000_000  # the first own order's id

ASKS_100x4_101x3 = [(1, "add", "A", 100, 4, 1), (2, "add", "A", 101, 3, 2)]
BIDS_100x4_99x3 = [(1, "add", "B", 100, 4, 1), (2, "add", "B", 99, 3, 2)]


def test_buy_limit_sweeps_two_ask_levels_and_rests_the_remainder(engine):
    replay(engine, ASKS_100x4_101x3)
    engine.advance_time(50)
    order_id, fills = engine.place_limit("B", 101, 10, "GTC")
    assert order_id == OWN
    assert fill_tuples(fills) == [(OWN, "B", 100, 4, 50), (OWN, "B", 101, 3, 50)]
    assert book_state(engine) == (
        (101, -1),
        ([(101, 3)], []),
        [(OWN, "B", 101, 3, 0)],
        7,
    )


@pytest.mark.parametrize(
    "tif",
    [
        pytest.param("IOC", id="another word"),
        pytest.param("gtc", id="the right word in lower case"),
        pytest.param("GTC ", id="the right word with a trailing space"),
        pytest.param("", id="an empty word"),
    ],
)
def test_limit_remainder_lapses_unless_time_in_force_is_exactly_gtc(engine, tif):
    replay(engine, ASKS_100x4_101x3)
    order_id, fills = engine.place_limit("B", 101, 10, tif)
    assert order_id == -1
    assert fill_tuples(fills) == [(OWN, "B", 100, 4, 2), (OWN, "B", 101, 3, 2)]
    assert book_state(engine) == ((-1, -1), ([], []), [], 7)
    # The id was consumed all the same.
    assert engine.place_limit("B", 90, 1, "GTC")[0] == OWN + 1


# Each case: the book, the own order, then its result, and the book and position after it.
@pytest.mark.parametrize(
    "book, order, result, state",
    [
        pytest.param(
            ASKS_100x4_101x3,
            ("B", 100, 10, "GTC"),
            (OWN, [(OWN, "B", 100, 4, 2)]),
            ((100, 101), ([(100, 6)], [(101, 3)]), [(OWN, "B", 100, 6, 0)], 4),
            id="a buy limited at the best ask takes that level only",
        ),
        pytest.param(
            ASKS_100x4_101x3,
            ("B", 99, 5, "GTC"),
            (OWN, []),
            ((99, 100), ([(99, 5)], [(100, 4), (101, 3)]), [(OWN, "B", 99, 5, 0)], 0),
            id="a buy below the best ask rests whole",
        ),
        pytest.param(
            BIDS_100x4_99x3,
            ("A", 100, 2, "GTC"),
            (-1, [(OWN, "A", 100, 2, 2)]),
            ((100, -1), ([(100, 2), (99, 3)], []), [], -2),
            id="a sell limited at the best bid crosses it and fills completely",
        ),
        pytest.param(
            BIDS_100x4_99x3,
            ("A", 99, 9, "GTC"),
            (OWN, [(OWN, "A", 100, 4, 2), (OWN, "A", 99, 3, 2)]),
            ((-1, 99), ([], [(99, 2)]), [(OWN, "A", 99, 2, 0)], -7),
            id="a sell sweeps bids from the highest down and rests the remainder as an ask",
        ),
        pytest.param(
            BIDS_100x4_99x3,
            ("X", 99, 9, "GTC"),
            (OWN, [(OWN, "X", 100, 4, 2), (OWN, "X", 99, 3, 2)]),
            ((-1, 99), ([], [(99, 2)]), [(OWN, "A", 99, 2, 0)], -7),
            id="a taker of another letter sells and keeps its letter on its fills only",
        ),
        pytest.param(
            [],
            ("B", 100, 5, "GTC"),
            (OWN, []),
            ((100, -1), ([(100, 5)], []), [(OWN, "B", 100, 5, 0)], 0),
            id="a limit against an empty side rests whole",
        ),
        pytest.param(
            [(1, "add", "A", 100, 4, 1), (2, "add", "A", 105, 3, 2)],
            ("B", 104, 6, "GTC"),
            (OWN, [(OWN, "B", 100, 4, 2)]),
            ((104, 105), ([(104, 2)], [(105, 3)]), [(OWN, "B", 104, 2, 0)], 4),
            id="a remainder rests at the limit price not at the last level taken",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            ("B", 100, 3, "GTC"),
            (OWN, []),
            ((100, -1), ([(100, 8)], []), [(OWN, "B", 100, 3, 5)], 0),
            id="a resting order joins the back of its queue",
        ),
    ],
)
def test_place_limit(engine, book, order, result, state):
    replay(engine, book)
    order_id, fills = engine.place_limit(*order)
    assert (order_id, fill_tuples(fills)) == result
    assert book_state(engine) == state


@pytest.mark.parametrize(
    "book, order, fills, state",
    [
        pytest.param(
            BIDS_100x4_99x3,
            ("A", 20),
            [(OWN, "A", 100, 4, 2), (OWN, "A", 99, 3, 2)],
            ((-1, -1), ([], []), [], -7),
            id="a market sell larger than the bid side takes every level and lapses",
        ),
        pytest.param(
            ASKS_100x4_101x3,
            ("B", 5),
            [(OWN, "B", 100, 4, 2), (OWN, "B", 101, 1, 2)],
            ((-1, 101), ([], [(101, 2)]), [], 5),
            id="a market buy takes levels from the lowest ask up",
        ),
        pytest.param(
            ASKS_100x4_101x3,
            ("A", 5),
            [],
            ((-1, 100), ([], [(100, 4), (101, 3)]), [], 0),
            id="a market sell against an empty bid side fills nothing",
        ),
    ],
)
def test_place_market(engine, book, order, fills, state):
    replay(engine, book)
    assert fill_tuples(engine.place_market(*order)) == fills
    assert book_state(engine) == state
    # Every accepted order takes an id, filled or not.
    assert engine.place_limit("B", 1, 1, "GTC")[0] == OWN + 1


def test_fully_filled_limit_returns_no_id_but_takes_one(engine):
    replay(engine, ASKS_100x4_101x3)
    order_id, fills = engine.place_limit("B", 100, 4, "GTC")
    assert (order_id, fill_tuples(fills)) == (-1, [(OWN, "B", 100, 4, 2)])
    assert engine.place_limit("B", 99, 1, "GTC")[0] == OWN + 1


def test_buy_crossing_own_resting_ask_fills_both_sides(engine):
    replay(engine, [(1, "add", "A", 100, 2, 1)])
    ask_id, _ = engine.place_limit("A", 100, 5, "GTC")
    assert engine.own_orders() == [(ask_id, "A", 100, 5, 2)]

    # The market ask ahead goes first, then 3 of the own ask; the maker fill goes to the fill
    # log, which no call returns, and only the taker fills come back.
    engine.advance_time(9)
    fills = engine.place_market("B", 5)
    assert fill_tuples(fills) == [(ask_id + 1, "B", 100, 5, 9)]
    assert book_state(engine) == ((-1, 100), ([], [(100, 2)]), [(ask_id, "A", 100, 2, 0)], 2)

    # Taking the rest of the own ask nets out in the position.
    assert fill_tuples(engine.place_limit("B", 100, 2, "GTC")[1]) == [(ask_id + 2, "B", 100, 2, 9)]
    assert book_state(engine) == ((-1, -1), ([], []), [], 2)
    # The own ask is gone: its maker fill was logged, not returned by a later event.
    assert engine.apply_event(10, "trade", "A", 100, 5, 0) == []


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            ("place_limit", "B", 100, 0, "GTC"), "size must be positive", id="a limit of size zero"
        ),
        pytest.param(
            ("place_limit", "B", 100, -1, "GTC"),
            "size must be positive",
            id="a limit of negative size",
        ),
        pytest.param(
            ("place_limit", "B", 0, 0, "GTC"),
            "size must be positive",
            id="a limit with both size and price bad reports the size",
        ),
        pytest.param(
            ("place_limit", "B", -5, -(2**31), "GTC"),
            "size must be positive",
            id="a limit with the smallest size and a negative price reports the size",
        ),
        pytest.param(
            ("place_limit", "B", 0, 1, "GTC"), "price must be positive", id="a limit at price zero"
        ),
        pytest.param(
            ("place_limit", "A", -(2**63), 1, "GTC"),
            "price must be positive",
            id="a limit at the lowest price",
        ),
        pytest.param(
            ("place_market", "B", 0), "size must be positive", id="a market order of size zero"
        ),
        pytest.param(
            ("place_market", "A", -7), "size must be positive", id="a market order of negative size"
        ),
    ],
)
def test_rejected_orders_change_nothing_and_take_no_id(engine, call, message):
    replay(engine, [(1, "add", "A", 100, 4, 1), (2, "add", "B", 99, 3, 2)])
    before = book_state(engine)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(engine, call[0])(*call[1:])
    assert book_state(engine) == before
    assert engine.place_limit("B", 98, 1, "GTC")[0] == OWN


# Asks of 5 under 'A' and 4 under 'X' at 100 form one level of 9, but a buy's sweep reaches
# only the 'A' queue. Each case is a book whose level shows more than its queue can give.
PHANTOM_BOOKS = [
    pytest.param(
        [(1, "add", "A", 100, 5, 1), (2, "add", "X", 100, 4, 2)],
        9,
        id="orders under another ask letter",
    ),
    pytest.param(
        [(1, "add", "A", 100, 5, 1), (2, "add", "A", 100, 4, 1)],
        9,
        id="a second add for a resting id",
    ),
    pytest.param(
        [(1, "add", "A", 100, 5, 1), (2, "add", "A", 101, 3, 1)],
        5,
        id="an old entry whose order now rests at another price",
    ),
    pytest.param(
        [(1, "add", "A", 100, 5, 1), (2, "cancel", "A", 100, -4, 9)],
        9,
        id="a level that a negative cancel for no order raised",
    ),
]


@pytest.mark.parametrize("book, first_take", PHANTOM_BOOKS)
def test_sweep_takes_a_level_only_once_whatever_its_queue_held(engine, book, first_take):
    replay(engine, book)
    engine.advance_time(10)
    fills = engine.place_market("B", first_take)
    assert fill_tuples(fills) == [(OWN, "B", 100, first_take, 10)]
    assert engine.book_top()[1] != 100
    # Whatever the queue could not place left the level with the taker's fill.
    for _ in range(3):
        assert engine.place_limit("B", 100, 50, "x") == (-1, [])
    assert engine.position() == first_take


def test_sweep_of_orders_under_another_letter_leaves_them_queued(engine):
    replay(engine, [(1, "add", "A", 100, 5, 1), (2, "add", "X", 100, 4, 2)])
    assert fill_tuples(engine.place_market("B", 20)) == [(OWN, "B", 100, 9, 2)]
    assert fill_tuples(engine.place_market("B", 20)) == []
    assert book_state(engine) == ((-1, -1), ([], []), [], 9)
    # The feed's own events still find the order it filed under 'X'.
    replay(engine, [(4, "add", "A", 100, 6, 3), (5, "cancel", "X", 100, 4, 2)])
    assert engine.book_depth(10) == ([], [(100, 2)])


def test_sweep_mend_keeps_own_makers_in_time_priority(engine):
    # An own ask behind a market ask, and 4 more under 'X' that the sweep cannot reach.
    replay(engine, [(1, "add", "A", 100, 2, 1), (2, "add", "X", 100, 4, 2)])
    ask_id, _ = engine.place_limit("A", 100, 3, "GTC")
    assert engine.book_depth(10) == ([], [(100, 9)])
    fills = engine.place_market("B", 20)
    assert fill_tuples(fills) == [(ask_id + 1, "B", 100, 9, 2)]
    # The buyer got 9, of which 3 from our own ask: a net position of 6.
    assert book_state(engine) == ((-1, -1), ([], []), [], 6)


def test_well_formed_sweep_with_partial_level_leaves_the_rest(engine):
    replay(engine, [(1, "add", "A", 100, 5, 1), (2, "add", "A", 100, 4, 2)])
    assert fill_tuples(engine.place_market("B", 7)) == [(OWN, "B", 100, 7, 2)]
    assert engine.book_depth(10) == ([], [(100, 2)])
    assert fill_tuples(engine.place_market("B", 7)) == [(OWN + 1, "B", 100, 2, 2)]
    assert engine.position() == 9


# Own cancel


def test_cancel_withdraws_an_own_order_once(engine):
    replay(engine, [(1, "add", "B", 100, 5, 1)])
    first, _ = engine.place_limit("B", 100, 3, "GTC")
    second, _ = engine.place_limit("B", 100, 4, "GTC")
    assert engine.own_orders() == [(first, "B", 100, 3, 5), (second, "B", 100, 4, 8)]
    assert engine.cancel(first) is True
    assert engine.own_orders() == [(second, "B", 100, 4, 5)]
    assert engine.book_depth(10) == ([(100, 9)], [])
    assert engine.cancel(first) is False
    assert engine.own_orders() == [(second, "B", 100, 4, 5)]


ONE_PRICE_ORDERS = 30


@pytest.mark.parametrize("cancelled", [
    pytest.param(range(20), id="front-first"),
    pytest.param(range(29, 9, -1), id="back-first"),
    pytest.param(range(0, 30, 2), id="every-other"),
    pytest.param(range(5, 25), id="the-middle"),
    pytest.param([*range(1, 30), 0], id="all-but-the-last-then-the-first"),
    pytest.param([15, 3, 27, 9, 21, 0, 29], id="scattered"),
])
def test_own_orders_at_one_price_keep_their_queue_order_through_cancels(engine, cancelled):
    # The queue alternates market orders of 2 lots and own orders of 1 lot.
    ids = []
    for k in range(ONE_PRICE_ORDERS):
        replay(engine, [(k, "add", "B", 100, 2, k + 1)])
        ids.append(engine.place_limit("B", 100, 1, "GTC")[0])
    for k in cancelled:
        assert engine.cancel(ids[k]) is True
    kept = [k for k in range(ONE_PRICE_ORDERS) if k not in set(cancelled)]
    assert engine.own_orders() == [(ids[k], "B", 100, 1, 2 * (k + 1) + n)
                                   for n, k in enumerate(kept)]

    fills = engine.apply_event(99, "trade", "B", 100, 3 * ONE_PRICE_ORDERS, 0)
    assert fill_tuples(fills) == [(ids[k], "B", 100, 1, 99) for k in kept]
    assert (engine.own_orders(), engine.position()) == ([], len(kept))


def test_cancel_of_a_partly_filled_order_removes_its_remaining_size(engine):
    replay(engine, [(1, "add", "A", 100, 5, 1)])
    ask_id, _ = engine.place_limit("A", 101, 4, "GTC")
    replay(engine, [(2, "add", "A", 101, 2, 2), (3, "trade", "A", 101, 1, 0)])
    assert engine.own_orders() == [(ask_id, "A", 101, 3, 0)]
    assert engine.book_depth(10) == ([], [(100, 5), (101, 5)])
    assert engine.cancel(ask_id) is True
    assert engine.book_depth(10) == ([], [(100, 5), (101, 2)])
    assert engine.position() == -1


def test_cancel_that_empties_a_level_removes_it_from_the_book(engine):
    bid_id, _ = engine.place_limit("B", 100, 4, "GTC")
    replay(engine, [(1, "trade", "B", 100, 1, 0)])
    assert engine.cancel(bid_id) is True
    assert book_state(engine) == ((-1, -1), ([], []), [], 1)


@pytest.mark.parametrize(
    "order_id",
    [
        pytest.param(OWN + 1, id="an id never issued"),
        pytest.param(-1, id="the id of an order that did not rest"),
        pytest.param(1, id="the id of a resting market order"),
        pytest.param(OWN - 1, id="an id just below the first own id"),
    ],
)
def test_cancel_of_an_id_without_an_own_resting_order_changes_nothing(engine, order_id):
    replay(engine, [(1, "add", "B", 100, 5, 1)])
    engine.place_limit("B", 100, 3, "GTC")
    before = book_state(engine)
    assert engine.cancel(order_id) is False
    assert book_state(engine) == before


def test_cancel_of_a_fully_filled_order_returns_false(engine):
    bid_id, _ = engine.place_limit("B", 100, 4, "GTC")
    replay(engine, [(1, "trade", "B", 100, 4, 0)])
    assert engine.cancel(bid_id) is False
    assert engine.position() == 4


def test_cancel_removes_the_own_order_not_a_market_order_of_the_same_number(engine):
    replay(engine, [(1, "add", "B", 100, 5, OWN)])
    assert engine.place_limit("B", 100, 3, "GTC")[0] == OWN
    assert engine.cancel(OWN) is True
    assert book_state(engine) == ((100, -1), ([(100, 5)], []), [], 0)
    # The market order still rests: a full cancel from the feed empties the level.
    replay(engine, [(2, "cancel", "B", 100, 5, OWN)])
    assert engine.book_depth(10) == ([], [])


# Clock and position


def test_advance_time_moves_only_forward(engine):
    engine.advance_time(100)
    engine.advance_time(100)
    with pytest.raises(RuntimeError, match=re.escape("cannot move engine time backwards")):
        engine.advance_time(99)
    replay(engine, [(150, "add", "A", 100, 5, 1)])
    assert fill_tuples(engine.place_market("B", 1)) == [(OWN, "B", 100, 1, 150)]
    engine.advance_time(2**63 - 1)
    assert fill_tuples(engine.place_market("B", 1)) == [(OWN + 1, "B", 100, 1, 2**63 - 1)]


def test_advance_time_is_measured_against_an_event_that_went_back(engine):
    engine.advance_time(1_000)
    replay(engine, [(-50, "add", "A", 100, 5, 1)])
    engine.advance_time(-10)
    assert fill_tuples(engine.place_market("B", 1)) == [(OWN, "B", 100, 1, -10)]
    with pytest.raises(RuntimeError, match=re.escape("cannot move engine time backwards")):
        engine.advance_time(-11)


def test_position_counts_taker_and_maker_fills(engine):
    assert engine.position() == 0
    replay(engine, [(1, "add", "A", 100, 5, 1)])
    engine.place_market("B", 5)
    assert engine.position() == 5
    ask_id, _ = engine.place_limit("A", 100, 4, "GTC")
    replay(engine, [(2, "trade", "A", 100, 3, 0)])
    assert engine.position() == 2
    assert engine.own_orders() == [(ask_id, "A", 100, 1, 0)]
