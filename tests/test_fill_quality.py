"""Fill quality: markouts, queue ahead and waits of each fill, the run's figures, and why an
idle run did not trade. Worked by hand on a small day; checked on a real hour against a plain
computation from the exact module's marks."""

import math
import re
from dataclasses import replace

import numpy as np
import pytest

import _matching_engine_cpp as mec
from matching_engine import Feed, Strategy, backtest
from matching_engine.run.accounting import MARKOUT_NAMES
from matching_engine.results.quality import (drawdown_span, market_tops, mids_at, sharpe_sortino,
                                     INTERVALS_PER_YEAR)
from tests.sample_data import SAMPLE_DATA, needs

MS = 1_000_000
AAPL_HOUR = SAMPLE_DATA / "lobster" / "AAPL_2012-06-21_34200000_37800000_message_50.csv"


def feed_of(rows, tick_size=0.01):
    ts, action, side, price, size, order_id = zip(*rows)
    return Feed.from_columns(ts, "".join(action).encode(), "".join(side).encode(), price, size,
                             order_id, tick_size=tick_size)


# Tick 0.01 x multiplier 100: a tick of a lot is worth 1. The strategy bids 2 at 100 at 1 ms,
# behind order 3's 3 lots; a trade of 1 leaves 2 ahead; at 200 ms a trade of 4 takes those 2
# and fills the bid (mid after: 99/101 -> 100). At 1 s it sells 1 at market into order 5's bid.
MARKOUT_DAY = [
    (0, "A", "B", 99, 5, 1),
    (0, "A", "A", 101, 5, 2),
    (0, "A", "B", 100, 3, 3),
    (2 * MS, "T", "B", 100, 1, 0),
    (200 * MS, "T", "B", 100, 4, 0),
    (205 * MS, "A", "A", 100, 1, 4),      # mid 99.5
    (250 * MS, "C", "A", 100, 1, 4),      # mid 100
    (300 * MS, "A", "B", 100, 5, 5),      # mid 100.5, at the 100 ms horizon itself
    (1100 * MS, "C", "A", 101, 5, 2),     # no ask: the mid stays 100.5
    (1150 * MS, "A", "A", 103, 2, 6),     # mid 101.5
    (60_500 * MS, "A", "B", 98, 1, 7),    # the feed's end: 60 s after 1 s is past it
]
# Markouts in ticks at 1ms, 10ms, 100ms, 1s, 10s, 60s: the buy of 2 at 100 (200 ms) and the
# sell of 1 at 100 (1 s).
BUY = [0.0, -0.5, 0.5, 1.5, 1.5, 1.5]
SELL = [-0.5, -0.5, -0.5, -1.5, -1.5, math.nan]


class BidThenSell(Strategy):
    def on_start(self, ctx):
        ctx.set_timer(1 * MS, every_tick=True)

    def on_timer(self, ctx):
        if ctx.now == 1 * MS:
            ctx.place_limit("B", 100, 2)
            ctx.set_timer(999 * MS, every_tick=True)
        else:
            ctx.place_market("A", 1)
            ctx.set_timer(None)


@pytest.fixture(scope="module")
def hand_run():
    return backtest(feed_of(MARKOUT_DAY), BidThenSell(), multiplier=100)


def close(a, b):
    return all((math.isnan(x) and math.isnan(y)) or abs(x - y) < 1e-9 for x, y in zip(a, b))


def test_each_fill_carries_its_markouts_queue_ahead_and_wait(hand_run):
    fills = hand_run.fills
    assert [(str(f["side"]), int(f["size"]), bool(f["taker"])) for f in fills] == \
        [("B", 2, False), ("A", 1, True)]
    buy, sell = fills
    assert close([buy[f"markout_ticks_{h}"] for h in MARKOUT_NAMES], BUY)
    assert close([sell[f"markout_ticks_{h}"] for h in MARKOUT_NAMES], SELL)
    assert buy["markout_1s"] == pytest.approx(1.5 * 2)  # ticks x lots x tick value
    assert (buy["queue_ahead_arrival"], buy["queue_ahead_fill"]) == (3, 2)
    assert buy["wait_ns"] == 199 * MS
    assert (sell["queue_ahead_arrival"], sell["queue_ahead_fill"], sell["wait_ns"]) == (-1, -1, 0)


def test_summary_averages_markouts_by_lots_per_side_and_role(hand_run):
    summary = hand_run.summary
    weighted = [(2 * b + s) / 3 if not math.isnan(s) else b for b, s in zip(BUY, SELL)]
    assert close(summary["markouts_ticks"].values(), weighted)
    assert list(summary["markouts_ticks"]) == list(MARKOUT_NAMES)
    assert close(summary["markouts_ticks_buy"].values(), BUY)
    assert close(summary["markouts_ticks_maker"].values(), BUY)
    assert close(summary["markouts_ticks_sell"].values(), SELL)
    assert close(summary["markouts_ticks_taker"].values(), SELL)


