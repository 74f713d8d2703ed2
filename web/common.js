// Helpers shared by the overview and the stream page: safe element building (text only, never
// markup from the API), JSON requests, the state of a stream, and small SVG charts.
'use strict';

const RS = (() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';

  // An element with text content and attributes; children appended in order.
  function el(tag, props = {}, children = []) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null) continue;
      if (k === 'text') e.textContent = String(v);
      else if (k === 'class') e.className = v;
      else e.setAttribute(k, String(v));
    }
    for (const c of children) if (c) e.append(c);
    return e;
  }

  function svg(tag, attrs = {}, text) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  // GET of a JSON answer; rejects on a status other than 200 or after 10 s.
  async function fetchJson(url) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 10000);
    try {
      const r = await fetch(url, {signal: ctl.signal, cache: 'no-store', headers: {Accept: 'application/json'}});
      if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`);
      return await r.json();
    } finally {
      clearTimeout(timer);
    }
  }

  const LETTERS = {GPS: 'G', GLONASS: 'R', GALILEO: 'E', Galileo: 'E', BeiDou: 'C', BEIDOU: 'C', QZSS: 'J',
                   SBAS: 'S', NavIC: 'I', IRNSS: 'I'};
  const SYSTEM_ORDER = ['GPS', 'GLONASS', 'GALILEO', 'Galileo', 'BeiDou', 'BEIDOU', 'QZSS', 'SBAS', 'NavIC'];
  function systemLetter(name) { return LETTERS[name] || String(name).slice(0, 1); }
  function systemRank(name) {
    const i = SYSTEM_ORDER.indexOf(name);
    return i < 0 ? SYSTEM_ORDER.length : i;
  }
  // "G8 R6 E6 C5" from {"GPS":{"sats":8,…},…}; silent systems (0 satellites) are left out.
  function satellitesText(systems) {
    if (!systems) return '';
    return Object.keys(systems)
        .sort((a, b) => systemRank(a) - systemRank(b) || a.localeCompare(b))
        .filter((k) => (systems[k] && systems[k].sats) > 0)
        .map((k) => systemLetter(k) + systems[k].sats)
        .join(' ');
  }

  // What a stream is now, as a word and a colour class: fresh (green), stale (red), or on its way
  // (amber: dialling, waiting to dial again, refused, connected without a frame yet).
  function stateOf(row) {
    if (row.fresh) return {word: 'fresh', cls: 'fresh'};
    const link = row.state || '';
    if (link === 'connecting' || link === 'waiting' || link === 'refused') return {word: link, cls: 'waiting'};
    if (row.last_frame_age_s === null || row.last_frame_age_s === undefined) {
      return {word: link === 'connected' ? 'no data yet' : 'no data', cls: 'waiting'};
    }
    return {word: 'stale', cls: 'stale'};
  }

  function num(x, digits = 1) {
    return x === null || x === undefined || !Number.isFinite(x) ? '–' : x.toFixed(digits);
  }
  function clockText(unixS) {
    const d = new Date(unixS * 1000);
    return d.toISOString().slice(11, 16);
  }

  const PALETTE = 8;
  // A legend under a chart: one swatch (colour class sN) and label per series.
  function legend(names) {
    return el('ul', {class: 'legend'}, names.map((n, i) => el('li', {}, [
      el('span', {class: `swatch s${i % PALETTE}`}), document.createTextNode(n)])));
  }

  // Draws lines of [t, value] points (a null value breaks a line) into `box`, replacing what was
  // there. Series: [{name, points}]. Time runs along x, values from 0 up along y.
  function lineChart(box, series, {unit = '', minMax = 1} = {}) {
    const W = 600, H = 180, L = 46, R = 10, T = 10, B = 24;
    const all = series.flatMap((s) => s.points.filter((p) => p[1] !== null && Number.isFinite(p[1])));
    box.replaceChildren();
    if (all.length === 0) {
      box.append(el('p', {class: 'nodata', text: 'no data yet'}));
      return;
    }
    let t0 = Math.min(...all.map((p) => p[0])), t1 = Math.max(...all.map((p) => p[0]));
    if (t1 - t0 < 60) t0 = t1 - 60;
    const vmax = Math.max(minMax, ...all.map((p) => p[1])) * 1.1;
    const x = (t) => L + (W - L - R) * (t - t0) / (t1 - t0);
    const y = (v) => T + (H - T - B) * (1 - v / vmax);
    const root = svg('svg', {viewBox: `0 0 ${W} ${H}`, class: 'plot', role: 'img'});
    for (let i = 0; i <= 4; ++i) {
      const v = vmax * i / 4, yy = y(v);
      root.append(svg('line', {x1: L, x2: W - R, y1: yy, y2: yy, class: 'grid'}));
      root.append(svg('text', {x: L - 4, y: yy + 4, class: 'tick', 'text-anchor': 'end'},
                      v >= 10 ? v.toFixed(0) : v.toFixed(v >= 1 ? 1 : 2)));
    }
    root.append(svg('text', {x: L, y: H - 6, class: 'tick'}, clockText(t0)));
    root.append(svg('text', {x: W - R, y: H - 6, class: 'tick', 'text-anchor': 'end'}, clockText(t1) + ' UTC'));
    series.forEach((s, i) => {
      let d = '', pen = false, count = 0;
      for (const [t, v] of s.points) {
        if (v === null || !Number.isFinite(v)) { pen = false; continue; }
        d += `${pen ? 'L' : 'M'}${x(t).toFixed(1)} ${y(v).toFixed(1)} `;
        pen = true;
        ++count;
      }
      if (!d) return;
      // A lone point still shows: a short flat stroke.
      if (count === 1) d += 'h2';
      const path = svg('path', {d: d.trim(), class: `line s${i % PALETTE}`});
      path.append(svg('title', {}, s.name + (unit ? ` (${unit})` : '')));
      root.append(path);
    });
    box.append(root);
    if (series.length > 1 || series[0].name) box.append(legend(series.map((s) => s.name)));
  }

  // Bars: [{label, value, group}] with one colour per group (in order of first appearance).
  function barChart(box, bars, {vmin = 0, vmaxAtLeast = 60} = {}) {
    box.replaceChildren();
    if (bars.length === 0) {
      box.append(el('p', {class: 'nodata', text: 'no data yet'}));
      return;
    }
    const W = Math.max(600, bars.length * 20 + 40), H = 220, L = 34, R = 6, T = 10, B = 40;
    const vmax = Math.max(vmaxAtLeast, ...bars.map((b) => b.value));
    const groups = [...new Set(bars.map((b) => b.group))];
    const step = (W - L - R) / bars.length;
    const y = (v) => T + (H - T - B) * (1 - (Math.max(v, vmin) - vmin) / (vmax - vmin));
    const root = svg('svg', {viewBox: `0 0 ${W} ${H}`, class: 'plot', role: 'img'});
    for (let v = vmin; v <= vmax; v += 10) {
      root.append(svg('line', {x1: L, x2: W - R, y1: y(v), y2: y(v), class: 'grid'}));
      root.append(svg('text', {x: L - 4, y: y(v) + 4, class: 'tick', 'text-anchor': 'end'}, v));
    }
    bars.forEach((b, i) => {
      const x0 = L + i * step, top = y(b.value);
      const rect = svg('rect', {x: (x0 + step * 0.1).toFixed(1), y: top.toFixed(1), width: (step * 0.8).toFixed(1),
                                height: Math.max(0, y(vmin) - top).toFixed(1),
                                class: `bar s${groups.indexOf(b.group) % PALETTE}`});
      rect.append(svg('title', {}, `${b.label}: ${b.value.toFixed(1)}`));
      root.append(rect);
      const lx = x0 + step / 2, ly = H - B + 6;
      root.append(svg('text', {x: lx.toFixed(1), y: ly, class: 'tick small', 'text-anchor': 'end',
                               transform: `rotate(-90 ${lx.toFixed(1)} ${ly})`, 'dominant-baseline': 'middle'},
                      b.label));
    });
    box.append(root);
    box.append(legend(groups));
  }

  // Runs `work` now and then every `ms`, never two at once: a slow answer delays the next call
  // instead of piling requests up. now() runs it at once (after the one under way, if any).
  function every(ms, work) {
    let timer = null, running = false, again = false;
    const run = async () => {
      clearTimeout(timer);
      if (running) {
        again = true;
        return;
      }
      running = true;
      const started = performance.now();
      try {
        await work();
      } catch (e) {
        // Each task shows its own failure; the loop goes on.
      }
      running = false;
      if (again) {
        again = false;
        run();
        return;
      }
      timer = setTimeout(run, Math.max(0, ms - (performance.now() - started)));
    };
    run();
    return {now: run};
  }

  return {el, svg, fetchJson, satellitesText, systemLetter, systemRank, stateOf, num, lineChart, barChart, every};
})();
