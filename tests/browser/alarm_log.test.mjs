// The alarm log on the live page in Debian's headless Chromium, driven by puppeteer-core:
// velmora-host serve on one simulated unit whose scenario raises alarms, its history directory
// kept, so the unit page lists the scenario's alarms in the log; the site page shows them too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { start, stop, waitForLine } from './processes.mjs';

const HOST = resolve(process.env.VELMORA_HOST || '../../build/velmora-host');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const TLS = process.env.BROWSER_TLS_CERT && process.env.BROWSER_TLS_KEY
  ? ['--tls-cert', process.env.BROWSER_TLS_CERT, '--tls-key', process.env.BROWSER_TLS_KEY] : [];
const SERVING = /^velmora-host: serving (https?:\/\/127\.0\.0\.1:\d+\/)$/m;

// Three alarms: smoke and water leak (bits 7022, 7023), discharge pressure of compressor A (8101).
const SCENARIO = { bits: { 7022: 1, 7023: 1, 8101: 1 }, registers: { 7005: 263 } };
// Their names in the unit's Chinese and in English (the test browser speaks English).
const ALARMS = [['烟雾', 'Smoke'], ['水浸', 'Water leak'], ['排气高压', 'Discharge high pressure']];

let dir;
let shots;
let server;
let base;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-alarm-log-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  shots = process.env.SCREENSHOT_DIR || join(dir, 'shots');
  mkdirSync(shots, { recursive: true });
  mkdirSync(join(dir, 'history'));
  writeFileSync(join(dir, 'scenario.json'), JSON.stringify(SCENARIO));
  server = start(HOST, ['serve', '--listen', '127.0.0.1:0', '--interval', '0.3', '--scenario', join(dir, 'scenario.json'),
                        '--history-dir', join(dir, 'history'), ...TLS], { name: 'serve' });
  base = (await waitForLine(server, SERVING))[1];
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    acceptInsecureCerts: TLS.length > 0,
    env: { ...process.env, LANG: 'en_US.UTF-8', LANGUAGE: 'en_US', LC_ALL: 'en_US.UTF-8' },
    args: ['--lang=en-US', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--user-data-dir=${join(dir, 'chromium')}`],
  });
});

after(async () => {
  if (browser) await browser.close();
  const how = server ? await stop(server) : { code: 0 };
  rmSync(dir, { recursive: true, force: true });
  assert.equal(how.code, 0, `serve ended with ${JSON.stringify(how)}:\n${server && server.stderr}`);
});

async function open(path) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.errors = errors;
  await page.goto(new URL(path, base).href, { waitUntil: 'load' });
  return page;
}

test('the unit page lists the scenario\'s alarms in the log, active, with how long, and filters them', async () => {
  const page = await open('/units/unit');
  await page.waitForFunction((n) => document.querySelectorAll('#alarm-log tbody tr').length === n, { timeout: 20000 },
                             ALARMS.length);
  const rows = await page.$$eval('#alarm-log tbody tr', (trs) => trs.map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent)));
  for (const [, english] of ALARMS) {
    const row = rows.find((r) => r[0] === english);
    assert.ok(row, `no row for ${english} in ${JSON.stringify(rows)}`);
    assert.equal(row[2], 'still active');
    assert.match(row[3], /^\d+ s$|^\d+ min \d+ s$/);
    assert.equal(row[4], 'active');
  }
  // The downloads are links to the CSV routes.
  assert.equal(await page.$eval('#alarm-log-csv', (a) => a.getAttribute('href')), '/api/units/unit/alarms.csv');
  assert.match(await page.$eval('#trend-csv', (a) => a.getAttribute('href')), /^\/api\/units\/unit\/trend\.csv\?signal=/);
  const csv = await page.evaluate(async () => {
    const r = await fetch(document.getElementById('alarm-log-csv').href);
    return { type: r.headers.get('content-type'), text: await r.text() };
  });
  assert.match(csv.type, /^text\/csv/);
  assert.equal(csv.text.trim().split('\r\n').length, 1 + ALARMS.length);

  await (await page.$('#alarm-log-section')).screenshot({ path: join(shots, 'alarm-log-unit.png') });
  // The filter keeps the matching rows only, matching the name in either language.
  await page.type('#alarm-log-filter', '烟雾');
  await page.waitForFunction(() => document.querySelectorAll('#alarm-log tbody tr').length === 1);
  assert.equal(await page.$eval('#alarm-log tbody tr td', (td) => td.textContent), 'Smoke');
  // In Chinese the log names the alarms as the unit does, in words of its own.
  await page.click('#lang button[data-lang="zh"]');
  await page.waitForFunction(() => document.querySelector('#alarm-log tbody tr td').textContent.includes('烟雾'));
  assert.equal(await page.$eval('#alarm-log tbody tr td:last-child', (td) => td.textContent), '告警中');
  assert.equal(await page.$eval('#alarm-log-section h2', (h) => h.textContent), '告警记录');
  await page.click('#lang button[data-lang="en"]');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the site page shows the last day\'s alarms of every unit', async () => {
  const page = await open('/');
  await page.waitForFunction((n) => document.querySelectorAll('#site-alarm-log tbody tr').length === n, { timeout: 20000 },
                             ALARMS.length);
  const units = await page.$$eval('#site-alarm-log tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(units, ALARMS.map(() => 'unit'));
  await page.screenshot({ path: join(shots, 'alarm-log-site.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
