"""The front add, and how a replay measures and reports a crossed or locked book: the engine's
counts, the backtest summary and JSON, the marks while crossed, and the command's warning."""

import json

import numpy as np
import pytest

from conftest import own_records
from matching_engine import Engine, Feed, _replay, backtest
from matching_engine.__main__ import main
from matching_engine.strategies import Strategy

B, A = ord("B"), ord("A")


def columns_of(rows):
    """The six event columns of rows, unchecked: what Engine.replay reads from a Feed."""
    ts, action, side, price, size, order_id = zip(*rows)
    return (np.array(ts, np.int64), np.array([ord(a) for a in action], np.uint8),
            np.array([ord(s) for s in side], np.uint8), np.array(price, np.int64),
            np.array(size, np.int32), np.array(order_id, np.int64))


def feed_of(rows):
    """A Feed from (ts_ns, action letter, side letter, price, size, order id) rows."""
    ts, action, side, price, size, order_id = zip(*rows)
    return Feed.from_columns(ts, [ord(a) for a in action], [ord(s) for s in side], price, size,
                             order_id, tick_size=0.01)


def apply_rows(engine, rows):
    for row in rows:
        engine.apply(*row)


# ---- the front add


FRONT_ADD_CASES = [
    pytest.param([(2, "S", "B", 100, 4, 7)], 9, [(100, 10)],
                 id="a-front-add-stands-ahead-of-own-orders"),
    pytest.param([(2, "A", "B", 100, 4, 7)], 5, [(100, 10)], id="a-plain-add-queues-behind-them"),
    pytest.param([(2, "S", "B", 101, 4, 7)], 5, [(101, 4), (100, 6)],
                 id="a-front-add-at-another-price-leaves-the-queue-alone"),
    pytest.param([(2, "S", "B", 100, 4, 7), (3, "C", "B", 100, 4, 7)], 5, [(100, 6)],
                 id="a-front-added-order-is-cancelled-by-its-id"),
    pytest.param([(2, "S", "B", 100, 4, 7), (3, "T", "B", 100, 6, 0)], 3, [(100, 4)],
                 id="a-trade-takes-the-front-added-lots-first"),
    pytest.param([(2, "S", "B", 100, 4, 7), (3, "S", "B", 100, 2, 8), (4, "F", "B", 100, 2, 8)],
                 11, [(100, 12)], id="an-execution-of-a-front-added-order-passes-no-own-order"),
]


@pytest.mark.parametrize("events, ahead, bids", FRONT_ADD_CASES)
def test_a_front_add_queues_ahead_of_every_order_at_its_price(events, ahead, bids):
    """Market 5 lots then an own lot at 100; the events follow."""
    opening = [(0, "A", "B", 100, 5, 1)]
    by_event, by_replay = Engine(), Engine()
    apply_rows(by_event, opening)
    by_event.place_limit("B", 100, 1)
    apply_rows(by_event, events)
    by_replay.replay(feed_of(opening))
    by_replay.place_limit("B", 100, 1)
    by_replay.replay(feed_of(events))
    for engine in (by_event, by_replay):
        assert own_records(engine.own_orders())[0][4] == ahead
        assert engine.book_depth(5)[0] == bids


def test_a_saved_feed_with_front_adds_replays_to_the_same_book(tmp_path):
    feed = feed_of([(0, "A", "B", 100, 5, 1), (1, "S", "B", 100, 3, 2), (2, "C", "B", 100, 1, 1),
                    (3, "S", "A", 101, 2, 3)])
    feed.save(tmp_path / "day.npz")
    again, original = Engine(), Engine()
    again.replay(Feed.load(tmp_path / "day.npz"))
    original.replay(feed)
    assert again.book_depth(5) == original.book_depth(5) == ([(100, 7)], [(101, 2)])


# ---- the counts of a replay


INTEGRITY_CASES = [
    pytest.param([(0, "A", "B", 100, 5, 1), (10, "A", "A", 101, 5, 2)], (0, 0, 0, 0, -1),
                 id="a-normal-book"),
    pytest.param([(0, "A", "B", 100, 5, 1), (10, "A", "A", 99, 5, 2), (40, "C", "A", 99, 5, 2),
                  (100, "A", "A", 101, 1, 3)], (1, 30, 0, 0, 10), id="crossed-for-one-row"),
    pytest.param([(0, "A", "B", 100, 5, 1), (10, "A", "A", 100, 5, 2), (15, "A", "A", 101, 1, 3),
                  (25, "C", "A", 100, 5, 2)], (0, 0, 2, 15, -1), id="locked-for-two-rows"),
    pytest.param([(0, "A", "B", 100, 5, 1), (10, "A", "A", 99, 5, 2)], (1, 0, 0, 0, 10),
                 id="the-last-rows-state-counts-no-time"),
    pytest.param([(0, "A", "A", 99, 5, 2), (10, "A", "B", 100, 5, 1), (20, "R", "B", 0, 0, 0),
                  (30, "A", "B", 100, 5, 1)], (1, 10, 0, 0, 10), id="a-clear-ends-a-crossed-book"),
    pytest.param([(0, "A", "B", 100, 5, 1), (10, "A", "A", 99, 5, 2), (5, "C", "A", 99, 5, 2),
                  (50, "A", "A", 98, 1, 4)], (2, 0, 0, 0, 10),
                 id="time-running-back-credits-nothing"),
]


