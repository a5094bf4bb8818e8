"""A plain Python model of everything a caller can observe of the engine.

It is a second, deliberately simple reading of the replay rules: dictionaries and lists, one
step of the rules per line, no indexes and no shortcuts. The differential test drives it side by
side with the module and requires the same results, the same exceptions and the same book after
every call.

Quantities are Python ints, so level aggregates, record sizes, queue-ahead sums and the position
never overflow (the module keeps them in 64 bits). Sides and actions are single bytes (ints
0..255); prices, times and ids are ints. Fills are plain tuples
(order_id, side as a one-character str, price_ticks, size, ts_ns).
"""

import struct

# The signature lines in the TypeError of call matching are pybind11's, not rules of the
# replay, so the model takes them from the test that pins them.
from test_face_signatures import SIGNATURES

FIRST_OWN_ID = 1_000_000_000
B = ord("B")
A = ord("A")

INT64 = (-(2**63), 2**63 - 1)
INT32 = (-(2**31), 2**31 - 1)

# Buffer formats accepted for each column: the exact struct code, plus the other native codes
# of the same width that the usual exporters (numpy) give on this platform.
COLUMNS = [
    ("ts_ns", 8, {"q", "l", "n"}),
    ("action", 1, {"B"}),
    ("side", 1, {"B"}),
    ("price_ticks", 8, {"q", "l", "n"}),
    ("size", 4, {"i"} | ({"l"} if struct.calcsize("l") == 4 else set())),
    ("order_id", 8, {"q", "l", "n"}),
]


class Refused(Exception):
    """An argument that the call matching refuses; becomes the incompatible-arguments error."""


def incompatible(method, self_repr, args):
    shown = ", ".join([self_repr] + [repr(a) for a in args])
    return TypeError(
        f"{method}(): incompatible function arguments. The following argument types are"
        f" supported:\n    1. {SIGNATURES[method]}\n\nInvoked with: {shown}"
    )


def to_int(value, bounds):
    """The integer rule, for plain ints, bools and objects with __index__ only."""
    if isinstance(value, float):
        raise Refused
    try:
        number = value.__index__()
    except AttributeError:
        raise Refused from None
    if not bounds[0] <= number <= bounds[1]:
        raise Refused
    return number


def to_text(value):
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeEncodeError:
            raise Refused from None
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise Refused


def to_char(raw):
    """Character extraction from the loaded bytes (None for a None argument)."""
    if raw is None:
        raise ValueError("Cannot convert None to a character")
    if len(raw) == 0:
        raise ValueError("Cannot convert empty string to a character")
    if len(raw) == 1:
        return raw[0]
    first = raw[0]
    if first < 0x80:
        announced = 1
    elif first & 0xE0 == 0xC0:
        announced = 2
    elif first & 0xF0 == 0xE0:
        announced = 3
    else:
        announced = 4
    if len(raw) <= 4 and announced == len(raw):
        if len(raw) == 2 and 0xC0 <= first <= 0xC3:
            return ((first & 0x03) << 6) | (raw[1] & 0x3F)
        raise ValueError("Character code point not in range(0x100)")
    raise ValueError("Expected a character, but multi-character string found")


def load_char(value):
    return None if value is None else to_text(value)


def side_str(byte):
    return bytes([byte]).decode("latin-1")


class BatchRowError(Exception):
    """What a batch raises when one of its rows fails: the row's error plus the progress."""

    def __init__(self, error, rows_applied, fills):
        super().__init__(error)
        self.error = error
        self.rows_applied = rows_applied
        self.fills = fills


