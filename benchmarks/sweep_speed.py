"""Speed of a sweep on a local Dask cluster against the same tasks run one after another.

Eight tasks (two seeded synthetic days x four quote sizes), each a replay event by event that
keeps quotes at the best bid and ask, run in this process one after another and then as a
sweep on a cluster of one worker process per core; both in the same run, and their results
must agree. The two are timed in turn in each round, so that a busy machine slows both alike;
the sweep on a cluster started beforehand (what a sweep costs once the cluster runs), and once
more as a user calls it, starting and closing its own cluster. Last, the same comparison for
plain processes that only loop shows what the machine allows at that moment: on a shared
machine the sweep can gain no more than that.

    .venv/bin/python benchmarks/sweep_speed.py [--events N]   (or scripts/run-benchmarks)
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import statistics
import sys
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from matching_engine import Engine, Feed, sweep  # noqa: E402
from matching_engine.data import synthetic  # noqa: E402

TARGET = 1.6
QUOTE_SIZES = [1, 2, 5, 10]


def quoting_replay(path: str, *, params: dict[str, Any], **options: Any) -> dict[str, Any]:
    """Replays the day event by event, as a strategy that sees every event does, and every
    100 events moves its quotes of `size` lots to the best bid and ask. The sweep's task."""
    feed = Feed.load(path)
    engine = Engine()
    size = params["size"]
    events = zip(feed.ts_ns.tolist(), feed.action.tobytes().decode("latin-1"),
                 feed.side.tobytes().decode("latin-1"), feed.price_ticks.tolist(),
                 feed.size.tolist(), feed.order_id.tolist())
    quotes: dict[str, int] = {}  # side -> own order id
    fills = 0
    for row, event in enumerate(events):
        fills += len(engine.apply(*event))
        if row % 100 == 99:
            requote(engine, quotes, size)
    return {"events": len(feed), "fills": fills, "position": engine.position}


def requote(engine: Engine, quotes: dict[str, int], size: int) -> None:
    """Keeps one own order on each side at the best price of that side."""
    resting = {int(order["order_id"]): int(order["price_ticks"]) for order in engine.own_orders()}
    for side, best in zip(("B", "A"), engine.book_top()):
        order_id = quotes.get(side, -1)
        if best <= 0 or resting.get(order_id) == best:
            continue
        engine.cancel(order_id)
        quotes[side], _ = engine.place_limit(side, best, size)


def spin(loops: int) -> float:
    """Seconds of a plain Python loop: what one process gets of a core just now."""
    start, total = time.perf_counter(), 0
    for i in range(loops):
        total += i
    return time.perf_counter() - start


def headroom(workers: int, loops: int = 10_000_000) -> float:
    """How much faster `workers` plain processes finish a loop each than one process finishes
    them in turn: the most any sweep could gain on this machine at this moment."""
    serial = sum(spin(loops) for _ in range(workers))
    with multiprocessing.get_context("spawn").Pool(workers) as pool:
        pool.map(spin, [1] * workers)  # started and warm before the timing
        start = time.perf_counter()
        pool.map(spin, [loops] * workers)
        return serial / (time.perf_counter() - start)


def day_files(events: int) -> list[str]:
    """Two seeded synthetic days as saved feeds, made once and kept in build/."""
    folder = ROOT / "build" / "benchmark-streams"
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for seed in (1, 2):
        path = folder / f"sweep-{events}-seed{seed}-v{synthetic.GENERATOR_VERSION}.npz"
        if not path.exists():
            synthetic.generate(events, seed=seed).save(path)
        paths.append(str(path))
    return paths


def serially(paths: list[str]) -> list[tuple[Any, ...]]:
    return [(path, size, *quoting_replay(path, params={"size": size}).values())
            for path in paths for size in QUOTE_SIZES]


def as_rows(table: Any) -> list[tuple[Any, ...]]:
    assert (table["error"] == "").all(), table["error"]
    return [(str(row["file"]), int(row["size"]), int(row["events"]), int(row["fills"]),
             int(row["position"])) for row in table]


def timed(call: Any, *args: Any, **kwargs: Any) -> tuple[float, Any]:
    start = time.perf_counter()
    result = call(*args, **kwargs)
    return time.perf_counter() - start, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=1_000_000, help="events per day")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the serial run and the sweep, taken in turn")
    args = parser.parse_args()
    import dask
    from distributed import LocalCluster

    paths = day_files(args.events)
    workers = os.cpu_count() or 1
    grid = {"size": QUOTE_SIZES}
    print(f"Sweep of {len(paths) * len(QUOTE_SIZES)} tasks ({len(paths)} days of "
          f"{args.events:,} events x {len(QUOTE_SIZES)} quote sizes), {workers} workers, "
          f"medians of {args.rounds} rounds; load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    serial_runs, cluster_runs = [], []
    with dask.config.set({"distributed.worker.profile.enabled": False}):  # as sweep() starts one
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
    with cluster:
        for _ in range(args.rounds):
            seconds, expected = timed(serially, paths)
            serial_runs.append(seconds)
            seconds, table = timed(sweep, paths, grid, scheduler=cluster.scheduler_address,
                                   progress=False, task=quoting_replay)
            cluster_runs.append(seconds)
            assert as_rows(table) == expected, "the sweep's results differ from the serial run"
    started_seconds, table = timed(sweep, paths, grid, workers=workers, progress=False,
                                   task=quoting_replay)
    machine = headroom(workers)
    assert as_rows(table) == expected, "the sweep's results differ from the serial run"
    serial, on_cluster = statistics.median(serial_runs), statistics.median(cluster_runs)
    print(f"  one after another in this process:   {serial:6.1f} s")
    print(f"  sweep on a running local cluster:    {on_cluster:6.1f} s  "
          f"{serial / on_cluster:.2f}x faster (target >= {TARGET}x)")
    print(f"  sweep starting its own cluster:      {started_seconds:6.1f} s  "
          f"{serial / started_seconds:.2f}x faster (once; the start costs seconds)")
    print(f"  {workers} plain processes against one, on this machine now: {machine:.2f}x "
          "(the most a sweep can gain while others use the cores)")


if __name__ == "__main__":
    main()
