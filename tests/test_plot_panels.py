"""What the time panels show, worked by hand: the market band and the mid inside it, steps of
the quotes and the position, the price axis fitted to the shown time, fill markers that shrink
with their number, prices in currency; and the PNG drawn from them, undated days without
a 1970."""

import math

import numpy as np
import pytest

from matching_engine import Feed, Strategy, backtest
from matching_engine.results.panels import (FEW_FILLS, Steps, change_edges, currency,
                                            fill_marker_scale, market_band, position_steps,
                                            price_panel, tick_decimals, time_axis)
from matching_engine.results.quality import MARKET_DTYPE
from tests.test_fill_quality import MARKOUT_DAY, BidThenSell, feed_of

pytestmark = pytest.mark.python_logic

MS = 1_000_000


def tops(rows):
    market = np.zeros(len(rows), MARKET_DTYPE)
    for i, row in enumerate(rows):
        market[i] = row
    return market


def same(a, b):
    return np.allclose(np.asarray(a, float), np.asarray(b, float), equal_nan=True)


# (ts, best bid, best ask) of the market; -1 an empty side.
TOPS = [(0, 99, 101), (10, 98, 101), (15, -1, 101), (20, 100, 102), (35, 100, 101)]


@pytest.mark.parametrize(("rows", "edges", "low", "high", "mid"), [
    # A stretch keeps the lowest bid and highest ask of the state at its start and every
    # change inside it; the mid is the start's, so it lies inside. A one-sided state carries
    # the last two-sided one.
    pytest.param(TOPS, [0, 10, 20, 30, 40], [99, 98, 100, 100], [101, 101, 102, 102],
                 [100, 99.5, 101, 101], id="lowest-bid-highest-ask-and-the-starting-mid"),
    pytest.param(TOPS, [0, 40], [98], [102], [100], id="one-stretch-keeps-every-spike"),
    pytest.param([(5, -1, 103), (7, 99, 103), (12, 100, 103)], [0, 10, 20],
                 [99, 99], [103, 103], [101, 101], id="before-the-book-has-two-sides"),
    pytest.param([(25, 99, 101)], [0, 10, 20, 30], [np.nan, np.nan, 99], [np.nan, np.nan, 101],
                 [np.nan, np.nan, 100], id="no-two-sided-book-yet-is-nan"),
])
def test_market_band_by_hand(rows, edges, low, high, mid):
    band = market_band(tops(rows), np.array(edges))
    assert band.times_ns.tolist() == edges[:-1]
    assert same(band.low_bid, low) and same(band.high_ask, high) and same(band.mid, mid)


def test_a_band_over_every_change_is_the_top_itself():
    market = tops(TOPS)

    class Axis:
        first_ns, last_ns = 0, 40

    band = market_band(market, change_edges(market, Axis()))
    assert band.times_ns.tolist() == [0, 10, 15, 20, 35]
    assert same(band.low_bid, [99, 98, 98, 100, 100])  # 15: the one-sided book carries 10's
    assert same(band.high_ask, [101, 101, 101, 102, 101])
    assert same(band.mid, [100, 99.5, 99.5, 101, 100.5])


@pytest.mark.parametrize(("bins", "exact_up_to"), [pytest.param(2_000, 0, id="binned"),
                                                   pytest.param(2_000, 10**6, id="every-change")])
def test_the_mid_stays_inside_the_band_of_a_synthetic_day(bins, exact_up_to):
    from matching_engine.files import backtest_file

    result = backtest_file(None, events=20_000)
    band = price_panel(result, time_axis(result), bins, exact_up_to).band
    known = ~np.isnan(band.mid)
    assert known.sum() > 300
    assert (band.low_bid[known] <= band.mid[known]).all()
    assert (band.mid[known] <= band.high_ask[known]).all()
    assert (band.low_bid[known] < band.high_ask[known]).all()  # never crossed


