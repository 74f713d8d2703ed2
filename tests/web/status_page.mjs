// Drives the status page in headless Chromium against a running service.
//   node tests/web/status_page.mjs URL SCREENSHOT_DIR STREAMS STALL_NAME
// 1. The overview lists STREAMS streams, all fresh, with frames per second; the filter box finds
//    one stream; a narrow window scrolls the table instead of the page.
// 2. A stream page draws its charts (lines of the last hour, C/N0 bars) and its summary.
// 3. Prints "ready", waits for the file SCREENSHOT_DIR/stalled (the caller stalls STALL_NAME and
//    then writes it), and the overview must show STALL_NAME stale within 5 s.
// No console error, page error or failed request is allowed at any point. Screenshots go to
// SCREENSHOT_DIR; their paths are printed. Exit status 0 when every check passed, 1 otherwise.
import fs from 'node:fs';
import path from 'node:path';
import {chromium} from 'playwright-core';

const [url, shotDir, streamsArg, stallName] = process.argv.slice(2);
if (!url || !shotDir || !streamsArg || !stallName) {
  console.error('usage: status_page.mjs URL SCREENSHOT_DIR STREAMS STALL_NAME');
  process.exit(2);
}
const streams = Number(streamsArg);
const problems = [];
let leaving = false;  // navigation under way: aborted requests of the page left are expected

function watch(page) {
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const why = r.failure() ? r.failure().errorText : '';
    if (leaving && why === 'net::ERR_ABORTED') return;
    problems.push(`request failed: ${r.url()} ${why}`);
  });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
}

async function until(what, test, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out (${timeoutMs} ms): ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function shot(page, name) {
  const file = path.resolve(shotDir, name);
  await page.screenshot({path: file, fullPage: true});
  console.log(`screenshot: ${file}`);
}

const rowsOf = (page) => page.$$eval('#streams tbody tr', (trs) => trs.map((tr) => ({
  name: tr.dataset.name, state: tr.dataset.state, cells: [...tr.cells].map((c) => c.textContent)})));

async function main() {
  fs.mkdirSync(shotDir, {recursive: true});
  const browser = await chromium.launch({executablePath: '/usr/bin/chromium', args: ['--no-sandbox'], headless: true});
  try {
    const context = await browser.newContext({viewport: {width: 1280, height: 900}});
    const page = await context.newPage();
    watch(page);

    // 1. Overview.
    await page.goto(url, {waitUntil: 'load'});
    await until(`${streams} rows, all fresh`, async () => {
      const rows = await rowsOf(page);
      return rows.length === streams && rows.every((r) => r.state === 'fresh');
    }, 60000);
    const names = (await rowsOf(page)).map((r) => r.name);
    if (!names.includes(stallName)) throw new Error(`${stallName} not among the rows: ${names.join(' ')}`);
    if (names.join('\n') !== [...names].sort().join('\n')) throw new Error(`rows not sorted by name: ${names}`);
    const moving = new Set();
    await until('frames per second shown on every row', async () => {
      for (const r of await rowsOf(page)) if (Number(r.cells[4]) > 0) moving.add(r.name);
      return moving.size === streams;
    }, 10000).catch(async (e) => {
      throw new Error(`${e.message}: ${(await rowsOf(page)).map((r) => `${r.name} ${r.cells[4]}`).join(', ')}`);
    });
    const totals = await page.$eval('#total-streams', (e) => e.textContent);
    if (totals !== String(streams)) throw new Error(`header says ${totals} streams`);
    const sats = (await rowsOf(page))[0].cells[5];
    if (!/^([A-Z]\d+ ?)+$/.test(sats)) throw new Error(`satellites column reads "${sats}"`);
    await shot(page, 'overview.png');

    await page.fill('#filter', stallName);
    await until('the filter keeps one row', async () => {
      const rows = await rowsOf(page);
      return rows.length === 1 && rows[0].name === stallName;
    }, 5000);
    await page.fill('#filter', '');
    await until('the filter cleared', async () => (await rowsOf(page)).length === streams, 5000);

    await page.setViewportSize({width: 420, height: 800});
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    if (overflow > 1) throw new Error(`a narrow window scrolls the whole page by ${overflow} px`);
    await shot(page, 'overview-narrow.png');
    await page.setViewportSize({width: 1280, height: 900});

    // 2. The stream page of another stream, opened from its link.
    const other = names.find((n) => n !== stallName);
    leaving = true;
    await Promise.all([page.waitForURL(/stream\.html/), page.click(`#streams tr[data-name="${other}"] a`)]);
    leaving = false;
    await until('the stream page names its stream', async () =>
      (await page.textContent('#name')) === other && (await page.textContent('#state')) === 'fresh', 10000);
    const drawn = async () => page.evaluate(() => {
      const line = (id) => [...document.querySelectorAll(`#${id} svg path.line`)]
                               .some((p) => (p.getAttribute('d') || '').length > 4);
      return line('chart-rate') && line('chart-latency') && line('chart-sats') &&
             document.querySelectorAll('#chart-cn0 svg rect.bar').length > 0;
    });
    await until('the charts draw', drawn, 30000);
    // The station's position comes with its 1005, every 10 s of the stream.
    const summary = ['Frames', 'CRC failures', 'Station'];
    const facts = async () => page.$$eval('#facts dt', (dts) => dts.map((d) => d.textContent));
    await until(`the summary shows ${summary.join(', ')}`,
                async () => { const got = await facts(); return summary.every((w) => got.includes(w)); }, 30000)
        .catch(async (e) => { throw new Error(`${e.message}: ${(await facts()).join(', ')}`); });
    await shot(page, 'stream.png');

    // 3. A stall, seen from the overview.
    leaving = true;
    await page.goto(url, {waitUntil: 'load'});
    leaving = false;
    await until('the overview again', async () => (await rowsOf(page)).length === streams, 10000);
    const marker = path.join(shotDir, 'stalled');
    console.log('ready');
    await until('the caller to stall a stream', async () => fs.existsSync(marker), 60000);
    const stalledAt = Date.now();
    await until(`${stallName} stale within 5 s`, async () =>
      (await rowsOf(page)).find((r) => r.name === stallName)?.state === 'stale', 5000);
    console.log(`stale after ${Date.now() - stalledAt} ms`);
    const others = (await rowsOf(page)).filter((r) => r.name !== stallName && r.state !== 'fresh');
    if (others.length) throw new Error(`others not fresh: ${others.map((r) => r.name)}`);
    await shot(page, 'overview-stale.png');
    leaving = true;
    await context.close();
  } finally {
    await browser.close();
  }
}

main().then(() => {
  if (problems.length) {
    console.log(`FAIL: ${problems.join('\n')}`);
    process.exit(1);
  }
  console.log('PASS');
}, (e) => {
  console.log(`FAIL: ${e.message}${problems.length ? `\n${problems.join('\n')}` : ''}`);
  process.exit(1);
});
