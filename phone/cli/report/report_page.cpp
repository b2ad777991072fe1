// The report page around its data: styles and script inline, so the page
// needs no network and no file but the run's own screenshots and audio.
#include "report/report_page.h"

namespace phone {

// @TITLE@ and @DATA@ are filled in by WriteReport.
const char *const kReportPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>@TITLE@</title>
<style>
  body { font: 13px/1.4 system-ui, sans-serif; margin: 0; background: #1e1f24; color: #ddd; }
  header { padding: 10px 16px; background: #2a2c33; display: flex; flex-wrap: wrap; gap: 8px 18px; align-items: center; }
  h1 { font-size: 17px; margin: 0; }
  h2 { font-size: 15px; margin: 22px 0 8px; }
  main { padding: 0 16px 30px; }
  button { background: #3b3e48; color: #eee; border: 1px solid #555; border-radius: 4px; padding: 3px 10px; cursor: pointer; }
  button:hover { background: #4a4e5a; }
  #range { font-variant-numeric: tabular-nums; color: #bbb; }
  #lanes { display: block; width: 100%; user-select: none; cursor: grab; touch-action: none; }
  #lanes.dragging { cursor: grabbing; }
  #lanes text { fill: #ccc; font-size: 11px; }
  #lanes .name { fill: #eee; font-size: 12px; }
  #lanes .count { fill: #fff; font-size: 10px; font-weight: bold; }
  #lanes .fault-text { fill: #ff8080; }
  .mark { cursor: default; }
  .mark[data-lane="prompt"], .thumb { cursor: pointer; }
  audio { height: 30px; }
  .modules { display: flex; flex-wrap: wrap; gap: 16px; }
  .module { background: #26282e; border: 1px solid #3a3c44; border-radius: 6px; padding: 8px 12px; min-width: 300px; }
  .module h3 { margin: 0 0 6px; font-size: 14px; }
  .module table { border-collapse: collapse; font-size: 12px; margin-top: 6px; }
  .module td { padding: 1px 8px 1px 0; vertical-align: top; }
  .module td:first-child { color: #aaa; }
  pre { background: #26282e; border: 1px solid #3a3c44; padding: 10px; overflow: auto; font-size: 12px; }
  #viewer { position: fixed; inset: 0; background: rgba(0,0,0,.8); display: none; align-items: center; justify-content: center; flex-direction: column; gap: 8px; }
  #viewer.open { display: flex; }
  #viewer img { image-rendering: pixelated; image-rendering: crisp-edges; background: #000; }
</style>
</head>
<body>
<header>
  <h1 id="title"></h1>
  <span id="period"></span>
  <span>
    <button id="zoom-all" title="the whole run">whole run</button>
    <button id="zoom-hour" title="an hour around the middle of the view">hour</button>
    <button id="zoom-minute" title="a minute around the middle of the view">minute</button>
    <button id="pan-left" title="back half a view">&#9664;</button>
    <button id="pan-right" title="on half a view">&#9654;</button>
  </span>
  <span id="range"></span>
  <audio id="audio" src="audio.wav" controls preload="metadata"></audio>
</header>
<main>
  <p>Wheel to zoom, drag to pan; a prompt's mark plays it, a thumbnail shows its screenshot. Marks that fall on one pixel merge into one with their count.</p>
  <svg id="lanes" xmlns="http://www.w3.org/2000/svg"></svg>
  <h2>Modules</h2>
  <div class="modules" id="modules"></div>
  <h2>Summary</h2>
  <pre id="summary"></pre>
  <h2>Scenario <span id="scenario-file"></span></h2>
  <pre id="scenario"></pre>
</main>
<div id="viewer" title="click to close"><img id="viewer-image" alt=""><span id="viewer-caption"></span></div>
<script type="application/json" id="report-data">@DATA@</script>
<script>
"use strict";
const data = JSON.parse(document.getElementById("report-data").textContent);
const TPS = data.ticksPerSecond;
const NS = "http://www.w3.org/2000/svg";
const LABEL = 150, RIGHT = 12, AXIS = 24;

// How tall the lanes of each shape are and how they are drawn; the lanes
// themselves, their titles, colours and series, come with the data. A few
// show what only they have: the temperature Sornevak's threshold, the load
// its clock, a prompt's words and its place in the track, a fault its line,
// an expectation its outcome.
const SHAPES = {
  graph: { height: 46, draw: drawLevel }, line: { height: 30, draw: drawLevel }, band: { height: 16, draw: drawBand },
  pulses: { height: 22, draw: drawPulses }, marks: { height: 22, draw: drawMarks }, pictures: { height: 52, draw: drawThumbs },
};
const OWN = {
  temperature: { draw: drawTemperature }, cpu: { draw: drawLoad },
  prompt: { height: 30, labelled: true, plays: true }, fault: { height: 30, labelled: true, wordsClass: "fault-text" },
  expect: { labelled: true, colourOf: (m, lane) => m[2] ? lane.colour : "#ff4040" },
};
// The pictures head the lanes, just under the time axis.
const LANES = data.lanes.filter(lane => lane.shape === "pictures").concat(data.lanes.filter(lane => lane.shape !== "pictures"))
  .map(lane => Object.assign({}, SHAPES[lane.shape], OWN[lane.id], lane));

const end = Math.max(data.duration, 1);
const view = { t0: 0, t1: end };

// --- time -------------------------------------------------------------
function clockAt(tick) { return new Date(data.startMs + Math.floor(tick * 1000 / TPS)); }
function pad(n, w = 2) { return String(n).padStart(w, "0"); }
function timeOfDay(tick, seconds) {
  const d = clockAt(tick);
  let s = pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes());
  if (seconds) s += ":" + pad(d.getUTCSeconds());
  return s;
}
function dateOf(tick) { const d = clockAt(tick); return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()); }
function fullTime(tick) { return dateOf(tick) + " " + timeOfDay(tick, true) + "." + pad(clockAt(tick).getUTCMilliseconds(), 3); }
// "#t=08:30" or "#t=2026-12-13T08:30:00": the view's middle at that time.
function tickOfHash() {
  const m = /^#t=(?:(\d{4}-\d\d-\d\d)T)?(\d\d):(\d\d)(?::(\d\d))?$/.exec(location.hash);
  if (!m) return null;
  const day = m[1] || new Date(data.startMs).toISOString().slice(0, 10);
  const ms = Date.parse(day + "T" + m[2] + ":" + m[3] + ":" + (m[4] || "00") + "Z") - data.startMs;
  return Math.round(ms * TPS / 1000);
}

// --- view -------------------------------------------------------------
const svg = document.getElementById("lanes");
function plotWidth() { return Math.max(200, svg.clientWidth - LABEL - RIGHT); }
function xOf(tick) { return LABEL + (tick - view.t0) * plotWidth() / (view.t1 - view.t0); }
function tickOf(x) { return view.t0 + (x - LABEL) * (view.t1 - view.t0) / plotWidth(); }
function setView(t0, t1) {
  const span = Math.min(Math.max(t1 - t0, 10), end);
  t0 = Math.max(0, Math.min(t0, end - span));
  view.t0 = t0; view.t1 = t0 + span;
  scheduleDraw();
}
function zoomAround(centre, span) { setView(centre - span / 2, centre + span / 2); }
function centre() { return (view.t0 + view.t1) / 2; }

let pending = false;
function scheduleDraw() { if (!pending) { pending = true; requestAnimationFrame(() => { pending = false; draw(); }); } }

// --- drawing helpers ----------------------------------------------------
function el(name, attrs, parent) {
  const node = document.createElementNS(NS, name);
  for (const k in attrs) node.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(node);
  return node;
}
function text(parent, x, y, s, cls) { const t = el("text", { x, y }, parent); if (cls) t.setAttribute("class", cls); t.textContent = s; return t; }
function tip(node, s) { el("title", {}, node).textContent = s; }
// The series' marks inside the view, and the one in force at its start.
function visible(id) {
  const marks = data.series[id].marks;
  let lo = 0, hi = marks.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (marks[mid][0] < view.t0) lo = mid + 1; else hi = mid; }
  let last = lo;
  // The run's last tick (its end screenshot) belongs to a view that reaches the end.
  const until = view.t1 >= end ? end + 1 : view.t1;
  while (last < marks.length && marks[last][0] < until) last++;
  return { before: lo > 0 ? marks[lo - 1] : null, inside: marks.slice(lo, last) };
}
function eventsIn(list) { let n = 0; for (const m of list) n += m[1]; return n; }
// Marks merged per pixel column: [x, first mark, count, low, high, last value].
function perPixel(list) {
  const out = [];
  for (const m of list) {
    const x = Math.floor(xOf(m[0]));
    const cur = out[out.length - 1];
    if (cur && cur[0] === x) { cur[2] += m[1]; cur[3] = Math.min(cur[3], m[3]); cur[4] = Math.max(cur[4], m[4]); cur[5] = m[2]; }
    else out.push([x, m, m[1], m[3], m[4], m[2]]);
  }
  return out;
}

function levelPath(g, id, h, min, max, colour, fill) {
  const { before, inside } = visible(id);
  const y = v => h - 2 - (Math.min(Math.max(v, min), max) - min) * (h - 4) / (max - min || 1);
  const right = LABEL + plotWidth();
  let value = before ? before[2] : (inside.length ? inside[0][2] : null);
  let d = "", started = value !== null;
  if (started) d = "M" + LABEL + " " + y(value);
  for (const [x, , , low, high, last] of perPixel(inside)) {
    if (!started) { d = "M" + x + " " + y(last); started = true; }
    d += "H" + x + "V" + y(low) + "V" + y(high) + "V" + y(last);
    value = last;
  }
  if (!started) return;
  d += "H" + right;
  if (fill) el("path", { d: d + "V" + h + "H" + LABEL + "Z", fill: colour, "fill-opacity": 0.25, stroke: "none" }, g);
  el("path", { d, fill: "none", stroke: colour, "stroke-width": 1.5 }, g);
  return y;
}
// Spans where a series' value is not zero.
function spans(id) {
  const { before, inside } = visible(id);
  const out = [];
  let value = before ? before[2] : 0, from = view.t0, title = before ? before[5] || "" : "";
  for (const m of inside) {
    if (!value && !m[2] && m[4]) out.push([m[0], m[0] + 1, m[4], m[5] || ""]);  // on and off again in one bucket
    if (m[2] === value) continue;
    if (value) out.push([from, m[0], value, title]);
    value = m[2]; from = m[0]; title = m[5] || "";
  }
  if (value) out.push([from, view.t1, value, title]);
  return out;
}

function drawBand(g, lane) {
  for (const [from, to, , title] of spans(lane.id)) {
    const x = xOf(from), w = Math.max(1, xOf(to) - x);
    const r = el("rect", { x, y: 2, width: w, height: lane.height - 4, fill: lane.colour, "fill-opacity": 0.8, class: "span", "data-from": Math.round(from) }, g);
    tip(r, (title ? title + ": " : "") + fullTime(from) + " to " + fullTime(to));
  }
}
// A level from 0 to 100, filled up to it; a series that shares the lane (the
// charger's) runs along its bottom in its states' colours.
function drawLevel(g, lane) {
  const below = lane.series.filter(id => id !== lane.id);
  for (const id of below) {
    for (const [from, to, state] of spans(id)) {
      const known = data.chargers[state];
      const x = xOf(from), r = el("rect", { x, y: lane.height - 7, width: Math.max(1, xOf(to) - x), height: 6, fill: (known && known.colour) || "#aaa", class: "span" }, g);
      tip(r, id + ": " + (known ? known.shown : "state " + state) + ", " + fullTime(from) + " to " + fullTime(to));
    }
  }
  levelPath(g, lane.id, lane.height - (below.length ? 8 : 0), 0, 100, lane.colour, true);
}
function drawTemperature(g, lane) {
  const marks = data.series.temperature.marks;
  let min = 0, max = 30;
  for (const m of marks) { min = Math.min(min, m[3] / 10 - 2); max = Math.max(max, m[4] / 10 + 2); }
  if (data.coldThreshold !== null) { min = Math.min(min, data.coldThreshold - 2); max = Math.max(max, data.coldThreshold + 2); }
  const y = levelPath(g, "temperature", lane.height, min * 10, max * 10, lane.colour, false) || (v => 0);
  if (data.coldThreshold !== null) {
    const ty = y(data.coldThreshold * 10);
    el("line", { x1: LABEL, x2: LABEL + plotWidth(), y1: ty, y2: ty, stroke: "#80c0ff", "stroke-dasharray": "4 3", id: "cold-threshold" }, g);
    text(g, LABEL + plotWidth() - 150, ty - 3, "Sornevak warns below " + data.coldThreshold + " °C");
  }
}
function drawLoad(g, lane) {
  const step = data.load.step, values = data.load.values, clocks = data.load.clocks, h = lane.height;
  const first = Math.max(0, Math.floor(view.t0 / step)), last = Math.min(values.length, Math.ceil(view.t1 / step));
  let ci = 0;
  while (ci + 1 < clocks.length && clocks[ci + 1][0] <= first) ci++;
  // One bar per pixel column (the average of its steps), coloured by its first step's clock.
  let cur = null;
  const flush = () => {
    if (!cur) return;
    const v = cur.sum / cur.n;
    el("rect", { x: cur.x, y: h - 2 - v * (h - 4) / 100, width: Math.max(1, cur.w), height: v * (h - 4) / 100, fill: data.clocks[cur.clock] || lane.colour }, g);
  };
  for (let i = first; i < last; i++) {
    while (ci + 1 < clocks.length && clocks[ci + 1][0] <= i) ci++;
    const x0 = Math.max(LABEL, xOf(i * step)), x1 = Math.min(LABEL + plotWidth(), xOf((i + 1) * step));
    const px = Math.floor(x0);
    if (cur && cur.px === px) { cur.sum += values[i]; cur.n++; cur.w = x1 - cur.x; continue; }
    flush();
    cur = { px, x: x0, w: x1 - x0, sum: values[i], n: 1, clock: clocks[ci][1] };
  }
  flush();
  let lx = LABEL + plotWidth() - 200;
  for (const mhz in data.clocks) { el("rect", { x: lx, y: 3, width: 8, height: 8, fill: data.clocks[mhz] }, g); text(g, lx + 11, 11, mhz + " MHz"); lx += 65; }
}
function markElement(g, lane, x, first, count, colour, y, h) {
  const m = el("g", { class: "mark", "data-lane": lane.id, "data-tick": first[0], "data-count": count }, g);
  el("rect", { x: x - 1, y, width: 3, height: h, fill: colour }, m);
  if (count > 1) text(m, x + 3, y + 9, "×" + count, "count");
  return m;
}
function drawPulses(g, lane) {
  const { inside } = visible(lane.id);
  // Each pulse is the vibrator switched on; the switch off ends it.
  for (const [x, first, count, , high] of perPixel(inside)) {
    if (high <= 0) continue;
    const m = markElement(g, lane, x, first, count, lane.colour, 3, lane.height - 6);
    tip(m, fullTime(first[0]) + (count > 1 ? ", " + count + " changes" : ", power " + first[2]));
  }
}
// A labelled lane writes each mark's words beside it, where they fit.
function drawMarks(g, lane) {
  const groups = perPixel(visible(lane.id).inside);
  groups.forEach(([x, first, count], k) => {
    const m = markElement(g, lane, x, first, count, lane.colourOf ? lane.colourOf(first, lane) : lane.colour, 3, lane.height - 6);
    const words = first[5] || "";
    if (lane.plays) { m.setAttribute("data-track-ms", first[2]); m.addEventListener("click", () => playPrompt(first[2])); }
    tip(m, fullTime(first[0]) + "  " + words + (count > 1 ? "  (and " + (count - 1) + " more)" : ""));
    const room = (k + 1 < groups.length ? groups[k + 1][0] : LABEL + plotWidth()) - x - (count > 1 ? 24 : 6);
    if (lane.labelled && words && room > 30) {
      const t = text(m, x + (count > 1 ? 24 : 5), lane.height - 8, words.slice(0, Math.floor(room / 6)), lane.wordsClass || "");
    }
  });
}
function drawThumbs(g, lane) {
  const groups = [];
  for (const m of visible(lane.id).inside) {
    const x = xOf(m[0]), cur = groups[groups.length - 1];
    if (cur && x - cur.x < 40) cur.count += m[1]; else groups.push({ x, m, count: m[1] });
  }
  for (const { x, m, count } of groups) {
    const node = el("g", { class: "mark thumb", "data-lane": lane.id, "data-tick": m[0], "data-count": count }, g);
    el("image", { href: "screenshots/" + m[5], x: x - 1, y: 2, width: 36, height: lane.height - 4, preserveAspectRatio: "xMinYMid meet", "image-rendering": "pixelated" }, node);
    el("line", { x1: x, x2: x, y1: 0, y2: lane.height, stroke: "#888" }, node);
    if (count > 1) text(node, x + 2, lane.height - 2, "×" + count, "count");
    tip(node, fullTime(m[0]) + "  " + m[5]);
    node.addEventListener("click", () => showShot(m));
  }
}

function drawAxis(g, width) {
  const span = view.t1 - view.t0;
  const steps = [1, 5, 15, 30, 60, 300, 900, 1800, 3600, 10800, 21600, 43200, 86400, 172800, 604800].map(s => s * TPS);
  const step = steps.find(s => span / s <= width / 90) || steps[steps.length - 1];
  const seconds = step < 60 * TPS, days = span > 86400 * TPS;
  for (let t = Math.ceil(view.t0 / step) * step; t <= view.t1; t += step) {
    const x = xOf(t);
    el("line", { x1: x, x2: x, y1: AXIS - 5, y2: svg.getAttribute("height"), stroke: "#3a3c44" }, g);
    text(g, x + 2, AXIS - 8, (days ? dateOf(t).slice(5) + " " : "") + timeOfDay(t, seconds));
  }
}

function draw() {
  const width = plotWidth();
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  let y = AXIS;
  const layout = LANES.map(lane => { const top = y; y += lane.height + 4; return top; });
  svg.setAttribute("height", y);
  svg.setAttribute("viewBox", "0 0 " + (LABEL + width + RIGHT) + " " + y);
  svg.dataset.t0 = Math.round(view.t0);
  svg.dataset.t1 = Math.round(view.t1);
  el("defs", {}, svg).innerHTML = '<clipPath id="plot"><rect x="' + LABEL + '" y="0" width="' + width + '" height="' + y + '"/></clipPath>';
  drawAxis(el("g", { id: "axis", "clip-path": "url(#plot)" }, svg), width);
  LANES.forEach((lane, k) => {
    const g = el("g", { id: "lane-" + lane.id, class: "lane", "data-lane": lane.id, transform: "translate(0," + layout[k] + ")" }, svg);
    g.dataset.events = lane.series.reduce((n, id) => n + eventsIn(visible(id).inside), 0);
    el("rect", { x: LABEL, y: 0, width, height: lane.height, fill: "#26282e" }, g);
    text(g, 4, lane.height / 2 + 4, lane.title, "name");
    lane.draw(el("g", { "clip-path": "url(#plot)" }, g), lane);
  });
  document.getElementById("range").textContent = fullTime(view.t0) + " to " + fullTime(view.t1);
}

// --- interaction --------------------------------------------------------
const audio = document.getElementById("audio");
function playPrompt(trackMs) {
  if (trackMs < 0) return;  // a failed play is not in the track
  audio.currentTime = trackMs / 1000;
  const playing = audio.play();
  if (playing) playing.catch(() => {});  // a browser that will not play unasked still seeks
}
const viewer = document.getElementById("viewer");
function showShot(m) {
  const img = document.getElementById("viewer-image");
  img.onload = () => { const k = Math.max(1, Math.floor(Math.min(innerWidth * 0.9 / img.naturalWidth, innerHeight * 0.8 / img.naturalHeight))); img.width = img.naturalWidth * k; img.height = img.naturalHeight * k; };
  img.src = "screenshots/" + m[5];
  document.getElementById("viewer-caption").textContent = fullTime(m[0]) + "  " + m[5];
  viewer.classList.add("open");
}
viewer.addEventListener("click", () => viewer.classList.remove("open"));

svg.addEventListener("wheel", e => {
  e.preventDefault();
  const rect = svg.getBoundingClientRect();
  const at = tickOf((e.clientX - rect.left) * svg.viewBox.baseVal.width / rect.width);
  const k = Math.pow(1.0015, e.deltaY);
  setView(at - (at - view.t0) * k, at + (view.t1 - at) * k);
}, { passive: false });
let drag = null;
svg.addEventListener("pointerdown", e => { if (e.button === 0) drag = { x: e.clientX, t0: view.t0, t1: view.t1, moved: false }; });
window.addEventListener("pointermove", e => {
  if (!drag) return;
  const dx = e.clientX - drag.x;
  if (Math.abs(dx) > 3) { drag.moved = true; svg.classList.add("dragging"); }
  if (!drag.moved) return;
  const dt = dx * (drag.t1 - drag.t0) / (svg.getBoundingClientRect().width - LABEL - RIGHT);
  setView(drag.t0 - dt, drag.t1 - dt);
});
window.addEventListener("pointerup", () => { drag = null; svg.classList.remove("dragging"); });
document.getElementById("zoom-all").onclick = () => setView(0, end);
document.getElementById("zoom-hour").onclick = () => zoomAround(centre(), 3600 * TPS);
document.getElementById("zoom-minute").onclick = () => zoomAround(centre(), 60 * TPS);
document.getElementById("pan-left").onclick = () => setView(view.t0 - (view.t1 - view.t0) / 2, view.t1 - (view.t1 - view.t0) / 2);
document.getElementById("pan-right").onclick = () => setView(view.t0 + (view.t1 - view.t0) / 2, view.t1 + (view.t1 - view.t0) / 2);
window.addEventListener("resize", scheduleDraw);
// A link to a moment: an hour around it, or the view's span when that is less.
window.addEventListener("hashchange", () => { const t = tickOfHash(); if (t !== null) zoomAround(t, Math.min(view.t1 - view.t0, 3600 * TPS)); });

// --- the rest of the page -----------------------------------------------
function barChart(values, colour, label) {
  const w = 300, h = 60, s = el("svg", { width: w, height: h + 14, class: "chart" });
  const max = Math.max(1, ...values), bw = w / Math.max(values.length, 1);
  values.forEach((v, i) => {
    const bh = v * h / max, r = el("rect", { x: i * bw, y: h - bh, width: Math.max(1, bw - 1), height: bh, fill: colour }, s);
    tip(r, "hour " + (i + 1) + " (from " + timeOfDay(i * 3600 * TPS) + "): " + v.toLocaleString("en") + " " + label);
  });
  text(s, 0, h + 12, label + " per hour, at most " + max.toLocaleString("en")).setAttribute("style", "fill:#aaa;font-size:11px");
  return s;
}
function showModules() {
  const box = document.getElementById("modules");
  for (const m of data.modules) {
    const div = document.createElement("div");
    div.className = "module";
    div.dataset.module = m.name;
    const h = document.createElement("h3");
    h.textContent = m.name + ": " + m.instructions.reduce((a, b) => a + b, 0).toLocaleString("en") + " instructions, " +
      m.callbacks.reduce((a, b) => a + b, 0).toLocaleString("en") + " callbacks";
    div.append(h, barChart(m.instructions, "#7ec8ff", "instructions"), barChart(m.callbacks, "#f0b429", "callbacks"));
    const table = document.createElement("table");
    table.className = "settings";
    for (const [label, value] of m.settings) {
      const row = table.insertRow();
      row.insertCell().textContent = label;
      row.insertCell().textContent = value;
    }
    const caption = table.createCaption();
    caption.textContent = "settings at start";
    caption.style.textAlign = "left";
    div.append(table);
    box.append(div);
  }
}

document.getElementById("title").textContent = data.title;
document.title = data.title + ": report";
document.getElementById("period").textContent = fullTime(0) + " to " + fullTime(data.end);
document.getElementById("summary").textContent = data.summary;
document.getElementById("scenario-file").textContent = "(" + data.scenarioFile + ")";
document.getElementById("scenario").textContent = data.scenario;
showModules();
const t = tickOfHash();
if (t !== null) zoomAround(t, Math.min(end, 3600 * TPS)); else draw();
</script>
</body>
</html>
)page";

}  // namespace phone
