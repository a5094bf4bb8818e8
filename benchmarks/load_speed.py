"""Speed of the loaders on the real sample files: DBN decode and mapping of the ES day in
millions of records per second, and LOBSTER parsing of the AAPL hour in millions of rows per
second, each beside a plain reference measured in the same rounds (numpy's decoding of the
records' six fields into contiguous columns alone; numpy's loadtxt of the same file); and a
LOBSTER day reconciled with its orderbook file beside its load without reconciliation. The
files are third-party samples, found in the folder given (run_benchmarks.py's --data-dir), else
at ROOT/../shared/data or where MATCHING_ENGINE_SAMPLE_DATA points; without them this prints a
note and measures nothing.
"""

import os
import statistics
import time
from pathlib import Path

import numpy as np

from matching_engine import load_dbn, load_lobster
from matching_engine.data.loaders import dbn

ROOT = Path(__file__).resolve().parent.parent
DATA = Path(os.environ.get("MATCHING_ENGINE_SAMPLE_DATA", ROOT.parent / "shared" / "data"))
ES_DAY = Path("dbn") / "esh4-glbx-mdp3-20231225.mbo.dbn.zst"
AAPL_HOUR = Path("lobster") / "AAPL_2012-06-21_34200000_37800000_message_50.csv"
GOOG_DAY = Path("lobster") / "GOOG_2012-06-21_34200000_57600000_message_1.csv"


def seconds(call, *args, **kwargs):
    """(CPU seconds of this thread, wall seconds) of one call."""
    cpu, wall = time.thread_time(), time.perf_counter()
    call(*args, **kwargs)
    return time.thread_time() - cpu, time.perf_counter() - wall


def rounds(calls, runs):
    """Runs the calls in turn, runs times, and returns each one's median (cpu, wall)."""
    timings = {name: [] for name in calls}
    for _ in range(runs):
        for name, call in calls.items():
            timings[name].append(seconds(call))
    return {name: tuple(statistics.median(column) for column in zip(*runs_of))
            for name, runs_of in timings.items()}


def print_rates(title, count, unit, medians, reference):
    print(title)
    for name, (cpu, wall) in medians.items():
        ratio = "" if name == reference else f"  ({medians[reference][0] / cpu:.2f} x "\
                                              f"{reference}, CPU)"
        print(f"  {name:<34} {count / cpu / 1e6:7.1f} M {unit}/s CPU  "
              f"{count / wall / 1e6:7.1f} M {unit}/s wall{ratio}")


def dbn_speed(runs, es_day):
    import databento_dbn

    data = dbn._read_bytes(str(es_day))
    _, report = load_dbn(es_day)
    record = np.dtype(databento_dbn.MBOMsg._dtypes)

    def columns_alone():
        _, _, start = dbn._read_metadata("es", data)
        records = np.frombuffer(data, record, offset=start)
        for name in ("ts_recv", "action", "side", "price", "size", "order_id"):
            np.ascontiguousarray(records[name])

    medians = rounds({
        "records' columns alone": columns_alone,
        "decode + mapping (bytes in memory)": lambda: dbn.load_dbn_bytes(data),
        "load_dbn (read + zstd + all)": lambda: load_dbn(es_day),
    }, runs)
    print_rates(f"DBN MBO, ES day: {report.rows_read:,} records (target: decode + mapping "
                f">= 20 M records/s)", report.rows_read, "records", medians,
                "records' columns alone")


def lobster_speed(runs, aapl_hour):
    _, report = load_lobster(aapl_hour)
    medians = rounds({
        "np.loadtxt of the same file": lambda: np.loadtxt(aapl_hour, delimiter=","),
        "load_lobster": lambda: load_lobster(aapl_hour, tick_size=0.01),
    }, runs)
    print_rates(f"LOBSTER, AAPL hour: {report.rows_read:,} rows", report.rows_read, "rows",
                medians, "np.loadtxt of the same file")


