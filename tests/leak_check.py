"""Leak check: many calls of every method, failing calls included, must not grow the process's
resident memory beyond noise nor the reference counts of the objects passed in.

    scripts/run-leak-check [calls per case]        (default 1,000,000)

Each case is one call repeated. The engine is set up so that the repeated call leaves its state
where it was (adds are cancelled again, own orders rest and are cancelled, taker orders find
the quantity they took put back), because the engine's own state may grow legitimately: the
fill log keeps every maker fill, so no case makes one. Prints one line per case and exits 1 if
any case grew.
"""

import gc
import os
import sys
import time

import numpy as np

import _matching_engine_cpp as mec
from matching_engine import Engine, Feed

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * PAGE


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("no index")


class RaisingExporter:
    def __buffer__(self, flags):
        raise KeyError("no view")


def columns(rows):
    ts, action, side, price, size, order_id = zip(*rows)
    return (np.array(ts, np.int64), np.frombuffer(bytes(action), np.uint8).copy(),
            np.frombuffer(bytes(side), np.uint8).copy(), np.array(price, np.int64),
            np.array(size, np.int32), np.array(order_id, np.int64))


def build_cases():
    engine = mec.MatchingEngineCpp()
    # A small two-sided book that every case leaves as it found it.
    engine.apply_event(1, "add", "B", 99, 10, 1)
    engine.apply_event(1, "add", "A", 101, 10, 2)
    resting_id, _ = engine.place_limit("B", 98, 3, "GTC")

    add_cancel = columns([(2, ord("A"), ord("B"), 97, 5, 50), (2, ord("C"), ord("B"), 97, 5, 50)])
    until_fill = columns([(2, ord("A"), ord("B"), 97, 5, 51), (2, ord("C"), ord("B"), 97, 5, 51),
                          (2, ord("T"), ord("B"), 96, 5, 0)])
    failing_row = columns([(2, ord("A"), ord("B"), 97, 5, 52), (2, ord("C"), ord("B"), 97, 5, 52),
                           (2, ord("X"), ord("B"), 97, 5, 0)])
    empty = columns([(0, 0, 0, 0, 0, 0)])
    empty = tuple(c[:0] for c in empty)
    wrong_dtype = (add_cancel[0].astype(np.int32),) + add_cancel[1:]
    two_dim = add_cancel[:3] + (add_cancel[3].reshape(-1, 1),) + add_cancel[4:]
    strided = add_cancel[:5] + (np.repeat(add_cancel[5], 2)[::2],)
    unequal = add_cancel[:4] + (add_cancel[4][:1],) + add_cancel[5:]
    refusing = add_cancel[:2] + (RaisingExporter(),) + add_cancel[3:]
    as_list = add_cancel[:1] + ([65, 67],) + add_cancel[2:]
    action_add, action_cancel, action_modify, side_b, gtc = "add", "cancel", "modify", "B", "GTC"
    surrogate, huge, raising = "\ud800", 2**63, RaisingIndex()

    def add_then_cancel():
        engine.apply_event(2, action_add, side_b, 97, 5, 60)
        engine.apply_event(2, action_cancel, side_b, 97, 5, 60)

    def take_and_put_back():
        engine.place_market(side_b, 4)
        engine.apply_event(2, action_modify, "A", 101, 10, 2)  # back to 10, in the same place

    def place_rest_cancel():
        order_id, _ = engine.place_limit(side_b, 97, 2, gtc)
        engine.cancel(order_id)

    def batch(method, cols):
        return lambda: getattr(engine, method)(*cols)

    cases = {
        "apply_event add and cancel": (add_then_cancel, [action_add, action_cancel, side_b]),
        "apply_event trade at no queue": (
            lambda: engine.apply_event(2, "trade", side_b, 50, 5, 0), [side_b]),
        "place_limit rest and cancel": (place_rest_cancel, [side_b, gtc]),
        "place_market taking, book restored": (take_and_put_back, [side_b, action_modify]),
        "cancel of an unknown id": (lambda: engine.cancel(12345), []),
        "book_top": (engine.book_top, []),
        "book_depth": (lambda: engine.book_depth(10), []),
        "book_depth of the largest n": (lambda: engine.book_depth(2**31 - 1), []),
        "own_orders": (engine.own_orders, []),
        "position": (engine.position, []),
        "advance_time": (lambda: engine.advance_time(2), []),
        "apply_events_batch": (batch("apply_events_batch", add_cancel), list(add_cancel)),
        "apply_events_batch_with_marks": (
            batch("apply_events_batch_with_marks", add_cancel), list(add_cancel)),
        "apply_events_until_fill": (batch("apply_events_until_fill", until_fill), list(until_fill)),
        "apply_events_batch, empty columns": (batch("apply_events_batch", empty), list(empty)),
        # Failing calls: refused arguments, bad characters, bad columns, engine errors.
        "refused: float time": (lambda: engine.apply_event(2.0, action_add, side_b, 97, 5, 60),
                                [action_add, side_b]),
        "refused: int out of range": (lambda: engine.cancel(huge), [huge]),
        "refused: raising __index__": (lambda: engine.advance_time(raising), [raising]),
        "refused: surrogate action": (
            lambda: engine.apply_event(2, surrogate, side_b, 97, 5, 60), [surrogate, side_b]),
        "refused: list as column": (batch("apply_events_batch", as_list), list(as_list)),
        "bad character": (lambda: engine.place_market("BB", 1), []),
        "bad column: wrong dtype": (batch("apply_events_batch", wrong_dtype), list(wrong_dtype)),
        "bad column: two-dimensional": (batch("apply_events_batch_with_marks", two_dim),
                                        list(two_dim)),
        "bad column: strided": (batch("apply_events_until_fill", strided), list(strided)),
        "bad column: unequal length": (batch("apply_events_batch", unequal), list(unequal)),
        "bad column: exporter raises": (batch("apply_events_batch", refusing), list(refusing)),
        "engine error: unknown action": (
            lambda: engine.apply_event(2, "ADD", side_b, 97, 5, 60), [side_b]),
        "engine error: size must be positive": (
            lambda: engine.place_limit(side_b, 97, 0, gtc), [side_b, gtc]),
        "engine error: price must be positive": (
            lambda: engine.place_limit(side_b, 0, 1, gtc), [side_b, gtc]),
        "engine error: time backwards": (lambda: engine.advance_time(1), []),
        "engine error: vector too long": (lambda: engine.book_depth(-1), []),
        "engine error: failing batch row": (
            batch("apply_events_batch_with_marks", failing_row), list(failing_row)),
    }
    cases.update(engine_cases())
    checks = [engine, resting_id]
    return engine, cases, checks


