"""Replays a short market-by-order feed and follows one own order through it.

Run it with scripts/run-example. Every line it prints says what happened and why.
"""

import _matching_engine_cpp as mec


def show_fills(label, fills):
    for f in fills:
        print(f"  {label}: order {f.order_id} {f.side} {f.size} @ {f.price_ticks} at t={f.ts_ns}")


def main():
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


if __name__ == "__main__":
    main()
