"""Types of the package's native face `matching_engine._replay`; use it through
matching_engine.Engine. Fills are numpy structured arrays of FILL_DTYPE (order_id, side,
price_ticks, size, ts_ns, taker), resting own orders of OWN_ORDER_DTYPE (order_id, side,
price_ticks, size, queue_ahead)."""

from collections.abc import Buffer
from typing import SupportsIndex, SupportsInt, TypeAlias

import numpy as np
import numpy.typing as npt

_Int: TypeAlias = SupportsInt | SupportsIndex
_Records: TypeAlias = npt.NDArray[np.void]

FILL_DTYPE: np.dtype[np.void]
OWN_ORDER_DTYPE: np.dtype[np.void]

class Engine:
    def __init__(self) -> None: ...
    def apply(
        self,
        ts_ns: SupportsIndex,
        action: str | bytes,
        side: str | bytes,
        price_ticks: SupportsIndex,
        size: SupportsIndex,
        order_id: SupportsIndex,
        /,
    ) -> _Records: ...
    def replay(
        self,
        ts_ns: Buffer,
        action: Buffer,
        side: Buffer,
        price_ticks: Buffer,
        size: Buffer,
        order_id: Buffer,
        *,
        start: _Int = 0,
        stop: _Int | None = None,
        until_ts: _Int | None = None,
        stop_on_fill: bool = False,
        stop_on_book: _Int = 0,
        stop_on_trade: bool = False,
        stop_on_row: bool = False,
        on_match: object = None,
        event_end: object = None,
        book_prices_only: bool = False,
    ) -> tuple[int, _Records]: ...
    def place_limit(
        self, side: str, price_ticks: _Int, size: _Int, tif: str = "GTC"
    ) -> tuple[int, _Records]: ...
    def place_market(self, side: str, size: _Int) -> _Records: ...
    def cancel(self, order_id: _Int) -> bool: ...
    def amend(
        self, order_id: _Int, price_ticks: _Int, size: _Int
    ) -> tuple[int, _Records] | None: ...
    def pop_cleared(self) -> npt.NDArray[np.int64]: ...
    def book_top(self) -> tuple[int, int]: ...
    def book_depth(self, levels: _Int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]: ...
    def own_orders(self) -> _Records: ...
    def book_integrity(self) -> dict[str, int]: ...
    def advance_time(self, ts_ns: _Int) -> None: ...
    @property
    def position(self) -> int: ...
    @property
    def now(self) -> int: ...
    @property
    def woke(self) -> int: ...

def synthetic_day(
    events: _Int, seed: _Int, shape: object
) -> tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.uint8],
    npt.NDArray[np.uint8],
    npt.NDArray[np.int64],
    npt.NDArray[np.int32],
    npt.NDArray[np.int64],
]: ...

def map_dbn_mbo(
    records: Buffer,
    record_size: _Int,
    instrument_id: _Int,
    tick_units: _Int,
    size_up_loses_priority: bool,
) -> tuple[
    tuple[
        npt.NDArray[np.int64],
        npt.NDArray[np.uint8],
        npt.NDArray[np.uint8],
        npt.NDArray[np.int64],
        npt.NDArray[np.int32],
        npt.NDArray[np.int64],
    ],
    dict[str, int],
    tuple[str, int, int] | None,
    tuple[npt.NDArray[np.uint8], npt.NDArray[np.int64]],
]: ...

def market_tops(
    ts_ns: Buffer,
    action: Buffer,
    side: Buffer,
    price_ticks: Buffer,
    size: Buffer,
    order_id: Buffer,
    event_end: object = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...

def reconcile_lobster(
    ts_ns: npt.NDArray[np.int64],
    action: npt.NDArray[np.uint8],
    side: npt.NDArray[np.uint8],
    price_ticks: npt.NDArray[np.int64],
    size: npt.NDArray[np.int32],
    order_id: npt.NDArray[np.int64],
    seed_rows: _Int,
    message_end: npt.NDArray[np.int64],
    message_ts_ns: npt.NDArray[np.int64],
    book: npt.NDArray[np.int64],
    first_patch_id: _Int,
) -> tuple[
    tuple[
        npt.NDArray[np.int64],
        npt.NDArray[np.uint8],
        npt.NDArray[np.uint8],
        npt.NDArray[np.int64],
        npt.NDArray[np.int32],
        npt.NDArray[np.int64],
    ],
    dict[str, int],
    npt.NDArray[np.int64],
]: ...