class Model:
    def __init__(self, self_repr="<engine>"):
        self.self_repr = self_repr
        self.bids = {}  # price -> aggregate quantity
        self.asks = {}
        self.orders = {}  # market order id -> [side byte, price, size]
        self.own = {}  # own order id -> [side byte, price, size]
        self.queues = {}  # (side byte, price) -> list of (is_own, order_id), front first
        self.next_own_id = FIRST_OWN_ID
        self.now = 0
        self.position_ = 0
        self.fill_log = []  # every fill of a resting own order, in the order they arose
        self.cleared = []  # own ids that clears cancelled, not yet popped

    # ---- book primitives

    def levels(self, side):
        return self.bids if side == B else self.asks

    def level_add(self, side, price, qty):
        levels = self.levels(side)
        levels[price] = levels.get(price, 0) + qty
        if levels[price] <= 0:
            del levels[price]

    def level_reduce(self, side, price, qty):
        levels = self.levels(side)
        if price not in levels:
            return
        levels[price] -= qty
        if levels[price] <= 0:
            del levels[price]

    def queue_append(self, side, price, is_own, order_id):
        self.queues.setdefault((side, price), []).append((is_own, order_id))

    def queue_remove(self, side, price, is_own, order_id):
        key = (side, price)
        if key not in self.queues:
            return
        kept = [entry for entry in self.queues[key] if entry != (is_own, order_id)]
        if kept:
            self.queues[key] = kept
        else:
            del self.queues[key]

    # ---- feed events

    def apply_event_code(self, ts, action, side, price, size, order_id):
        self.now = ts
        fills = []
        if action == ord("A"):
            self.on_add(order_id, side, price, size)
        elif action == ord("C"):
            self.on_cancel(order_id, side, price, size)
        elif action == ord("M"):
            self.on_modify(order_id, side, price, size)
        elif action == ord("T"):
            fills, _ = self.on_trade(side, price, size, ts)
        else:
            raise RuntimeError("unknown MBO action")
        return fills

    def on_add(self, order_id, side, price, size):
        self.orders[order_id] = [side, price, size]
        self.queue_append(side, price, False, order_id)
        self.level_add(side, price, size)

    def on_cancel(self, order_id, side, price, size):
        if order_id not in self.orders:
            self.level_reduce(side, price, size)
            return
        record = self.orders[order_id]
        q = min(size, record[2])
        record[2] -= q
        self.level_reduce(record[0], record[1], q)
        if record[2] == 0:
            del self.orders[order_id]
            self.queue_remove(record[0], record[1], False, order_id)

    def on_modify(self, order_id, side, price, size):
        if order_id not in self.orders:
            self.on_add(order_id, side, price, size)
            return
        record = self.orders[order_id]
        if record[0] == side and record[1] == price:
            d = size - record[2]
            if d > 0:
                self.level_add(side, price, d)
            elif d < 0:
                self.level_reduce(side, price, -d)
            record[2] = size
            if size == 0:
                del self.orders[order_id]
                self.queue_remove(side, price, False, order_id)
            return
        self.level_reduce(record[0], record[1], record[2])
        self.queue_remove(record[0], record[1], False, order_id)
        record[0], record[1], record[2] = side, price, size
        self.queue_append(side, price, False, order_id)
        self.level_add(side, price, size)

    # ---- trade execution

    def on_trade(self, side, price, qty, ts):
        """Consumes the queue at (side, price); returns (maker fills, quantity not placed)."""
        fills = []
        key = (side, price)
        if key not in self.queues:
            return fills, qty
        queue = self.queues[key]
        while qty > 0 and queue:
            is_own, order_id = queue[0]
            table = self.own if is_own else self.orders
            if order_id not in table:
                queue.pop(0)
                continue
            record = table[order_id]
            take = min(qty, record[2])
            record[2] -= take
            self.level_reduce(side, price, take)
            if is_own:
                fill_side = "B" if side == B else "A"
                fills.append((order_id, fill_side, price, take, ts))
                self.fill_log.append(fills[-1])
                self.position_ += take if side == B else -take
            if record[2] == 0:
                del table[order_id]
                queue.pop(0)
            qty -= take
        if not queue:
            del self.queues[key]
        return fills, qty

    # ---- executions and clears (the package's Engine only)

    def apply_replay_code(self, ts, action, side, price, size, order_id):
        """The wider action set of the package's Engine: the four above, 'F', 'R' and 'S'."""
        if action == ord("F"):
            self.now = ts
            return self.on_execution(side, price, size, order_id, ts)
        if action == ord("R"):
            self.now = ts
            self.on_clear()
            return []
        if action == ord("S"):
            # A front add; an id that rests, or has entries in that queue, is a plain add.
            self.now = ts
            known = order_id in self.orders or (False, order_id) in self.queues.get(
                (side, price), [])
            self.on_add(order_id, side, price, size)
            if not known:
                queue = self.queues[(side, price)]
                queue.insert(0, queue.pop())
            return []
        return self.apply_event_code(ts, action, side, price, size, order_id)

    def on_execution(self, side, price, qty, order_id, ts):
        """The execution of a named resting order changes no market order (the feed's cancel
        or modify of it does). The traded quantity passed, in price-time priority, first our
        orders on that side at a better price, then ours queued ahead of the executed order at
        its price: those fill, up to qty in total, at their own prices."""
        own_side = B if side == B else A
        if own_side == B:
            better = sorted({p for s, p, _ in self.own.values() if s == own_side and p > price},
                            reverse=True)
        else:
            better = sorted({p for s, p, _ in self.own.values() if s == own_side and p < price})
        passed = []
        for p in better:
            passed += [oid for is_own, oid in self.queues[(own_side, p)] if is_own]
        passed += self.own_ahead_of(side, price, order_id)
        fills = []
        for order_id in passed:
            if qty <= 0:
                break
            record = self.own[order_id]
            take = min(qty, record[2])
            fills.append((order_id, side_str(record[0]), record[1], take, ts))
            self.fill_log.append(fills[-1])
            self.position_ += take if record[0] == B else -take
            record[2] -= take
            self.level_reduce(record[0], record[1], take)
            if record[2] == 0:
                del self.own[order_id]
                self.queue_remove(record[0], record[1], True, order_id)
            qty -= take
        return fills

    def own_ahead_of(self, side, price, order_id):
        """Our orders queued in front of market order order_id at (side, price). Id 0 is a
        hidden execution, and an order resting elsewhere or not at all is ahead of all of ours:
        none. The order's place is where its latest add or move put it: its last entry there."""
        record = self.orders.get(order_id)
        if order_id == 0 or record is None or (record[0], record[1]) != (side, price):
            return []
        queue = self.queues[(side, price)]
        place = max(i for i, entry in enumerate(queue) if entry == (False, order_id))
        return [entry_id for is_own, entry_id in queue[:place] if is_own]

    def on_clear(self):
        """Every market order and quantity leave; every own order is cancelled and reported."""
        self.cleared += sorted(self.own)
        self.bids, self.asks, self.orders, self.own, self.queues = {}, {}, {}, {}, {}

    # ---- own orders

    def sweep(self, order_id, side, size, price, is_limit):
        opposite = A if side == B else B
        levels = self.asks if side == B else self.bids
        if opposite == A:
            crossing = [p for p in sorted(self.asks) if not is_limit or p <= price]
        else:
            crossing = [p for p in sorted(self.levels(opposite), reverse=True)
                        if not is_limit or p >= price]
        fills = []
        remaining = size
        for level in crossing:
            if remaining == 0:
                break
            if level not in levels:
                raise IndexError("invalid map<K, T> key")
            take = min(levels[level], remaining)
            _, not_placed = self.on_trade(opposite, level, take, self.now)
            # Quantity that no resting order took is still taken off the level, so the next
            # taker does not find the same phantom quantity there again.
            self.level_reduce(opposite, level, not_placed)
            fills.append((order_id, side_str(side), level, take, self.now))
            self.position_ += take if side == B else -take
            remaining -= take
        return fills, remaining

    def _place_limit(self, side, price, size, tif):
        if size <= 0:
            raise RuntimeError("size must be positive")
        if price <= 0:
            raise RuntimeError("price must be positive")
        order_id = self.next_own_id
        self.next_own_id += 1
        fills, remaining = self.sweep(order_id, side, size, price, True)
        result_id = -1
        if remaining > 0 and tif == b"GTC":
            rest_side = B if side == B else A
            self.own[order_id] = [rest_side, price, remaining]
            self.queue_append(rest_side, price, True, order_id)
            self.level_add(rest_side, price, remaining)
            result_id = order_id
        return result_id, fills

    def _place_market(self, side, size):
        if size <= 0:
            raise RuntimeError("size must be positive")
        order_id = self.next_own_id
        self.next_own_id += 1
        fills, _ = self.sweep(order_id, side, size, 0, False)
        return fills

    def _cancel(self, order_id):
        if order_id not in self.own:
            return False
        side, price, size = self.own.pop(order_id)
        self.level_reduce(side, price, size)
        self.queue_remove(side, price, True, order_id)
        return True

    def _advance_time(self, ts):
        if ts < self.now:
            raise RuntimeError("cannot move engine time backwards")
        self.now = ts

    # ---- queries

    def _book_top(self):
        return (max(self.bids) if self.bids else -1, min(self.asks) if self.asks else -1)

    def _book_depth(self, n):
        if n < 0:
            raise ValueError("vector too long")
        bids = [(p, self.bids[p]) for p in sorted(self.bids, reverse=True)][:n]
        asks = [(p, self.asks[p]) for p in sorted(self.asks)][:n]
        return bids, asks

    def queue_ahead(self, side, price, order_id):
        total = 0
        for is_own, entry_id in self.queues.get((side, price), []):
            if is_own and entry_id == order_id:
                return total
            table = self.own if is_own else self.orders
            if entry_id in table:
                total += table[entry_id][2]
        raise RuntimeError("own order not found in queue")

    def _own_orders(self):
        rows = []
        for order_id in sorted(self.own):
            side, price, size = self.own[order_id]
            rows.append((order_id, side_str(side), price, size,
                         self.queue_ahead(side, price, order_id)))
        return rows

    # ---- batches

    def columns(self, method, cols):
        """Validates six column objects; returns the rows as tuples."""
        if len(cols) != 6:
            raise incompatible(method, self.self_repr, cols)
        views = []
        for col in cols:
            try:
                views.append(memoryview(col))
            except TypeError:
                raise incompatible(method, self.self_repr, cols) from None
        count = None
        for (name, itemsize, formats), view in zip(COLUMNS, views):
            if view.ndim != 1:
                raise ValueError(f"{name} must be one-dimensional")
            if view.itemsize != itemsize or view.format not in formats:
                raise ValueError(f"{name} has the wrong dtype")
            if view.strides[0] != itemsize:
                raise ValueError(f"{name} must be contiguous")
            if count is None:
                count = view.shape[0]
            elif view.shape[0] != count:
                raise ValueError("batch columns must have equal length")
        return [tuple(view[i] for view in views) for i in range(count)]

    def _run_rows(self, rows, stop_at_fill=False, marks=None):
        fills = []
        for i, row in enumerate(rows):
            try:
                row_fills = self.apply_event_code(*row)
            except Exception as error:
                raise BatchRowError(error, i, [] if stop_at_fill else fills) from None
            if stop_at_fill and row_fills:
                return i + 1, row_fills
            fills += row_fills
            if marks is not None:
                bid, ask = self._book_top()
                if bid >= 0 and ask >= 0:
                    marks.append((row[0], wrap64(bid + ask)))
        return len(rows), fills

    # ---- the Python face: same names, same arguments, same results

    def _call(self, method, args, converters):
        try:
            loaded = [convert(arg) for convert, arg in zip(converters, args, strict=True)]
        except (Refused, ValueError):  # ValueError: the wrong number of arguments
            raise incompatible(method, self.self_repr, args) from None
        return loaded

    def apply_event(self, *args):
        ts, action, side, price, size, order_id = self._call(
            "apply_event", args,
            [lambda v: to_int(v, INT64), to_text, load_char,
             lambda v: to_int(v, INT64), lambda v: to_int(v, INT32), lambda v: to_int(v, INT64)])
        side = to_char(side)
        codes = {b"add": ord("A"), b"cancel": ord("C"), b"modify": ord("M"), b"trade": ord("T")}
        if action not in codes:
            raise RuntimeError("unknown MBO action")
        return self.apply_event_code(ts, codes[action], side, price, size, order_id)

    def place_limit(self, *args):
        side, price, size, tif = self._call(
            "place_limit", args,
            [load_char, lambda v: to_int(v, INT64), lambda v: to_int(v, INT32), to_text])
        return self._place_limit(to_char(side), price, size, tif)

    def place_market(self, *args):
        side, size = self._call("place_market", args, [load_char, lambda v: to_int(v, INT32)])
        return self._place_market(to_char(side), size)

    def cancel(self, *args):
        (order_id,) = self._call("cancel", args, [lambda v: to_int(v, INT64)])
        return self._cancel(order_id)

    def advance_time(self, *args):
        (ts,) = self._call("advance_time", args, [lambda v: to_int(v, INT64)])
        self._advance_time(ts)

    def book_top(self, *args):
        self._call("book_top", args, [])
        return self._book_top()

    def book_depth(self, *args):
        (n,) = self._call("book_depth", args, [lambda v: to_int(v, INT32)])
        return self._book_depth(n)

    def position(self, *args):
        self._call("position", args, [])
        return self.position_

    def own_orders(self, *args):
        self._call("own_orders", args, [])
        return self._own_orders()

    def apply_events_batch(self, *cols):
        rows = self.columns("apply_events_batch", cols)
        return self._run_rows(rows)[1]

    def apply_events_batch_with_marks(self, *cols):
        rows = self.columns("apply_events_batch_with_marks", cols)
        marks = []
        _, fills = self._run_rows(rows, marks=marks)
        times = b"".join(struct.pack("<q", ts) for ts, _ in marks)
        sums = b"".join(struct.pack("<q", total) for _, total in marks)
        return fills, times, sums

    def apply_events_until_fill(self, *cols):
        rows = self.columns("apply_events_until_fill", cols)
        return self._run_rows(rows, stop_at_fill=True)


