"""Replays a short market-by-order feed and follows one own order through it, then replays a
synthetic stream in batches while quoting own orders at the touch.

Run it with scripts/run-example. Every line it prints says what happened and why.
"""

import sys
from collections import Counter
from collections.abc import Iterable
from pathlib import Path

import _matching_engine_cpp as mec

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # for tools/
from tools import synthetic_feed  # noqa: E402


def show_fills(label: str, fills: Iterable[mec.FillRow]) -> None:
    for f in fills:
        print(f"  {label}: order {f.order_id} {f.side} {f.size} @ {f.price_ticks} at t={f.ts_ns}")


def hand_written_feed() -> None:
    engine = mec.MatchingEngineCpp()

    print("Market orders build a book: bids at 99 and 100, asks at 101 and 102.")
    feed = [
        (1_000, "add", "B", 100, 5, 1),
        (1_100, "add", "B", 100, 2, 2),
        (1_200, "add", "B", 99, 7, 3),
        (1_300, "add", "A", 101, 4, 4),
        (1_400, "add", "A", 102, 3, 5),
    ]
    for event in feed:
        engine.apply_event(*event)
    print(f"  top of book {engine.book_top()}, depth {engine.book_depth(2)}")

    print("We join the bid at 100 with 3 lots; 7 lots of market orders are ahead of us.")
    order_id, fills = engine.place_limit("B", 100, 3, "GTC")
    print(f"  resting as order {order_id}, taker fills {fills}")
    print(f"  own orders (id, side, price, size, queued ahead): {engine.own_orders()}")

    print("A trade of 4 at 100 takes 4 of the front order's 5 lots: 3 lots are now ahead of us.")
    show_fills("fill", engine.apply_event(2_000, "trade", "B", 100, 4, 0))
    print(f"  own orders: {engine.own_orders()}")

    print("A trade of 6 at 100 uses up the 3 ahead of us and fills us for 3.")
    show_fills("fill", engine.apply_event(3_000, "trade", "B", 100, 6, 0))
    print(f"  position {engine.position()}, own orders {engine.own_orders()}")

    print("We lift the offer with a market buy of 5: 4 at 101, then 1 at 102.")
    show_fills("taker fill", engine.place_market("B", 5))
    print(f"  position {engine.position()}, top of book {engine.book_top()}")


def clock(ts_ns: int) -> str:
    """Nanoseconds after midnight as a time of day."""
    seconds, nanoseconds = divmod(ts_ns, 1_000_000_000)
    minutes, second = divmod(seconds, 60)
    return f"{minutes // 60:02d}:{minutes % 60:02d}:{second:02d}.{nanoseconds // 1000:06d}"


def join_best(engine: mec.MatchingEngineCpp, side: str, size: int) -> None:
    """Places a resting limit order at the best price of its own side, behind the queue there."""
    bid, ask = engine.book_top()
    price = bid if side == "B" else ask
    order_id, _ = engine.place_limit(side, price, size, "GTC")
    ahead = {row[0]: row[4] for row in engine.own_orders()}[order_id]
    name = "bid" if side == "B" else "ask"
    print(f"  join the {name} at {price} with {size} lots as order {order_id}:"
          f" {ahead} lots queued ahead of it")


def synthetic_stream(events: int = 200_000, warm_up: int = 20_000, wanted_fills: int = 6) -> None:
    print()
    print(f"A synthetic stream of {events:,} events (tools/synthetic_feed.py, seed 7).")
    feed = synthetic_feed.generate(events, seed=7)
    counts = Counter(bytes(feed.action.tolist()).decode())
    print(f"  {counts['A']:,} adds, {counts['C']:,} cancels, {counts['M']:,} modifies and"
          f" {counts['T']:,} trades from {clock(feed.ts_ns[0])} to {clock(feed.ts_ns[-1])}")

    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(*feed.rows(0, warm_up))
    bids, asks = engine.book_depth(3)
    print(f"After the first {warm_up:,} events, replayed in one batch call:")
    print(f"  best bids (price, lots) {bids}, best asks {asks}")

    print("We quote both sides with 5 lots, then replay with apply_events_until_fill, which")
    print("stops at each event that fills one of our orders; we then rejoin that side.")
    join_best(engine, "B", 5)
    join_best(engine, "A", 5)
    row, fills_seen = warm_up, 0
    while row < events and fills_seen < wanted_fills:
        applied, fills = engine.apply_events_until_fill(*feed.rows(row))
        row += applied
        lots_left = {order[0]: order[3] for order in engine.own_orders()}
        for fill in fills:
            fills_seen += 1
            print(f"{clock(fill.ts_ns)} event {row:,}: order {fill.order_id} filled"
                  f" {fill.size} @ {fill.price_ticks}, {lots_left.get(fill.order_id, 0)} lots left;"
                  f" position {engine.position()}")
        resting_sides = {side for _, side, *_ in engine.own_orders()}
        for side in ("B", "A"):
            if fills and side not in resting_sides:
                join_best(engine, side, 5)

    print(f"Stopped after {row:,} events. Own orders still resting"
          " (id, side, price, lots left, lots queued ahead):")
    for order in engine.own_orders():
        print(f"  {order}")
    print(f"  position {engine.position()}")


if __name__ == "__main__":
    hand_written_feed()
    synthetic_stream()
