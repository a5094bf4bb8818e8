"""Types of the exact module `_matching_engine_cpp`.

The module registers its methods without argument names, so every parameter is positional-only;
the names here say what each argument is. Integer arguments take what pybind11's integer
conversion takes (int, numpy integers, objects with __index__ or __int__, never a float), hence
SupportsInt | SupportsIndex as in the module's own signature lines. Column arguments of the batch
methods are any one-dimensional contiguous buffer of the stated element type.
"""

from collections.abc import Buffer
from typing import SupportsIndex, SupportsInt, TypeAlias

_Int: TypeAlias = SupportsInt | SupportsIndex

class FillRow:
    """One fill of an own order; made only by the engine (FillRow() raises TypeError)."""

    @property
    def order_id(self) -> int: ...
    @property
    def side(self) -> str: ...
    @property
    def price_ticks(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def ts_ns(self) -> int: ...

class MatchingEngineCpp:
    def __init__(self) -> None: ...
    def apply_event(
        self,
        ts_ns: _Int,
        action: str,
        side: str,
        price_ticks: _Int,
        size: _Int,
        order_id: _Int,
        /,
    ) -> list[FillRow]: ...
    def apply_events_batch(
        self,
        ts_ns: Buffer,
        action: Buffer,
        side: Buffer,
        price_ticks: Buffer,
        size: Buffer,
        order_id: Buffer,
        /,
    ) -> list[FillRow]: ...
    def apply_events_batch_with_marks(
        self,
        ts_ns: Buffer,
        action: Buffer,
        side: Buffer,
        price_ticks: Buffer,
        size: Buffer,
        order_id: Buffer,
        /,
    ) -> tuple[list[FillRow], bytes, bytes]:
        """(fills, mark_ts_ns, mark_bid_ask_sum), the marks as packed little-endian int64."""
    def apply_events_until_fill(
        self,
        ts_ns: Buffer,
        action: Buffer,
        side: Buffer,
        price_ticks: Buffer,
        size: Buffer,
        order_id: Buffer,
        /,
    ) -> tuple[int, list[FillRow]]: ...
    def place_limit(
        self, side: str, price_ticks: _Int, size: _Int, tif: str, /
    ) -> tuple[int, list[FillRow]]: ...
    def place_market(self, side: str, size: _Int, /) -> list[FillRow]: ...
    def cancel(self, order_id: _Int, /) -> bool: ...
    def book_top(self) -> tuple[int, int]: ...
    def book_depth(
        self, levels: _Int, /
    ) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]: ...
    def position(self) -> int: ...
    def advance_time(self, ts_ns: _Int, /) -> None: ...
    def own_orders(self) -> list[tuple[int, str, int, int, int]]:
        """(order_id, side, price_ticks, size, queue_ahead) of each resting own order."""