def wrap64(value):
    """Two's complement wrap-around to signed 64 bits (the mark sums are packed that way)."""
    return (value + 2**63) % 2**64 - 2**63


# ---- the package's Engine (matching_engine.Engine): the same rules behind another face


REPLAY_ACTIONS = b"ACMTFRS"
ACTION_CHOICES = "is not one of 'A', 'C', 'M', 'T', 'F', 'R', 'S'"


def int64_of(value):
    """apply's integer rule: __index__, else TypeError; beyond 64 bits OverflowError."""
    if isinstance(value, float) or not hasattr(type(value), "__index__"):
        raise TypeError(f"'{type(value).__name__}' object cannot be interpreted as an integer")
    number = value.__index__()
    if not INT64[0] <= number <= INT64[1]:
        raise OverflowError("int too big to convert")
    return number


def event_byte(value, name):
    """The byte of a one-character str (below 256) or bytes; None for other str or bytes."""
    if isinstance(value, str):
        return ord(value) if len(value) == 1 and ord(value) < 0x100 else None
    if isinstance(value, bytes):
        return value[0] if len(value) == 1 else None
    raise TypeError(f"{name} must be a one-character str or bytes, not {type(value).__name__}")


def text_repr(value):
    """How place_limit shows a side or tif given as str or bytes: as text when it is UTF-8."""
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    try:
        return repr(raw.decode("utf-8"))
    except UnicodeDecodeError:
        return repr(raw)


