// The overview: every stream of the process, a page of 100 at a time, polled once a second.
'use strict';

(() => {
  const PAGE = 100;
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const view = {filter: params.get('filter') || '', offset: Math.max(0, parseInt(params.get('offset') || '0', 10) || 0)};
  // name → [{frames, at}]: the latest polls, for frames per second.
  const RATE_POLLS = 5;
  let previous = new Map();
  // Totals over every stream: from the page itself when it holds them all, else from a sweep.
  let sweepAt = 0;

  $('filter').value = view.filter;

  function keepInUrl() {
    const q = new URLSearchParams();
    if (view.filter) q.set('filter', view.filter);
    if (view.offset) q.set('offset', String(view.offset));
    const s = q.toString();
    history.replaceState(null, '', s ? `?${s}` : location.pathname);
  }

  function setTotals(rows, total) {
    let fresh = 0, stale = 0, waiting = 0;
    for (const r of rows) {
      const cls = RS.stateOf(r).cls;
      if (cls === 'fresh') ++fresh;
      else if (cls === 'stale') ++stale;
      else ++waiting;
    }
    $('total-streams').textContent = String(total);
    $('total-fresh').textContent = String(fresh);
    $('total-stale').textContent = String(stale);
    $('total-waiting').textContent = String(waiting);
  }

  // Walks every stream in pages of 1000 (at most every 10 s) for the totals of a large network.
  async function sweepTotals() {
    const rows = [];
    let total = 0;
    for (let offset = 0; ; offset += 1000) {
      const page = await RS.fetchJson(`/api/v1/streams?offset=${offset}&limit=1000`);
      total = page.total;
      rows.push(...page.streams);
      if (page.streams.length === 0 || offset + 1000 >= total) break;
    }
    setTotals(rows, total);
  }

  function lastEventCell(ev) {
    if (!ev) return RS.el('td', {class: 'opt2', text: ''});
    const when = ev.time ? ev.time.replace('T', ' ').replace(/\.\d+/, '').replace('Z', ' UTC') : '';
    return RS.el('td', {class: 'opt2 event', title: when, text: ev.text || ev.event || ''});
  }

  function row(r, now) {
    const st = RS.stateOf(r);
    // Over the last few polls: epochs come once a second like the polls, so a single interval
    // would swing between 0 and twice the rate.
    const before = (previous.get(r.name) || [])[0];
    let rate = null;
    if (before && now > before.at && r.frames >= before.frames) rate = (r.frames - before.frames) / ((now - before.at) / 1000);
    const age = r.last_frame_age_s;
    const link = RS.el('a', {href: `stream.html?name=${encodeURIComponent(r.name)}`, text: r.name});
    return RS.el('tr', {'data-name': r.name, 'data-state': st.word}, [
      RS.el('td', {}, [RS.el('span', {class: `badge ${st.cls}`, text: st.word})]),
      RS.el('td', {class: 'name'}, [link]),
      RS.el('td', {class: 'opt', text: r.caster || ''}),
      RS.el('td', {class: 'num', text: RS.num(age, 1)}),
      RS.el('td', {class: 'num', text: RS.num(rate, 1)}),
      RS.el('td', {class: 'sats', text: RS.satellitesText(r.systems)}),
      RS.el('td', {class: 'num opt', text: RS.num(r.latency_s, 3)}),
      lastEventCell(r.last_event),
    ]);
  }

  async function poll() {
    const q = new URLSearchParams({filter: view.filter, offset: String(view.offset), limit: String(PAGE)});
    let page;
    try {
      page = await RS.fetchJson(`/api/v1/streams?${q}`);
    } catch (e) {
      $('status').textContent = `Cannot reach the service (${e.message}); retrying.`;
      $('status').className = 'status error';
      return;
    }
    const now = performance.now();
    $('status').textContent = `Updated ${new Date().toLocaleTimeString()}`;
    $('status').className = 'status';
    if (page.total > 0 && view.offset >= page.total) {
      // The list shrank under the page: show its last page instead.
      view.offset = Math.floor((page.total - 1) / PAGE) * PAGE;
      keepInUrl();
      return poll();
    }
    const body = $('streams').tBodies[0];
    body.replaceChildren(...page.streams.map((r) => row(r, now)));
    previous = new Map(page.streams.map((r) => [r.name, (previous.get(r.name) || []).concat([{frames: r.frames, at: now}])
                                                       .slice(-RATE_POLLS)]));
    const first = page.streams.length ? view.offset + 1 : 0;
    $('range').textContent = `${first}–${view.offset + page.streams.length} of ${page.total}`;
    $('prev').disabled = view.offset === 0;
    $('next').disabled = view.offset + PAGE >= page.total;
    $('empty').hidden = page.total !== 0;
    if (!view.filter && view.offset === 0 && page.streams.length === page.total) {
      setTotals(page.streams, page.total);
    } else if (Date.now() - sweepAt > 10000) {
      sweepAt = Date.now();
      sweepTotals().catch(() => {});
    }
  }

  const loop = RS.every(1000, poll);

  let typing = null;
  $('filter').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      view.filter = $('filter').value.trim();
      view.offset = 0;
      previous = new Map();
      keepInUrl();
      loop.now();
    }, 250);
  });
  $('prev').addEventListener('click', () => {
    view.offset = Math.max(0, view.offset - PAGE);
    keepInUrl();
    loop.now();
  });
  $('next').addEventListener('click', () => {
    view.offset += PAGE;
    keepInUrl();
    loop.now();
  });
})();
