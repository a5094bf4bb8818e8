"""The run: the loop that replays a feed with a strategy trading in it, and its pieces.

The loop (runner.py) calls the pieces: the strategy's context, its own orders, the wake-up
schedule, latency models, the lagging view of the market, the equity marks and the money
(accounting.py). Strategies never import this package: what they receive lives in
matching_engine.records.
"""
