"""Adds, cancels and modifies of market orders: level aggregates, queue places, the clock.

Queue places are seen through an own order resting at the price: the quantity queued ahead of
it is the sum of what the orders in front of it still hold.
"""

import array
import re

import pytest

from conftest import book_state, replay

OWN = 1_000_000_000  # the first own order's id


def depth(engine):
    return engine.book_depth(10)


@pytest.mark.parametrize(
    "events, expected",
    [
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            ([(100, 5)], []),
            id="a positive add creates its level",
        ),
        pytest.param(
            [(1, "add", "B", 100, 0, 1)],
            ([], []),
            id="an add of size zero leaves no level",
        ),
        pytest.param(
            [(1, "add", "B", 100, -3, 1)],
            ([], []),
            id="a negative add at an empty price leaves no level",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, -2, 2)],
            ([(100, 3)], []),
            id="a negative add lowers an existing level",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, -5, 2)],
            ([], []),
            id="an add that brings a level to exactly zero erases it",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1), (2, "add", "X", 100, 4, 2)],
            ([], [(100, 9)]),
            id="adds under A and under another letter share one ask level",
        ),
        pytest.param(
            [(1, "add", "b", 100, 5, 1)],
            ([], [(100, 5)]),
            id="a lower-case b counts on the ask side",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 101, 3, 1)],
            ([(101, 3), (100, 5)], []),
            id="a second add for a resting id leaves the first quantity in its level",
        ),
    ],
)
def test_adds_build_level_aggregates(engine, events, expected):
    assert replay(engine, events) == []
    assert depth(engine) == expected


@pytest.mark.parametrize(
    "events, expected",
    [
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "cancel", "B", 100, 2, 1)],
            ([(100, 3)], []),
            id="a partial cancel lowers the level by the cancelled size",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 4, 2), (3, "cancel", "B", 100, 9, 1)],
            ([(100, 4)], []),
            id="a cancel larger than the order takes off only what the order held",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "cancel", "B", 100, 0, 1)],
            ([(100, 5)], []),
            id="a cancel of size zero changes nothing",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 101, 4, 2), (3, "cancel", "B", 101, 5, 1)],
            ([(101, 4)], []),
            id="a cancel acts on the order's own price whatever price the event names",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "A", 100, 4, 2), (3, "cancel", "A", 100, 2, 1)],
            ([(100, 3)], [(100, 4)]),
            id="a cancel acts on the order's own side whatever side the event names",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "cancel", "B", 100, 2, 9)],
            ([(100, 3)], []),
            id="a cancel of an unknown id lowers the level that the event names",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "cancel", "B", 100, 5, 9)],
            ([], []),
            id="a cancel of an unknown id erases a level it brings to zero",
        ),
        pytest.param(
            [(1, "cancel", "B", 100, -5, 9)],
            ([], []),
            id="a cancel of an unknown id at a price without a level creates none",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "cancel", "B", 100, -3, 1)],
            ([(100, 8)], []),
            id="a negative cancel raises the order and its level",
        ),
        pytest.param(
            [
                (1, "add", "B", 100, 5, 1),
                (2, "add", "B", 100, -2, 2),
                (3, "cancel", "B", 100, 4, 2),
            ],
            ([(100, 5)], []),
            id="a cancel of a negative order removes it and gives its size back to the level",
        ),
        pytest.param(
            [
                (1, "add", "B", 100, 5, 1),
                (2, "add", "B", 100, 4, 2),
                (3, "cancel", "B", 100, 5, 1),
                (4, "cancel", "B", 100, 3, 1),
            ],
            ([(100, 1)], []),
            id="a cancel after the order is gone lowers the level as for an unknown id",
        ),
    ],
)
def test_cancels_lower_level_aggregates(engine, events, expected):
    assert replay(engine, events) == []
    assert depth(engine) == expected


@pytest.mark.parametrize(
    "events, expected",
    [
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "modify", "B", 100, 9, 1)],
            ([(100, 9)], []),
            id="a larger size at the same price raises the level by the difference",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 1, 2), (3, "modify", "B", 100, 2, 1)],
            ([(100, 3)], []),
            id="a smaller size at the same price lowers the level by the difference",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "modify", "B", 101, 2, 1)],
            ([(101, 2)], []),
            id="a new price moves the old size out and the new size in",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1), (2, "modify", "B", 100, 2, 1)],
            ([(100, 2)], []),
            id="a new side byte at the same price moves the order across the book",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1), (2, "modify", "X", 100, 2, 1)],
            ([], [(100, 2)]),
            id="another ask letter at the same price stays on the ask level",
        ),
        pytest.param(
            [
                (1, "add", "B", 100, 5, 1),
                (2, "add", "B", 101, 4, 2),
                (3, "modify", "B", 100, 0, 1),
                (4, "cancel", "B", 101, 1, 1),
            ],
            ([(101, 3)], []),
            id="a modify to size zero at the same price removes the order",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "modify", "B", 101, 0, 1), (3, "add", "B", 101, 3, 2)],
            ([(101, 3)], []),
            id="a modify to size zero at a new price leaves no quantity there",
        ),
        pytest.param(
            [(1, "modify", "B", 100, 4, 1)],
            ([(100, 4)], []),
            id="a modify of an unknown id adds the order",
        ),
    ],
)
def test_modifies_move_quantity_between_levels(engine, events, expected):
    assert replay(engine, events) == []
    assert depth(engine) == expected


