"""The seeded synthetic day: a realistic market-by-order feed of one instrument over a session.

The generator (native, in the replay extension) keeps its own order book and emits only events
that are valid against it: orders arrive around a fair price that moves in single ticks, most
of them at or near the touch, and never cross the other side; every order gets a lifetime and
most are cancelled (some first modified or partly cancelled) before anything trades them.
An aggressor trades the front of the best queue on the resting side, and each resting order it
reaches gives an execution that names it (`F`, at its price, for the traded size) followed by
its cancel, or, when only part of it traded, a modify down to what is left, which keeps its
place (`C` or `M`, carrying the book change), all at the aggressor's time: as market-by-order
venues send trades. So own orders that the execution passes are filled without changing the
market's orders. `FeedShape(trade_action="T")` writes one trade event per resting order
instead, for replays that need trades (the exact module's batches take no executions).

The default day: a $100.00 stock (10,000 ticks of 0.01) over the session from 09:30 to 16:00.
A million events span about 09:30 to 15:58, about 160,000 of them in the first half hour,
60,000 in each half hour around midday and 115,000 in the last (the activity runs from 4 times
midday's at the open to 3 times at the close). The fair price takes about 30,000 one-tick
steps, and the orders each step leaves stale are pulled within seconds, so the mid follows it:
a daily volatility of about 1.7% (170 ticks), the close within a few hundred ticks of the open.
The spread is one tick about 92% of the time, and the touch holds about 25 lots as a rule.
ts_ns counts nanoseconds after midnight; with a date, nanoseconds since the epoch of that day's
session in New York.

    from matching_engine import Engine
    from matching_engine.data import synthetic
    feed = synthetic.generate(1_000_000, seed=7)
    rows, fills = Engine().replay(feed)

The same seed and shape always give the same feed. `load_or_generate` keeps a feed in a binary
file (layout in `save`) that the C++ benchmark driver reads as well.
"""

from __future__ import annotations

import datetime as dt
import hashlib
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from matching_engine import _replay
from matching_engine.data.feed import COLUMNS, Feed

# Bump when the generated feed changes for a given seed and shape: cached files of another
# version are made again.
GENERATOR_VERSION = 3

TICK_SIZE = 0.01
INSTRUMENT = "SYNTH"
SOURCE = "synthetic"
TIME_ZONE = "ns after midnight"
SESSION_TIME_ZONE = "America/New_York"  # where a dated day's session opens and closes

_MAGIC = b"MBOFEED\x02"
_DAY_NS = 86_400_000_000_000
_LATEST_NS = 2**63 - 1
_LARGEST_SEED = 2**63 - 1  # the file header keeps the seed as an int64


@dataclass(frozen=True)
class FeedShape:
    """What the market looks like. Times are in nanoseconds, prices in ticks, sizes in lots.

    The generator checks the values when it runs and raises ValueError naming a field out of
    range (shares must lie in 0..1, means of times above 0, and so on).
    """

    # The session, as times of day: 09:30 to 16:00. A day of more events than one session
    # holds goes on at the next day's open.
    session_open_ns: int = 34_200_000_000_000
    session_close_ns: int = 57_600_000_000_000
    # Activity (every stream of events, lifetimes included) at the open and at the close,
    # relative to midday, and the fraction of the session over which the extra fades by e.
    open_activity: float = 4.0
    close_activity: float = 3.0
    activity_decay: float = 0.06
    start_price_ticks: int = 10_000  # $100.00 at a tick of 0.01
    first_order_id: int = 7_000_000_001
    # Arrivals (adds, aggressors, moves of the fair price) come as a Poisson stream; the mean
    # gap over the session.
    mean_arrival_gap_ns: float = 49_700_000.0
    # Shares of the arrivals; the rest are adds.
    fair_move_share: float = 0.065
    trade_share: float = 0.06
    # After a move of the fair price, the mean delay before each order it leaves stale (an ask
    # at the fair bid, a bid at the fair ask) is pulled.
    stale_cancel_mean_ns: float = 2_000_000_000.0
    # "F": each resting order an aggressor reaches is executed, then cancelled or modified
    # down to what is left, as market-by-order venues send it; "T": one trade event each.
    trade_action: str = "F"
    # Adds: a geometric distance beyond the touch the fair price implies, so most land there.
    level_decay: float = 0.5  # P(one more tick away)
    max_levels: int = 40
    # Sizes in lots: rounded log-normal, median about 3.
    size_log_mean: float = 1.1
    size_log_sigma: float = 0.9
    max_size: int = 5_000
    # Lifetimes: a mixture of fleeting, medium and patient orders (weight, mean in ns).
    lifetimes: tuple[tuple[float, float], ...] = (
        (0.45, 1_000_000_000.0),
        (0.35, 30_000_000_000.0),
        (0.2, 500_000_000_000.0),
    )
    modify_share: float = 0.25  # of new orders, modified once during their life
    partial_cancel_share: float = 0.1  # of cancels, taking only part of the order
    # Modifies: a smaller size keeps the queue place (as does a larger one); a price move
    # goes to the back of another queue.
    modify_down_share: float = 0.5
    modify_up_share: float = 0.2
    # Aggressors: size in lots relative to a resting order; direction leans toward the fair.
    aggressor_size_factor: float = 1.5
    lean_buy_share: float = 0.85


