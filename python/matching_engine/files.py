"""Feed files: their formats, loading one, and backtesting the default strategy on one.

`backtest_file` returns plain, picklable data, so it serves as a sweep's task as it is.
"""

from __future__ import annotations

import math
import os
import re
import sys
from dataclasses import replace
from typing import Any

from matching_engine.data.feed import Feed, check_tick_size
from matching_engine.results.result import BacktestResult
from matching_engine.run.latency import DataLatency, data
from matching_engine.run.runner import backtest
from matching_engine.strategies import QueueAwareQuoter, parse_params, strategy_params

SYNTHETIC_EVENTS = 1_000_000
FORMATS = ("lobster", "dbn", "feed")


def synthetic_day(events: int = SYNTHETIC_EVENTS, seed: int = 0) -> Feed:
    """The seeded synthetic day the command backtests when given no file."""
    from matching_engine.data import synthetic

    return synthetic.generate(events, seed=seed)


def guess_format(path: str | os.PathLike[str]) -> str:
    """The format a file's name implies: .dbn or .dbn.zst -> dbn, *_message_*.csv -> lobster,
    .npz -> feed. Raises ValueError when the name says nothing."""
    name = os.path.basename(os.fspath(path)).lower()
    if name.endswith((".dbn", ".dbn.zst")):
        return "dbn"
    if name.endswith(".csv") and "_message_" in name:
        return "lobster"
    if name.endswith(".npz"):
        return "feed"
    raise ValueError(f"cannot tell the format of {os.fspath(path)} from its name; "
                     f"give --format ({', '.join(FORMATS)})")


def lobster_orderbook_path(message_path: str | os.PathLike[str]) -> str | None:
    """The LOBSTER orderbook file beside a message file (the name with "message" replaced by
    "orderbook"), when it exists."""
    directory, name = os.path.split(os.fspath(message_path))
    candidate = os.path.join(directory, name.replace("_message_", "_orderbook_"))
    return candidate if candidate != os.fspath(message_path) and os.path.exists(candidate) else None


def _loader(name: str) -> Any:
    """The package's loader of that name, imported only when a file needs it."""
    import matching_engine

    loader = getattr(matching_engine, name, None)
    if loader is None:
        raise RuntimeError(f"this installation of matching_engine has no {name}")
    return loader


def lobster_date(path: str | os.PathLike[str]) -> str | None:
    """The date a LOBSTER file's name holds (TICKER_YYYY-MM-DD_...), when it holds one."""
    found = re.match(r"^[^_]+_(\d{4}-\d{2}-\d{2})_", os.path.basename(os.fspath(path)))
    return found.group(1) if found else None


def read_feed(path: str | os.PathLike[str], format: str | None = None,
              tick_size: float | None = None, date: str | None = None,
              instrument: int | str | None = None) -> tuple[Feed, Any]:
    """Reads a feed file in the given (or guessed) format: (feed, the loader's LoadReport, or
    None for a saved Feed). A LOBSTER file is dated by `date`, else by its name when that
    holds one; instrument chooses one of a DBN file's instruments."""
    format = format or guess_format(path)
    if format == "feed":
        feed = Feed.load(path)
        return (feed if tick_size is None else replace(feed, tick_size=tick_size)), None
    if format == "lobster":
        loaded: tuple[Feed, Any] = _loader("load_lobster")(
            path, lobster_orderbook_path(path), tick_size=tick_size,
            date=date or lobster_date(path))
        return loaded
    if format == "dbn":
        loaded = _loader("load_dbn")(path, tick_size=tick_size, instrument=instrument)
        return loaded
    raise ValueError(f"unknown format {format!r}; one of {', '.join(FORMATS)}")


def parse_flatten_at(text: str) -> tuple[bool, float]:
    """A close-out time as (is a clock time, seconds): "15:55" or "15:55:30.5" is a time of
    day on the feed's clock, a plain number is seconds before the feed's last event.
    Raises ValueError for anything else."""
    parts = text.strip().split(":")
    try:
        numbers = [float(part) for part in parts]
    except ValueError:
        numbers = []
    if len(parts) == 1 and numbers and numbers[0] >= 0 and math.isfinite(numbers[0]):
        return False, numbers[0]
    if (len(numbers) in (2, 3) and all(n >= 0 and n == n for n in numbers)
            and all(n.is_integer() for n in numbers[:2]) and numbers[0] < 24
            and all(n < 60 for n in numbers[1:])):
        seconds = numbers[0] * 3600 + numbers[1] * 60 + (numbers[2] if len(numbers) == 3 else 0)
        return True, seconds
    raise ValueError(f"a close-out time is HH:MM[:SS] or seconds before the feed's end, "
                     f"got {text!r}")


def flatten_time_ns(text: str, feed: Feed) -> int:
    """The feed time of a close-out time (parse_flatten_at): a clock time falls on the day of
    the feed's last event, on the feed's clock (UTC for epoch times)."""
    clock, seconds = parse_flatten_at(text)
    last = int(feed.ts_ns[-1])
    if not clock:
        return last - round(seconds * 1e9)
    day = last - last % 86_400_000_000_000
    return day + round(seconds * 1e9)