def test_modify_to_zero_at_a_new_price_keeps_the_order_until_cancelled(engine):
    replay(engine, [(1, "add", "B", 100, 5, 1), (2, "modify", "B", 101, 0, 1)])
    # The record of size zero still rests, so a cancel naming a far price acts on it and not
    # on the price the event names.
    replay(engine, [(3, "add", "B", 90, 4, 2), (4, "cancel", "B", 90, 4, 1)])
    assert depth(engine) == ([(90, 4)], [])


# Two ids whose hashes agree in their top 32 bits, all that the order table keeps of an id.
SAME_KEPT_HASH_BITS = (257_541_884_603, 1_017_455_055_393)


@pytest.mark.parametrize("first, second", [SAME_KEPT_HASH_BITS, SAME_KEPT_HASH_BITS[::-1]])
def test_ids_whose_kept_hash_bits_agree_remain_distinct_orders(engine, first, second):
    replay(engine, [(1, "add", "B", 100, 5, first), (2, "add", "B", 101, 7, second)])
    assert depth(engine) == ([(101, 7), (100, 5)], [])
    replay(engine, [(3, "modify", "B", 102, 5, first)])
    assert depth(engine) == ([(102, 5), (101, 7)], [])
    replay(engine, [(4, "cancel", "B", 101, 7, second)])
    assert depth(engine) == ([(102, 5)], [])


# Each case: market events, then an own order of 3 at 100 on the given side, then more market
# events; the result is the own order's row (its queue ahead last) and the depth.
@pytest.mark.parametrize(
    "before, own_side, after, ahead, expected_depth",
    [
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "cancel", "B", 100, 2, 1)],
            3,
            ([(100, 6)], []),
            id="a partial cancel of an order ahead leaves the rest of it ahead",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "cancel", "B", 100, 5, 1)],
            0,
            ([(100, 3)], []),
            id="a full cancel of an order ahead takes it out of the queue",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "cancel", "B", 100, 8, 9)],
            5,
            ([], []),
            id="a cancel of an unknown id erases the level while the orders still queue",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "modify", "B", 100, 9, 1)],
            9,
            ([(100, 12)], []),
            id="a modify to a larger size keeps the order's place with its new size",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "modify", "B", 100, 2, 1)],
            2,
            ([(100, 5)], []),
            id="a modify to a smaller size keeps the order's place",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "modify", "B", 101, 5, 1)],
            0,
            ([(101, 5), (100, 3)], []),
            id="a modify to another price takes the order out of the queue",
        ),
        pytest.param(
            [(1, "add", "A", 100, 5, 1)],
            "A",
            [(3, "modify", "X", 100, 5, 1)],
            0,
            ([], [(100, 8)]),
            id="a modify to another ask letter at the same price takes the order out of the queue",
        ),
        pytest.param(
            [(1, "add", "B", 101, 5, 1)],
            "B",
            [(3, "modify", "B", 100, 5, 1)],
            0,
            ([(100, 8)], []),
            id="a modify that moves an order to our price puts it behind us",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "modify", "B", 100, 0, 1)],
            0,
            ([(100, 3)], []),
            id="a modify to size zero at the same price removes the order ahead",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "modify", "B", 100, 4, 2)],
            5,
            ([(100, 12)], []),
            id="a modify of an unknown id joins the queue behind us",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "add", "B", 101, 2, 1)],
            2,
            ([(101, 2), (100, 8)], []),
            id="a second add elsewhere leaves the old entry ahead holding the new size",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1)],
            "B",
            [(3, "add", "B", 101, 2, 1), (4, "cancel", "B", 101, 2, 1)],
            0,
            ([(100, 8)], []),
            id="a full cancel after a second add elsewhere leaves the old entry ahead empty",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 2, 1)],
            "B",
            [],
            4,
            ([(100, 10)], []),
            id="a second add at the same price queues the id twice with its newest size",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 2, 1)],
            "B",
            [(3, "cancel", "B", 100, 2, 1)],
            0,
            ([(100, 8)], []),
            id="a full cancel removes every entry of the id at the order's price",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, 2, 1)],
            "B",
            [(3, "modify", "B", 101, 2, 1)],
            0,
            ([(101, 2), (100, 8)], []),
            id="a modify to another price removes every entry of the id at the old price",
        ),
        pytest.param(
            [(1, "add", "B", 101, 5, 1), (2, "add", "B", 100, 4, 1), (3, "trade", "B", 101, 9, 0)],
            "B",
            [(4, "add", "B", 102, 2, 1)],
            2,
            ([(102, 2), (101, 1), (100, 7)], []),
            id="an entry left by an order traded through its old entry names the id re-added",
        ),
        pytest.param(
            [(1, "add", "B", 100, 0, 1)],
            "B",
            [],
            0,
            ([(100, 3)], []),
            id="an add of size zero ahead counts nothing",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, 1), (2, "add", "B", 100, -2, 2)],
            "B",
            [],
            3,
            ([(100, 6)], []),
            id="a negative add ahead counts with its negative size",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, OWN)],
            "B",
            [],
            5,
            ([(100, 8)], []),
            id="a market order with our order's number stays ahead of it",
        ),
        pytest.param(
            [(1, "add", "B", 100, 5, OWN)],
            "B",
            [(3, "cancel", "B", 100, 5, OWN), (4, "modify", "B", 100, 1, OWN)],
            0,
            ([(100, 4)], []),
            id="feed events with our order's number act on the market order only",
        ),
        pytest.param(
            [(1, "add", "X", 100, 5, 1)],
            "A",
            [],
            0,
            ([], [(100, 8)]),
            id="an order under another ask letter at our price is not ahead of us",
        ),
    ],
)
def test_feed_events_move_the_quantity_ahead_of_an_own_order(
    engine, before, own_side, after, ahead, expected_depth
):
    replay(engine, before)
    assert engine.place_limit(own_side, 100, 3, "GTC") == (OWN, [])
    assert replay(engine, after) == []
    assert engine.own_orders() == [(OWN, own_side, 100, 3, ahead)]
    assert depth(engine) == expected_depth


