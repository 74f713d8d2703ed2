// One stream: its summary every second, charts of the last hour (history every 30 s, extended by
// the page's own samples since), C/N0 of the latest epoch and its events as they come.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const name = new URLSearchParams(location.search).get('name') || '';
  const path = `/api/v1/streams/${encodeURIComponent(name)}`;
  const MAX_SERIES = 8;
  const MAX_EVENTS = 100;
  const SAMPLE_S = 5;

  $('name').textContent = name || '(no name)';
  document.title = `rtcmscope – ${name}`;

  let history = [];  // the service's samples, oldest first
  let samples = [];  // the page's own, newer than the last of history
  let latest = null;

  // A point in the shape of the history's, from the stream object.
  function pointOf(j) {
    const messages = {}, sats = {};
    for (const m of j.messages || []) messages[String(m.id)] = m.count;
    for (const s of j.systems || []) sats[s.system] = s.satellites;
    return {t: Date.parse(j.time) / 1000, frames: j.frames, bytes: j.bytes_received,
            latency_s: j.latency_s ? j.latency_s.last : null, messages, sats};
  }

  function points() {
    const last = history.length ? history[history.length - 1].t : -Infinity;
    const own = samples.filter((p) => p.t > last);
    const all = history.concat(own);
    if (latest && (!all.length || latest.t > all[all.length - 1].t)) all.push(latest);
    return all;
  }

  function drawCharts() {
    const pts = points();
    // Message rate: the growth of each message's count between successive points.
    const totals = new Map();
    for (const p of pts) for (const [id, n] of Object.entries(p.messages || {})) totals.set(id, n);
    const ids = [...totals.keys()].sort((a, b) => totals.get(b) - totals.get(a)).slice(0, MAX_SERIES)
                    .sort((a, b) => Number(a) - Number(b));
    const rate = ids.map((id) => ({name: id, points: []}));
    for (let i = 1; i < pts.length; ++i) {
      const dt = pts[i].t - pts[i - 1].t;
      ids.forEach((id, k) => {
        const a = (pts[i - 1].messages || {})[id], b = (pts[i].messages || {})[id];
        const ok = dt > 0 && b !== undefined && b >= (a || 0);
        rate[k].points.push([pts[i].t, ok ? (b - (a || 0)) / dt : null]);
      });
    }
    RS.lineChart($('chart-rate'), rate, {unit: '/s'});
    RS.lineChart($('chart-latency'),
                 [{name: '', points: pts.map((p) => [p.t, p.latency_s === null || p.latency_s < 0 ? null : p.latency_s])}],
                 {unit: 's', minMax: 0.1});
    const systems = [...new Set(pts.flatMap((p) => Object.keys(p.sats || {})))]
                        .sort((a, b) => RS.systemRank(a) - RS.systemRank(b));
    RS.lineChart($('chart-sats'),
                 systems.map((s) => ({name: s, points: pts.map((p) => [p.t, (p.sats || {})[s] ?? null])})),
                 {minMax: 4});
  }

  function fact(list, label, value) {
    if (value === null || value === undefined || value === '') return;
    list.push(RS.el('div', {}, [RS.el('dt', {text: label}), RS.el('dd', {text: value})]));
  }

  function drawSummary(j) {
    const row = j.summary || {};
    const st = RS.stateOf(row);
    $('state').textContent = st.word;
    $('state').className = `badge ${st.cls}`;
    const list = [];
    fact(list, 'Caster', j.caster || row.caster);
    fact(list, 'Source', j.source || row.source);
    const link = j.source_link;
    if (link) {
      let text = link.state;
      if (link.next_attempt_in_s !== null && link.next_attempt_in_s !== undefined) {
        text += `, next dial in ${RS.num(link.next_attempt_in_s, 0)} s`;
      }
      fact(list, 'Link', `${text} (${link.dials} dials, ${link.refusals} refusals)`);
    }
    fact(list, 'Last frame', row.last_frame_age_s == null ? 'none yet' : `${RS.num(row.last_frame_age_s, 1)} s ago`);
    fact(list, 'Last epoch', row.last_epoch_age_s == null ? 'none yet' : `${RS.num(row.last_epoch_age_s, 1)} s ago`);
    fact(list, 'Frames', String(j.frames));
    fact(list, 'Bytes', String(j.bytes_received));
    fact(list, 'CRC failures', String(j.crc_failures));
    fact(list, 'Junk bytes', String(j.junk_bytes));
    if (j.latency_s) {
      fact(list, 'Latency (s)', `last ${RS.num(j.latency_s.last, 3)}, mean ${RS.num(j.latency_s.mean, 3)}, ` +
                                `max ${RS.num(j.latency_s.max, 3)}`);
    }
    fact(list, 'Satellites', RS.satellitesText(row.systems));
    fact(list, 'Messages', (j.messages || []).map((m) => `${m.id}×${m.count}`).join(' '));
    const sta = j.station;
    if (sta) {
      const h = sta.height_m === null || sta.height_m === undefined ? '' : `, ${RS.num(sta.height_m, 3)} m`;
      fact(list, 'Station', `${sta.id} (${sta.message}): ${RS.num(sta.lat_deg, 7)}°, ${RS.num(sta.lon_deg, 7)}°${h}`);
      fact(list, 'Position (ECEF, m)', `${RS.num(sta.x, 3)} ${RS.num(sta.y, 3)} ${RS.num(sta.z, 3)}`);
    }
    const d = j.descriptor;
    if (d) {
      fact(list, 'Antenna', [d.antenna, d.antenna_serial].filter(Boolean).join(', serial '));
      fact(list, 'Receiver', [d.receiver, d.firmware, d.receiver_serial && `serial ${d.receiver_serial}`]
                                 .filter(Boolean).join(', '));
    }
    for (const o of j.outputs || []) {
      fact(list, `Output ${o.name}`, `${o.state}${o.reason ? ` (${o.reason})` : ''}, ${o.bytes_passed} bytes passed`);
    }
    $('facts').replaceChildren(...list);
  }

  function drawCn0(list) {
    const bars = (list || [])
                     .slice()
                     .sort((a, b) => RS.systemRank(a.system) - RS.systemRank(b.system) || a.sat.localeCompare(b.sat))
                     .map((c) => ({label: c.sat, value: c.cn0, group: c.system}));
    RS.barChart($('chart-cn0'), bars, {vmin: 0, vmaxAtLeast: 60});
  }

  async function pollStream() {
    let j;
    try {
      j = await RS.fetchJson(path);
    } catch (e) {
      $('status').textContent = `Cannot read the stream (${e.message}); retrying.`;
      $('status').className = 'status error';
      return;
    }
    $('status').textContent = `Updated ${new Date().toLocaleTimeString()}`;
    $('status').className = 'status';
    drawSummary(j);
    drawCn0(j.cn0);
    latest = pointOf(j);
    const last = samples.length ? samples[samples.length - 1].t : -Infinity;
    if (Number.isFinite(latest.t) && latest.t - last >= SAMPLE_S) samples.push(latest);
    drawCharts();
  }

  async function pollHistory() {
    const h = await RS.fetchJson(`${path}/history`);
    history = (h.points || []).map((p) => ({t: p.t, frames: p.frames, bytes: p.bytes, latency_s: p.latency_s,
                                             messages: p.messages, sats: p.sats}));
    const last = history.length ? history[history.length - 1].t : -Infinity;
    samples = samples.filter((p) => p.t > last);
    drawCharts();
  }

  // Events: the recent ones of this stream, then each new one as the service sends it; by id, so
  // one seen twice (the list and the live feed overlap) shows once.
  const events = new Map();
  function addEvent(id, ev) {
    if (!ev || ev.stream !== name || events.has(id)) return;
    events.set(id, ev);
    const ids = [...events.keys()].sort((a, b) => b - a);
    for (const old of ids.slice(MAX_EVENTS)) events.delete(old);
    $('events').replaceChildren(...ids.slice(0, MAX_EVENTS).map((k) => {
      const e = events.get(k);
      const when = (e.time || '').replace('T', ' ').replace(/\.\d+/, '').replace('Z', ' UTC');
      const cls = e.event === 'silent' || e.event === 'message_stopped' ? 'bad' : 'good';
      return RS.el('li', {class: cls}, [RS.el('time', {text: when}), RS.el('span', {class: 'kind', text: e.event}),
                                        RS.el('span', {text: e.text || ''})]);
    }));
  }

  let afterId = 0;
  async function pollEvents() {
    const page = await RS.fetchJson(`/api/v1/events?after=${afterId}`);
    for (const e of page.events || []) addEvent(e.id, e);
    afterId = Math.max(afterId, page.last_id || 0);
  }

  function liveEvents() {
    if (!window.EventSource) return false;
    const source = new EventSource('/api/v1/events/stream');
    source.onopen = () => { $('events-mode').textContent = '(live)'; };
    source.onmessage = (m) => {
      let ev;
      try {
        ev = JSON.parse(m.data);
      } catch (e) {
        return;
      }
      const id = Number(m.lastEventId || ev.id || 0);
      afterId = Math.max(afterId, id);
      addEvent(id, ev);
    };
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) {
        // Refused (too many live clients) or gone: ask for the new events every 5 s instead.
        $('events-mode').textContent = '(every 5 s)';
        RS.every(5000, pollEvents);
      }
    };
    return true;
  }

  if (!name) {
    $('status').textContent = 'No stream named: open this page from the overview.';
    $('status').className = 'status error';
    return;
  }
  const live = liveEvents();
  pollEvents().catch(() => {}).finally(() => { if (!live) RS.every(5000, pollEvents); });
  RS.every(1000, pollStream);
  RS.every(30000, pollHistory);
})();