@pytest.mark.parametrize(("times", "values", "end", "expected"), [
    pytest.param([0, 1, 2, 3], [5, 5, 6, 6], 9, ([0, 2, 9], [5, 6, 6]),
                 id="changes-only-drawn-to-the-end"),
    pytest.param([0, 1, 2, 3, 4], [np.nan, 5, 5, np.nan, np.nan], 4, ([1, 3, 4],
                 [5, np.nan, np.nan]), id="no-value-is-a-change-too"),
    pytest.param([0, 4], [1, 2], 4, ([0, 4], [1, 2]), id="a-change-at-the-end"),
])
def test_steps_keep_the_changes(times, values, end, expected):
    steps = Steps.of(np.array(times), np.array(values, float), end)
    assert steps.times_ns.tolist() == expected[0] and same(steps.values, expected[1])


@pytest.fixture(scope="module")
def hand_run():
    return backtest(feed_of(MARKOUT_DAY), BidThenSell(), multiplier=100)


def test_the_position_steps_exactly_at_each_fill(hand_run):
    steps = position_steps(hand_run, time_axis(hand_run))
    assert steps.times_ns.tolist() == [0, 200 * MS, 1000 * MS, 60_500 * MS]
    assert steps.values.tolist() == [0, 2, 1, 1]


def test_the_price_axis_spans_what_the_shown_time_holds(hand_run):
    panel = price_panel(hand_run, time_axis(hand_run), 100, exact_up_to=100)
    # Over the day: bids down to 99, the ask at 103 (from 1.15 s), the fills at 100.
    low, high = panel.y_range(0, 60_500 * MS)
    assert (low, high) == (99 - 1, 103 + 1)  # a margin of a tick at least
    # Up to 1 s: the band from 99/101 to 100/101 and the buy at 100: no 103 yet.
    assert panel.y_range(0, 1_000 * MS) == (98, 102)
    # From 1.2 s: what is in force then (100/103) counts, the earlier band does not.
    assert panel.y_range(1_200 * MS, 60_500 * MS) == (99, 104)
    assert panel.y_range(0, 60_500 * MS) == panel.y_range(-5, 10**15)


@pytest.mark.parametrize(("count", "area", "opacity"), [
    pytest.param(1, 1.0, 1.0, id="one-fill-full"),
    pytest.param(FEW_FILLS, 1.0, 1.0, id="a-few-hundred-full"),
    pytest.param(2 * FEW_FILLS, 0.5, 1.0, id="twice-as-many-half-the-area"),
    pytest.param(4_000, 0.15, 0.5, id="past-the-smallest-they-fade"),
    pytest.param(1_000_000, 0.15, 0.15, id="faint-at-most"),
])
def test_fill_markers_shrink_then_fade_with_their_number(count, area, opacity):
    assert fill_marker_scale(count) == pytest.approx((area, opacity))


def test_many_fills_cover_no_more_than_a_few_hundred():
    counts = [1, 10, 299, 300, 301, 1_000, 2_000, 5_000, 13_000, 20_000, 100_000]
    scales = [fill_marker_scale(count) for count in counts]
    ink = [count * area * opacity for count, (area, opacity) in zip(counts, scales)]
    assert all(amount <= FEW_FILLS * 1.0001 for amount in ink[:-2])
    assert all(b <= a for a, b in zip(scales, scales[1:]) for a, b in zip(a, b))


@pytest.mark.parametrize(("ticks", "tick_size", "text"), [
    pytest.param(58_600, 0.01, "586.00", id="cents"),
    pytest.param(19_241, 0.25, "4,810.25", id="quarter-points"),
    pytest.param(3, 0.5, "1.5", id="halves"),
    pytest.param(123_456_789, 1e-9, "0.123456789", id="nanos"),
    pytest.param(7, None, "", id="unknown-tick-size"),
])
def test_prices_in_currency(ticks, tick_size, text):
    assert currency(ticks, tick_size) == text