@pytest.mark.parametrize("rows, expected", INTEGRITY_CASES)
def test_a_replay_counts_the_rows_and_feed_time_of_a_crossed_or_locked_book(rows, expected):
    by_event, by_replay = Engine(), Engine()
    apply_rows(by_event, rows)
    # The columns themselves: a Feed refuses time running back, the engine's replay does not.
    _replay.Engine.replay(by_replay, *columns_of(rows))
    for engine in (by_event, by_replay):
        counts = engine.book_integrity()
        assert (counts["crossed_rows"], counts["crossed_ns"], counts["locked_rows"],
                counts["locked_ns"], counts["first_crossed_ts_ns"]) == expected
        assert counts["rows"] == len(rows)


def test_own_orders_never_make_the_market_book_crossed():
    engine = Engine()
    engine.apply(0, "A", "B", 100, 5, 1)
    engine.place_limit("B", 105, 2)  # rests: no asks yet
    engine.apply(10, "A", "A", 103, 5, 2)  # below the own bid, above the market's
    engine.apply(20, "A", "A", 105, 5, 3)  # at the own bid
    assert engine.book_top() == (105, 103)
    assert engine.book_integrity()["crossed_rows"] == engine.book_integrity()["locked_rows"] == 0
    engine.apply(30, "A", "B", 104, 1, 4)  # a market bid above the market's ask
    assert engine.book_integrity()["crossed_rows"] == 1


# ---- backtests


class Idle(Strategy):
    pass


# Crossed from 10 s to 40 s of a 100 s feed: bid 100 over an ask 99 that then leaves.
CROSSED_FEED = [(0, "A", "B", 100, 5, 1), (1_000_000_000, "A", "A", 102, 5, 2),
                (10_000_000_000, "A", "A", 99, 5, 3), (40_000_000_000, "C", "A", 99, 5, 3),
                (100_000_000_000, "A", "B", 101, 5, 4)]


def test_a_backtest_reports_the_crossed_share_and_marks_at_the_last_uncrossed_mid():
    result = backtest(feed_of(CROSSED_FEED), Idle(), mark_interval_ns=5_000_000_000)
    summary = result.summary
    assert summary["crossed_rows"] == 1
    assert summary["crossed_seconds"] == pytest.approx(30.0)
    assert summary["crossed_share"] == pytest.approx(0.3)
    assert summary["first_crossed_ts_ns"] == 10_000_000_000
    marks = {int(ts): mid for ts, mid in zip(result.equity["ts_ns"], result.equity["mid_ticks"])}
    assert marks[5_000_000_000] == marks[20_000_000_000] == marks[35_000_000_000] == 101.0
    assert marks[100_000_000_000] == 101.5
    # A grid mark sees the rows before its time: the first to see the cross is at 15 s, the
    # first to see it gone at 45 s.
    assert result.crossed_spans.tolist() == [[15_000_000_000, 45_000_000_000]]


def test_the_command_warns_of_a_crossed_book_and_writes_the_figures(tmp_path, capsys):
    feed_of(CROSSED_FEED).save(tmp_path / "crossed.npz")
    status = main(["backtest", str(tmp_path / "crossed.npz"), "--json", str(tmp_path / "s.json"),
                   "--plot", str(tmp_path / "s.png")])
    assert status == 0
    out, err = capsys.readouterr()
    warnings = [line for line in err.splitlines() if line.startswith("warning:")]
    assert warnings == ["warning: the book was crossed for 30.0% of the feed time (1 rows, "
                        "first at 1970-01-01 00:00:10.000000 UTC); prices and fills there are "
                        "not the market's"]
    assert "rows with a crossed book" in out
    summary = json.loads((tmp_path / "s.json").read_text())["summary"]
    assert (summary["crossed_rows"], summary["crossed_seconds"],
            summary["crossed_share"]) == (1, 30.0, pytest.approx(0.3))
    assert (tmp_path / "s.png").stat().st_size > 0


def test_the_command_says_nothing_of_a_book_crossed_for_a_moment(tmp_path, capsys):
    # Crossed for 1 ms of 100 s: below the 0.1% that is worth a warning.
    rows = [(0, "A", "B", 100, 5, 1), (1, "A", "A", 102, 5, 2),
            (10_000_000_000, "A", "A", 99, 5, 3), (10_001_000_000, "C", "A", 99, 5, 3),
            (100_000_000_000, "A", "A", 104, 5, 4)]
    feed_of(rows).save(tmp_path / "momentary.npz")
    assert main(["backtest", str(tmp_path / "momentary.npz")]) == 0
    assert "warning" not in capsys.readouterr().err