def test_run_figures_of_the_hand_day(hand_run):
    summary = hand_run.summary
    assert (summary["lots_sent"], summary["fill_ratio"], summary["cancels_per_fill"]) == (3, 1, 0)
    assert summary["maker_share"] == pytest.approx(2 / 3)
    assert (summary["turnover_lots"], summary["turnover_notional"]) == (3, 300.0)
    assert summary["pnl_per_lot"] == pytest.approx(summary["pnl_net"] / 3)
    assert summary["notes"] == []


@pytest.mark.parametrize(("times", "expected"), [
    pytest.param([-1], [math.nan], id="before-the-first-event"),
    pytest.param([0, 5, 10], [100.0, 100.0, 100.5], id="state-after-every-row-of-a-time"),
    pytest.param([20], [100.5], id="empty-side-keeps-the-last-mid"),
    pytest.param([30, 31], [101.0, math.nan], id="after-the-end"),
])
def test_mid_at_a_time(times, expected):
    feed = feed_of([(0, "A", "B", 99, 1, 1), (0, "A", "A", 101, 1, 2),
                    (10, "A", "B", 100, 1, 3), (10, "A", "A", 102, 1, 4),
                    (10, "C", "A", 102, 1, 4), (20, "C", "A", 101, 1, 2),
                    (30, "A", "A", 102, 1, 5)])
    tops = market_tops(feed)
    assert close(mids_at(tops, np.array(times), 30), expected)


def test_market_tops_keep_one_state_per_time_and_changes_only():
    feed = feed_of([(0, "A", "B", 99, 1, 1), (0, "A", "A", 101, 1, 2),
                    (5, "A", "B", 98, 1, 3),                          # no change of the top
                    (10, "A", "B", 100, 1, 4), (10, "C", "B", 100, 1, 4)])  # back to 99/101
    tops = market_tops(feed)
    assert tops.tolist() == [(0, 99, 101)]


@pytest.mark.parametrize(("rows", "reason"), [
    pytest.param([(0, "A", "B", 99, 1, 1), (5, "A", "B", 98, 1, 2)], "ask side", id="no-asks"),
    pytest.param([(0, "A", "A", 99, 1, 1), (5, "C", "A", 99, 1, 1)], "bid side", id="no-bids"),
    pytest.param([(0, "A", "B", 99, 1, 1), (5, "C", "B", 99, 1, 1), (6, "A", "A", 100, 1, 2)],
                 "at the same time", id="sides-never-together"),
])
def test_an_idle_run_on_a_one_sided_feed_says_why(rows, reason):
    result = backtest(feed_of(rows), Strategy())
    assert result.summary["fills"] == 0
    assert len(result.summary["notes"]) == 1 and reason in result.summary["notes"][0]


def test_sharpe_and_sortino_of_known_returns():
    returns = np.array([1.0, -1.0, 2.0, 0.0])
    sharpe, sortino = sharpe_sortino(returns)
    scale = math.sqrt(INTERVALS_PER_YEAR)
    assert sharpe == pytest.approx(0.5 / np.std(returns, ddof=1) * scale)
    assert sortino == pytest.approx(0.5 / math.sqrt(1 / 4) * scale)
    assert all(math.isnan(x) for x in sharpe_sortino(np.array([1.0])))


def test_interval_returns_are_sparse_and_their_ratios_count_the_quiet_intervals():
    from matching_engine.results.quality import interval_pnl

    equity = np.zeros(5, [("ts_ns", np.int64), ("pnl_net", np.float64)])
    equity["ts_ns"] = [0, 5, 10, 35, 70]
    equity["pnl_net"] = [0.0, 1.0, 2.0, -1.0, 4.0]
    returns, intervals = interval_pnl(equity, 0, 70, interval_ns=10)
    # Ends 10, 20, ..., 70: PnL 2, 2, 2, -1, -1, -1, 4.
    assert intervals == 7 and returns.tolist() == [2.0, -3.0, 5.0]
    dense = np.array([2.0, 0.0, 0.0, -3.0, 0.0, 0.0, 5.0])
    assert sharpe_sortino(returns, intervals) == pytest.approx(sharpe_sortino(dense))
    # A mark far in the future costs nothing more than its own row (it ends no whole interval).
    equity["ts_ns"][-1] = 2**62
    returns, intervals = interval_pnl(equity, 0, 2**62, interval_ns=10)
    assert intervals == 2**62 // 10 and returns.tolist() == [2.0, -3.0]


def test_drawdown_span_finds_the_peak_and_trough_times():
    equity = np.zeros(5, [("ts_ns", np.int64), ("pnl_net", np.float64)])
    equity["ts_ns"] = [10, 20, 30, 40, 50]
    equity["pnl_net"] = [1.0, 3.0, 2.0, -0.5, 2.5]
    assert drawdown_span(equity) == (3.5, 20, 40)
    equity["pnl_net"] = [0.0, 1.0, 2.0, 2.0, 3.0]
    assert drawdown_span(equity) == (0.0, None, None)


