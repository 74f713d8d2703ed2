// A stand-in for the program's HTTP service while developing the status page: serves web/ with the
// service's headers and made-up answers of the JSON API for N streams.
//   node tests/web/mock_server.mjs [PORT] [STREAMS]
// POST /mock/stall?name=NAME stops a stream's frames (it turns stale after 2 s).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const port = Number(process.argv[2] || 8088);
const count = Number(process.argv[3] || 20);
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self'";
const TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
               '.css': 'text/css; charset=utf-8'};
const SYSTEMS = [['GPS', 8, 1077], ['GLONASS', 6, 1087], ['GALILEO', 6, 1097], ['BeiDou', 5, 1127]];
const LETTER = {GPS: 'G', GLONASS: 'R', GALILEO: 'E', BeiDou: 'C'};
const started = Date.now() / 1000;
const silence = 2;

const streams = [];
for (let i = 0; i < count; ++i) {
  streams.push({name: `M${String(i).padStart(4, '0')}`, caster: 'mock:2101', stalledAt: null});
}
const events = [];
function addEvent(s, event, text) {
  events.push({id: events.length + 1, json: {type: 'event', stream: s.name, caster: s.caster,
                                              time: new Date().toISOString(), event, seconds: silence, text}});
}

function framesOf(s, now) {
  const until = s.stalledAt ?? now;
  return Math.floor((until - started) * 4);
}
function row(s) {
  const now = Date.now() / 1000;
  const age = s.stalledAt ? now - s.stalledAt : 0.3;
  const systems = {};
  for (const [sys, n] of SYSTEMS) systems[sys] = {sats: n, signals: 2};
  const last = [...events].reverse().find((e) => e.json.stream === s.name);
  return {name: s.name, caster: s.caster, state: 'connected', fresh: age < silence, last_frame_age_s: age,
          last_epoch_age_s: age, frames: framesOf(s, now), bytes: framesOf(s, now) * 300, crc_failures: 0,
          latency_s: 0.25, systems,
          last_event: last ? {time: last.json.time, event: last.json.event, text: last.json.text} : null};
}
function detail(s) {
  const now = Date.now() / 1000;
  const frames = framesOf(s, now);
  const cn0 = [];
  for (const [sys, n] of SYSTEMS) {
    for (let k = 1; k <= n; ++k) {
      cn0.push({system: sys, sat: `${LETTER[sys]}${String(k).padStart(2, '0')}`, signal: '1C', cn0: 40 + ((k * 7) % 10)});
    }
  }
  return {type: 'stats', stream: s.name, caster: s.caster, time: new Date().toISOString(), final: false, live: true,
          elapsed_s: now - started, bytes_received: frames * 300, frame_bytes: frames * 300, junk_bytes: 0, frames,
          crc_failures: 0, broken_starts: 0, short_messages: 0, decoder_faults: 0,
          messages: SYSTEMS.map(([, , id]) => ({id, count: Math.floor(frames / 4)})),
          systems: SYSTEMS.map(([system, n]) => ({system, satellites: n, signals: 2})),
          station: {message: 1005, id: 1, x: 4027894.006, y: 307045.6, z: 4919474.91, lat_deg: 50.8, lon_deg: 4.36,
                    height_m: 150.1, antenna_height_m: null},
          descriptor: {id: 1, antenna: 'ANT <b>x</b>', setup_id: 0, antenna_serial: '', receiver: 'RX', firmware: '1.0',
                       receiver_serial: ''},
          latency_s: {last: 0.25, mean: 0.26, max: 0.4},
          source_link: {state: 'connected', dials: 1, refusals: 0, next_attempt_in_s: null, next_attempt: null},
          outputs: [], summary: row(s), cn0};
}
function historyOf(s) {
  const now = Math.floor(Date.now() / 1000);
  const points = [];
  for (let t = now - 1800; t <= now; t += 30) {
    const f = Math.floor((t - now + 1800) * 4);
    points.push({t, frames: f, bytes: f * 300, latency_s: 0.2 + 0.05 * Math.sin(t / 300),
                 messages: Object.fromEntries(SYSTEMS.map(([, , id]) => [String(id), Math.floor(f / 4)])),
                 sats: Object.fromEntries(SYSTEMS.map(([sys, n]) => [sys, n - ((t / 30) % 2)]))});
  }
  return {step_s: 30, points};
}

function send(res, status, type, body, extra = {}) {
  res.writeHead(status, {'Content-Type': type, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-cache',
                         ...extra});
  res.end(body);
}
const json = (res, status, value) => send(res, status, 'application/json; charset=utf-8', JSON.stringify(value));

http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  const byName = (n) => streams.find((s) => s.name === n);
  if (req.method === 'POST' && p === '/mock/stall') {
    const s = byName(url.searchParams.get('name'));
    if (s) {
      s.stalledAt = Date.now() / 1000;
      setTimeout(() => addEvent(s, 'silent', `no data for ${silence} s`), silence * 1000);
    }
    return send(res, s ? 200 : 404, 'text/plain', s ? 'ok\n' : 'no\n');
  }
  if (p === '/healthz') return send(res, 200, 'text/plain', 'ok\n');
  if (p === '/api/v1/streams') {
    const f = (url.searchParams.get('filter') || '').toLowerCase();
    const offset = Number(url.searchParams.get('offset') || 0);
    const limit = Math.min(1000, Number(url.searchParams.get('limit') || 100));
    const all = streams.filter((s) => !f || s.name.toLowerCase().includes(f) || s.caster.toLowerCase().includes(f));
    return json(res, 200, {total: all.length, offset, streams: all.slice(offset, offset + limit).map(row)});
  }
  let m = p.match(/^\/api\/v1\/streams\/([^/]+)(\/history)?$/);
  if (m) {
    const s = byName(decodeURIComponent(m[1]));
    if (!s) return json(res, 404, {error: `no stream ${decodeURIComponent(m[1])}`});
    return json(res, 200, m[2] ? historyOf(s) : detail(s));
  }
  if (p === '/api/v1/events') {
    const after = Number(url.searchParams.get('after') || 0);
    const list = events.filter((e) => e.id > after).slice(-200).map((e) => ({id: e.id, ...e.json}));
    return json(res, 200, {last_id: events.length, events: list});
  }
  if (p === '/api/v1/events/stream') {
    res.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache'});
    res.flushHeaders();
    let sent = Number(req.headers['last-event-id'] || events.length);
    const timer = setInterval(() => {
      for (; sent < events.length; ++sent) res.write(`id: ${events[sent].id}\ndata: ${JSON.stringify(events[sent].json)}\n\n`);
    }, 200);
    req.on('close', () => clearInterval(timer));
    return;
  }
  const file = p === '/' ? 'index.html' : p.slice(1);
  if (/^[\w.-]+$/.test(file) && fs.existsSync(path.join(webDir, file))) {
    return send(res, 200, TYPES[path.extname(file)] || 'application/octet-stream', fs.readFileSync(path.join(webDir, file)),
                {'Content-Security-Policy': CSP});
  }
  return send(res, 404, 'text/plain', 'not found\n');
}).listen(port, '127.0.0.1', () => console.log(`mock service on http://127.0.0.1:${port}/`));