def byte_text(byte):
    return repr(chr(byte)) if 0x20 <= byte < 0x7F else f"0x{byte:02X}"


def row_fault(action, side, price, size):
    if action not in REPLAY_ACTIONS:
        return f"action {byte_text(action)} {ACTION_CHOICES}"
    if action != ord("R") and side not in (B, A):
        return f"side {byte_text(side)} is not 'B' or 'A'"
    return price_or_size_fault(action, price, size)


def price_or_size_fault(action, price, size):
    """A price of 0 or below (but for a clear or a cancel, found by id) and a negative size."""
    if action not in (ord("R"), ord("C")) and price <= 0:
        return f"price_ticks {price} is not positive"
    if size < 0:
        return f"size {size} is negative"
    return None


def replay_row_error(message, rows_applied, fills):
    """What replay raises at a refused row: a ValueError carrying the progress before it."""
    error = ValueError(message)
    error.rows_applied = rows_applied
    error.fills = fills
    return error


class EngineModel:
    """The package's Engine over the Model's rules: validation first, then the rules. Fills
    are tuples (order_id, side, price_ticks, size, ts_ns, taker); own orders as the Model's."""

    def __init__(self):
        self.model = Model()

    def resting_fills(self, rows):
        return [(*row, False) for row in rows]

    def apply(self, *args):
        if len(args) != 6:
            raise TypeError(f"apply() takes 6 positional arguments ({len(args)} given)")
        ts = int64_of(args[0])
        action, side = event_byte(args[1], "action"), event_byte(args[2], "side")
        if action is None or action not in REPLAY_ACTIONS:
            raise ValueError(f"action {args[1]!r} {ACTION_CHOICES}")
        if action != ord("R") and side not in (B, A):
            raise ValueError(f"side {args[2]!r} is not 'B' or 'A'")
        price = int64_of(args[3])
        size = int64_of(args[4])
        if not INT32[0] <= size <= INT32[1]:
            raise OverflowError(f"size {size} does not fit in 32 bits")
        order_id = int64_of(args[5])
        fault = price_or_size_fault(action, price, size)
        if fault:
            raise ValueError(fault)
        return self.resting_fills(
            self.model.apply_replay_code(ts, action, side, price, size, order_id))

    def replay(self, rows, start=0, stop=None, until_ts=None, stop_on_fill=False):
        """rows: (ts, action byte, side byte, price, size, id) tuples, the six columns."""
        count = len(rows)
        end = count if stop is None else stop
        if not 0 <= start <= count:
            raise ValueError(f"start must lie in 0..{count}, got {start}")
        if not start <= end <= count:
            raise ValueError(f"stop must lie in {start}..{count}, got {end}")
        fills = []
        row = start
        while row < end:
            ts, action, side, price, size, order_id = rows[row]
            if until_ts is not None and ts >= until_ts:
                break
            fault = row_fault(action, side, price, size)
            if fault:
                raise replay_row_error(f"row {row}: {fault}", row - start, fills)
            cleared = len(self.model.cleared)
            row_fills = self.model.apply_replay_code(ts, action, side, price, size, order_id)
            fills += self.resting_fills(row_fills)
            row += 1
            if stop_on_fill and (row_fills or len(self.model.cleared) != cleared):
                break
        return row - start, fills

    def side_code(self, side):
        if side not in ("B", "A", b"B", b"A"):
            raise ValueError(f"side must be 'B' or 'A', got {text_repr(side)}")
        return B if side in ("B", b"B") else A

    def check_size(self, size):
        if not 0 < size <= INT32[1]:
            raise ValueError(f"size must be a positive number of lots up to 2**31-1, got {size}")

    def with_makers(self, first, taker):
        return [(*fill, True) for fill in taker] + self.resting_fills(self.model.fill_log[first:])

    def place_limit(self, side, price_ticks, size, tif="GTC"):
        code = self.side_code(side)
        self.check_size(size)
        if price_ticks <= 0:
            raise ValueError(f"price_ticks must be positive, got {price_ticks}")
        if tif not in ("GTC", "IOC", b"GTC", b"IOC"):
            raise ValueError(f"tif must be 'GTC' or 'IOC', got {text_repr(tif)}")
        first = len(self.model.fill_log)
        tif_code = b"GTC" if tif in ("GTC", b"GTC") else b"IOC"
        order_id, taker = self.model._place_limit(code, price_ticks, size, tif_code)
        return order_id, self.with_makers(first, taker)

    def place_market(self, side, size):
        code = self.side_code(side)
        self.check_size(size)
        first = len(self.model.fill_log)
        return self.with_makers(first, self.model._place_market(code, size))

    def cancel(self, order_id):
        return self.model._cancel(order_id)

    def pop_cleared(self):
        cleared, self.model.cleared = self.model.cleared, []
        return cleared

    def advance_time(self, ts_ns):
        self.model._advance_time(ts_ns)

    def book_top(self):
        return self.model._book_top()

    def book_depth(self, levels):
        if not 0 <= levels <= INT32[1]:
            raise ValueError(f"levels must lie in 0..2**31-1, got {levels}")
        return self.model._book_depth(levels)

    def own_orders(self):
        return self.model._own_orders()

    def state(self):
        return (self.book_top(), self.book_depth(INT32[1]), self.own_orders(),
                self.model.position_, self.model.now)
