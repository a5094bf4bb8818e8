"""Speed and memory of the replay engine on a realistic market-by-order stream.

Run through scripts/run-benchmarks, which builds the module and the C++ driver first. Every
figure is the median of several runs; the replays that are compared are run in turn within
each round, so that a busy machine slows all of them alike. Speeds are given per second of
the replaying thread's CPU time, which other processes on a shared machine barely move, and
per second of wall-clock time, which is what a user waits. Each replay checks its own result
against the others. Nothing here is a pass/fail test: targets are printed beside the figures.
"""

import argparse
import dataclasses
import gc
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import NamedTuple

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import _matching_engine_cpp as mec  # noqa: E402
import load_speed  # noqa: E402
from matching_engine.data import synthetic  # noqa: E402

WORDS = {ord("A"): "add", ord("C"): "cancel", ord("M"): "modify", ord("T"): "trade"}
ADD, CANCEL = ord("A"), ord("C")
BID = ord("B")


class Seconds(NamedTuple):
    cpu: float  # CPU time of the replaying thread
    wall: float


class Stopwatch:
    def __init__(self):
        gc.collect()
        self.cpu, self.wall = time.thread_time(), time.perf_counter()

    def elapsed(self):
        return Seconds(time.thread_time() - self.cpu, time.perf_counter() - self.wall)


def median_seconds(runs):
    return Seconds(*(statistics.median(column) for column in zip(*runs)))


def timed(call, *args):
    watch = Stopwatch()
    result = call(*args)
    return watch.elapsed(), result


def book_summary(engine):
    bids, asks = engine.book_depth(1_000_000)
    checksum = 0
    for price, aggregate in bids + asks:
        checksum = (checksum * 31 + price * 1_000_003 + aggregate) % (1 << 64)
    return engine.book_top(), checksum >> 1


# Replays of the whole stream, each into a fresh engine, each returning (seconds, result).


def replay_batch(feed):
    engine = mec.MatchingEngineCpp()
    seconds, fills = timed(engine.apply_events_batch, *feed.columns())
    return seconds, (len(fills), book_summary(engine))