def generate(events: int, seed: int = 0, shape: FeedShape = FeedShape(),
             date: dt.date | str | None = None) -> Feed:
    """A Feed of exactly `events` rows, the same for the same seed, shape and date.

    tick_size is 0.01, instrument "SYNTH", source "synthetic". Without a date, ts_ns counts
    nanoseconds after midnight (time_zone "ns after midnight"). With a date (a datetime.date
    or "YYYY-MM-DD"), ts_ns counts nanoseconds since the epoch (time_zone "UTC") and the
    session opens and closes at its times of day in New York on that date; a day of more
    events than one session holds goes on 24 hours after each open. Raises ValueError for a
    negative count, a seed outside 0..2**63 - 1, a date that is not one, or a shape field out
    of range, and OverflowError for a day so long that its times leave the int64 range.
    """
    events, seed = _count("events", events), _seed(seed)
    day = None if date is None else _date(date)
    ts_ns, action, side, price_ticks, size, order_id = _replay.synthetic_day(events, seed, shape)
    columns = (action, side, price_ticks, size, order_id)
    if day is None:
        return _day_feed(ts_ns, *columns, seed=seed)
    midnight_ns = _new_york_midnight_ns(day, shape.session_open_ns)
    if events and int(ts_ns[-1]) > _LATEST_NS - midnight_ns:
        raise OverflowError("the synthetic day's clock passed 2**63 - 1 ns since the epoch")
    ts_ns += midnight_ns
    return _day_feed(ts_ns, *columns, seed=seed, time_zone="UTC")


def save(feed: Feed, path: str | os.PathLike[str], seed: int = -1,
         shape: FeedShape | None = None) -> None:
    """Writes the feed's columns: 8 magic bytes, then as int64 the count, the seed, the
    generator version and a digest of the shape that made the feed (0: not given), then the
    columns whole, widest first so that every column starts aligned: ts_ns, price_ticks,
    order_id (int64), size (int32), action, side (uint8). Little-endian.

    The file keeps no meaning of its own: `load` gives the columns that of a synthetic day
    without a date. Raises ValueError for a feed of another meaning (a dated day, a loaded
    file), which Feed.save keeps whole."""
    meaning = (feed.tick_size, feed.instrument, feed.source, feed.time_zone)
    if meaning != (TICK_SIZE, INSTRUMENT, SOURCE, TIME_ZONE):
        raise ValueError(f"a stream file keeps the columns of an undated synthetic day only, "
                         f"not of a feed with tick_size, instrument, source and time_zone "
                         f"{meaning!r}; Feed.save keeps that")
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(path.name + f".{os.getpid()}.tmp")
    digest = 0 if shape is None else _shape_digest(shape)
    with open(temporary, "wb") as out:
        out.write(_MAGIC)
        np.array([len(feed), seed, GENERATOR_VERSION, digest], "<i8").tofile(out)
        for name, dtype in _FILE_COLUMNS:
            np.ascontiguousarray(getattr(feed, name), dtype).tofile(out)
    os.replace(temporary, path)  # readers never see half a file


def load(path: str | os.PathLike[str]) -> tuple[Feed, int, int]:
    """Reads a feed written by `save`; returns (Feed, seed, generator version). Raises
    ValueError for a file of another kind or one cut short."""
    feed, seed, version, _ = _read(path)
    return feed, seed, version


