// The report page's behaviour, inlined into every page: draws the figures written into the
// page (id "report-data"), keeps each time panel's value axis fitted to the time a zoom shows
// (and the currency axis beside the price axis in step with it) and the fill markers sized
// for the fills it shows, and shows every fill in a table a page at a time, sortable by any
// column. Needs no server and no network.
(function () {
  "use strict";

  var TYPES = {f8: Float64Array, f4: Float32Array, i4: Int32Array, i2: Int16Array,
               i1: Int8Array, u4: Uint32Array, u2: Uint16Array, u1: Uint8Array};

  // A one-dimensional column written as {dtype, bdata} (little-endian bytes in base64) as a
  // typed array; anything else as it is (plotly reads the rest itself).
  function decode(value) {
    if (!value || typeof value.bdata !== "string" || value.shape || !TYPES[value.dtype]) {
      return value;
    }
    var text = atob(value.bdata), bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return new TYPES[value.dtype](bytes.buffer);
  }

  // Columns as typed arrays; a trace that shares another's times (meta.x_of, that trace's
  // name) is given them, and the points of fills (meta.fill_rows) their rows' cells.
  function prepare(figure, rows) {
    figure.data.forEach(function (trace) {
      trace.x = decode(trace.x);
      trace.y = decode(trace.y);
      if (trace.meta && trace.meta.fill_rows) {
        trace.customdata = Array.prototype.map.call(decode(trace.customdata),
                                                    function (row) { return rows[row]; });
      }
    });
    var byName = {};
    figure.data.forEach(function (trace) { byName[trace.name] = trace; });
    figure.data.forEach(function (trace) {
      if (trace.meta && trace.meta.x_of !== undefined) trace.x = byName[trace.meta.x_of].x;
    });
    return figure;
  }

  // The first index whose value is at least (after: more than) value, in ascending values.
  function search(values, value, after) {
    var low = 0, high = values.length;
    while (low < high) {
      var middle = (low + high) >> 1;
      if (values[middle] < value || (after && values[middle] === value)) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  // Lowest and highest value of each axis's traces from x0 to x1 (ms), the point in force at
  // x0 included: a step line holds its value until its next point.
  function extremes(data, x0, x1) {
    var found = {};
    data.forEach(function (trace) {
      var xs = trace.x, ys = trace.y;
      if (!xs || !ys || typeof xs.length !== "number" || trace.visible === "legendonly") return;
      var axis = trace.yaxis || "y", range = found[axis] || (found[axis] = [Infinity, -Infinity]);
      var to = search(xs, x1, true);
      for (var i = Math.max(0, search(xs, x0, false) - 1); i < to; i++) {
        var y = ys[i];
        if (y === null || y !== y) continue;
        if (y < range[0]) range[0] = y;
        if (y > range[1]) range[1] = y;
      }
    });
    return found;
  }

  function milliseconds(axis, value) {
    return typeof value === "number" ? value : axis.r2l(value);
  }

  // The relayout that fits every time panel's value axis to the x range now shown.
  function fitted(gd, rescale) {
    var layout = gd._fullLayout, shown = layout.xaxis.range, update = {};
    var found = extremes(gd.data, milliseconds(layout.xaxis, shown[0]),
                         milliseconds(layout.xaxis, shown[1]));
    Object.keys(rescale.axes).forEach(function (axis) {
      var range = found[axis];
      if (!range || range[0] > range[1]) return;
      var margin = Math.max(rescale.axes[axis], (range[1] - range[0]) / 20) || 1;
      update[axis.replace("y", "yaxis") + ".range"] = [range[0] - margin, range[1] + margin];
    });
    return update;
  }

  // The fill markers for the fills a window shows, by the rule of the plot
  // (panels.fill_marker_scale): full size for a few hundred, smaller and then fainter for
  // more, so that zoomed in they grow back. Area ~ lots.
  function fitMarkers(gd, markers, x0, x1) {
    var traces = [], count = 0;
    gd.data.forEach(function (trace, index) {
      if (!trace.meta || !trace.meta.fill_rows) return;
      traces.push(index);
      count += search(trace.x, x1, true) - search(trace.x, x0, false);
    });
    if (!traces.length) return null;
    var crowd = Math.max(1, count / markers.few);
    var area = Math.max(markers.smallest, 1 / crowd);
    var opacity = Math.min(1, Math.max(markers.faintest, 1 / (crowd * area)));
    var sizes = traces.map(function (index) {
      return Array.prototype.map.call(gd.data[index].customdata, function (row) {
        var lots = Number(row[markers.lots_column].replace(/,/g, ""));
        return Math.max(markers.least_px,
                        markers.full_px * Math.sqrt(area * lots / markers.largest));
      });
    });
    return Plotly.restyle(gd, {"marker.size": sizes, "opacity": opacity,
                               "marker.line.width": area === 1 ? 0.5 : 0}, traces);
  }

  // The currency axis's range for a price axis range.
  function inCurrency(update, gd, currency) {
    var range = update[currency.of + ".range"] || gd._fullLayout[currency.of].range;
    update[currency.axis + ".range"] = [range[0] * currency.tick_size,
                                        range[1] * currency.tick_size];
    return update;
  }

  // After a zoom, pan or reset of the time axis, the value axes follow; after a change of the
  // price axis, the currency axis does. Its own relayouts are not answered again.
  function followZooms(gd, rescale) {
    var busy = false;
    gd.on("plotly_relayout", function (event) {
      if (busy) return;
      var keys = Object.keys(event);
      var time = keys.some(function (key) { return /^xaxis\d*\.(range|autorange)/.test(key); });
      var price = keys.some(function (key) { return /^yaxis\.(range|autorange)/.test(key); });
      if (!time && !price) return;
      var update = time ? fitted(gd, rescale) : {};
      if (rescale.currency) inCurrency(update, gd, rescale.currency);
      busy = true;
      var shown = gd._fullLayout.xaxis;
      Promise.resolve(Plotly.relayout(gd, update)).then(function () {
        return time && rescale.markers ? fitMarkers(gd, rescale.markers,
          milliseconds(shown, shown.range[0]), milliseconds(shown, shown.range[1])) : null;
      }).then(done, done);
      function done() {
        busy = false;
        gd.setAttribute("data-fitted", JSON.stringify(
          [gd._fullLayout.xaxis.range, gd._fullLayout.yaxis.range]));
      }
    });
  }

  // A cell's sort key: a number where the text is one (thousands separators and signs
  // allowed), else the text; "-" (no value) sorts last.
  function key(text) {
    var number = Number(text.replace(/,/g, "").replace(/^\+/, ""));
    return text === "-" || text === "" ? null : (isNaN(number) ? text : number);
  }

  function compare(a, b) {
    if (a === b) return 0;
    if (a === null) return 1;
    if (b === null) return -1;
    if (typeof a !== typeof b) return typeof a === "number" ? -1 : 1;
    return a < b ? -1 : 1;
  }

  function element(name, attributes, text) {
    var made = document.createElement(name);
    Object.keys(attributes || {}).forEach(function (k) { made.setAttribute(k, attributes[k]); });
    if (text !== undefined) made.textContent = text;
    return made;
  }

  // Every fill in a table of pageRows rows a page: first, previous, a page number to type,
  // next and last; a header click sorts by its column, a second click the other way.
  function fillsTable(holder, header, rows, pageRows) {
    var order = rows.map(function (_, i) { return i; });
    var page = 0, sorted = -1, ascending = true;
    var pages = Math.max(1, Math.ceil(rows.length / pageRows));

    function show() {
      holder.textContent = "";
      var pager = element("div", {"class": "pager"});
      [["first", "\u00ab", 0], ["previous", "\u2039", page - 1], ["next", "\u203a", page + 1],
       ["last", "\u00bb", pages - 1]].forEach(function (button, i) {
        var made = element("button", {"data-page": button[0]}, button[1]);
        made.disabled = button[2] < 0 || button[2] >= pages || button[2] === page;
        made.onclick = function () { page = button[2]; show(); };
        if (i === 2) {
          var number = element("input", {"type": "number", "min": 1, "max": pages,
                                          "value": page + 1, "aria-label": "page"});
          number.onchange = function () {
            page = Math.min(pages, Math.max(1, Math.round(Number(number.value)) || 1)) - 1;
            show();
          };
          pager.appendChild(document.createTextNode(" page "));
          pager.appendChild(number);
          pager.appendChild(document.createTextNode(" of " + pages.toLocaleString("en") + " "));
        }
        pager.appendChild(made);
      });
      var first = page * pageRows, last = Math.min(rows.length, first + pageRows);
      pager.appendChild(element("span", {"class": "shown"}, " fills " +
        (first + 1).toLocaleString("en") + "\u2013" + last.toLocaleString("en") + " of " +
        rows.length.toLocaleString("en")));
      var table = element("table"), head = element("tr");
      header.forEach(function (name, column) {
        var mark = column === sorted ? (ascending ? " \u25b2" : " \u25bc") : "";
        var cell = element("th", {"data-column": column}, name + mark);
        cell.onclick = function () {
          ascending = column === sorted ? !ascending : true;
          sorted = column;
          var keys = rows.map(function (row) { return key(row[column]); });
          order.sort(function (a, b) {
            var by = compare(keys[a], keys[b]);
            if (keys[a] !== null && keys[b] !== null && !ascending) by = -by;
            return by || a - b;
          });
          page = 0;
          show();
        };
        head.appendChild(cell);
      });
      table.appendChild(head);
      for (var i = first; i < last; i++) {
        var line = element("tr");
        rows[order[i]].forEach(function (text) {
          line.appendChild(element("td", {"class": "v"}, text));
        });
        table.appendChild(line);
      }
      holder.appendChild(pager);
      holder.appendChild(table);
    }
    show();
  }

  var data = JSON.parse(document.getElementById("report-data").textContent);
  var rows = data.fills.rows.map(function (row) { return row.split("\t"); });
  var holder = document.getElementById("fills");
  if (holder) fillsTable(holder, data.fills.header, rows, data.page_rows);
  if (!data.panels) return;
  var panels = document.getElementById("panels");
  if (typeof Plotly === "undefined") {
    var script = document.querySelector("script[src]");
    panels.appendChild(element("p", {"class": "empty"}, "The plots need their script, " +
      (script ? script.getAttribute("src") + ", in the folder of this page" :
       "which this page lacks") + "; the tables below are complete without it."));
    return;
  }
  var figure = prepare(data.panels, rows), config = {scrollZoom: true, responsive: true};
  Plotly.newPlot(panels, figure.data, figure.layout, config).then(function (gd) {
    followZooms(gd, data.rescale);
    gd.setAttribute("data-drawn", "true");
  });
  Plotly.newPlot("markouts", data.markouts.data, data.markouts.layout, {responsive: true});
})();
