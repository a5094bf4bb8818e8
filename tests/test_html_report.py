"""The interactive report as a user sees it: written for a small day, its page and its data
checked as they are written, and opened in a headless Chromium, which must run its scripts
without an error, draw every panel, follow a zoom with the price axis and page through every
fill."""

import base64
import html
import json
import os
import re
import shutil
import subprocess
from dataclasses import replace

import numpy as np
import pytest

from matching_engine import Feed, Strategy, backtest
from matching_engine.files import backtest_file
from matching_engine.results.panels import (fill_marker_scale, price_panel, time_axis)
from matching_engine.results.report import fills_rows

pytestmark = pytest.mark.python_logic

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")
pytest.importorskip("plotly", reason="the report extra (plotly) is not installed")
needs_browser = pytest.mark.skipif(BROWSER is None, reason="no chromium installed to open the "
                                                           "report in")


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    from matching_engine.results.html_report import write_report

    folder = tmp_path_factory.mktemp("report")
    result = backtest_file(None, events=30_000)
    assert result.summary["fills"] > 10
    write_report(result, folder / "report.html")
    return folder / "report.html", result


def page_data(path):
    """The data written into a page, with its base64 columns as numpy arrays."""
    text = path.read_text()
    found = re.search(r"<script type='application/json' id='report-data'>(.*?)</script>", text,
                      re.S)

    def arrays(value):
        if isinstance(value, dict) and "bdata" in value:
            column = np.frombuffer(base64.b64decode(value["bdata"]), value["dtype"])
            return column.reshape(value["shape"]) if "shape" in value else column
        if isinstance(value, dict):
            return {key: arrays(item) for key, item in value.items()}
        if isinstance(value, list):
            return [arrays(item) for item in value]
        return value

    return arrays(json.loads(found.group(1)))


def traces(data):
    return {trace["name"]: trace for trace in data["panels"]["data"]}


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


def with_script(path, name, script):
    """A copy of the page beside it that runs `script` once the panels are drawn (gd is their
    element) and then writes what it returns, as JSON, into the page's data-found."""
    probe = ("<script>(function wait(){var gd=document.getElementById('panels');"
             "if(!gd||gd.getAttribute('data-drawn')!=='true'){return setTimeout(wait,50);}"
             f"Promise.resolve(({script})(gd)).then(function(found){{"
             "document.documentElement.setAttribute('data-found',JSON.stringify(found));});"
             "})();</script></body>")
    copy = path.with_name(name)
    copy.write_text(path.read_text().replace("</body>", probe))
    return copy


def found_in(dom):
    match = re.search(r"<html[^>]*data-found=\"([^\"]*)\"", dom)
    assert match, dom[:2000]
    return json.loads(html.unescape(match.group(1)))


def test_the_page_loads_its_plotting_script_from_beside_it_and_nothing_else(report):
    from plotly.offline import get_plotlyjs

    from matching_engine.results.html_report import plotly_script_name

    path, result = report
    text = path.read_text()
    # Nothing is fetched from elsewhere: the one script with a source is the file beside.
    assert re.findall(r"<script[^>]*\bsrc=['\"]([^'\"]*)", text) == [plotly_script_name()]
    assert not re.search(r"<link[^>]*\bhref=", text)
    assert (path.parent / plotly_script_name()).read_text() == get_plotlyjs()
    assert len(text) < 1_500_000  # the 4.6 MB script is not in it
    data = page_data(path)
    assert {"panels", "markouts", "fills"} <= set(data)
    for shown in ("first event", "Average markout", "fill ratio", "Sharpe"):
        assert shown in text
    assert result.summary["start"] in text


def test_pages_share_one_script_and_a_standalone_page_carries_its_own(report, tmp_path):
    from matching_engine.results.html_report import plotly_script_name, write_report

    _, result = report
    assert write_report(result, tmp_path / "one.html") == tmp_path / plotly_script_name()
    assert write_report(result, tmp_path / "two.html", title="again") == \
        tmp_path / plotly_script_name()
    assert sorted(os.listdir(tmp_path)) == ["one.html", plotly_script_name(), "two.html"]
    alone = tmp_path / "alone"
    alone.mkdir()
    assert write_report(result, alone / "alone.html", standalone=True) is None
    assert os.listdir(alone) == ["alone.html"]
    text = (alone / "alone.html").read_text()
    assert not re.search(r"<script[^>]*\bsrc=", text)
    assert len(text) > 4_000_000 and "plotly.js v" in text


