"""The interactive report as a user sees it: written for a small day, opened in a headless
Chromium, which must run its scripts without an error and draw every panel."""

import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from matching_engine.files import backtest_file

pytestmark = pytest.mark.python_logic

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")
pytest.importorskip("plotly", reason="the report extra (plotly) is not installed")


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    from matching_engine.results.html_report import write_report

    folder = tmp_path_factory.mktemp("report")
    result = backtest_file(None, events=30_000)
    assert result.summary["fills"] > 10
    write_report(result, folder / "report.html")
    return folder / "report.html", result


# The browser is not the project's: under the sanitized test run it must not inherit the
# sanitizer runtime that the interpreter is started with.
_NOT_FOR_THE_BROWSER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def browse(*arguments):
    env = {key: value for key, value in os.environ.items() if key not in _NOT_FOR_THE_BROWSER}
    return subprocess.run([BROWSER, "--headless", "--no-sandbox", "--disable-gpu",
                           "--hide-scrollbars", "--virtual-time-budget=15000",
                           "--enable-logging=stderr", "--v=0",
                           "--host-resolver-rules=MAP * ~NOTFOUND",  # no network
                           *arguments],
                          capture_output=True, text=True, timeout=180, env=env)


def test_the_report_is_one_self_contained_file(report):
    path, result = report
    text = path.read_text()
    # Nothing is fetched: no script or style comes from elsewhere (plotly's inlined bundle
    # names addresses only for map traces, which the report has none of).
    assert not re.search(r"<script[^>]*\bsrc=|<link[^>]*\bhref=", text)
    assert text.count("Plotly.newPlot") == 2  # the time panels and the markouts
    for shown in ("first event", "Average markout", "fill ratio", "Sharpe"):
        assert shown in text
    assert result.summary["start"] in text


@pytest.mark.skipif(BROWSER is None, reason="no chromium installed to open the report in")
def test_the_report_renders_in_a_headless_browser(report, tmp_path):
    path, result = report
    shot = tmp_path / "report.png"
    done = browse(f"--screenshot={shot}", "--window-size=1400,1500", path.as_uri())
    assert shot.exists(), done.stderr[-2000:]
    assert "Uncaught" not in done.stderr, done.stderr[-2000:]
    dom = browse("--dump-dom", path.as_uri()).stdout
    assert re.search(r"<html[^>]*>", dom) and not re.search(r"<html[^>]*data-script-error", dom)
    assert dom.count('class="main-svg"') >= 4  # plotly drew both figures
    assert dom.count('class="point"') >= min(result.summary["fills"], 10)  # fill markers
    from matplotlib.image import imread

    pixels = imread(shot)
    assert pixels.shape[0] >= 1000 and np.std(pixels[:, :, :3]) > 0.05  # not a blank page
