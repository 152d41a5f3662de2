// The live page in Debian's headless Chromium, driven by puppeteer-core, against a server that
// serves it over simulated units (VELMORA_PAGE_SERVER, the test server by default) and takes
// changes to the units on its stdin: bit|reg UNIT ADDR V, silent UNIT, answer UNIT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const SERVER = process.env.VELMORA_PAGE_SERVER || join(process.cwd(), '../../build/velmora_page_test_server');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.SCREENSHOT_DIR || '/tmp';
const TOKEN = 'browser-test-token-0123456789';
const RETURN_TEMP = '室内机状态回风平均温度';
const SMOKE = '室内机状态机组烟雾告警';
const WATER = '室内机状态机组水浸绳告警';

let server;
let serverErr = '';
let base;
let browser;
let profile;
// The page keeps its event stream open, so a navigation waits for 'load', never for an idle network.

function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn(SERVER, ['--listen', '127.0.0.1:0', '--allow-control', '--token', TOKEN, '--interval', '0.5'],
                   { stdio: ['pipe', 'ignore', 'pipe'] });
    const timer = setTimeout(() => reject(new Error(`no startup line from ${SERVER}: ${serverErr}`)), 15000);
    server.stderr.setEncoding('utf8');
    server.stderr.on('data', (chunk) => {
      serverErr += chunk;
      const m = /velmora-host: serving (http:\/\/[^\s]+\/)/.exec(serverErr);
      if (m && !base) { base = m[1]; clearTimeout(timer); resolve(); }
    });
    server.on('exit', (code) => reject(new Error(`${SERVER} ended with ${code}: ${serverErr}`)));
  });
}