def load_or_generate(path: str | os.PathLike[str], events: int, seed: int = 0,
                     shape: FeedShape = FeedShape()) -> Feed:
    """The feed of `events` rows for seed and shape, read from path when it holds that feed
    (of this generator version) and made (and written there) otherwise."""
    path = Path(path)
    if path.exists():
        try:
            feed, file_seed, version, digest = _read(path)
            if (len(feed), file_seed, version, digest) == (events, seed, GENERATOR_VERSION,
                                                           _shape_digest(shape)):
                return feed
        except ValueError:
            pass
    feed = generate(events, seed, shape)
    save(feed, path, seed, shape)
    return feed


_FILE_COLUMNS = (
    ("ts_ns", np.dtype("<i8")),
    ("price_ticks", np.dtype("<i8")),
    ("order_id", np.dtype("<i8")),
    ("size", np.dtype("<i4")),
    ("action", np.dtype("u1")),
    ("side", np.dtype("u1")),
)


def _read(path: str | os.PathLike[str]) -> tuple[Feed, int, int, int]:
    with open(path, "rb") as source:
        if source.read(len(_MAGIC)) != _MAGIC:
            raise ValueError(f"{os.fspath(path)} is not a market-by-order stream file")
        header = np.fromfile(source, "<i8", 4)
        if len(header) != 4 or header[0] < 0:
            raise ValueError(f"{os.fspath(path)} is truncated")
        count, seed, version, digest = (int(value) for value in header)
        columns = {}
        for name, dtype in _FILE_COLUMNS:
            column = np.fromfile(source, dtype, count)
            if len(column) != count:
                raise ValueError(f"{os.fspath(path)} is truncated")
            columns[name] = column.astype(dtype.newbyteorder("="), copy=False)
    return _day_feed(*(columns[name] for name, _ in COLUMNS), seed=seed), seed, version, digest


def _shape_digest(shape: FeedShape) -> int:
    """A nonzero int64 that tells shapes apart: of the fields' reprs, which are exact."""
    digest = hashlib.blake2b(repr(shape).encode(), digest_size=8).digest()
    return int.from_bytes(digest, "little", signed=True) or 1


def _date(value: dt.date | str) -> dt.date:
    """A session's date from a datetime.date or "YYYY-MM-DD", from 1970 to 2199."""
    day: dt.date | None = None
    if isinstance(value, str):
        try:
            day = dt.date.fromisoformat(value)
        except ValueError:
            pass
    elif isinstance(value, dt.date) and not isinstance(value, dt.datetime):
        day = value
    if day is None or not 1970 <= day.year <= 2199:
        raise ValueError(f"date must be a datetime.date or 'YYYY-MM-DD' from 1970 to 2199, "
                         f"got {value!r}")
    return day


def _new_york_midnight_ns(day: dt.date, open_ns: int) -> int:
    """Epoch ns of the day's midnight in New York, at the UTC offset in force at the open
    (the two differ only on the Sundays the clocks change)."""
    from zoneinfo import ZoneInfo

    open_time = (dt.datetime.combine(day, dt.time(), ZoneInfo(SESSION_TIME_ZONE))
                 + dt.timedelta(microseconds=open_ns // 1_000))
    offset = open_time.utcoffset()
    assert offset is not None  # an aware time always has one
    days = (day - dt.date(1970, 1, 1)).days
    return days * _DAY_NS - round(offset.total_seconds()) * 1_000_000_000


def _day_feed(ts_ns: np.ndarray, action: np.ndarray, side: np.ndarray, price_ticks: np.ndarray,
              size: np.ndarray, order_id: np.ndarray, *, seed: int,
              time_zone: str = TIME_ZONE) -> Feed:
    return Feed(ts_ns, action, side, price_ticks, size, order_id, tick_size=TICK_SIZE,
                instrument=INSTRUMENT, source=SOURCE, time_zone=time_zone,
                extra={"seed": seed, "generator_version": GENERATOR_VERSION},
                event_end=_event_ends(ts_ns))


def _event_ends(ts_ns: np.ndarray) -> np.ndarray:
    """The event-end marks of a day: an aggressor's rows (its executions and the cancels and
    modifies they cause) share one time and make one event, and every other event comes later
    than the one before, so an event ends where the time moves on."""
    event_end = np.ones(len(ts_ns), np.uint8)
    event_end[:-1] = ts_ns[1:] != ts_ns[:-1]
    return event_end


def _count(name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative")
    return int(value)


def _seed(value: int) -> int:
    if not isinstance(value, bool) and isinstance(value, (int, np.integer)):
        if 0 <= value <= _LARGEST_SEED:
            return int(value)
        raise ValueError("seed must be from 0 to 2**63 - 1")
    raise TypeError(f"seed must be an int, not {type(value).__name__}")