def test_a_day_with_nothing_to_plot_says_why_and_needs_no_plotting_script(tmp_path):
    from matching_engine.results.html_report import write_report

    feed = Feed.from_columns([5, 5], b"AA", b"BA", [99, 101], [1, 1], [1, 2], tick_size=0.01)
    assert write_report(backtest(feed, Strategy()), tmp_path / "flat.html") is None
    text = (tmp_path / "flat.html").read_text()
    assert "Nothing to plot: the feed spans no time." in text
    assert os.listdir(tmp_path) == ["flat.html"] and "plotly.js v" not in text
    assert "panels" not in page_data(tmp_path / "flat.html")


def test_the_band_carries_its_mid_inside_it(report):
    data = page_data(report[0])
    band = traces(data)
    low, high, mid = (band[name]["y"] for name in ("market bid", "market bid-ask", "market mid"))
    known = ~np.isnan(mid)
    assert known.sum() > 100
    assert (low[known] <= mid[known]).all() and (mid[known] <= high[known]).all()
    # All three step over the same stretches, written once.
    assert band["market bid-ask"]["meta"] == band["market mid"]["meta"] == {"x_of": "market bid"}
    assert len(band["market bid"]["x"]) == len(mid)
    assert {band[name]["line"]["shape"] for name in ("market bid", "market mid")} == {"hv"}


def test_the_price_axis_starts_fitted_and_in_currency_beside(report):
    path, result = report
    layout = page_data(path)["panels"]["layout"]
    axis = time_axis(result)
    from matching_engine.results.html_report import EXACT_BAND, HTML_BAND_BINS

    panel = price_panel(result, axis, HTML_BAND_BINS, EXACT_BAND)
    assert layout["yaxis"]["range"] == pytest.approx(panel.y_range(axis.start_ns, axis.last_ns))
    assert layout["yaxis4"]["overlaying"] == "y" and layout["yaxis4"]["side"] == "right"
    assert layout["yaxis4"]["range"] == pytest.approx(np.array(layout["yaxis"]["range"]) * 0.01)
    assert "tick 0.01" in layout["yaxis4"]["title"]["text"]


@pytest.mark.parametrize(("time_zone", "dated"), [
    pytest.param("ns after midnight", False, id="undated-shows-times-of-day"),
    pytest.param("UTC", True, id="dated-shows-dates"),
])
def test_the_time_axis_of_a_dated_and_an_undated_day(time_zone, dated, tmp_path):
    from matching_engine.results.html_report import write_report

    day = 34_200 * 10**9
    feed = Feed.from_columns([day, day, day + 60 * 10**9, day + 600 * 10**9], b"AAAC", b"BABB",
                             [99, 101, 100, 100], [5, 5, 1, 1], [1, 2, 3, 3], tick_size=0.01,
                             time_zone=time_zone)
    write_report(backtest(feed, Strategy()), tmp_path / "day.html")
    layout = page_data(tmp_path / "day.html")["panels"]["layout"]
    formats = [stop["value"] for stop in layout["xaxis"].get("tickformatstops", [])]
    formats.append(layout["xaxis"]["hoverformat"])
    assert layout["xaxis"]["type"] == "date"
    assert any("%Y" in text or "%b" in text for text in formats) == dated
    assert ("%H:%M:%S" in layout["xaxis"]["hoverformat"])
    assert ("no date" in layout["xaxis3"]["title"]["text"]) != dated


def test_the_fills_table_holds_every_fill_and_the_markers_point_into_it(report):
    path, result = report
    data = page_data(path)
    rows = fills_rows(result)
    assert data["fills"]["header"] == rows[0]
    assert [row.split("\t") for row in data["fills"]["rows"]] == rows[1:]
    assert len(rows) - 1 == len(result.fills) > 100  # more than one page
    shown = [trace for trace in data["panels"]["data"] if trace.get("meta") == {"fill_rows": True}]
    assert [trace["name"].split()[0] for trace in shown] == ["buys", "sells"]
    pointed = np.concatenate([trace["customdata"] for trace in shown])
    assert sorted(pointed.tolist()) == list(range(len(result.fills)))
    for trace in shown:
        fills = result.fills[trace["customdata"]]
        assert set(fills["side"]) == {"B" if trace["name"].startswith("buys") else "A"}
        assert trace["y"].tolist() == fills["price_ticks"].tolist()