// Changes a unit and waits until the server has taken it (it answers "ok LINE").
async function tell(line) {
  const seen = serverErr.length;
  server.stdin.write(`${line}\n`);
  const deadline = Date.now() + 5000;
  while (!serverErr.slice(seen).includes(`ok ${line}`)) {
    if (Date.now() > deadline) throw new Error(`the server did not take: ${line}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const gateLines = () => serverErr.split('\n').filter((l) => l.startsWith('gate: '));

async function newPage(width = 1280, height = 900) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const external = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) external.push(r.url()); });
  page.on('pageerror', (e) => { throw e; });
  page.external = external;
  return page;
}

before(async () => {
  await startServer();
  profile = mkdtempSync(join(tmpdir(), 'velmora-chromium-'));
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--user-data-dir=${profile}`],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) { server.stdin.end('quit\n'); server.kill('SIGTERM'); }
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('the site page lists every unit with its state and key values, and fetches nothing from elsewhere', async () => {
  const page = await newPage();
  await page.goto(base, { waitUntil: 'load' });
  await page.waitForSelector('.card[data-unit="ahu-2"] .badge.online');
  const units = await page.$$eval('.card', (cards) => cards.map((c) => c.dataset.unit));
  assert.deepEqual(units, ['ahu-1', 'ahu-2']);
  const text = await page.$eval('.card[data-unit="ahu-1"]', (c) => c.innerText);
  assert.match(text, /开机/);
  assert.match(text, /Return air\s+24\.5 °C/);
  assert.deepEqual(page.external, []);
  await page.close();
});

test('the unit page shows exactly the active alarms of the scenario and its values', async () => {
  await tell('bit ahu-1 7022 1');
  await tell('bit ahu-1 7023 1');
  await new Promise((r) => setTimeout(r, 1200));  // the next cycle carries them
  const page = await newPage();
  await page.goto(`${base}units/ahu-1`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#alarms li .alarm-name').length === 2);
  const alarms = await page.$$eval('#alarms li .alarm-name', (li) => li.map((x) => x.textContent).sort());
  assert.deepEqual(alarms, [SMOKE, WATER].sort());
  const rows = await page.$$eval('#signals tr[data-signal]', (r) => r.length);
  assert.equal(rows, 460);
  const sections = await page.$$eval('#signals details > summary', (s) => s.map((x) => x.textContent));
  assert.deepEqual(sections, ['Indoor unit', 'Compressor system A', 'Outdoor unit 1', 'Pump cabinet 1',
                              'Electricity meter', 'Unit parameters']);
  const value = await page.$eval(`tr[data-signal="${RETURN_TEMP}"] td.value`, (td) => td.textContent);
  assert.equal(value, '24.5');
  const links = await page.$$eval('#link tbody tr', (r) => r.length);
  assert.equal(links, 13);
  // The search box filters by name.
  await page.type('#search', '烟雾');
  const shown = await page.$$eval('#signals tr[data-signal]:not([hidden])', (r) => r.map((x) => x.dataset.signal));
  assert.ok(shown.includes(SMOKE));
  assert.ok(shown.every((n) => n.includes('烟雾')));
  await page.close();
  await tell('bit ahu-1 7022 0');
  await tell('bit ahu-1 7023 0');
});

test('a value written to the unit shows after the next cycle without reloading, highlighted', async () => {
  const page = await newPage();
  await page.goto(`${base}units/ahu-1`, { waitUntil: 'load' });
  await page.waitForFunction((n) => document.querySelector(`tr[data-signal="${n}"] td.value`)?.textContent === '24.5', {}, RETURN_TEMP);
  await page.evaluate(() => { window.notReloaded = true; });
  await tell('reg ahu-1 7005 263');
  await page.waitForFunction((n) => {
    const tr = document.querySelector(`tr[data-signal="${n}"]`);
    return tr?.querySelector('td.value').textContent === '26.3' && tr.classList.contains('changed');
  }, { timeout: 5000 }, RETURN_TEMP);
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.close();
});

test('a unit made silent shows offline on the site page', async () => {
  const page = await newPage();
  await page.goto(base, { waitUntil: 'load' });
  await page.waitForSelector('.card[data-unit="ahu-2"] .badge.online');
  await tell('silent ahu-2');
  await page.waitForSelector('.card[data-unit="ahu-2"] .badge.offline', { timeout: 8000 });
  await tell('answer ahu-2');
  await page.waitForSelector('.card[data-unit="ahu-2"] .badge.online', { timeout: 8000 });
  await page.close();
});

test('switching the unit off from the page with the token reaches the unit and shows the status', async () => {
  const page = await newPage();
  page.on('dialog', (d) => { assert.match(d.message(), /ahu-1 OFF/); d.accept(); });
  await page.goto(`${base}units/ahu-1#token=${TOKEN}`, { waitUntil: 'load' });
  assert.equal(new URL(page.url()).hash, '');  // the token leaves the address bar
  await page.waitForSelector('#control:not([hidden])');
  const before = gateLines().length;
  await page.click('#cmd-off');
  await page.waitForFunction(() => /Confirmed: off, status 0/.test(document.getElementById('control-result').textContent));
  assert.deepEqual(gateLines().slice(before), ['gate: ahu-1 102 off']);
  await page.waitForFunction(() => document.querySelector('[data-field="power"]')?.textContent === '关机', { timeout: 5000 });

  // A set-point with a decimal goes through code 310 as the unit takes it.
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => { assert.match(d.message(), /ahu-1 to 24\.5 °C/); d.accept(); });
  await page.type('#set-temp', '24.5');
  await page.click('#cmd-temp');
  await page.waitForFunction(() => /Confirmed: return-temp 24\.5, status 0/.test(document.getElementById('control-result').textContent));
  assert.equal(gateLines().at(-1), 'gate: ahu-1 310 return-temp 24.5');
  await page.close();
});

test('without the token the page refuses to send and a forged request reaches nothing', async () => {
  const page = await newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(`${base}units/ahu-1`, { waitUntil: 'load' });
  await page.waitForSelector('#control:not([hidden])');
  await page.click('#token-forget');
  const before = gateLines().length;
  await page.click('#cmd-on');
  await page.waitForFunction(() => /Paste the control token first/.test(document.getElementById('control-result').textContent));
  const status = await page.evaluate(async () => (await fetch('/api/units/ahu-1/control', {
    method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer wrong' },
    body: '{"command":"on"}' })).status);
  assert.equal(status, 403);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(gateLines().length, before);
  await page.close();
});

test('screenshots of the unit page on a laptop and a phone', async () => {
  await tell('bit ahu-1 7022 1');
  await tell('reg ahu-1 7005 251');
  await new Promise((r) => setTimeout(r, 1500));
  for (const [name, w, h] of [['velmora-unit-page.png', 1280, 1600], ['velmora-unit-page-phone.png', 390, 1400]]) {
    const page = await newPage(w, h);
    await page.goto(`${base}units/ahu-1`, { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelectorAll('#alarms li .alarm-name').length === 1);
    await new Promise((r) => setTimeout(r, 1200));  // a few cycles on the chart
    await page.screenshot({ path: join(SHOTS, name) });
    await page.close();
  }
  const page = await newPage(1280, 700);
  await page.goto(base, { waitUntil: 'load' });
  await page.waitForSelector('.card[data-unit="ahu-2"] .badge.online');
  await page.screenshot({ path: join(SHOTS, 'velmora-site-page.png') });
  await page.close();
  await tell('bit ahu-1 7022 0');
});
