"""A seeded, realistic market-by-order stream for one instrument, as six batch columns.

The generator keeps its own order book and emits only events that are valid against it:
orders arrive around a fair price that moves in single ticks, most of them at or near the
touch; every order gets a lifetime and most are cancelled (some first modified or partly
cancelled) before anything trades them; trades take the front of the best queue on the
resting side, one trade event per resting order reached. Times rise strictly, in nanoseconds.

    feed = generate(100_000, seed=7)
    engine.apply_events_batch(*feed)

The same seed and shape always give the same stream. `load_or_generate` keeps a stream in a
binary file (layout in `save`) that the C++ benchmark driver reads as well.
"""

import heapq
import itertools
import os
from array import array
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import numpy as np

ADD, CANCEL, MODIFY, TRADE = (ord(c) for c in "ACMT")
BID, ASK = ord("B"), ord("A")

# Bump when the generated stream changes for a given seed and shape: cached files of another
# version are made again.
GENERATOR_VERSION = 1

_MAGIC = b"MBOFEED\x01"
_BLOCK = 1 << 16  # random draws are made this many at a time


class Feed(NamedTuple):
    """Six parallel columns in the order the batch methods take them."""

    ts_ns: np.ndarray  # int64
    action: np.ndarray  # uint8: b'A', b'C', b'M', b'T'
    side: np.ndarray  # uint8: b'B', b'A'
    price_ticks: np.ndarray  # int64
    size: np.ndarray  # int32
    order_id: np.ndarray  # int64

    def rows(self, start, stop=None):
        """The columns of rows start..stop-1, as contiguous views."""
        return Feed(*(column[start:stop] for column in self))


@dataclass(frozen=True)
class FeedShape:
    """What the market looks like. Times are in nanoseconds, prices in ticks."""

    start_ts_ns: int = 34_200_000_000_000  # 09:30 as nanoseconds after midnight
    start_price_ticks: int = 100_000
    first_order_id: int = 7_000_000_001
    # Arrivals (adds, trades, moves of the fair price) come as a Poisson stream.
    mean_arrival_gap_ns: float = 20_000.0
    # Shares of the arrivals; the rest are adds.
    fair_move_share: float = 1 / 8_000
    trade_share: float = 0.06
    # Adds: a geometric distance from the touch the fair price implies, so most land there.
    level_decay: float = 0.6  # P(one more tick away)
    max_levels: int = 40
    # Sizes in lots: rounded log-normal, median about 3.
    size_log_mean: float = 1.1
    size_log_sigma: float = 0.9
    max_size: int = 5_000
    # Lifetimes: a mixture of fleeting, medium and patient orders (weight, mean in ns).
    lifetimes: tuple = ((0.4, 2_000_000.0), (0.4, 100_000_000.0), (0.2, 2_000_000_000.0))
    modify_share: float = 0.25  # of new orders, modified once during their life
    partial_cancel_share: float = 0.1  # of cancels, taking only part of the order
    # Modifies: a smaller size keeps the queue place (as does a larger one); a price move
    # goes to the back of another queue.
    modify_down_share: float = 0.5
    modify_up_share: float = 0.2
    # Aggressors: size in lots relative to a resting order; direction leans toward the fair.
    aggressor_size_factor: float = 1.5
    lean_buy_share: float = 0.85


def generate(events, seed=0, shape=FeedShape()):
    """Returns a Feed of exactly `events` rows, deterministic in seed and shape."""
    if events < 0:
        raise ValueError("events must not be negative")
    return _Generator(seed, shape).run(events)


