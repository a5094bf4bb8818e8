"""A slow, plain model of the engine: lists for queues, dicts for tables, every removal a scan.

It follows the documented rules step by step, malformed feeds included, so that the engine's
constant-time removals can be checked against it. Quantities are Python integers, as wide as the
engine's 64-bit ones for any feed a test can build.
"""

FIRST_OWN_ID = 1_000_000_000


class Fill:
    def __init__(self, order_id, side, price_ticks, size, ts_ns):
        self.order_id = order_id
        self.side = side
        self.price_ticks = price_ticks
        self.size = size
        self.ts_ns = ts_ns


class BookModel:
    def __init__(self):
        self.bids = {}
        self.asks = {}
        self.orders = {}  # market id -> [side, price, size]
        self.own = {}  # own id -> [side, price, size]
        self.queues = {}  # (side, price) -> list of (is_own, id)
        self.fills = []
        self.next_own_id = FIRST_OWN_ID
        self.now_ns = 0
        self.position = 0

    # Book primitives

    def _levels(self, side):
        return self.bids if side == "B" else self.asks

    def level_add(self, side, price, qty):
        levels = self._levels(side)
        levels[price] = levels.get(price, 0) + qty
        if levels[price] <= 0:
            del levels[price]

    def level_reduce(self, side, price, qty):
        levels = self._levels(side)
        if price not in levels:
            return
        levels[price] -= qty
        if levels[price] <= 0:
            del levels[price]

    def queue_at(self, side, price):
        return self.queues.setdefault((side, price), [])

    def queue_remove(self, side, price, is_own, order_id):
        queue = self.queues.get((side, price))
        if queue is None:
            return
        queue[:] = [e for e in queue if e != (is_own, order_id)]
        if not queue:
            del self.queues[(side, price)]

    # Feed events

    def apply_event(self, ts_ns, action, side, price, size, order_id):
        code = {"add": "A", "cancel": "C", "modify": "M", "trade": "T"}.get(action)
        if code is None:
            raise RuntimeError("unknown MBO action")
        self.now_ns = ts_ns
        first = len(self.fills)
        if code == "A":
            self.on_add(order_id, side, price, size)
        elif code == "C":
            self.on_cancel(order_id, side, price, size)
        elif code == "M":
            self.on_modify(order_id, side, price, size)
        else:
            self.on_trade(side, price, size, ts_ns)
        return self.fills[first:]

    def on_add(self, order_id, side, price, size):
        self.orders[order_id] = [side, price, size]
        self.queue_at(side, price).append((False, order_id))
        self.level_add(side, price, size)

    def on_cancel(self, order_id, side, price, size):
        record = self.orders.get(order_id)
        if record is None:
            self.level_reduce(side, price, size)
            return
        q = min(size, record[2])
        record[2] -= q
        self.level_reduce(record[0], record[1], q)
        if record[2] == 0:
            del self.orders[order_id]
            self.queue_remove(record[0], record[1], False, order_id)

    def on_modify(self, order_id, side, price, size):
        record = self.orders.get(order_id)
        if record is None:
            self.on_add(order_id, side, price, size)
            return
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
        record[:] = [side, price, size]
        self.queue_at(side, price).append((False, order_id))
        self.level_add(side, price, size)

    # Trade execution: returns the quantity the queue could not place.

    def on_trade(self, side, price, qty, ts_ns):
        queue = self.queues.get((side, price))
        if queue is None:
            return max(qty, 0)
        while qty > 0 and queue:
            is_own, order_id = queue[0]
            table = self.own if is_own else self.orders
            record = table.get(order_id)
            if record is None:
                queue.pop(0)
                continue
            take = min(qty, record[2])
            record[2] -= take
            self.level_reduce(side, price, take)
            if is_own:
                fill_side = "B" if side == "B" else "A"
                self.fills.append(Fill(order_id, fill_side, price, take, ts_ns))
                self.position += take if side == "B" else -take
            if record[2] == 0:
                del table[order_id]
                queue.pop(0)
            qty -= take
        if not queue:
            del self.queues[(side, price)]
        return max(qty, 0)

    # Own orders

    def place_limit(self, side, price, size, tif):
        if size <= 0:
            raise RuntimeError("size must be positive")
        if price <= 0:
            raise RuntimeError("price must be positive")
        order_id = self._take_id()
        fills, remaining = self._sweep(order_id, side, size, price, True)
        if remaining > 0 and tif == "GTC":
            rest_side = "B" if side == "B" else "A"
            self.own[order_id] = [rest_side, price, remaining]
            self.queue_at(rest_side, price).append((True, order_id))
            self.level_add(rest_side, price, remaining)
            return order_id, fills
        return -1, fills

    def place_market(self, side, size):
        if size <= 0:
            raise RuntimeError("size must be positive")
        return self._sweep(self._take_id(), side, size, 0, False)[0]

    def _take_id(self):
        self.next_own_id += 1
        return self.next_own_id - 1

    def _sweep(self, order_id, side, size, price, is_limit):
        opposite = "A" if side == "B" else "B"
        levels = self._levels(opposite)
        if opposite == "A":
            crossing = [p for p in sorted(levels) if not is_limit or p <= price]
        else:
            crossing = [p for p in sorted(levels, reverse=True) if not is_limit or p >= price]
        fills, remaining = [], size
        for level in crossing:
            if remaining == 0:
                break
            take = min(levels[level], remaining)
            unplaced = self.on_trade(opposite, level, take, self.now_ns)
            # The taker was credited with the whole take, so what no order gave leaves too.
            self.level_reduce(opposite, level, unplaced)
            fills.append(Fill(order_id, side, level, take, self.now_ns))
            self.position += take if side == "B" else -take
            remaining -= take
        return fills, remaining

    def cancel(self, order_id):
        record = self.own.pop(order_id, None)
        if record is None:
            return False
        self.level_reduce(record[0], record[1], record[2])
        self.queue_remove(record[0], record[1], True, order_id)
        return True

    def advance_time(self, ts_ns):
        if ts_ns < self.now_ns:
            raise RuntimeError("cannot move engine time backwards")
        self.now_ns = ts_ns

    # Queries

    def book_top(self):
        return (max(self.bids, default=-1), min(self.asks, default=-1))

    def book_depth(self, n):
        if n < 0:
            raise ValueError("vector too long")
        bids = sorted(self.bids.items(), reverse=True)[:n]
        asks = sorted(self.asks.items())[:n]
        return bids, asks

    def queue_ahead(self, side, price, order_id):
        ahead = 0
        for is_own, entry_id in self.queues.get((side, price), []):
            if is_own and entry_id == order_id:
                return ahead
            record = (self.own if is_own else self.orders).get(entry_id)
            ahead += record[2] if record is not None else 0
        raise RuntimeError("own order not found in queue")

    def own_orders(self):
        return [
            (order_id, side, price, size, self.queue_ahead(side, price, order_id))
            for order_id, (side, price, size) in sorted(self.own.items())
        ]
