"""A seeded stream of market-by-order events for replay tests: mostly well formed, with the
faults real feeds have mixed in (unknown ids, ids added twice, sizes of 0 or below, side bytes
other than B and A, prices of 0 or below, times that go back). Rows are
(ts_ns, action byte, side byte, price_ticks, size, order_id), the order of the batch columns.
"""

import random

import numpy as np

ACTION_WORDS = {ord("A"): "add", ord("C"): "cancel", ord("M"): "modify", ord("T"): "trade"}
ODD_SIDES = b"Xb\xe9\x00"
INT32_MAX = 2**31 - 1


def _price(rng, side):
    if rng.random() < 0.01:
        return rng.choice((0, -3))
    return rng.randint(96, 100) if side == ord("B") else rng.randint(101, 105)


def _size(rng):
    if rng.random() < 0.04:
        return rng.choice((0, -4, INT32_MAX, -INT32_MAX - 1))
    return rng.randint(1, 20)


def mixed_stream(seed, n, first_ts=1_000, first_id=1):
    """n rows; the same seed gives the same rows. Ids start at first_id."""
    rng = random.Random(seed)
    live = []  # ids added by this stream, some of them gone by now
    next_id = first_id
    ts = first_ts
    rows = []
    for _ in range(n):
        ts += rng.choice((0, 1, 7, 250)) if rng.random() > 0.02 else -rng.randint(1, 500)
        side = rng.choice(b"BA") if rng.random() > 0.06 else rng.choice(ODD_SIDES)
        kind = rng.random()
        if kind < 0.4 or not live:
            action = ord("A")
            if live and rng.random() < 0.05:
                order_id = rng.choice(live)  # added twice
            else:
                order_id, next_id = next_id, next_id + 1
                live.append(order_id)
            row = (action, side, _price(rng, side), _size(rng), order_id)
        elif kind < 0.6:
            order_id = rng.choice(live) if rng.random() > 0.1 else -rng.randint(1, 50)
            row = (ord("C"), side, _price(rng, side), _size(rng), order_id)
        elif kind < 0.7:
            order_id = rng.choice(live) if rng.random() > 0.1 else -rng.randint(1, 50)
            row = (ord("M"), side, _price(rng, side), _size(rng), order_id)
        else:
            size = rng.randint(1, 30) if rng.random() > 0.05 else rng.choice((0, -2))
            row = (ord("T"), side, _price(rng, side), size, 0)
        rows.append((ts, *row))
    return rows


def columns(rows):
    """The six batch columns of rows, as numpy arrays of the column types."""
    ts, action, side, price, size, order_id = zip(*rows) if rows else ((),) * 6
    return (
        np.array(ts, dtype=np.int64),
        np.array(action, dtype=np.uint8),
        np.array(side, dtype=np.uint8),
        np.array(price, dtype=np.int64),
        np.array(size, dtype=np.int32),
        np.array(order_id, dtype=np.int64),
    )


def apply_one_by_one(engine, rows):
    """Replays rows through apply_event; returns each row's fills, one list per row."""
    return [
        engine.apply_event(ts, ACTION_WORDS[action], chr(side), price, size, order_id)
        for ts, action, side, price, size, order_id in rows
    ]


def own_order_plan(seed, n):
    """n own limit orders (side, price, size) that join the stream's price range."""
    rng = random.Random(seed)
    plan = []
    for _ in range(n):
        side = rng.choice("BA")
        price = rng.randint(97, 100) if side == "B" else rng.randint(101, 104)
        plan.append((side, price, rng.randint(1, 15)))
    return plan
