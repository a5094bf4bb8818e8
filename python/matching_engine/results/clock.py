"""Clock time for people: feed times shown in the venue's time zone, with their date.

A feed's ts_ns count nanoseconds since the epoch (Feed.time_zone "UTC") or after a midnight
that the feed does not date. Epoch times are shown in a zone: the one given, else the one the
feed was loaded with (New York for LOBSTER and the synthetic day, UTC for DBN). Undated times
are shown as the times of day they are, without a date.
"""

from __future__ import annotations

import datetime as dt
from dataclasses import dataclass
from typing import Any
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

import numpy as np

from matching_engine.data.feed import Feed

_HOUR_NS = 3_600_000_000_000
_DAY_NS = 24 * _HOUR_NS


def check_zone(name: str) -> str:
    """The zone's name when the time zone database knows it; ValueError otherwise."""
    try:
        ZoneInfo(name)
    except (ZoneInfoNotFoundError, ValueError):
        raise ValueError(f"unknown time zone {name!r} (an IANA name such as "
                         f"'America/New_York' or 'UTC')") from None
    return name


@dataclass(frozen=True)
class Clock:
    """How ts_ns read as clock time: `zone` is an IANA zone for epoch times, or, for undated
    times of day, a label of where they were taken (epoch False)."""

    zone: str = "UTC"
    epoch: bool = True

    @classmethod
    def of_feed(cls, feed: Feed, zone: str | None = None) -> Clock:
        """The clock of a feed, in `zone` when given and its times are epoch times."""
        if feed.time_zone == "UTC":
            return cls(check_zone(zone or venue_zone(feed)), True)
        return cls(zone or venue_zone(feed), False)

    def offsets_ns(self, ts_ns: np.ndarray) -> np.ndarray:
        """The zone's offset from UTC at each time, in nanoseconds (0 for undated times).
        Offsets change on the hour, so one look-up per hour of the times covers them all."""
        ts_ns = np.asarray(ts_ns, dtype=np.int64)
        if not self.epoch or self.zone == "UTC" or len(ts_ns) == 0:
            return np.zeros(len(ts_ns), np.int64)
        hours, where = np.unique(ts_ns // _HOUR_NS, return_inverse=True)
        zone = ZoneInfo(self.zone)
        offsets = np.array([_offset_ns(int(hour) * _HOUR_NS, zone) for hour in hours], np.int64)
        return offsets[where.reshape(-1)]

    def local(self, ts_ns: Any) -> np.ndarray:
        """Clock times as naive datetime64[ns] of the zone (for plot axes)."""
        ts_ns = np.asarray(ts_ns, dtype=np.int64).reshape(-1)
        local: np.ndarray = (ts_ns + self.offsets_ns(ts_ns)).astype("datetime64[ns]")
        return local

    def time_text(self, ts_ns: int, digits: int = 3) -> str:
        """HH:MM:SS with `digits` decimals of the second."""
        local = int(ts_ns) + int(self.offsets_ns(np.array([ts_ns]))[0])
        of_day = local % _DAY_NS
        seconds, nanos = divmod(of_day, 1_000_000_000)
        text = f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
        if digits > 0:
            text += "." + f"{nanos:09d}"[:digits]
        return text

    def date_text(self, ts_ns: int) -> str:
        """YYYY-MM-DD of the time in the zone; "" for undated times."""
        if not self.epoch:
            return ""
        local = int(ts_ns) + int(self.offsets_ns(np.array([ts_ns]))[0])
        return str(np.datetime64(local // _DAY_NS, "D"))

    @property
    def label(self) -> str:
        """The zone as a heading says it."""
        return self.zone if self.epoch else f"{self.zone}, no date"


def venue_zone(feed: Feed) -> str:
    """The zone a feed's clock is read in unless one is given: feed.extra["clock_zone"] when
    set, New York for LOBSTER files and the synthetic day (New York sessions), else UTC."""
    zone = feed.extra.get("clock_zone")
    if isinstance(zone, str):
        return zone
    if feed.source.startswith("lobster:") or feed.source == "synthetic":
        return "America/New_York"
    return "UTC"


def _offset_ns(ts_ns: int, zone: ZoneInfo) -> int:
    moment = dt.datetime.fromtimestamp(ts_ns / 1e9, tz=dt.timezone.utc).astimezone(zone)
    offset = moment.utcoffset() or dt.timedelta(0)
    return int(offset.total_seconds()) * 1_000_000_000