def save(feed, path, seed=-1):
    """Writes the stream: 8 magic bytes, int64 count, seed and generator version, then the
    columns whole, widest first so that every column starts aligned: ts_ns, price_ticks,
    order_id (int64), size (int32), action, side (uint8). Little-endian."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(path.name + f".{os.getpid()}.tmp")
    with open(temporary, "wb") as out:
        out.write(_MAGIC)
        np.array([len(feed.ts_ns), seed, GENERATOR_VERSION], "<i8").tofile(out)
        for column in _file_order(feed):
            np.ascontiguousarray(column, column.dtype.newbyteorder("<")).tofile(out)
    os.replace(temporary, path)  # readers never see half a file


def load(path):
    """Reads a stream written by `save`; returns (Feed, seed, generator version)."""
    with open(path, "rb") as source:
        if source.read(len(_MAGIC)) != _MAGIC:
            raise ValueError(f"{path} is not a market-by-order stream file")
        count, seed, version = (int(v) for v in np.fromfile(source, "<i8", 3))
        columns = {}
        for name, dtype in _FILE_COLUMNS:
            columns[name] = np.fromfile(source, dtype, count).astype(dtype.newbyteorder("="))
            if len(columns[name]) != count:
                raise ValueError(f"{path} is truncated")
    return Feed(**columns), seed, version


def load_or_generate(path, events, seed=0):
    """The stream of `events` rows for seed under the default shape, read from path when it
    holds that stream and made (and written there) otherwise."""
    path = Path(path)
    if path.exists():
        try:
            feed, file_seed, version = load(path)
            if (len(feed.ts_ns), file_seed, version) == (events, seed, GENERATOR_VERSION):
                return feed
        except ValueError:
            pass
    feed = generate(events, seed)
    save(feed, path, seed)
    return feed


_FILE_COLUMNS = [
    ("ts_ns", np.dtype("<i8")),
    ("price_ticks", np.dtype("<i8")),
    ("order_id", np.dtype("<i8")),
    ("size", np.dtype("<i4")),
    ("action", np.dtype("u1")),
    ("side", np.dtype("u1")),
]


def _file_order(feed):
    return [getattr(feed, name) for name, _ in _FILE_COLUMNS]


# An order as the generator keeps it: a list, so that it can be changed in place and found
# by identity in its queue. size 0 marks an order that is gone (its queue entry is stale).
_ID, _SIDE, _PRICE, _SIZE = range(4)
# What a scheduled event does when its time comes.
_END, _CHANGE = 0, 1


class _Generator:
    def __init__(self, seed, shape):
        self.shape = shape
        rng = np.random.default_rng(seed)
        s = shape

        def stream(draw):
            return itertools.chain.from_iterable(iter(lambda: draw().tolist(), None))

        self.gap = stream(
            lambda: np.maximum(1, np.rint(rng.exponential(s.mean_arrival_gap_ns, _BLOCK)))
            .astype(np.int64)
        )
        self.uniform = stream(lambda: rng.random(_BLOCK))
        self.level = stream(
            lambda: np.minimum(rng.geometric(1.0 - s.level_decay, _BLOCK) - 1, s.max_levels)
        )
        self.order_size = stream(lambda: self._sizes(rng, 1.0))
        self.aggressor_size = stream(lambda: self._sizes(rng, s.aggressor_size_factor))
        weights = np.array([w for w, _ in s.lifetimes])
        means = np.array([m for _, m in s.lifetimes])

        def lifetimes():
            kind = rng.choice(len(means), _BLOCK, p=weights / weights.sum())
            return np.maximum(1, np.rint(rng.exponential(means[kind]))).astype(np.int64)

        self.lifetime = stream(lifetimes)

    def _sizes(self, rng, factor):
        shape = self.shape
        sizes = np.rint(factor * rng.lognormal(shape.size_log_mean, shape.size_log_sigma, _BLOCK))
        return np.clip(sizes, 1, self.shape.max_size).astype(np.int64)

    def run(self, events):
        s = self.shape
        gap, uniform, level, order_size = self.gap, self.uniform, self.level, self.order_size
        aggressor_size, lifetime = self.aggressor_size, self.lifetime
        heappush, heappop = heapq.heappush, heapq.heappop

        ts, act, sd = array("q"), array("B"), array("B")
        px, sz, oid = array("q"), array("i"), array("q")
        ts_append, act_append, sd_append = ts.append, act.append, sd.append
        px_append, sz_append, oid_append = px.append, sz.append, oid.append

        # The book: per side, the queue of each price (orders by identity, stale ones skipped
        # lazily) and the number of live orders at each price; the best price of each side.
        queues = {BID: {}, ASK: {}}
        counts = {BID: {}, ASK: {}}
        best = {BID: None, ASK: None}

        def best_after_emptying(side, price):
            levels = counts[side]
            if not levels:
                return None
            step = -1 if side == BID else 1
            for _ in range(64):
                price += step
                if price in levels:
                    return price
            return max(levels) if side == BID else min(levels)

        def remove(order):
            # The order leaves its level; a level without live orders is dropped.
            side, price = order[_SIDE], order[_PRICE]
            order[_SIZE] = 0
            levels = counts[side]
            left = levels[price] - 1
            if left:
                levels[price] = left
                return
            del levels[price]
            del queues[side][price]
            if best[side] == price:
                best[side] = best_after_emptying(side, price)

        def join(order):
            side, price = order[_SIDE], order[_PRICE]
            levels = counts[side]
            queue = queues[side].get(price)
            if queue is None:
                queues[side][price] = deque((order,))
                levels[price] = 1
                top = best[side]
                if top is None or (price > top if side == BID else price < top):
                    best[side] = price
                return
            queue.append(order)
            live = levels[price] + 1
            levels[price] = live
            if len(queue) > 4 * live + 32:  # drop stale entries now and then
                queues[side][price] = deque(o for o in queue if o[_SIZE])

        def limit_price(side, price):
            # Passive orders never cross the other side's best price.
            other = best[ASK if side == BID else BID]
            if other is None:
                return price
            return min(price, other - 1) if side == BID else max(price, other + 1)

        heap = []
        sequence = itertools.count()
        fair = s.start_price_ticks
        next_id = s.first_order_id
        now = s.start_ts_ns
        arrival = now + next(gap)
        trade_cut = s.fair_move_share + s.trade_share
        n = 0
        while n < events:
            if heap and heap[0][0] <= arrival:
                # A scheduled cancel or modify of a resting order.
                when, _, kind, order = heappop(heap)
                if not order[_SIZE]:
                    continue  # traded away or moved since it was scheduled
                now = when if when > now else now + 1
                side, price, size = order[_SIDE], order[_PRICE], order[_SIZE]
                if kind == _END:
                    if size > 1 and next(uniform) < s.partial_cancel_share:
                        part = 1 + int(next(uniform) * (size - 1))
                        order[_SIZE] = size - part
                        heappush(heap, (now + next(lifetime), next(sequence), _END, order))
                    else:
                        part = size
                        remove(order)
                    ts_append(now), act_append(CANCEL), sd_append(side)
                    px_append(price), sz_append(part), oid_append(order[_ID])
                else:
                    u = next(uniform)
                    if u < s.modify_down_share and size > 1:
                        new_size, new_price = 1 + int(next(uniform) * (size - 1)), price
                    elif u < s.modify_down_share + s.modify_up_share:
                        new_size, new_price = size + next(order_size), price
                    else:
                        away = 1 + (next(uniform) < 0.3)
                        if next(uniform) < 0.5:
                            away = -away  # toward the touch
                        new_price = limit_price(side, price - away if side == BID else price + away)
                        new_size = size
                    new_size = min(new_size, s.max_size)
                    if new_price == price:
                        order[_SIZE] = new_size  # keeps its place, larger or smaller
                    else:
                        remove(order)
                        order = [order[_ID], side, new_price, new_size]
                        join(order)
                        heappush(heap, (now + next(lifetime), next(sequence), _END, order))
                    ts_append(now), act_append(MODIFY), sd_append(side)
                    px_append(new_price), sz_append(new_size), oid_append(order[_ID])
                n += 1
                continue

            # An arrival: a move of the fair price, an aggressor, or a new order.
            now = arrival if arrival > now else now + 1
            arrival = now + next(gap)
            u = next(uniform)
            if u < s.fair_move_share:
                fair += 1 if next(uniform) < 0.5 else -1
                continue
            if u < trade_cut:
                bid, ask = best[BID], best[ASK]
                if ask is not None and ask <= fair:
                    buy = next(uniform) < s.lean_buy_share
                elif bid is not None and bid >= fair:
                    buy = next(uniform) >= s.lean_buy_share
                else:
                    buy = next(uniform) < 0.5
                resting = ASK if buy else BID
                wanted = next(aggressor_size)
                first = True
                while wanted > 0 and n < events:
                    price = best[resting]
                    if price is None:
                        break
                    queue = queues[resting][price]
                    while not queue[0][_SIZE]:
                        queue.popleft()
                    front = queue[0]
                    take = min(wanted, front[_SIZE])
                    if not first:
                        now += 1
                    first = False
                    ts_append(now), act_append(TRADE), sd_append(resting)
                    px_append(price), sz_append(take), oid_append(front[_ID])
                    n += 1
                    wanted -= take
                    if take == front[_SIZE]:
                        queue.popleft()
                        remove(front)
                    else:
                        front[_SIZE] -= take
                continue

            side = BID if next(uniform) < 0.5 else ASK
            distance = 1 + next(level)
            price = limit_price(side, fair - distance if side == BID else fair + distance)
            order = [next_id, side, price, next(order_size)]
            next_id += 1
            join(order)
            life = next(lifetime)
            if next(uniform) < s.modify_share:
                heappush(heap, (now + int(life * next(uniform)), next(sequence), _CHANGE, order))
            heappush(heap, (now + life, next(sequence), _END, order))
            ts_append(now), act_append(ADD), sd_append(side)
            px_append(price), sz_append(order[_SIZE]), oid_append(order[_ID])
            n += 1

        def column(values, dtype):
            return np.frombuffer(values, dtype)[:events].copy() if events else np.zeros(0, dtype)

        return Feed(
            column(ts, np.int64),
            column(act, np.uint8),
            column(sd, np.uint8),
            column(px, np.int64),
            column(sz, np.int32),
            column(oid, np.int64),
        )