def test_many_fills_are_drawn_smaller_and_fainter(report, tmp_path):
    from matching_engine.results.html_report import write_report

    _, result = report
    crowded = replace(result, fills=np.repeat(result.fills, 20))
    write_report(crowded, tmp_path / "crowded.html")
    few, many = (traces(page_data(path))
                 for path in (report[0], tmp_path / "crowded.html"))
    name = next(key for key in few if key.startswith("buys"))
    crowded_name = next(key for key in many if key.startswith("buys"))
    assert many[crowded_name]["opacity"] == pytest.approx(
        fill_marker_scale(len(crowded.fills))[1])
    assert many[crowded_name]["opacity"] < few[name]["opacity"]
    assert np.max(many[crowded_name]["marker"]["size"]) < np.max(few[name]["marker"]["size"])


@needs_browser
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
    # The synthetic day is undated: its axis shows times of day, not a day of 1970.
    drawn = re.sub(r"<script.*?</script>", "", dom, flags=re.S)
    assert "1970" not in drawn and "09:31" in drawn
    from matplotlib.image import imread

    pixels = imread(shot)
    assert pixels.shape[0] >= 1000 and np.std(pixels[:, :, :3]) > 0.05  # not a blank page


@needs_browser
def test_a_zoom_fits_the_price_axis_and_the_markers_to_what_it_shows(report):
    from matching_engine.results.html_report import (EXACT_BAND, HTML_BAND_BINS,
                                                     LEAST_MARKER_PX)

    path, result = report
    axis = time_axis(result)
    start = axis.start_ns + 60 * 10**9 + 123_456
    end = start + 10 * 10**9
    x0, x1 = (float(x) for x in axis.x_ms([start, end]))
    zoomed = with_script(path, "zoomed.html", f"""function (gd) {{
        var before = gd.data.filter(function (t) {{ return /^buys/.test(t.name); }})[0];
        var size = Math.max.apply(null, before.marker.size.length ? before.marker.size
                                                                  : [before.marker.size]);
        return Plotly.relayout(gd, {{'xaxis.range': [{x0!r}, {x1!r}]}}).then(function () {{
          return new Promise(function (done) {{ setTimeout(done, 300); }});
        }}).then(function () {{
          var after = gd.data.filter(function (t) {{ return /^buys/.test(t.name); }})[0];
          return {{y: gd._fullLayout.yaxis.range, money: gd._fullLayout.yaxis4.range,
                   before: size, after: Math.max.apply(null, after.marker.size),
                   opacity: after.opacity}};
        }});
    }}""")
    found = found_in(browse("--dump-dom", zoomed.as_uri()).stdout)
    panel = price_panel(result, axis, HTML_BAND_BINS, EXACT_BAND)
    expected = panel.y_range(start, end)
    assert found["y"] == pytest.approx(expected)
    assert found["money"] == pytest.approx(np.array(expected) * 0.01)
    full = panel.y_range(axis.start_ns, axis.last_ns)
    assert expected[1] - expected[0] < (full[1] - full[0]) / 2  # the zoom is narrower
    # Few fills in ten seconds: the markers are drawn at full size again.
    assert found["opacity"] == 1 and found["after"] > found["before"] >= LEAST_MARKER_PX


@needs_browser
def test_every_fill_is_reachable_in_pages_and_sortable(report):
    path, result = report
    paged = with_script(path, "paged.html", """function (gd) {
        function cells() {
          return Array.prototype.map.call(document.querySelectorAll('#fills tr'),
            function (row) { return row.children[0].textContent; });
        }
        function shown() { return document.querySelector('#fills .shown').textContent; }
        var found = {first: cells(), first_shown: shown()};
        document.querySelector('#fills button[data-page=last]').click();
        found.last = cells(); found.last_shown = shown();
        var page = document.querySelector('#fills input');
        page.value = 2; page.onchange();
        found.second = cells();
        document.querySelector('#fills th[data-column="0"]').click();
        document.querySelector('#fills th[data-column="0"]').click();
        found.newest_first = cells();
        return found;
    }""")
    found = found_in(browse("--dump-dom", paged.as_uri()).stdout)
    times = [row[0] for row in fills_rows(result)[1:]]
    count = len(times)
    assert found["first"] == ["time", *times[:100]]
    assert found["second"] == ["time", *times[100:200]]
    assert found["last"] == ["time", *times[(count - 1) // 100 * 100:]]
    assert found["first_shown"].strip() == f"fills 1\u2013100 of {count:,}"
    assert found["last_shown"].strip().endswith(f"\u2013{count:,} of {count:,}")
    newest = sorted(times, reverse=True)[:100]
    assert found["newest_first"][0] == "time \u25bc"
    assert found["newest_first"][1:] == newest
