"""Stand-ins for the backtest that sweep tests run in the cluster's worker processes (which
import this module by name). Each reads one number from its file and answers at once."""

from typing import Any


def counting_backtest(path: str, *, params: dict[str, Any], latency_us: float = 0.0,
                      **options: Any) -> dict[str, Any]:
    """A summary computed from the file's number, the parameters and the options."""
    with open(path, encoding="utf-8") as file:
        events = int(file.read())
    size = params["size"]
    return {
        "events": events,
        "fills": events * size,
        "pnl_net": events * size - latency_us / 4,
        "params": ",".join(sorted(params)),
        "options": ",".join(sorted(options)),
    }


def failing_at_size_3(path: str, *, params: dict[str, Any], **options: Any) -> dict[str, Any]:
    """counting_backtest, except that size 3 fails."""
    if params["size"] == 3:
        raise ValueError(f"cannot quote 3 lots\nin {path}")
    return counting_backtest(path, params=params, **options)


def hanging_at_size_3(path: str, *, params: dict[str, Any], **options: Any) -> dict[str, Any]:
    """counting_backtest, except that size 3 never ends (as a feed that stalls a run would)."""
    if params["size"] == 3:
        import time

        time.sleep(3600)
    return counting_backtest(path, params=params, **options)