def load_feed(path: str | os.PathLike[str], format: str | None = None,
              tick_size: float | None = None) -> Feed:
    """Reads a feed file in the given (or guessed) format; the loaders' reports are dropped."""
    return read_feed(path, format, tick_size)[0]


def load_notes(report: Any) -> list[str]:
    """What a person should know of a load: the report's notes, and its counts of rows
    dropped and of ids the file never added, as warnings."""
    if report is None:
        return []
    notes = [f"load: {note}" for note in report.notes]
    dropped = sum(report.dropped.values())
    if dropped:
        reasons = ", ".join(f"{n:,} {reason}" for reason, n in report.dropped.items())
        notes.append(f"load warning: {dropped:,} of {report.rows_read:,} rows dropped "
                     f"({reasons})")
    if report.unknown_ids:
        notes.append(f"load warning: {report.unknown_ids:,} rows name orders the file "
                     f"never added")
    return notes


def feed_latency_leg(value: float | str) -> int | DataLatency:
    """The market-data leg of a number of microseconds, "data" or "data+N" (the feed's own
    receive times plus N microseconds) as backtest takes it; ValueError otherwise."""
    if not isinstance(value, str):
        return round(_microseconds("feed_latency_us", value) * 1_000)
    head, plus, extra = value.replace(" ", "").partition("+")
    try:
        number = float(extra if head == "data" else value) if extra or head != "data" else 0.0
    except ValueError:
        number = math.nan
    if math.isnan(number) or (head == "data" and plus and not extra):
        raise ValueError(f"feed_latency_us takes microseconds, 'data' or 'data+N', got "
                         f"{value!r}")
    microseconds = round(_microseconds("feed_latency_us", number) * 1_000)
    return data(microseconds) if head == "data" else microseconds


def _microseconds(option: str, value: float) -> float:
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(f"{option} must be a finite number of microseconds, not negative; "
                         f"got {value!r}")
    return value


def backtest_file(path: str | os.PathLike[str] | None, *, format: str | None = None,
                  tick_size: float | None = None, latency_us: float = 0.0,
                  cancel_latency_us: float | None = None,
                  modify_latency_us: float | None = None,
                  feed_latency_us: float | str = 0.0,
                  response_latency_us: float = 0.0, maker_fee: float = 0.0,
                  taker_fee: float = 0.0, fee_unit: str = "lot", multiplier: float = 1.0,
                  params: Any = None, events: int = SYNTHETIC_EVENTS,
                  flatten_at: str | None = None, progress: bool = False,
                  date: str | None = None, instrument: int | str | None = None,
                  time_zone: str | None = None) -> BacktestResult:
    """Loads a feed file (None: the seeded synthetic day of `events` events) and backtests the
    default strategy, QueueAwareQuoter, with `params` ("k=v" strings or a dict) on it.
    Latencies are in microseconds; flatten_at closes out at a clock time or seconds before
    the end (parse_flatten_at); progress shows what is happening on stderr. date dates a
    LOBSTER file (by default the date in its name), instrument picks one of a DBN file's, and
    time_zone is the zone of the summary's clock times (by default the venue's). The load
    report's notes and warnings lead the summary's notes; config["load_report"] holds it.
    ValueError for a tick size that is not positive and finite or a latency that is negative
    or not finite. feed_latency_us may be "data" or "data+N": the file's own receive times
    (DBN's ts_recv beside ts_event), plus N microseconds."""
    check_tick_size(tick_size)
    feed_leg = feed_latency_leg(feed_latency_us)
    for option, latency in (("latency_us", latency_us), ("cancel_latency_us", cancel_latency_us),
                            ("modify_latency_us", modify_latency_us),
                            ("response_latency_us", response_latency_us)):
        if latency is not None and not (math.isfinite(latency) and latency >= 0):
            raise ValueError(f"{option} must be a finite number of microseconds, not negative; "
                             f"got {latency!r}")
    values = parse_params(QueueAwareQuoter, params)
    strategy = QueueAwareQuoter(**values)
    if progress and path is None:
        print(f"making the synthetic day of {events:,} events...", file=sys.stderr)
    report = None
    if path is None:
        feed = synthetic_day(events)
        if tick_size is not None:
            feed = replace(feed, tick_size=tick_size)
    else:
        feed, report = read_feed(path, format, tick_size, date, instrument)
    cancel_ns = None if cancel_latency_us is None else round(cancel_latency_us * 1_000)
    modify_ns = None if modify_latency_us is None else round(modify_latency_us * 1_000)
    result = backtest(feed, strategy, latency_ns=round(latency_us * 1_000),
                      cancel_latency_ns=cancel_ns, modify_latency_ns=modify_ns,
                      feed_latency_ns=feed_leg,
                      response_latency_ns=round(response_latency_us * 1_000),
                      maker_fee=maker_fee, taker_fee=taker_fee, fee_unit=fee_unit,
                      multiplier=multiplier,
                      flatten_at_ns=None if flatten_at is None else flatten_time_ns(flatten_at,
                                                                                    feed),
                      progress=progress, time_zone=time_zone)
    result.summary["notes"] = load_notes(report) + result.summary.get("notes", [])
    result.config["file"] = None if path is None else os.fspath(path)
    result.config["params"] = {**strategy_params(QueueAwareQuoter), **values}
    result.config["load_report"] = "" if report is None else str(report)
    return result