def replay_with_marks(feed):
    engine = mec.MatchingEngineCpp()
    seconds, (fills, mark_ts_ns, _) = timed(engine.apply_events_batch_with_marks, *feed.columns())
    return seconds, (len(fills), book_summary(engine), len(mark_ts_ns) // 8)


def page_faults(replay):
    """Page faults taken by the calling thread during one replay: each is a page of fresh
    memory that the kernel maps and clears, which its CPU time includes."""
    before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    replay()
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before


def fresh_mark_pages(count):
    """Not a replay: the floor of one marked replay's extra cost. Two buffers of the size of
    its marks, filled with zeros, whose pages fault in fresh as the marks' pages do."""
    watch = Stopwatch()
    columns = [bytearray(count * 8) for _ in range(2)]
    seconds = watch.elapsed()
    del columns
    return seconds, count


def replay_direct(driver, stream_path):
    # The driver replays twice in one process and the second replay counts, as the Python
    # replays run in a process whose allocator has seen the book before.
    lines = subprocess.run(
        [driver, str(stream_path), "2"], check=True, capture_output=True, text=True
    ).stdout.split()
    fields = dict(item.split("=") for item in lines[-7:])
    top = tuple(int(p) for p in fields["top"].split(","))
    seconds = Seconds(float(fields["cpu_seconds"]), float(fields["seconds"]))
    return seconds, (int(fields["fills"]), (top, int(fields["depth_checksum"])))


def replay_quoting(feed, window=10_000, size=2):
    """A market maker's replay: every `window` rows it cancels its resting orders and joins
    the best bid and ask; between those points it replays with apply_events_until_fill and,
    after each fill, rejoins the side that was filled."""
    engine = mec.MatchingEngineCpp()
    count = len(feed.ts_ns)
    calls = fills = 0
    watch = Stopwatch()
    for window_start in range(0, count, window):
        for order_id, *_ in engine.own_orders():
            engine.cancel(order_id)
        bid, ask = engine.book_top()
        if bid > 0:
            engine.place_limit("B", bid, size, "GTC")
        if ask > 0:
            engine.place_limit("A", ask, size, "GTC")
        row, stop = window_start, min(window_start + window, count)
        while row < stop:
            applied, filled = engine.apply_events_until_fill(*feed[row:stop].columns())
            calls += 1
            row += applied
            if filled:
                fills += len(filled)
                side = filled[0].side
                bid, ask = engine.book_top()
                price = bid if side == "B" else ask
                if price > 0:
                    engine.place_limit(side, price, size, "GTC")
    return watch.elapsed(), (calls, fills, engine.position())


def event_lists(feed):
    """The stream as Python values, the way a caller of apply_event holds it."""
    return [
        feed.ts_ns.tolist(),
        [WORDS[a] for a in feed.action.tolist()],
        [chr(s) for s in feed.side.tolist()],
        feed.price_ticks.tolist(),
        feed.size.tolist(),
        feed.order_id.tolist(),
    ]


def replay_event_by_event(columns):
    engine = mec.MatchingEngineCpp()
    apply_event = engine.apply_event
    fills = 0
    watch = Stopwatch()
    for ts_ns, action, side, price_ticks, size, order_id in zip(*columns):
        filled = apply_event(ts_ns, action, side, price_ticks, size, order_id)
        if filled:
            fills += len(filled)
    return watch.elapsed(), (fills, book_summary(engine))


def throughput(feed, stream_path, driver, runs, event_runs):
    count = len(feed.ts_ns)
    replay_batch(feed)  # warm-up: the allocator and caches see the book once
    times = {name: [] for name in ("batch", "marks", "direct", "quoting", "pages")}
    ratios = []
    results = {}
    for _ in range(runs):
        for name, replay in (
            ("batch", lambda: replay_batch(feed)),
            ("direct", lambda: replay_direct(driver, stream_path)),
            ("marks", lambda: replay_with_marks(feed)),
            ("pages", lambda: fresh_mark_pages(count)),
            ("quoting", lambda: replay_quoting(feed)),
        ):
            seconds, result = replay()
            times[name].append(seconds)
            if results.setdefault(name, result) != result:
                raise SystemExit(f"{name} replay gave {result}, earlier {results[name]}")
        ratios.append(times["direct"][-1].cpu / times["batch"][-1].cpu)
    if results["batch"] != results["direct"] or results["batch"] != results["marks"][:2]:
        raise SystemExit(f"replays disagree: {results}")

    columns = event_lists(feed)
    per_event = []
    for _ in range(event_runs):
        seconds, result = replay_event_by_event(columns)
        per_event.append(seconds)
        if result != results["batch"]:
            raise SystemExit(f"apply_event replay gave {result}, batch {results['batch']}")
    del columns

    calls, quote_fills, position = results["quoting"]
    print(f"Replay of {count:,} events (medians of {runs} rounds; apply_event: {event_runs}),"
          " million events per second of CPU time and of wall-clock time")
    rows = [
        ("apply_events_batch", times["batch"], "target >= 30"),
        ("apply_events_batch_with_marks", times["marks"], ""),
        ("apply_events_until_fill, quoting", times["quoting"],
         f"{calls:,} calls, {quote_fills:,} own fills, position {position}"),
        ("apply_event from Python", per_event, "target >= 3"),
        ("C++ direct driver", times["direct"], ""),
    ]
    print(f"  {'':<34} {'CPU':>8} {'wall':>8}")
    for name, seconds, note in rows:
        cpu, wall = (count / s / 1e6 for s in median_seconds(seconds))
        print(f"  {name:<34} {cpu:8.2f} {wall:8.2f}   {note}")
    ratio = statistics.median(ratios)
    print(f"  {'batch / direct (CPU time)':<34} {ratio:8.3f}            target >= 0.90"
          f" (rounds: {', '.join(f'{r:.3f}' for r in ratios)})")
    marks = statistics.median(b.cpu / m.cpu for b, m in zip(times["batch"], times["marks"]))
    print(f"  {'with_marks / batch (speed, CPU)':<34} {marks:8.3f}            target >= 0.75")
    pages = statistics.median(m.cpu for m in times["pages"])
    ceiling = statistics.median(
        b.cpu / (b.cpu + p.cpu) for b, p in zip(times["batch"], times["pages"]))
    print(f"  {'marks-sized memory, fresh, zeroed':<34} {pages * 1e3:8.1f} ms CPU"
          f"   with_marks / batch {ceiling:.3f} if the marks cost nothing more")
    faults = {name: page_faults(lambda: replay(feed)) for name, replay in
              (("batch", replay_batch), ("with_marks", replay_with_marks))}
    print(f"  {'page faults per replay':<34} " + ", ".join(f"{n} {f:,}" for n, f in faults.items())
          + " (the marks are written to fresh memory, 16 bytes each)")


def listing_quoter():
    """The default quoter as it was: its book read and its orders listed by ctx.orders() at
    every wake-up, woken by every change of the touch's lots and by a 100 ms heartbeat."""
    from matching_engine.strategies import QueueAwareQuoter

    class ListingQuoter(QueueAwareQuoter):
        moving: set[int] = set()

        def on_order(self, ctx, event):
            if event.kind in ("modified", "modify_rejected"):
                self.moving.discard(event.order_id)
            super().on_order(ctx, event)

        def requote(self, ctx):
            bids, asks = ctx.book_depth(1)
            if not bids or not asks or bids[0][0] >= asks[0][0]:
                return
            orders = ctx.orders()
            position = ctx.position
            for side, (touch, queue), room in (
                ("B", bids[0], position + self.size <= self.max_position),
                ("A", asks[0], self.size - position <= self.max_position),
            ):
                kept = False
                for order in orders:
                    if order.side != side or order.status == "cancelling":
                        continue
                    if order.order_id in self.moving:
                        kept = True
                    elif room and not kept and order.price_ticks == touch and (
                            order.queue_ahead <= self.max_queue_ahead):
                        kept = True
                    elif (room and not kept and order.status == "resting"
                          and order.price_ticks != touch and queue <= self.max_queue_ahead):
                        ctx.modify(order.order_id, price_ticks=touch)
                        self.moving.add(order.order_id)
                        kept = True
                    else:
                        ctx.cancel(order.order_id)
                if not kept and room and queue <= self.max_queue_ahead:
                    ctx.place_limit(side, touch, self.size, tif=self.tif)

    quoter = ListingQuoter(wake_on_size=True, heartbeat_ms=100.0)
    quoter.moving = set()
    return quoter


def backtest_speed(feed, runs):
    """The default backtest (QueueAwareQuoter, no latency) against the bare replay of the same
    feed by matching_engine.Engine, and against the quoter as it was (orders listed at every
    wake-up, woken by every change of the touch's lots), run in turn in each round."""
    from matching_engine import Engine, backtest
    from matching_engine.strategies import QueueAwareQuoter

    bare, tested, listing, ratios, gains = [], [], [], [], []
    for _ in range(runs):
        seconds, (rows, _) = timed(Engine().replay, feed)
        bare.append(seconds)
        seconds, result = timed(backtest, feed, QueueAwareQuoter())
        tested.append(seconds)
        seconds, before = timed(backtest, feed, listing_quoter())
        listing.append(seconds)
        ratios.append(bare[-1].cpu / tested[-1].cpu)
        gains.append(listing[-1].cpu / tested[-1].cpu)
        if rows != len(feed) or result.summary["events"] != len(feed):
            raise SystemExit("a replay stopped before the end of the feed")
    summary = result.summary
    print(f"Backtest of {len(feed):,} events against the bare replay (medians of {runs} rounds;"
          " million events per second of CPU time and of wall-clock time)")
    for name, seconds, note in (
        ("Engine.replay, whole feed", bare, ""),
        ("backtest, QueueAwareQuoter", tested,
         f"{summary['fills']:,} fills, {len(result.equity):,} marks"),
        ("backtest, the quoter as it was", listing,
         f"{before.summary['fills']:,} fills, PnL {before.summary['pnl_net']:,.2f} "
         f"(now {summary['pnl_net']:,.2f})"),
    ):
        cpu, wall = (len(feed) / s / 1e6 for s in median_seconds(seconds))
        print(f"  {name:<34} {cpu:8.2f} {wall:8.2f}   {note}")
    print(f"  {'backtest / replay (CPU time)':<34} {statistics.median(ratios):8.3f}"
          f"            target >= 0.40 (rounds: {', '.join(f'{r:.3f}' for r in ratios)})")
    print(f"  {'quoter now / as it was (CPU time)':<34} {statistics.median(gains):8.2f}"
          f"            aim >= 3 (rounds: {', '.join(f'{g:.2f}' for g in gains)})")


def resting_strategy(orders, timer_ns):
    """A strategy that rests `orders` bids of one lot over 1,000 prices far below the market
    at the start, then only wakes on its timer and reads its P&L (which marks the book)."""
    from matching_engine.strategies import Strategy

    class Resting(Strategy):
        def on_start(self, ctx):
            for i in range(orders):
                ctx.place_limit("B", 1 + i % 1_000, 1)
            ctx.set_timer(timer_ns)

        def on_timer(self, ctx):
            ctx.pnl

    return Resting()


def resting_orders_cost(feed, runs, timer_ns=10_000_000):
    """A backtest's cost per wake-up with 100,000 own orders resting against one with 1,000,
    run in turn in each round; the orders' placing, the same per order in both, is timed
    apart and left out."""
    from matching_engine import backtest

    tail = feed[1:2]
    times = {1_000: [], 100_000: []}
    for _ in range(runs):
        for orders in times:
            setup, _ = timed(backtest, tail, resting_strategy(orders, timer_ns))
            seconds, result = timed(backtest, feed, resting_strategy(orders, timer_ns))
            times[orders].append(Seconds(seconds.cpu - setup.cpu, seconds.wall - setup.wall))
            if result.summary["events"] != len(feed):
                raise SystemExit("a backtest with resting orders stopped early")
    cpu = {orders: median_seconds(seconds)[0] for orders, seconds in times.items()}
    print(f"Backtest of {len(feed):,} events with own orders resting, a {timer_ns / 1e6:g} ms "
          f"timer (medians of {runs} rounds; CPU seconds, placing left out)")
    for orders, seconds in cpu.items():
        print(f"  {f'{orders:,} resting orders':<34} {seconds:8.2f}")
    print(f"  {'100,000 / 1,000 (CPU time)':<34} {cpu[100_000] / cpu[1_000]:8.2f}"
          "            target <= 2")


def engine_face(feed, runs, event_runs):
    """The package's Engine beside the exact module, run in turn within each round: a whole
    replay (Engine.replay against apply_events_batch) and one event at a time from a Python loop
    (Engine.apply with one-letter codes against apply_event with action words)."""
    from matching_engine import Engine

    def replay_engine():
        engine = Engine()
        seconds, (_, fills) = timed(engine.replay, feed)
        return seconds, (len(fills), book_summary(engine))

    def loop(apply, columns):
        fills = 0
        watch = Stopwatch()
        for ts_ns, action, side, price_ticks, size, order_id in zip(*columns):
            filled = apply(ts_ns, action, side, price_ticks, size, order_id)
            if len(filled):
                fills += len(filled)
        return watch.elapsed(), fills

    def loop_engine(columns):
        engine = Engine()
        seconds, fills = loop(engine.apply, columns)
        return seconds, (fills, book_summary(engine))

    def loop_exact(columns):
        engine = mec.MatchingEngineCpp()
        seconds, fills = loop(engine.apply_event, columns)
        return seconds, (fills, book_summary(engine))

    count = len(feed.ts_ns)
    times = {name: [] for name in ("replay", "batch", "apply", "apply_event")}
    results = {}

    def record(name, seconds, result):
        times[name].append(seconds)
        if results.setdefault("replay", result) != result:
            raise SystemExit(f"{name} gave {result}, Engine.replay {results['replay']}")

    for _ in range(runs):
        record("replay", *replay_engine())
        record("batch", *replay_batch(feed))
    words = event_lists(feed)
    letters = [words[0], [chr(a) for a in feed.action.tolist()], *words[2:]]
    for _ in range(event_runs):
        record("apply", *loop_engine(letters))
        record("apply_event", *loop_exact(words))
    del words, letters

    median = {name: median_seconds(seconds) for name, seconds in times.items()}
    print(f"The package's Engine beside the exact module, {count:,} events (medians of {runs}"
          f" rounds; loops: {event_runs}), million events per second of CPU and wall-clock time")
    for name, label in (("replay", "Engine.replay"), ("batch", "apply_events_batch"),
                        ("apply", "Engine.apply, Python loop"),
                        ("apply_event", "apply_event, Python loop")):
        cpu, wall = (count / s / 1e6 for s in median[name])
        print(f"  {label:<34} {cpu:8.2f} {wall:8.2f}")
    replay_ratio = median["replay"].cpu / median["batch"].cpu
    apply_ratio = median["apply_event"].cpu / median["apply"].cpu
    print(f"  {'Engine.replay / batch (CPU time)':<34} {replay_ratio:8.3f}"
          "            target <= 1.10")
    print(f"  {'Engine.apply speed-up (CPU time)':<34} {apply_ratio:8.2f}            target >= 2")


def bid_columns(ts_ns, action, prices, ids):
    n = len(ts_ns)
    return (
        ts_ns.astype(np.int64),
        action.astype(np.uint8),
        np.full(n, BID, np.uint8),
        prices.astype(np.int64),
        np.full(n, 1, np.int32),
        ids.astype(np.int64),
    )


def cancel_streams(depth, resting, cancels, rng):
    """Columns that rest `resting` orders in bid queues of `depth` orders each, and columns
    that then cancel an order at a random place `cancels` times, each cancel followed by an
    add at the back of the same queue so that every queue keeps its depth."""
    slots = np.arange(resting)
    slot_price = 100 + slots // depth
    build = bid_columns(slots, np.full(resting, ADD), slot_price, slots + 1)
    live = (slots + 1).tolist()
    picks = rng.integers(0, resting, cancels)
    cancelled = np.empty(cancels, np.int64)
    for k, j in enumerate(picks.tolist()):
        cancelled[k] = live[j]
        live[j] = resting + 1 + k
    ids = np.empty(2 * cancels, np.int64)
    ids[0::2], ids[1::2] = cancelled, np.arange(resting + 1, resting + 1 + cancels)
    action = np.tile(np.array([CANCEL, ADD]), cancels)
    prices = np.repeat(slot_price[picks], 2)
    churn = bid_columns(np.arange(resting, resting + 2 * cancels), action, prices, ids)
    return build, churn


def cancel_cost(runs, cancels=500_000, resting=100_000):
    """A cancel is timed with the add that restores its queue's depth: a pair of events.
    The first layout keeps the book the same size for every depth, so that only the depth
    differs; in the second the book is the queue alone, so the deep case also pays for a book
    that no longer fits in the processor's caches while the shallow one fits in the fastest."""
    depths = (10, 1_000, 100_000)
    rng = np.random.default_rng(1)
    layouts = [
        (f"{resting:,} orders resting in queues of that depth", lambda depth: resting),
        ("the queue alone is the book", lambda depth: depth),
    ]
    print(f"Cost of a cancel at a random place in a queue, with the add that keeps the depth"
          f" (medians of {runs} runs, {cancels:,} pairs each; ns of CPU time, of wall-clock time)")
    for layout, book_size in layouts:
        streams = {depth: cancel_streams(depth, book_size(depth), cancels, rng) for depth in depths}
        seconds = {depth: [] for depth in depths}
        for _ in range(runs):
            for depth in depths:
                build, churn = streams[depth]
                engine = mec.MatchingEngineCpp()
                engine.apply_events_batch(*build)
                top_before = engine.book_depth(1)
                elapsed, _ = timed(engine.apply_events_batch, *churn)
                seconds[depth].append(elapsed)
                assert engine.book_depth(1) == top_before, "every queue keeps its depth"
        cost = {depth: median_seconds(seconds[depth]) for depth in depths}
        print(f"  {layout}:")
        for depth in depths:
            cpu, wall = (s / cancels * 1e9 for s in cost[depth])
            print(f"    depth {depth:>7,}: {cpu:6.1f} {wall:6.1f} ns per cancel and add")
        ratio = cost[100_000].cpu / cost[10].cpu
        print(f"    {'depth 100,000 / depth 10':<26} {ratio:6.2f}   target <= 2")


def generation_speed(runs, events=1_000_000, seed=1):
    """Speed of the seeded synthetic day's generator, median of `runs` days of `events`."""
    cpu, wall = median_seconds([timed(synthetic.generate, events, seed)[0] for _ in range(runs)])
    print(f"Synthetic day of {events:,} events (median of {runs}): {events / wall / 1e6:.2f}"
          f" million events per second, {wall:.3f} s of wall-clock time ({cpu:.3f} s of CPU)"
          f"   target <= 2 s")


def remap_ids(feed, order_id):
    return dataclasses.replace(feed, order_id=order_id)


def shared_id_streams(feed):
    """The stream as it is, and the same stream with one add in five (chosen by its id) under
    the id 0, as a feed that leaves some adds without their id would send. The later events of
    those orders keep the real id, which the engine does not know."""
    ids = feed.order_id
    chosen = (feed.action == ADD) & ((ids * 0x9E3779B1) % 5 == 0)
    return feed, remap_ids(feed, np.where(chosen, 0, ids).astype(np.int64))


def lookup_streams(resting, lookups, rng):
    """Columns that rest `resting` bid orders, and columns of `lookups` modifies that leave
    each order as it is (a lookup and nothing else), once with sequential ids and once with
    ids of the form sequence << 16 | code, code a small exchange-like number."""
    sequence = np.arange(1, resting + 1, dtype=np.int64)
    codes = rng.integers(0, 64, resting).astype(np.int64)
    prices = 100_000 - rng.integers(0, 2_000, resting)
    picks = rng.integers(0, resting, lookups)
    streams = {}
    for name, ids in (("sequential", sequence), ("strided", (sequence << 16) | codes)):
        build = bid_columns(np.arange(resting), np.full(resting, ADD), prices, ids)
        probe = bid_columns(
            np.arange(resting, resting + lookups), np.full(lookups, ord("M")), prices[picks],
            ids[picks],
        )
        streams[name] = (build, probe)
    return streams


def own_orders_books(count):
    """Engines holding `count` resting own bids, all in one queue or each at its own price."""
    books = {}
    for name, prices in (("one queue", [100] * count), ("distinct prices", range(1, count + 1))):
        engine = mec.MatchingEngineCpp()
        for price in prices:
            engine.place_limit("B", price, 1, "GTC")
        books[name] = engine
    return books


PHI = 0x9E3779B97F4A7C15  # the id hash's multiplier: 2**64 / the golden ratio


def colliding_ids(count):
    """Positive ids that all share one home bucket, and their 32-bit tag, in every table the
    id hash would give them without its salt: what anyone can compute from the source. Their
    hashes share the top 40 bits; each is unfolded (the hash first XORs the key's bits from 16
    up onto the low ones) and unmultiplied."""
    inverse, ids, low = pow(PHI, -1, 2**64), [], 0
    while len(ids) < count:
        folded = (((0x5A5A5A5A5A << 24) | low) * inverse) % 2**64
        key = folded ^ (folded >> 16) ^ (folded >> 32) ^ (folded >> 48)
        if 0 < key < 2**63:
            ids.append(key)
        low += 1
    return np.array(ids, np.int64)


def id_flood_streams(count, rng):
    """Columns that add `count` bids and then cancel each, once under random ids and once under
    ids computed to collide."""
    prices = 100_000 - rng.integers(0, 100, count)
    action = np.repeat(np.array([ADD, CANCEL]), count)
    streams = {}
    for name, ids in (("random ids", rng.integers(1, 2**62, count)),
                      ("colliding ids", colliding_ids(count))):
        streams[name] = bid_columns(np.arange(2 * count), action, np.tile(prices, 2),
                                    np.tile(ids, 2))
    return streams


DBN_MBO = np.dtype([("length", "u1"), ("rtype", "u1"), ("publisher_id", "<u2"),
                    ("instrument_id", "<u4"), ("ts_event", "<u8"), ("order_id", "<u8"),
                    ("price", "<i8"), ("size", "<u4"), ("flags", "u1"), ("channel_id", "u1"),
                    ("action", "u1"), ("side", "u1"), ("ts_recv", "<u8"),
                    ("ts_in_delta", "<i4"), ("sequence", "<u4")])


def dbn_body(columns):
    """DBN MBO records (56 bytes each) of bid columns, as the loader's native pass reads them."""
    ts_ns, action, side, price_ticks, size, order_id = columns
    records = np.zeros(len(ts_ns), DBN_MBO)
    records["length"], records["rtype"], records["instrument_id"] = 56 // 4, 0xA0, 7
    records["ts_event"] = records["ts_recv"] = ts_ns
    records["order_id"], records["price"] = order_id, price_ticks * 250_000_000
    records["size"], records["flags"] = size, 128
    records["action"], records["side"] = action, side
    return records.tobytes()


def own_order_streams(count):
    """Per layout (all at one price, each at its own), a function that rests `count` own bids
    on a fresh Engine and returns it, and the columns of an execution at a worse price that
    trades through every one of them."""
    from matching_engine import Engine

    layouts = {}
    for name, prices in (("one price", np.full(count, 200_000)),
                         ("distinct prices", 100_000 + np.arange(1, count + 1))):
        def build(prices=prices):
            engine = Engine()
            for price in prices.tolist():
                engine.place_limit("B", price, 1)
            return engine

        execution = (np.array([1], np.int64), np.array([ord("F")], np.uint8),
                     np.array([BID], np.uint8), np.array([100_000], np.int64),
                     np.array([count], np.int32), np.array([1], np.int64))
        layouts[name] = (build, execution)
    return layouts


def own_order_costs(runs, count=100_000):
    """Trading through `count` own orders, and cancelling each, at one price against the same
    count at distinct prices: each must cost O(count) in all."""
    layouts = own_order_streams(count)
    first_id = 1_000_000_000
    seconds = {f"{what} {name}": [] for what in ("trade", "cancel") for name in layouts}
    for _ in range(runs):
        for name, (build, execution) in layouts.items():
            engine = build()
            elapsed, (rows, fills) = timed(engine.replay, *execution)
            assert len(fills) == count and engine.position == count
            seconds[f"trade {name}"].append(elapsed)
            engine = build()
            cancel = engine.cancel
            elapsed, _ = timed(lambda: [cancel(first_id + k) for k in range(count)])
            assert len(engine.own_orders()) == 0
            seconds[f"cancel {name}"].append(elapsed)
    cpu = {name: statistics.median(s.cpu for s in rounds) for name, rounds in seconds.items()}
    return [
        (f"trade through {count:,} own orders at one price / at distinct prices",
         cpu["trade one price"] / cpu["trade distinct prices"], "target <= 3"),
        (f"cancel each of {count:,} own orders at one price / at distinct prices",
         cpu["cancel one price"] / cpu["cancel distinct prices"], "target <= 3"),
    ], cpu


def cliffs(feed, runs, cliff_events, lookups=2_000_000, resting=1_000_000, own=20_000,
           flood=20_000):
    """Ratios of CPU time between a stream that hits a slow path and one that does not, each
    pair measured side by side in every round."""
    from matching_engine import _replay

    feed = feed[:cliff_events]
    unique, shared = shared_id_streams(feed)
    lookup = lookup_streams(resting, lookups, np.random.default_rng(3))
    books = own_orders_books(own)
    floods = id_flood_streams(flood, np.random.default_rng(4))
    dbn = {name: dbn_body(columns) for name, columns in floods.items()}
    seconds = {name: [] for name in ("unique", "shared", "sequential", "strided", "one queue",
                                     "distinct prices", *floods, *(f"DBN {n}" for n in dbn))}
    for _ in range(runs):
        for name, stream in floods.items():
            elapsed, _ = timed(mec.MatchingEngineCpp().apply_events_batch, *stream)
            seconds[name].append(elapsed)
        for name, body in dbn.items():
            elapsed, (columns, _, fault, _) = timed(_replay.map_dbn_mbo, body, 56, 7, 0, False)
            assert fault is None and len(columns[0]) == 2 * flood
            seconds[f"DBN {name}"].append(elapsed)
        for name, stream in (("unique", unique), ("shared", shared)):
            elapsed, _ = timed(mec.MatchingEngineCpp().apply_events_batch, *stream.columns())
            seconds[name].append(elapsed)
        for name, (build, probe) in lookup.items():
            engine = mec.MatchingEngineCpp()
            engine.apply_events_batch(*build)
            elapsed, _ = timed(engine.apply_events_batch, *probe)
            seconds[name].append(elapsed)
        for name, engine in books.items():
            elapsed, rows = timed(engine.own_orders)
            assert len(rows) == own
            seconds[name].append(elapsed)
    cpu = {name: statistics.median(s.cpu for s in rounds) for name, rounds in seconds.items()}
    print(f"Slow paths, as ratios of CPU time (medians of {runs} rounds)")
    rows = [
        (f"shared id 0 on 20% of adds / unique ids ({len(feed.ts_ns):,} events)",
         cpu["shared"] / cpu["unique"], "target <= 3"),
        (f"ids seq << 16 | code / sequential ids ({lookups:,} lookups, {resting:,} resting)",
         cpu["strided"] / cpu["sequential"], "target <= 1.2"),
        (f"own_orders(), {own:,} own orders in one queue / at distinct prices",
         cpu["one queue"] / cpu["distinct prices"], "target <= 3"),
        (f"ids computed to collide / random ids ({flood:,} adds and their cancels)",
         cpu["colliding ids"] / cpu["random ids"], "target <= 3"),
        (f"ids computed to collide / random ids (DBN pass, {2 * flood:,} records)",
         cpu["DBN colliding ids"] / cpu["DBN random ids"], "target <= 3"),
    ]
    own_rows, own_cpu = own_order_costs(runs)
    rows += own_rows
    cpu.update(own_cpu)
    for name, ratio, target in rows:
        print(f"  {name:<76} {ratio:9.2f}   {target}")
    print(f"  (CPU seconds: {', '.join(f'{name} {value:.4f}' for name, value in cpu.items())})")


def real_feeds(data_dir):
    """The real feeds of the sample folder through the package's loaders, as (name, feed), and
    notes on those that are absent."""
    from matching_engine import load_dbn, load_lobster

    folder = Path(data_dir)
    files = (
        (folder / "lobster" / "AAPL_2012-06-21_34200000_37800000_message_50.csv",
         lambda path: load_lobster(path, tick_size=0.01)),
        (folder / "dbn" / "esh4-glbx-mdp3-20231225.mbo.dbn.zst", load_dbn),
    )
    feeds, notes = [], []
    for path, load in files:
        if path.exists():
            feeds.append((path.name, load(path)[0]))
        else:
            notes.append(f"{path} is absent")
    return feeds, notes


def real_data(runs, data_dir):
    """Replay speed on real feeds: Engine.replay of the whole feed, and apply_events_batch of
    the feed without its executions (which change no market order, and which the exact module
    does not know), side by side in each round."""
    from matching_engine import Engine, Feed

    feeds, notes = real_feeds(data_dir)
    for note in notes:
        print(f"Real data: skipped, {note}")
    for name, feed in feeds:
        plain = Feed.from_columns(*(column[feed.action != ord("F")] for column in feed.columns()))
        exact = None if (plain.action == ord("R")).any() else plain
        times = {"replay": [], "batch": []}
        for _ in range(runs + 1):  # the first round warms up
            times["replay"].append(timed(Engine().replay, feed)[0])
            if exact is not None:
                times["batch"].append(replay_batch(exact)[0])
        print(f"Real data: {name}, {len(feed):,} events, {len(plain):,} without executions"
              f" (medians of {runs} rounds; million events per second of CPU and wall time)")
        cpu, wall = (len(feed) / s / 1e6 for s in median_seconds(times["replay"][1:]))
        print(f"  {'Engine.replay, whole feed':<34} {cpu:8.2f} {wall:8.2f}")
        if exact is None:
            print("  apply_events_batch: the feed clears its book, which the exact module cannot")
            continue
        cpu, wall = (len(plain) / s / 1e6 for s in median_seconds(times["batch"][1:]))
        print(f"  {'apply_events_batch, no executions':<34} {cpu:8.2f} {wall:8.2f}"
              "   target >= 20")


def wake_ups(runs, data_dir):
    """Market wake-ups on real feeds: a strategy subscribed to the touch with an empty on_book,
    in wake-ups per second of CPU time and as a share of the bare replay's speed; and the
    default quoter, on its timer with GTC orders as it was, and on the touch with post-only
    quotes and modify."""
    from matching_engine import Engine, Strategy, backtest
    from matching_engine.strategies import QueueAwareQuoter

    class Touch(Strategy):
        def __init__(self):
            self.wakes = 0

        def on_start(self, ctx):
            ctx.subscribe(book=1)

        def on_book(self, ctx):
            self.wakes += 1

    feeds, notes = real_feeds(data_dir)
    for note in notes:
        print(f"Wake-ups: skipped, {note}")
    for name, feed in feeds:
        bare, touch, ratios = [], [], []
        for _ in range(runs):
            bare.append(timed(Engine().replay, feed)[0])
            strategy = Touch()
            touch.append(timed(backtest, feed, strategy)[0])
            ratios.append(bare[-1].cpu / touch[-1].cpu)
        cpu, wall = median_seconds(touch)
        print(f"Wake-ups: {name}, {len(feed):,} events, {strategy.wakes:,} touch changes "
              f"(medians of {runs} rounds)")
        print(f"  {'touch-subscribed, empty on_book':<34} {strategy.wakes / cpu:12,.0f} wake-ups"
              f" per CPU second   target >= 500,000")
        print(f"  {'its speed / bare replay (CPU)':<34} {statistics.median(ratios):12.3f}")
        for label, quoter in (
            ("quoter on its timer, GTC", lambda: QueueAwareQuoter(on_touch=False, post_only=False,
                                                                  use_modify=False)),
            ("quoter on the touch, GTX, modify", QueueAwareQuoter),
        ):
            seconds, result = timed(backtest, feed, quoter())
            summary = result.summary
            print(f"  {label:<34} {len(feed) / seconds.cpu / 1e6:8.2f} M events per CPU second,"
                  f" {summary['fills']:,} fills, PnL {summary['pnl_net']:,.2f}")


def memory_status(field):
    """VmRSS (resident now) or VmHWM (highest resident since the process began) in bytes.
    VmHWM, unlike getrusage, does not carry over the parent's peak into a child."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def rss_bytes():
    return memory_status("VmRSS")


def child(*arguments):
    """Runs this script in a fresh process for a figure that needs a clean heap."""
    output = subprocess.run(
        [sys.executable, __file__, *arguments], check=True, capture_output=True, text=True
    ).stdout
    return dict(item.split("=") for item in output.split())


def measure_resting_memory(orders):
    """(child) Memory that `orders` resting orders take, spread over 2,000 prices a side."""
    rng = np.random.default_rng(2)
    sides = np.where(np.arange(orders) % 2 == 0, ord("B"), ord("A")).astype(np.uint8)
    offsets = rng.integers(1, 1_001, orders)
    prices = np.where(sides == ord("B"), 100_000 - offsets, 100_000 + offsets).astype(np.int64)
    feed = (
        np.arange(orders, dtype=np.int64),
        np.full(orders, ADD, np.uint8),
        sides,
        prices,
        rng.integers(1, 10, orders).astype(np.int32),
        np.arange(7_000_000_001, 7_000_000_001 + orders, dtype=np.int64),
    )
    engine = mec.MatchingEngineCpp()
    before = rss_bytes()
    engine.apply_events_batch(*feed)
    print(f"bytes={rss_bytes() - before}")


def measure_replay_peak(stream_path, method):
    """(child) Peak memory of a process that loads the stream and replays it in one call."""
    columns = synthetic.load(stream_path)[0].columns()
    engine = mec.MatchingEngineCpp()
    before = rss_bytes()
    getattr(engine, method)(*columns)
    peak = memory_status("VmHWM")
    print(f"peak={peak} before={before} stream={sum(c.nbytes for c in columns)}")


def memory(stream_path, orders=1_000_000):
    print("Memory")
    figures = child("--child-resting", str(orders))
    per_order = int(figures["bytes"]) / orders
    print(f"  {orders:,} resting orders: {per_order:.1f} bytes per order   target <= 96")
    for method in ("apply_events_batch", "apply_events_batch_with_marks"):
        figures = child("--child-peak", str(stream_path), method)
        peak, before = int(figures["peak"]), int(figures["before"])
        print(f"  peak of a whole replay with {method}: {peak / 2**20:.0f} MiB"
              f" ({(peak - before) / 2**20:.0f} MiB above the loaded stream and interpreter;"
              f" the stream's columns take {int(figures['stream']) / 2**20:.0f} MiB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=5_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--runs", type=int, default=5, help="rounds of the fast replays")
    parser.add_argument("--event-runs", type=int, default=3, help="rounds of apply_event")
    parser.add_argument("--direct-replay", help="the C++ driver's executable")
    parser.add_argument("--cliff-events", type=int, default=1_000_000,
                        help="events of the stream replayed with and without a shared id")
    parser.add_argument("--data-dir", default=str(ROOT.parent / "shared" / "data"),
                        help="folder holding lobster/ and dbn/ for the real-data rows")
    parser.add_argument("--only", choices=("loaders", "generate", "throughput", "engine",
                                           "backtest", "resting", "cliffs", "real", "cancel",
                                           "memory", "sweep", "wakeups"))
    parser.add_argument("--child-resting", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--child-peak", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_resting:
        return measure_resting_memory(args.child_resting)
    if args.child_peak:
        return measure_replay_peak(*args.child_peak)

    if args.only in (None, "loaders"):
        load_speed.report(args.runs, args.data_dir)
    if args.only == "loaders":
        return None
    if args.only in (None, "wakeups"):
        wake_ups(args.runs, args.data_dir)
    if args.only == "wakeups":
        return None
    stream_path = ROOT / "build" / "benchmark-streams" / f"mbo-{args.events}-seed{args.seed}.bin"
    start = time.perf_counter()
    # The exact module's batches and the C++ driver take trades but no executions.
    feed = synthetic.load_or_generate(stream_path, args.events, args.seed,
                                      synthetic.FeedShape(trade_action="T"))
    print(f"Load average of the machine: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"Stream: {args.events:,} events, seed {args.seed}, {stream_path.relative_to(ROOT)}"
          f" (ready in {time.perf_counter() - start:.1f} s)")
    if args.only in (None, "generate"):
        generation_speed(args.runs)
    if args.only in (None, "throughput"):
        if args.direct_replay is None:
            parser.error("--direct-replay is needed for the throughput figures")
        throughput(feed, stream_path, args.direct_replay, args.runs, args.event_runs)
    if args.only in (None, "engine"):
        engine_face(feed, args.runs, args.event_runs)
    if args.only in (None, "backtest"):
        # The day the command backtests: one session. The stream's sessions would add their
        # nights, through which the strategy's timer keeps waking it.
        backtest_speed(synthetic.generate(1_000_000, args.seed), args.runs)
    if args.only in (None, "resting"):
        resting_orders_cost(synthetic.generate(1_000_000, args.seed), args.runs)
    if args.only in (None, "cliffs"):
        cliffs(feed, args.runs, args.cliff_events)
    del feed
    if args.only in (None, "real"):
        real_data(args.runs, args.data_dir)
    if args.only in (None, "cancel"):
        cancel_cost(args.runs)
    if args.only in (None, "memory"):
        memory(stream_path)
    if args.only in (None, "sweep"):
        subprocess.run([sys.executable, str(ROOT / "benchmarks" / "sweep_speed.py")], check=True)


if __name__ == "__main__":
    main()