def test_tick_decimals():
    assert [tick_decimals(t) for t in (1.0, 0.5, 0.25, 0.01, 0.001, 5.0)] == [0, 1, 2, 2, 3, 0]


def undated(rows):
    feed = feed_of(rows)
    return Feed(*feed.columns(), tick_size=0.01, time_zone="ns after midnight")


# A session of ten minutes from 09:30 as nanoseconds after an undated midnight.
OPEN = 34_200 * 10**9
SESSION = [(OPEN, "A", "B", 99, 5, 1), (OPEN, "A", "A", 101, 5, 2),
           (OPEN + 60 * 10**9, "A", "B", 100, 1, 3), (OPEN + 600 * 10**9, "C", "B", 100, 1, 3)]


def texts(figure):
    figure.canvas.draw()
    found = [text.get_text() for axes in figure.axes
             for text in (*axes.get_xticklabels(), axes.xaxis.get_offset_text(),
                          axes.xaxis.label)]
    return [text for text in found if text]


@pytest.mark.parametrize(("feed", "shown", "hidden"), [
    pytest.param(lambda: undated(SESSION), ["09:35", "(UTC, no date)"], ["1970"],
                 id="undated-day-no-1970"),
    pytest.param(lambda: feed_of(SESSION), ["09:35", "1970-Jan-01", "(UTC, 1970-01-01)"], [],
                 id="an-epoch-day-is-dated"),
])
def test_the_plots_time_axis(feed, shown, hidden):
    pytest.importorskip("matplotlib", reason="plots need the plot extra")
    import matplotlib.pyplot as plt

    from matching_engine.results.report import plot_figure

    figure = plot_figure(backtest(feed(), Strategy()))
    labels = " ".join(texts(figure))
    plt.close(figure)
    assert all(text in labels for text in shown), labels
    assert not any(text in labels for text in hidden), labels


def test_the_plots_price_panel(hand_run):
    pytest.importorskip("matplotlib", reason="plots need the plot extra")
    import matplotlib.pyplot as plt

    from matching_engine.results.report import plot_figure

    figure = plot_figure(hand_run)
    price = figure.axes[0]
    figure.canvas.draw()
    panel = price_panel(hand_run, time_axis(hand_run), 2_000)
    assert price.get_ylim() == pytest.approx(panel.y_range(0, 60_500 * MS))
    mid = next(line for line in price.get_lines() if line.get_label() == "market mid")
    assert same(mid.get_ydata(), np.append(panel.band.mid, panel.band.mid[-1]))
    money = price.child_axes[0]  # the currency axis on the right
    assert "currency, tick 0.01" in money.get_ylabel()
    assert money.get_ylim() == pytest.approx(np.array(price.get_ylim()) * 0.01)
    assert any(label.get_text() == "1.00" for label in money.get_yticklabels())
    plt.close(figure)


def test_many_fills_are_drawn_smaller_and_fainter(hand_run):
    pytest.importorskip("matplotlib", reason="plots need the plot extra")
    import matplotlib.pyplot as plt
    from dataclasses import replace

    from matching_engine.results.report import plot_figure

    def markers(result):
        figure = plot_figure(result)
        drawn = [(float(c.get_sizes().max()), c.get_alpha()) for c in figure.axes[0].collections
                 if c.get_label().startswith(("buys", "sells"))]
        plt.close(figure)
        return drawn

    crowded = replace(hand_run, fills=np.repeat(hand_run.fills, 3_000))
    few, many = markers(hand_run), markers(crowded)
    area, opacity = fill_marker_scale(6_000)
    assert len(few) == len(many) == 2
    assert many[0][0] == pytest.approx(few[0][0] * area) and many[0][1] == pytest.approx(opacity)
    assert few[0][1] in (None, 1.0) and opacity < 0.5
    assert math.isclose(few[0][0], 60.0)  # the largest fill, at full size
