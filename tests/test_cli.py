"""The command line, run as users run it: `python -m matching_engine backtest ...` in a fresh
process, checked by exit status, output and the files it writes. Also the example strategy."""

import json
import runpy
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from matching_engine import Feed
from matching_engine.files import (flatten_time_ns, guess_format, lobster_orderbook_path,
                                   parse_flatten_at, synthetic_day)

pytestmark = pytest.mark.python_logic

ROOT = Path(__file__).resolve().parent.parent
SMALL_DAY = ["--events", "20000"]


def command(*arguments, cwd=ROOT):
    return subprocess.run([sys.executable, "-m", "matching_engine", *arguments], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_help_describes_every_option():
    done = command("backtest", "--help")
    assert done.returncode == 0
    for option in ("--format", "--tick-size", "--latency-us", "--cancel-latency-us",
                   "--maker-fee", "--taker-fee", "--fee-unit", "--multiplier", "--param",
                   "--plot", "--json", "--events", "--date", "--instrument", "--time-zone",
                   "--report", "--report-standalone"):
        assert option in done.stdout
    assert "max_queue_ahead=1000" in done.stdout  # --param lists the defaults
    top = command("--help")
    assert top.returncode == 0 and "backtest" in top.stdout


@pytest.mark.slow
def test_backtest_of_the_synthetic_day_writes_summary_json_and_plot(tmp_path):
    done = command("backtest", *SMALL_DAY, "--latency-us", "20", "--maker-fee", "-0.001",
                   "--taker-fee", "0.003", "--param", "max_queue_ahead=1500", "size=2",
                   "--plot", str(tmp_path / "day.png"), "--json", str(tmp_path / "day.json"))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bar without a terminal
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["instrument", "SYNTH"]
    assert ["feed", "events", "20,000"] in [line.split() for line in lines]
    figures = lines[:lines.index("")]  # then the markouts, by horizon
    assert len({len(line) for line in figures}) == 1
    markouts = lines[lines.index("") + 1:lines.index("") + 7]
    assert markouts[0].split() == ["markout", "(ticks)", "+1ms", "+10ms", "+100ms", "+1s",
                                   "+10s", "+60s"]
    assert [line.split()[0] for line in markouts[1:]] == ["all", "buys", "sells", "maker",
                                                         "taker"]
    written = json.loads((tmp_path / "day.json").read_text())
    summary = written["summary"]
    for key in ("events", "fills", "position", "pnl_net", "fees", "max_drawdown",
                "events_per_second"):
        assert key in summary
    assert summary["events"] == 20_000
    assert written["config"]["latency_ns"] == 20_000
    assert written["config"]["params"]["max_queue_ahead"] == 1500
    assert written["config"]["params"]["size"] == 2  # several k=v after one --param
    assert set(summary["markouts_ticks"]) == {"1ms", "10ms", "100ms", "1s", "10s", "60s"}
    assert (tmp_path / "day.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
def test_reports_share_their_plotting_script_unless_standalone(tmp_path):
    pytest.importorskip("plotly", reason="the report extra (plotly) is not installed")
    from matching_engine.results.html_report import plotly_script_name

    script = plotly_script_name()
    for name in ("one.html", "two.html"):
        done = command("backtest", *SMALL_DAY, "--report", str(tmp_path / name))
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == (f"report written to {tmp_path / name} "
                                                f"(its script {script} beside it)")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["one.html", script, "two.html"]
    alone = tmp_path / "alone"
    alone.mkdir()
    done = command("backtest", *SMALL_DAY, "--report", str(alone / "day.html"),
                   "--report-standalone")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"report written to {alone / 'day.html'}"
    assert [path.name for path in alone.iterdir()] == ["day.html"]
    shared, standalone = ((folder / name).stat().st_size
                          for folder, name in ((tmp_path, "one.html"), (alone, "day.html")))
    assert standalone - shared > 4_000_000  # the script, written into the page


def test_a_saved_feed_is_read_by_its_name(tmp_path):
    synthetic_day(5_000, seed=2).save(tmp_path / "day.npz")
    done = command("backtest", str(tmp_path / "day.npz"), "--tick-size", "0.25")
    assert done.returncode == 0, done.stderr
    assert "tick value (per lot)" in done.stdout and "0.25" in done.stdout


@pytest.mark.parametrize(("arguments", "message"), [
    pytest.param(["backtest", *SMALL_DAY, "--param", "sise=2"],
                 "unknown parameter 'sise' of QueueAwareQuoter; valid: size, max_position, "
                 "max_queue_ahead, timer_ms, on_touch, post_only, use_modify, wake_on_size, "
                 "heartbeat_ms", id="unknown-parameter-lists-the-valid-ones"),
    pytest.param(["backtest", *SMALL_DAY, "--param", "size=big"],
                 "parameter size takes int values, got 'big'", id="parameter-of-the-wrong-type"),
    pytest.param(["backtest", "README.md"], "cannot tell the format of README.md from its "
                 "name; give --format (lobster, dbn, feed)", id="file-name-without-a-format"),
    pytest.param(["backtest", "none.npz"], "no such file: none.npz", id="missing-file"),
    pytest.param(["backtest", "tests"], "not a file: tests", id="folder-as-file"),
    pytest.param(["backtest", *SMALL_DAY, "--param", "size=0"], "need 1 <= size <= "
                 "max_position, got size 0", id="parameter-refused-by-the-strategy"),
    pytest.param(["backtest", *SMALL_DAY, "--plot", "/nonexistent/dir/x.png"],
                 "--plot /nonexistent/dir/x.png: no directory /nonexistent/dir",
                 id="plot-folder-missing"),
    pytest.param(["backtest", *SMALL_DAY, "--report", "tests"], "--report tests: is a "
                 "directory", id="report-path-is-a-folder"),
    pytest.param(["backtest", *SMALL_DAY, "--report-standalone"],
                 "--report-standalone applies only with --report", id="standalone-without-report"),
    pytest.param(["backtest", *SMALL_DAY, "--time-zone", "Mars/Olympus"],
                 "unknown time zone 'Mars/Olympus'", id="unknown-time-zone"),
    pytest.param(["backtest", *SMALL_DAY, "--date", "2012-06-21"],
                 "--date applies to LOBSTER files only", id="date-without-lobster"),
    pytest.param(["backtest", "--bogus"], "unrecognized arguments: --bogus",
                 id="unknown-option"),
    pytest.param(["backtest", "--latency-us", "-1"], "latencies must be finite and not negative",
                 id="negative-latency"),
    pytest.param(["backtest", "--latency-us", "nan"], "latencies must be finite and not negative",
                 id="latency-not-a-number"),
    pytest.param(["backtest", "--tick-size", "inf"],
                 "--multiplier and --tick-size must be positive and finite",
                 id="infinite-tick-size"),
    pytest.param(["backtest", "--fee-unit", "pct"], "invalid choice: 'pct'",
                 id="unknown-fee-unit"),
    pytest.param(["backtest", "x.npz", "--events", "10"],
                 "--events takes a positive count and applies only without FILE",
                 id="events-with-a-file"),
    pytest.param([], "the following arguments are required: COMMAND", id="no-command"),
    pytest.param(["backtest", "--feed-latency-us", "nan"],
                 "argument --feed-latency-us: feed_latency_us takes microseconds, 'data' or "
                 "'data+N', got 'nan'", id="feed-latency-not-a-number"),
    pytest.param(["backtest", "--feed-latency-us", "data+"],
                 "argument --feed-latency-us: feed_latency_us takes microseconds, 'data' or "
                 "'data+N', got 'data+'", id="feed-latency-data-plus-nothing"),
    pytest.param(["backtest", "--flatten-at", "soon"], "a close-out time is HH:MM[:SS] or "
                 "seconds before the feed's end, got 'soon'", id="close-out-time"),
])
def test_usage_errors_exit_with_2(arguments, message):
    done = command(*arguments)
    assert done.returncode == 2
    assert message in done.stderr
    assert done.stderr.count("\n") == 1  # one line, not the usage block
    assert done.stdout == ""


def test_one_instrument_of_a_dbn_file_of_several_by_symbol_in_a_zone_given(tmp_path):
    pytest.importorskip("databento_dbn", reason="DBN files need the dbn extra")
    from test_loaders_dbn import TWO, write

    path = write(tmp_path / "two.dbn", TWO, symbols={"ESH4": 7, "ESM4": 8})
    done = command("backtest", str(path), "--instrument", "ESH4", "--time-zone", "Asia/Tokyo")
    assert done.returncode == 0, done.stderr
    rows = [line.split() for line in done.stdout.splitlines()]
    assert ["instrument", "ESH4"] in rows and ["time", "zone", "Asia/Tokyo"] in rows
    assert ["first", "event", "09:00:00.000"] in rows  # 1 ns after the epoch, in Tokyo
    assert "note: load warning: 1 of 3 rows dropped (1 other instrument)" in done.stdout
    several = command("backtest", str(path))
    assert several.returncode == 1 and "holds several instruments" in several.stderr


def test_failed_runs_exit_with_1_and_one_line(tmp_path):
    day = synthetic_day(3_000, seed=2)
    action = day.action.copy()
    action[2_000] = ord("Q")
    broken = Feed(day.ts_ns, action, day.side, day.price_ticks, day.size, day.order_id,
                  tick_size=0.01)
    broken.save(tmp_path / "broken.npz")
    done = command("backtest", str(tmp_path / "broken.npz"))
    assert done.returncode == 1
    assert done.stderr == ("error: feed row 2000: row 2000: action 'Q' is not one of 'A', 'C', "
                           "'M', 'T', 'F', 'R', 'S'\n")


@pytest.mark.parametrize(("name", "format"), [
    pytest.param("glbx-mdp3-20240102.mbo.dbn.zst", "dbn", id="zstd-dbn"),
    pytest.param("day.DBN", "dbn", id="dbn-in-capitals"),
    pytest.param("AAPL_2012-06-21_34200000_57600000_message_10.csv", "lobster",
                 id="lobster-message-file"),
    pytest.param("saved.npz", "feed", id="saved-feed"),
])
def test_format_from_the_file_name(name, format):
    assert guess_format(name) == format


def test_lobster_orderbook_file_found_beside_the_messages(tmp_path):
    messages = tmp_path / "AAPL_2012-06-21_34200000_57600000_message_10.csv"
    book = tmp_path / "AAPL_2012-06-21_34200000_57600000_orderbook_10.csv"
    messages.touch()
    assert lobster_orderbook_path(messages) is None
    book.touch()
    assert lobster_orderbook_path(messages) == str(book)


def test_user_strategy_example_runs():
    example = runpy.run_path(str(ROOT / "examples" / "user_strategy.py"))
    result = example["main"](events=50_000)
    assert result.summary["fills"] > 0
    assert result.summary["taker_fills"] == result.summary["fills"]
    assert np.abs(result.fills["position"]).max() <= 5


@pytest.mark.parametrize(("text", "parsed"), [
    ("15:55", (True, 57_300.0)),
    ("09:30:00.5", (True, 34_200.5)),
    ("300", (False, 300.0)),
    ("0.25", (False, 0.25)),
    ("24:00", None), ("15:60", None), ("15:5.5", None), ("-5", None), ("nan", None),
    ("inf", None), ("1:2:3:4", None), ("", None),
])
def test_close_out_times(text, parsed):
    if parsed is None:
        with pytest.raises(ValueError, match="a close-out time is HH:MM"):
            parse_flatten_at(text)
    else:
        assert parse_flatten_at(text) == parsed


def test_close_out_time_on_the_feed_clock():
    day = 19_000 * 86_400 * 10**9  # an epoch midnight
    feed = Feed.from_columns([day + 10**9, day + 60_000 * 10**9], b"AA", b"BA", [100, 101],
                             [1, 1], [1, 2])
    assert flatten_time_ns("00:10", feed) == day + 600 * 10**9
    assert flatten_time_ns("30", feed) == day + 59_970 * 10**9


def test_close_out_leaves_no_position(tmp_path):
    done = command("backtest", *SMALL_DAY, "--flatten-at", "600", "--json",
                   str(tmp_path / "day.json"))
    assert done.returncode == 0, done.stderr
    assert "PnL closed against the book" in done.stdout
    summary = json.loads((tmp_path / "day.json").read_text())["summary"]
    assert summary["position"] == 0
    assert summary["pnl_liquidation"] == pytest.approx(summary["pnl_net"])