@needs(AAPL_HOUR)
def test_markouts_of_the_aapl_hour_match_a_plain_computation_from_the_marks():
    from matching_engine.files import backtest_file

    result = backtest_file(AAPL_HOUR)
    fills = result.fills
    assert len(fills) > 20
    from matching_engine.files import read_feed
    feed, _ = read_feed(AAPL_HOUR)
    # Executions change no book (the cancel after each does): the exact module, which takes
    # no executions, marks best bid + ask after every row of the rest.
    keep = feed.action != ord("F")
    columns = [np.ascontiguousarray(column[keep]) for column in feed.columns()]
    _, mark_ts, mark_sums = mec.MatchingEngineCpp().apply_events_batch_with_marks(*columns)
    mark_ts, mids = np.frombuffer(mark_ts, "<i8"), np.frombuffer(mark_sums, "<i8") / 2
    end = int(feed.ts_ns[-1])
    sign = np.where(fills["side"] == "B", 1, -1)
    for name, span in zip(MARKOUT_NAMES, (MS, 10 * MS, 100 * MS, 10**9, 10**10, 6 * 10**10)):
        later = mids[np.searchsorted(mark_ts, fills["ts_ns"] + span, side="right") - 1]
        expected = np.where(fills["ts_ns"] + span <= end,
                            sign * (later - fills["price_ticks"]), np.nan)
        np.testing.assert_allclose(fills[f"markout_ticks_{name}"], expected, equal_nan=True)
        lots = fills["size"][~np.isnan(expected)]
        average = np.dot(expected[~np.isnan(expected)], lots) / lots.sum()
        assert result.summary["markouts_ticks"][name] == pytest.approx(average)


def test_fills_table_reads_in_clock_time(hand_run):
    from matching_engine.results.report import fills_table

    lines = [re.split(r"\s{2,}", line.strip()) for line in fills_table(hand_run).splitlines()]
    assert lines[0][:5] == ["time", "side", "price (ticks)", "price (currency)", "lots"]
    assert lines[1] == ["00:00:00.200000", "B", "100", "1.00", "2", "maker", "3", "2",
                        "0.199000", "0", "2", "+0.00", "-0.50", "+0.50", "+1.50", "+1.50",
                        "+1.50"]
    assert lines[2] == ["00:00:01.000000", "A", "100", "1.00", "1", "taker", "-", "-",
                        "0.000000", "0", "1", "-0.50", "-0.50", "-0.50", "-1.50", "-1.50", "-"]
    # A sell whose price the mid later equals has a markout of nothing, not of minus nothing.
    fills = hand_run.fills.copy()
    fills["markout_ticks_1ms"][1] = -0.0
    assert fills_table(replace(hand_run, fills=fills)).splitlines()[2].split()[11] == "+0.00"
    # Without a tick size, prices are in ticks alone.
    unknown = replace(hand_run, config={**hand_run.config, "tick_size": None})
    assert "currency" not in fills_table(unknown).splitlines()[0]


def test_equity_marks_carry_the_resting_own_quotes(hand_run):
    equity = hand_run.equity
    # Sent at 1 ms, the bid rests from its arrival at 1 ms (the later mark of that time) to
    # its fill at 200 ms.
    resting = (equity["ts_ns"] > 1 * MS) & (equity["ts_ns"] < 200 * MS)
    assert resting.sum() > 2 and (equity["quote_bid_ticks"][resting] == 100).all()
    at_one = equity["quote_bid_ticks"][equity["ts_ns"] == 1 * MS]
    assert np.isnan(at_one[0]) and at_one[-1] == 100
    assert np.isnan(equity["quote_bid_ticks"][equity["ts_ns"] >= 200 * MS]).all()
    assert np.isnan(equity["quote_ask_ticks"]).all()  # its sell went at market


@pytest.mark.parametrize(("rows", "reason"), [
    pytest.param([(0, "A", "B", 99, 1, 1), (0, "A", "A", 101, 1, 2)], "the feed spans no time",
                 id="one-instant"),
    pytest.param([(0, "A", "B", 99, 1, 1), (5, "A", "B", 98, 1, 2)],
                 "the book never had both sides", id="one-sided"),
    pytest.param([(0, "A", "B", 99, 1, 1), (0, "A", "A", 101, 1, 2), (5, "A", "B", 98, 1, 3)],
                 "the mid never moved and nothing traded", id="flat"),
])
def test_a_feed_with_nothing_to_plot_says_why_in_the_title(rows, reason, tmp_path):
    pytest.importorskip("matplotlib", reason="plots need the plot extra")
    from matching_engine.results.report import plot, unplottable

    result = backtest(feed_of(rows), Strategy())
    assert unplottable(result) == reason
    plot(result, tmp_path / "empty.png")
    assert (tmp_path / "empty.png").read_bytes()[:4] == b"\x89PNG"


def test_plot_of_the_hand_day_with_crossed_stretches(hand_run, tmp_path):
    pytest.importorskip("matplotlib", reason="plots need the plot extra")
    from matching_engine.results.report import plot, unplottable

    assert unplottable(hand_run) == ""
    plot(hand_run, tmp_path / "day.png", crossed=[(205 * MS, 250 * MS)])
    assert (tmp_path / "day.png").stat().st_size > 20_000
