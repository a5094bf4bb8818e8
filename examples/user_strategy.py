"""A strategy of your own: take liquidity when the touch is lopsided.

Run it with `.venv/bin/python examples/user_strategy.py` once scripts/run-example (or
scripts/run-tests) has set up .venv. It backtests over a synthetic day with 100 us of order
latency and a taker fee, then prints the summary.
"""

from matching_engine import BacktestResult, Context, Fill, Strategy, backtest
from matching_engine.files import synthetic_day
from matching_engine.results.report import summary_table


class ImbalanceTaker(Strategy):
    """Every 50 ms of feed time: buy 1 lot at market when the best bid holds `ratio` times the
    lots of the best ask, sell when the reverse holds; the position stays within +-limit."""

    def __init__(self, ratio: float = 3.0, limit: int = 5) -> None:
        self.ratio, self.limit = ratio, limit

    def on_start(self, ctx: Context) -> None:
        ctx.set_timer(50_000_000)

    def on_timer(self, ctx: Context) -> None:
        bids, asks = ctx.book_depth(1)
        if not bids or not asks:
            return
        bid_lots, ask_lots = bids[0][1], asks[0][1]
        if bid_lots > self.ratio * ask_lots and ctx.position < self.limit:
            ctx.place_market("B", 1)
        elif ask_lots > self.ratio * bid_lots and ctx.position > -self.limit:
            ctx.place_market("A", 1)

    def on_fill(self, ctx: Context, fill: Fill) -> None:
        print(f"{fill.ts_ns}: {'bought' if fill.side == 'B' else 'sold'} {fill.size} "
              f"at {fill.price_ticks}, position {ctx.position}")


def main(events: int = 200_000) -> BacktestResult:
    result = backtest(synthetic_day(events), ImbalanceTaker(), latency_ns=100_000,
                      taker_fee=0.002)
    print(summary_table(result.summary))
    return result


if __name__ == "__main__":
    main()