@pytest.mark.parametrize(
    "event",
    [
        pytest.param((5, "add", "B", 100, 4, 2), id="an add"),
        pytest.param((5, "cancel", "B", 100, 2, 1), id="a cancel"),
        pytest.param((5, "modify", "B", 100, 9, 1), id="a modify"),
        pytest.param((5, "modify", "B", 100, 0, 1), id="a modify to zero"),
    ],
)
def test_add_cancel_and_modify_return_no_fills_beside_own_orders(engine, event):
    replay(engine, [(1, "add", "B", 100, 5, 1)])
    engine.place_limit("B", 100, 3, "GTC")
    assert engine.apply_event(*event) == []
    assert engine.position() == 0


@pytest.mark.parametrize(
    "action",
    [
        pytest.param("ADD", id="an action in capitals"),
        pytest.param("Trade", id="an action with a capital initial"),
        pytest.param("trade ", id="an action with a trailing space"),
        pytest.param("", id="an empty action"),
        pytest.param("A", id="an action code instead of a word"),
        pytest.param("delete", id="another word"),
    ],
)
def test_unknown_action_word_fails_and_leaves_the_engine_alone(engine, action):
    replay(engine, [(1_000, "add", "B", 100, 5, 1)])
    before = book_state(engine)
    with pytest.raises(RuntimeError, match=re.escape("unknown MBO action")):
        engine.apply_event(5, action, "B", 100, 5, 1)
    assert book_state(engine) == before
    # The clock still reads 1000, not the failed event's 5.
    with pytest.raises(RuntimeError, match=re.escape("cannot move engine time backwards")):
        engine.advance_time(999)


def test_unknown_action_byte_in_a_batch_has_already_set_the_clock(engine):
    replay(engine, [(1_000, "add", "B", 100, 5, 1)])
    columns = (
        array.array("q", [2_000, 3_000]),
        b"AX",
        b"BB",
        array.array("q", [100, 100]),
        array.array("i", [4, 4]),
        array.array("q", [2, 3]),
    )
    with pytest.raises(RuntimeError, match=re.escape("unknown MBO action")):
        engine.apply_events_batch(*columns)
    assert engine.book_depth(10) == ([(100, 9)], [])
    with pytest.raises(RuntimeError, match=re.escape("cannot move engine time backwards")):
        engine.advance_time(2_999)
    engine.advance_time(3_000)


def test_an_event_earlier_than_the_clock_moves_it_back(engine):
    replay(engine, [(1_000, "add", "A", 100, 5, 1), (400, "add", "A", 101, 5, 2)])
    engine.advance_time(500)  # measured against 400, not 1000
    fills = engine.place_market("B", 2)
    assert [(f.price_ticks, f.size, f.ts_ns) for f in fills] == [(100, 2, 500)]