def reconcile_speed(runs, goog_day):
    """A LOBSTER day loaded with its orderbook file, reconciled after every message beside
    the same load without reconciliation (target: within 2x)."""
    orderbook = goog_day.with_name(goog_day.name.replace("_message_", "_orderbook_"))
    _, report = load_lobster(goog_day, orderbook, tick_size=0.01)
    medians = rounds({
        "load_lobster, reconcile=False": lambda: load_lobster(goog_day, orderbook,
                                                              tick_size=0.01, reconcile=False),
        "load_lobster, reconciled": lambda: load_lobster(goog_day, orderbook, tick_size=0.01),
    }, runs)
    print_rates(f"LOBSTER, GOOG level-1 day with its orderbook file: {report.rows_read:,} rows "
                f"(target: reconciled within 2x of unreconciled)", report.rows_read, "rows",
                medians, "load_lobster, reconcile=False")
    plain_cpu, reconciled_cpu = (medians[name][0] for name in medians)
    print(f"  reconciled / unreconciled load time: {reconciled_cpu / plain_cpu:.2f} x (CPU)")
    reconcile_figures(goog_day, orderbook)


def message_ends(message, feed, report):
    """The feed row after each message's events: the loader's own for a reconciled feed, else
    counted from the message types (an execution gives two events, types 6 and 7 none)."""
    if "message_end" in feed.extra:
        return feed.extra["message_end"]
    kinds = np.loadtxt(message, delimiter=",", usecols=1, dtype=np.int64)
    events = np.where(kinds == 4, 2, 1) * (kinds <= 5)
    return report.expanded.get("opening book seed", 0) + np.cumsum(events)


def top_matches(feed, ends, book):
    """How many messages leave the market's best bid and ask (price and size) as the file's."""
    from matching_engine import Engine

    engine, start, matched = Engine(), 0, 0
    for row, end in enumerate(ends):
        engine.replay(feed, start=start, stop=int(end))
        start = int(end)
        bids, asks = engine.book_depth(1)
        ask_price, ask_size, bid_price, bid_size = (int(v) for v in book[row, :4])
        want_bids = [(bid_price, bid_size)] if bid_size else []
        want_asks = [(ask_price, ask_size)] if ask_size else []
        matched += bids == want_bids and asks == want_asks
    return matched


def reconcile_figures(message, orderbook):
    """What reconciliation changes on the day: messages whose top equals the file's, crossed
    rows, the patches, and the default strategy's fills and PnL (beside the PnL of its
    unreconciled fills marked at the file's closing mid)."""
    from matching_engine import backtest
    from matching_engine.data.loaders.lobster import read_orderbook
    from matching_engine.strategies import QueueAwareQuoter

    print("  reconciliation on the day:")
    for reconcile in (False, True):
        feed, report = load_lobster(message, orderbook, tick_size=0.01, reconcile=reconcile)
        book = read_orderbook(str(orderbook), report.rows_read, 100, 0.01)
        matched = top_matches(feed, message_ends(message, feed, report), book)
        summary = backtest(feed, QueueAwareQuoter()).summary
        close_mid = (book[-1, 0] + book[-1, 2]) / 2
        at_file_mid = (summary["cash"] + summary["position"] * close_mid * feed.tick_size
                       - summary["fees"])
        label = "reconciled  " if reconcile else "messages only"
        print(f"    {label}: top equals the file after {matched / report.rows_read:7.2%} of "
              f"messages; crossed after {report.crossed_rows:,} rows "
              f"({report.crossed_seconds / max(report.feed_seconds, 1e-9):.1%} of feed time); "
              f"default strategy {summary['fills']:,} fills, PnL {summary['pnl_net']:,.2f} "
              f"(marked at the file's closing mid {at_file_mid:,.2f})")
        patches = {kind: n for kind, n in report.expanded.items() if kind.startswith("reconcile")}
        if patches:
            print(f"    patches: {patches}; events {sum(report.events.values()):,} = rows "
                  f"mapped {report.rows_mapped:,} + added {sum(report.expanded.values()):,}")


def report(runs=5, data_dir=DATA):
    """Prints the loaders' speeds on the sample files in data_dir, or a note saying which are
    missing."""
    print(f"Load average of the machine: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    for name, measure in ((ES_DAY, dbn_speed), (AAPL_HOUR, lobster_speed),
                          (GOOG_DAY, reconcile_speed)):
        path = Path(data_dir) / name
        if path.exists():
            measure(max(runs, 5), path)
        else:
            print(f"Loader speed skipped: sample file not found: {path}")


if __name__ == "__main__":
    report()
