"""Latency models: how long a message takes, drawn at the feed time it is sent.

A backtest has several legs (the market data reaching the strategy, its orders, cancels and
modifies reaching the book, the book's responses reaching the strategy); each takes a plain
number of nanoseconds or one of these models:

    constant(50_000)                                  # always 50 us
    heavy_tailed(median_ns=40_000, p99_ns=400_000)    # log-normal, seeded: bursts of slowness
    series([t0, t1, t2], [30_000, 90_000, 35_000])    # measured, interpolated in feed time

The market-data leg may also be the feed's own: "data" (or data(extra)) hears each row at the
receive time the feed carries beside the venue's time (DBN's ts_recv and ts_event).

Every model is deterministic for a given seed, so a backtest repeats exactly.
"""

from __future__ import annotations

import bisect
import math
import numbers
import random
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Protocol, runtime_checkable

# The 99th percentile of the standard normal distribution.
_Z99 = 2.3263478740408408


@runtime_checkable
class LatencyModel(Protocol):
    """A latency in nanoseconds for a message sent at feed time ts_ns."""

    def sample(self, ts_ns: int) -> int: ...


@dataclass(frozen=True)
class Constant:
    """The same latency every time."""

    ns: int

    def __post_init__(self) -> None:
        _check_ns("a constant latency", self.ns)

    def sample(self, ts_ns: int) -> int:
        return self.ns


@dataclass
class HeavyTailed:
    """Log-normal latencies with the given median and 99th percentile (p99 >= median): most
    messages take about the median, a few take many times it, as queues and retransmissions
    do. Draws come from a generator seeded with `seed`, in the order messages are sent."""

    median_ns: int
    p99_ns: int
    seed: int = 0
    _mu: float = field(init=False, repr=False)
    _sigma: float = field(init=False, repr=False)
    _draws: random.Random = field(init=False, repr=False)

    def __post_init__(self) -> None:
        _check_ns("median_ns", self.median_ns)
        _check_ns("p99_ns", self.p99_ns)
        if self.median_ns <= 0 or self.p99_ns < self.median_ns:
            raise ValueError(f"need 0 < median_ns <= p99_ns, got median_ns {self.median_ns}, "
                             f"p99_ns {self.p99_ns}")
        self._mu = math.log(self.median_ns)
        self._sigma = math.log(self.p99_ns / self.median_ns) / _Z99
        self._draws = random.Random(self.seed)

    def sample(self, ts_ns: int) -> int:
        return round(self._draws.lognormvariate(self._mu, self._sigma))


@dataclass
class Series:
    """Measured latencies at feed times, interpolated linearly between them and held flat
    before the first and after the last."""

    times_ns: Sequence[int]
    latencies_ns: Sequence[int]

    def __post_init__(self) -> None:
        times = [int(t) for t in self.times_ns]
        values = [int(v) for v in self.latencies_ns]
        if not times or len(times) != len(values):
            raise ValueError("a latency series needs one latency per time, and at least one")
        if any(b < a for a, b in zip(times, times[1:])):
            raise ValueError("the times of a latency series must not go backwards")
        for value in values:
            _check_ns("a latency of the series", value)
        self.times_ns, self.latencies_ns = times, values

    def sample(self, ts_ns: int) -> int:
        times, values = self.times_ns, self.latencies_ns
        right = bisect.bisect_right(times, ts_ns)
        if right == 0:
            return values[0]
        if right == len(times):
            return values[-1]
        t0, t1 = times[right - 1], times[right]
        v0, v1 = values[right - 1], values[right]
        return v0 + round((v1 - v0) * (ts_ns - t0) / (t1 - t0))


def constant(ns: int) -> Constant:
    return Constant(int(ns))


def heavy_tailed(median_ns: int, p99_ns: int, seed: int = 0) -> HeavyTailed:
    return HeavyTailed(int(median_ns), int(p99_ns), int(seed))


def series(times_ns: Sequence[int], latencies_ns: Sequence[int]) -> Series:
    return Series(times_ns, latencies_ns)


def as_model(name: str, value: int | LatencyModel) -> LatencyModel:
    """A leg's latency as a model: a whole number of nanoseconds becomes a Constant."""
    if isinstance(value, LatencyModel):
        return value
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        if value < 0:
            raise ValueError(f"{name} must not be negative, got {value}")
        return Constant(int(value))
    if isinstance(value, numbers.Real) and math.isfinite(value) and float(value).is_integer():
        return as_model(name, int(value))
    raise ValueError(f"{name} takes whole nanoseconds or a latency model, got {value!r}")


DATA = "data"  # the market-data leg of a feed's own receive times


@dataclass(frozen=True)
class DataLatency:
    """The market-data leg taken from the feed: each row is heard at its receive time (the
    feed's ts_ns, beside its venue time ts_event_ns), plus `extra` (a model or whole
    nanoseconds: the way from the receiver to the strategy)."""

    extra: LatencyModel = field(default_factory=lambda: Constant(0))


def data(extra: int | LatencyModel = 0) -> DataLatency:
    """The feed's own receive times, plus extra."""
    return DataLatency(as_model("extra", extra))


def is_zero(model: LatencyModel) -> bool:
    """Whether a model always gives 0: such a leg is skipped."""
    return isinstance(model, Constant) and model.ns == 0


def _check_ns(name: str, value: object) -> None:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 0:
        raise ValueError(f"{name} must be whole nanoseconds, not negative, got {value!r}")


@dataclass
class Legs:
    """The latency of each leg of a backtest: market data to the strategy (feed), its orders,
    cancels and modifies to the book, and the book's responses back to it."""

    feed: LatencyModel
    place: LatencyModel
    cancel: LatencyModel
    modify: LatencyModel
    response: LatencyModel
    # The market data is heard at the feed's receive times, `feed` after them; the book
    # matches on the venue's times.
    data: bool = False

    @classmethod
    def of(cls, feed: int | str | LatencyModel | DataLatency = 0,
           place: int | LatencyModel = 0, cancel: int | LatencyModel | None = None,
           modify: int | LatencyModel | None = None,
           response: int | LatencyModel = 0) -> Legs:
        """Legs from ints or models; cancel and modify take place's when None. feed may be
        "data" or a DataLatency: the feed's receive times (plus its extra)."""
        place_model = as_model("latency_ns", place)
        if isinstance(feed, str):
            if feed != DATA:
                raise ValueError(f"feed_latency_ns takes whole nanoseconds, a latency model or "
                                 f"'data', got {feed!r}")
            feed = DataLatency()
        is_data = isinstance(feed, DataLatency)
        return cls(feed.extra if isinstance(feed, DataLatency) else as_model("feed_latency_ns",
                                                                            feed),
                   place_model,
                   place_model if cancel is None else as_model("cancel_latency_ns", cancel),
                   place_model if modify is None else as_model("modify_latency_ns", modify),
                   as_model("response_latency_ns", response), is_data)

    def describe(self) -> dict[str, object]:
        """Each leg as set-up data: nanoseconds for a constant, else the model's repr; the
        market-data leg of receive times as "data" (+ its extra)."""
        described: dict[str, object] = {
            f"{name}_latency": leg.ns if isinstance(leg, Constant) else repr(leg)
            for name, leg in (("feed", self.feed), ("place", self.place),
                              ("cancel", self.cancel), ("modify", self.modify),
                              ("response", self.response))}
        if self.data:
            extra = described["feed_latency"]
            described["feed_latency"] = DATA if extra == 0 else f"{DATA} + {extra}"
        return described