def engine_cases():
    """The package's Engine: the same kind of calls, each leaving the book as it found it."""
    face = Engine()
    face.apply(1, "A", "B", 99, 10, 1)
    face.apply(1, "A", "A", 101, 10, 2)
    face.place_limit("B", 98, 3)
    emptied = Engine()
    rows = Feed.from_columns([2, 2, 2], b"AFC", b"BBB", [97, 97, 97], [5, 5, 5], [50, 50, 50])
    failing = Feed.from_columns([2, 2, 2], b"ACX", b"BBB", [97, 97, 97], [5, 5, 5], [51, 51, 51])
    columns = rows.columns()
    uninitialised = Engine.__new__(Engine)
    add, cancel, side_b, side_bytes, gtc = "A", "C", "B", b"B", "GTC"

    def add_then_cancel():
        face.apply(2, add, side_b, 97, 5, 60)
        face.apply(2, cancel, side_bytes, 97, 5, 60)

    def place_rest_cancel():
        order_id, _ = face.place_limit(side_b, 97, 2, gtc)
        face.cancel(order_id)

    def add_then_clear():
        emptied.apply(2, add, side_b, 97, 5, 60)
        emptied.apply(2, "R", side_b, 0, 0, 0)
        emptied.pop_cleared()

    return {
        "Engine.apply add and cancel": (add_then_cancel, [add, cancel, side_b, side_bytes]),
        "Engine.apply add and clear, pop_cleared": (add_then_clear, [add, side_b]),
        "Engine.replay of a Feed": (lambda: face.replay(rows), [rows, *rows.columns()]),
        "Engine.replay of columns, until_ts": (
            lambda: face.replay(*columns, until_ts=3, stop_on_fill=True), list(columns)),
        "Engine.place_limit rest and cancel": (place_rest_cancel, [side_b, gtc]),
        "Engine.own_orders and book_depth": (lambda: (face.own_orders(), face.book_depth(5)),
                                             []),
        "refused: Engine.replay bad row": (lambda: face.replay(failing),
                                           [failing, *failing.columns()]),
        "refused: Engine.replay bad window": (lambda: face.replay(rows, start=9), [rows]),
        "refused: Engine.apply bad action": (
            lambda: face.apply(2, "add", side_b, 97, 5, 60), [side_b]),
        "refused: Engine.apply wrong count": (lambda: face.apply(2, add, side_b), [add, side_b]),
        "refused: Engine.place_limit bad side": (
            lambda: face.place_limit(side_bytes + b"\xff", 97, 1), [side_bytes]),
        "refused: uninitialised Engine": (lambda: uninitialised.apply(2, add, side_b, 97, 5, 60),
                                          [uninitialised, add, side_b]),
    }


def run(calls):
    engine, cases, _ = build_cases()
    state = (engine.book_top(), engine.book_depth(100), engine.own_orders(), engine.position())
    warm_up = max(1_000, calls // 10)
    grown = []
    for name, (call, watched) in cases.items():
        for _ in range(warm_up):
            try:
                call()
            except Exception:  # noqa: BLE001 - failing calls are part of the check
                pass
        gc.collect()
        refs_before = [sys.getrefcount(obj) for obj in watched]
        engine_refs = sys.getrefcount(engine)
        rss_before = resident_bytes()
        start = time.perf_counter()
        for _ in range(calls):
            try:
                call()
            except Exception:  # noqa: BLE001
                pass
        elapsed = time.perf_counter() - start
        gc.collect()
        rss_after = resident_bytes()
        refs_after = [sys.getrefcount(obj) for obj in watched]
        growth = rss_after - rss_before
        # Noise: allocator arenas and page granularity; a leak of one byte per call is over.
        limit = max(512 * 1024, calls)
        bad = growth > limit or refs_after != refs_before or sys.getrefcount(engine) != engine_refs
        print(f"{'GROWTH' if bad else 'ok':6} {name:40} {calls:>9} calls {elapsed:6.1f} s  "
              f"rss {rss_before / 2**20:8.2f} -> {rss_after / 2**20:8.2f} MiB  "
              f"refs {refs_before} -> {refs_after}", flush=True)
        if bad:
            grown.append(name)
    final = (engine.book_top(), engine.book_depth(100), engine.own_orders(), engine.position())
    if final[:2] != state[:2]:
        print(f"the book changed: {state} -> {final}")
        grown.append("book")
    print(f"{len(cases)} cases, {calls} calls each; "
          f"{'no growth' if not grown else 'growth in: ' + ', '.join(grown)}")
    return 1 if grown else 0


if __name__ == "__main__":
    sys.exit(run(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000))
