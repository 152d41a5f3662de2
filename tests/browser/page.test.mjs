// The live page in Debian's headless Chromium, driven by puppeteer-core, against velmora-host
// serve on a site of three simulated units: crac-1 and crac-2 on a simulated line, crac-3 on its
// own line, a pseudo-terminal served by a separate `velmora-host simulate` process (with
// --frames, so the writes that reach that unit can be read from the simulator's own output, and
// killing it makes the unit silent).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { start, stop, waitForLine, writesIn } from './processes.mjs';

const HOST = resolve(process.env.VELMORA_HOST || '../../build/velmora-host');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const TOKEN = 'browser-test-token-0123456789';
// HTTPS when scripts/test-browser hands a certificate (made by openssl for 127.0.0.1; node's own
// requests trust it through NODE_EXTRA_CA_CERTS, Chromium is told to accept it).
const TLS = process.env.BROWSER_TLS_CERT && process.env.BROWSER_TLS_KEY
  ? ['--tls-cert', process.env.BROWSER_TLS_CERT, '--tls-key', process.env.BROWSER_TLS_KEY] : [];
const SERVING = TLS.length ? /^velmora-host: serving (https:\/\/127\.0\.0\.1:\d+\/)$/m
                           : /^velmora-host: serving (http:\/\/127\.0\.0\.1:\d+\/)$/m;

// Signal names as the unit's point tables give them.
const RETURN_TEMP = '室内机状态回风平均温度';   // register 7005, tenths of a degree
const RETURN_TEMP_SET = '机组回风温度';         // register 3501, tenths of a degree
const RETURN_RH_SET = '机组回风湿度';           // register 3505, tenths of a percent
const POWER = '室内机状态开/关状态';            // bit 7001
const RUN_REGISTER = 3510;                      // on/off command register: 1 on, 0 off

// crac-1's scenario: five alarms from bits, register bits and the compressor system, and values.
const CRAC1 = { bits: { 7022: 1, 7023: 1, 8101: 1 }, registers: { 7005: 263, 3501: 235, 3505: 505, 7038: 2, 8115: 1 } };
const CRAC1_ALARMS = [
  '室内机状态机组烟雾告警',       // bit 7022
  '室内机状态机组水浸绳告警',     // bit 7023
  '压机系统A状态排气高压告警',    // bit 8101, in the compressor system's object
  '室内机状态送风机2通讯故障',    // register 7038 bit 1 (bit 0 is fan 1's, a status point)
  '压机系统A驱动输入电源缺相',    // register 8115 bit 0
].sort();
const CRAC2 = { registers: { 7005: 221, 3501: 240 } };
const CRAC3 = { registers: { 7005: 248, 3501: 220 } };

let dir;
let shots;
let simulator;   // crac-3's line
let server;
let base;
let browser;
const catalog = new Map();  // signal name -> /api/signals' entry

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function api(path, init) {
  const r = await fetch(new URL(path, base), init);
  return { status: r.status, body: await r.json().catch(() => null) };
}

// The names of the alarms whose flag is true in a unit's 801 document (both alarm arrays).
function activeAlarms(doc) {
  const names = [];
  const walk = (o) => {
    for (const [k, v] of Object.entries(o)) {
      if (k === 'AlertArray') names.push(...Object.keys(v).filter((n) => v[n] === true));
      else if (v && typeof v === 'object') walk(v);
    }
  };
  walk(doc);
  return names.sort();
}

// The unit's document of a cycle completed after now: what the unit reports once a change is in.
async function nextDocument(unit) {
  const first = (await api(`/api/units/${unit}`)).body.cycle;
  const deadline = Date.now() + 10000;
  while ((await api(`/api/units/${unit}`)).body.cycle <= first + 1) {
    if (Date.now() > deadline) throw new Error(`${unit} completed no cycle`);
    await sleep(100);
  }
  return (await api(`/api/units/${unit}/document`)).body;
}

async function newPage(width = 1280, height = 900, context = browser) {
  const page = await context.newPage();
  await page.setViewport({ width, height });
  const external = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) external.push(r.url()); });
  page.on('pageerror', (e) => { throw e; });
  page.external = external;
  return page;
}

// Opens a page and marks its window, so that a later check can tell it was never reloaded.
async function openLive(path, width, height, context) {
  const page = await newPage(width, height, context);
  // The page keeps its event stream open: wait for 'load', never for an idle network.
  await page.goto(new URL(path, base).href, { waitUntil: 'load' });
  await page.evaluate(() => { window.notReloaded = true; });
  return page;
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-browser-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));  // also when interrupted
  shots = process.env.SCREENSHOT_DIR || join(dir, 'shots');
  mkdirSync(shots, { recursive: true });
  for (const [name, s] of Object.entries({ 'crac-1': CRAC1, 'crac-2': CRAC2, 'crac-3': CRAC3 }))
    writeFileSync(join(dir, `${name}.json`), JSON.stringify(s));
  const tty = join(dir, 'crac-3.tty');
  simulator = start(HOST, ['simulate', '--link', tty, '--slave', '3', '--scenario', join(dir, 'crac-3.json'), '--frames'],
                    { name: 'simulate' });
  await waitForLine(simulator, /^simulate: unit with slave id 3 served on /m);
  writeFileSync(join(dir, 'site.json'), JSON.stringify({
    name: 'room-b',
    lines: [
      { units: [{ name: 'crac-1', slave: 1, scenario: 'crac-1.json', interval_s: 0.5 },
                { name: 'crac-2', slave: 2, scenario: 'crac-2.json', interval_s: 0.5 }] },
      { port: tty, timeout_ms: 150, probe_s: 1,
        units: [{ name: 'crac-3', slave: 3, interval_s: 0.5 }] },
    ],
  }));
  // The token from the environment keeps it out of the process list.
  server = start(HOST, ['serve', '--site', join(dir, 'site.json'), '--listen', '127.0.0.1:0', '--allow-control', ...TLS],
                 { name: 'serve', env: { VELMORA_TOKEN: TOKEN } });
  base = (await waitForLine(server, SERVING))[1];
  for (const s of (await api('/api/signals')).body.signals) catalog.set(s.name, s);
  // One locale whatever the machine's: the page's dates and numbers are checked as en-US shows
  // them.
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
  const ended = [];
  for (const p of [server, simulator].filter(Boolean)) ended.push([p, await stop(p)]);
  rmSync(dir, { recursive: true, force: true });
  // Both stop on Ctrl-C by themselves and say so.
  for (const [p, how] of ended) {
    assert.equal(how.late, undefined, `${p.name} did not stop on SIGINT:\n${p.stderr}`);
    assert.equal(how.code, 0, `${p.name} ended with ${JSON.stringify(how)}:\n${p.stderr}`);
  }
  assert.match(server.stderr, /^velmora-host: stopped$/m);
  assert.ok(!server.stderr.includes(TOKEN), 'the token given by the environment is never printed');
});

test('the site page lists the units with their state and key values, fetching nothing from elsewhere', async () => {
  const page = await openLive('/');
  await page.waitForFunction(() => document.querySelectorAll('.card .badge.online').length === 3);
  assert.equal(await text(page, '#site-name'), 'room-b');
  const cards = await page.$$eval('.card', (cs) => cs.map((c) => ({
    unit: c.dataset.unit, href: c.getAttribute('href'),
    alarms: c.querySelector('[data-field="alarms"]').textContent, text: c.innerText })));
  assert.deepEqual(cards.map((c) => [c.unit, c.href, c.alarms]),
                   [['crac-1', '/units/crac-1', '5 alarms'], ['crac-2', '/units/crac-2', '0 alarms'],
                    ['crac-3', '/units/crac-3', '0 alarms']]);
  assert.match(cards[0].text, /\bOn\b/);  // the unit's 开机, in English as the browser asks
  assert.match(cards[0].text, /Return air\s+26\.3 °C\s+set 23\.5 °C/);
  assert.match(cards[1].text, /Return air\s+22\.1 °C\s+set 24\.0 °C/);
  assert.match(cards[2].text, /Return air\s+24\.8 °C\s+set 22\.0 °C/);
  assert.match(cards[0].text, /cycle \d+ at \d\d:\d\d:\d\d/);
  assert.deepEqual(page.external, []);
  await page.close();
});

test('the unit page shows exactly the active alarms of the scenario and its values', async () => {
  const doc = (await api('/api/units/crac-1/document')).body;
  assert.deepEqual(activeAlarms(doc), CRAC1_ALARMS);
  const page = await openLive('/units/crac-1');
  await page.waitForFunction(() => document.querySelectorAll('#alarms li .alarm-name').length === 5);
  const alarms = await page.$$eval('#alarms li[data-alarm]', (li) => li.map((x) => x.dataset.alarm).sort());
  assert.deepEqual(alarms, CRAC1_ALARMS);
  // Shown by their English labels.
  const labels = await page.$$eval('#alarms li .alarm-name', (li) => li.map((x) => x.textContent).sort());
  assert.deepEqual(labels, CRAC1_ALARMS.map((n) => catalog.get(n).label).sort());
  assert.equal(await text(page, '#alarm-count'), '5');
  assert.ok((await page.$$eval('#alarms .since', (s) => s.map((x) => x.textContent))).every((t) => /^since \S+ \d\d:\d\d:\d\d$/.test(t)));

  const value = (name) => page.$eval(`tr[data-signal="${name}"] td.value`, (td) => td.textContent);
  assert.equal(await value(RETURN_TEMP), '26.3');
  assert.equal(await value(RETURN_TEMP_SET), '23.5');
  assert.equal(await value(RETURN_RH_SET), '50.5');
  assert.equal(await value(POWER), 'On');
  assert.equal(await value(CRAC1_ALARMS[0]), 'Alarm');
  assert.equal(await text(page, '[data-field="return-temp"]'), '26.3 °C (set 23.5)');
  // The document keeps the exact value; the page rounds to the divisor's precision.
  assert.equal(Math.round(doc[RETURN_TEMP] * 10), 263);

  assert.equal(await page.$$eval('#signals tr[data-signal]', (r) => r.length), 460);
  assert.deepEqual(await page.$$eval('#signals details > summary', (s) => s.map((x) => x.textContent)),
                   ['Indoor unit', 'Compressor system A', 'Outdoor unit 1', 'Pump cabinet 1',
                    'Electricity meter', 'Unit parameters']);
  assert.equal(await page.$$eval('#link tbody tr', (r) => r.length), 13);
  assert.deepEqual(page.external, []);

  // The search box filters by name, the Chinese one too while English is shown.
  await page.type('#search', '烟雾');
  const shown = await page.$$eval('#signals tr[data-signal]:not([hidden])', (r) => r.map((x) => x.dataset.signal));
  assert.ok(shown.includes('室内机状态机组烟雾告警'));
  assert.ok(shown.every((n) => n.includes('烟雾')));

  // A trend of another analogue signal, chosen on the page.
  await page.select('#trend-signal', RETURN_TEMP_SET);
  await page.waitForFunction(() => /^\d+ points/.test(document.getElementById('trend-note').textContent));
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.close();
});

// Chinese characters (and the full-width forms that go with them).
const CJK = /[\u2e80-\u9fff\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]/;

// The page's text without the language switch, which names each language in its own script.
const pageText = (page) => page.evaluate(() =>
  document.body.innerText.replace(document.getElementById('lang').innerText, ''));

// Texts of the trend's choices, which innerText does not show.
const optionTexts = (page) => page.$$eval('#trend-signal option, #trend-signal optgroup',
                                         (os) => os.map((o) => o.label || o.textContent).join('\n'));

// The English labels a Chinese page shows nowhere.
async function englishLabelsShown(page) {
  const text = `${await pageText(page)}\n${await optionTexts(page)}`;
  return [...catalog.values()].map((s) => s.label).filter((l) => text.includes(l));
}

async function filtered(page, query) {
  await page.$eval('#search', (e) => { e.value = ''; });
  await page.type('#search', query);
  return page.$$eval('#signals tr[data-signal]:not([hidden])', (r) => r.map((x) => x.dataset.signal));
}

test('the API names every signal in both languages, with its id, unit and status texts', async () => {
  const ids = [...catalog.values()].map((s) => s.id);
  assert.equal(catalog.size, 460);
  assert.equal(new Set(ids).size, 460);
  for (const s of catalog.values()) {
    assert.match(s.id, /^[a-z0-9_.]+$/, s.name);
    assert.ok(s.label && !CJK.test(s.label), `${s.name}: ${s.label}`);
    if (s.kind === 'status') {
      assert.ok(Object.keys(s.texts).length >= 2, s.name);
      for (const [zh, en] of Object.entries(s.texts)) assert.ok(CJK.test(zh) && !CJK.test(en), `${s.name}: ${zh} ${en}`);
    }
  }
  assert.deepEqual(catalog.get(POWER).texts, { '关机': 'Off', '开机': 'On', '无效值': 'invalid' });
  assert.equal(catalog.get(RETURN_TEMP).unit, 'degC');
  const signals = (await api('/api/signals')).body;
  assert.deepEqual(signals.alarm_texts, { zh: ['正常', '告警'], en: ['Normal', 'Alarm'] });
  // The active alarms carry their point's id and English label beside the name.
  const alarms = (await api('/api/units/crac-1')).body.alarms;
  assert.deepEqual(alarms.map((a) => [a.name, a.point_id, a.label]).sort(),
                   CRAC1_ALARMS.map((n) => [n, catalog.get(n).id, catalog.get(n).label]).sort());
});

test('the language switch: English without Chinese, Chinese without English names, kept across a reload', async () => {
  // A context of its own: the choice kept here stays out of the other tests' pages.
  const context = await browser.createBrowserContext();
  try {
    const page = await openLive('/units/crac-1', 1280, 900, context);
    const value = (name) => page.$eval(`tr[data-signal="${name}"] td.value`, (td) => td.textContent);
    const ready = () => page.waitForFunction(() => document.querySelectorAll('#alarms li .alarm-name').length === 5 &&
                                             /^\d+ /.test(document.getElementById('trend-note').textContent));
    await ready();
    // Nothing kept yet: the browser's language (en-US) chose English.
    assert.equal(await page.evaluate(() => localStorage.getItem('velmora-lang')), null);
    const english = async () => {
      const text = await pageText(page);
      assert.doesNotMatch(text, CJK);
      assert.doesNotMatch(await optionTexts(page), CJK);
      assert.equal(await value(POWER), 'On');
      assert.equal(await page.$eval(`tr[data-signal="${RETURN_TEMP}"] td.name`, (td) => td.textContent),
                   catalog.get(RETURN_TEMP).label);
    };
    await english();

    await page.click('#lang button[data-lang="zh"]');
    const chinese = async () => {
      await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
      assert.deepEqual(await englishLabelsShown(page), []);
      assert.equal(await value(POWER), '开机');
      assert.equal(await value(CRAC1_ALARMS[0]), '告警');
      assert.equal(await page.$eval(`tr[data-signal="${RETURN_TEMP}"] td.name`, (td) => td.textContent), RETURN_TEMP);
      assert.deepEqual((await page.$$eval('#alarms li .alarm-name', (li) => li.map((x) => x.textContent))).sort(), CRAC1_ALARMS);
      assert.equal(await page.$eval('#signals details > summary', (s) => s.textContent), '室内机');
      assert.match(await pageText(page), /当前告警/);
    };
    await chinese();
    // The filter finds a signal by its English label and by its id while Chinese is shown.
    const smoke = await filtered(page, 'smoke');
    assert.ok(smoke.includes('室内机状态机组烟雾告警'), smoke.join());
    assert.ok(smoke.every((n) => catalog.get(n).label.toLowerCase().includes('smoke')));
    assert.deepEqual(await filtered(page, catalog.get(RETURN_TEMP).id), [RETURN_TEMP]);

    await page.reload({ waitUntil: 'load' });
    await ready();
    await chinese();
    assert.equal(await page.evaluate(() => localStorage.getItem('velmora-lang')), 'zh');

    // Back to English in place: every text the page wrote follows.
    await page.click('#lang button[data-lang="en"]');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    await english();
    await page.close();

    // The site page keeps the same choice.
    const site = await openLive('/', 1280, 900, context);
    await site.waitForFunction(() => document.querySelectorAll('.card .badge.online').length === 3);
    assert.doesNotMatch(await pageText(site), CJK);
    await site.click('#lang button[data-lang="zh"]');
    await site.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    const card = await site.$eval('.card[data-unit="crac-1"]', (c) => c.innerText);
    assert.match(card, /开机/);
    assert.match(card, /回风\s+26\.3 °C\s+设定 23\.5 °C/);
    assert.match(card, /5 个告警/);
    await site.close();
  } finally {
    await context.close();
  }
});

test('a browser asking for Chinese gets the page in Chinese until English is chosen', async () => {
  const zh = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    acceptInsecureCerts: TLS.length > 0,
    env: { ...process.env, LANG: 'zh_CN.UTF-8', LANGUAGE: 'zh_CN', LC_ALL: 'zh_CN.UTF-8' },
    // --accept-lang: what the headless browser gives as navigator.languages.
    args: ['--lang=zh-CN', '--accept-lang=zh-CN,zh', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--user-data-dir=${join(dir, 'chromium-zh')}`],
  });
  try {
    const page = await zh.newPage();
    await page.goto(new URL('/units/crac-2', base).href, { waitUntil: 'load' });
    assert.match(await page.evaluate(() => navigator.languages[0]), /^zh/);
    await page.waitForFunction((n) => document.querySelector(`tr[data-signal="${n}"] td.value`)?.textContent === '22.1', {}, RETURN_TEMP);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    assert.equal(await page.$eval(`tr[data-signal="${POWER}"] td.value`, (td) => td.textContent), '开机');
    assert.deepEqual(await englishLabelsShown(page), []);
    await page.click('#lang button[data-lang="en"]');
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction((n) => document.querySelector(`tr[data-signal="${n}"] td.value`)?.textContent === 'On', {}, POWER);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  } finally {
    await zh.close();
  }
});

test('without the token the page shows the refusal and nothing reaches the unit', async () => {
  const page = await openLive('/units/crac-3');
  const questions = [];
  page.on('dialog', (d) => { questions.push(d.message()); d.accept(); });
  await page.waitForSelector('#control:not([hidden])');
  await page.waitForFunction(() => document.querySelector('[data-field="power"]')?.textContent === 'On');

  // No token at all: the page does not send.
  await page.click('#cmd-off');
  await page.waitForFunction(() => /Paste the control token first/.test(document.getElementById('control-result').textContent));
  // A wrong token: the server refuses and the page says so.
  await page.type('#token', 'not-the-token');
  await page.click('#cmd-off');
  await page.waitForFunction(() => /^Refused \(403\)/.test(document.getElementById('control-result').textContent));
  assert.deepEqual(questions, ['Switch unit crac-3 OFF?', 'Switch unit crac-3 OFF?']);
  // A request without the header, from the page's own origin, is refused too.
  const status = await page.evaluate(async () => (await fetch('/api/units/crac-3/control', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"command":"off"}' })).status);
  assert.equal(status, 401);

  // Two cycles later the unit still runs, and its simulator received no write at all.
  const doc = await nextDocument('crac-3');
  assert.equal(doc[POWER], '开机');
  assert.deepEqual(writesIn(simulator.stderr), []);
  assert.equal(await text(page, '[data-field="power"]'), 'On');
  await page.close();
});

test('a set-point written from the page shows after the next cycle without reloading', async () => {
  const page = await openLive(`/units/crac-3#token=${TOKEN}`);
  assert.equal(new URL(page.url()).hash, '');  // the token leaves the address bar
  const questions = [];
  page.on('dialog', (d) => { questions.push(d.message()); d.accept(); });
  await page.waitForFunction((n) => document.querySelector(`tr[data-signal="${n}"] td.value`)?.textContent === '22.0', {}, RETURN_TEMP_SET);
  await page.type('#set-temp', '24.5');
  await page.click('#cmd-temp');
  await page.waitForFunction(() => /^Confirmed: .*status 0/.test(document.getElementById('control-result').textContent));
  assert.deepEqual(questions, ['Set the return-air temperature set-point of unit crac-3 to 24.5 °C?']);
  // Code 310 wrote the tenths the unit keeps to its set-point register.
  assert.deepEqual(writesIn(simulator.stderr), [{ fn: 6, address: 3501, values: [245] }]);
  // The unit reports it in a later cycle: the row changes in place, highlighted.
  await page.waitForFunction((n) => {
    const tr = document.querySelector(`tr[data-signal="${n}"]`);
    return tr.querySelector('td.value').textContent === '24.5' && tr.classList.contains('changed');
  }, { timeout: 5000 }, RETURN_TEMP_SET);
  await page.waitForFunction(() => document.querySelector('[data-field="return-temp"]').textContent === '24.8 °C (set 24.5)');
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.close();
});

test('switching the unit off from the page with the token reaches the simulator and shows the status', async () => {
  const page = await openLive('/units/crac-3');  // the token kept from the test before
  const questions = [];
  page.on('dialog', (d) => { questions.push(d.message()); d.accept(); });
  await page.waitForSelector('#control:not([hidden])');
  const before = writesIn(simulator.stderr).length;
  await page.click('#cmd-off');
  await page.waitForFunction(() => /^Confirmed: off, status 0$/.test(document.getElementById('control-result').textContent));
  assert.deepEqual(questions, ['Switch unit crac-3 OFF?']);
  assert.deepEqual(writesIn(simulator.stderr).slice(before), [{ fn: 6, address: RUN_REGISTER, values: [0] }]);
  const doc = await nextDocument('crac-3');
  assert.equal(doc[POWER], '关机');
  await page.waitForFunction(() => document.querySelector('[data-field="power"]').textContent === 'Off', { timeout: 5000 });
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.close();
});

test('a link with another token asks before replacing the one kept in the browser', async () => {
  const link = new URL('/units/crac-3#token=someone-elses-token-0123', base).href;
  const kept = (page) => page.evaluate(() => localStorage.getItem('velmora-control-token'));
  const questions = [];
  for (const accept of [false, true]) {
    // A page of its own each time: the link differs from the open page's address only by its
    // fragment, which would not load the page again.
    const page = await newPage();
    page.on('dialog', (d) => { questions.push(d.message()); if (accept) d.accept(); else d.dismiss(); });
    await page.goto(link, { waitUntil: 'load' });
    await page.waitForSelector('#control:not([hidden])');
    assert.equal(new URL(page.url()).hash, '');
    assert.equal(await kept(page), accept ? 'someone-elses-token-0123' : TOKEN);
    if (accept) await page.evaluate((t) => localStorage.setItem('velmora-control-token', t), TOKEN);
    await page.close();
  }
  const q = 'Replace the control token kept in this browser with the one in the link?';
  assert.deepEqual(questions, [q, q]);
});

test('a unit made silent shows offline on the open pages, the others keep cycling', async () => {
  const site = await openLive('/');
  const unit = await openLive('/units/crac-3');
  await site.waitForFunction(() => document.querySelectorAll('.card .badge.online').length === 3);
  assert.equal((await stop(simulator)).code, 0);
  await site.waitForSelector('.card[data-unit="crac-3"] .badge.offline', { timeout: 30000 });
  await unit.waitForSelector('#online.offline', { timeout: 30000 });
  const units = (await api('/api/units')).body.units;
  assert.deepEqual(units.map((u) => [u.name, u.online]), [['crac-1', 'online'], ['crac-2', 'online'], ['crac-3', 'offline']]);
  // Offline once three cycles in a row have failed, not before.
  assert.ok(units[2].cycles_broken >= 3, `offline after ${units[2].cycles_broken} broken cycles`);
  const cycles = units[0].cycles_completed;
  // The site page is behind the unit page now, where animation frames stop: poll by time.
  await site.waitForFunction((c) => /cycle (\d+)/.exec(document.querySelector('.card[data-unit="crac-1"]').innerText)[1] > c + 1,
                             { polling: 100, timeout: 5000 }, cycles);
  assert.equal(await site.evaluate(() => window.notReloaded), true);
  assert.equal(await unit.evaluate(() => window.notReloaded), true);
  await site.close();
  await unit.close();
});

test('a silent line answering again brings its unit back online on the open page', async () => {
  const site = await openLive('/');
  await site.waitForSelector('.card[data-unit="crac-3"] .badge.offline');
  // A fresh simulator on the same path: the line is opened again and the unit answers.
  simulator = start(HOST, ['simulate', '--link', join(dir, 'crac-3.tty'), '--slave', '3', '--scenario', join(dir, 'crac-3.json')],
                    { name: 'simulate' });
  await waitForLine(simulator, /^simulate: unit with slave id 3 served on /m);
  await site.waitForSelector('.card[data-unit="crac-3"] .badge.online', { timeout: 8000 });
  assert.equal(await site.evaluate(() => window.notReloaded), true);
  await site.close();
});

test('velmora-host serve alone shows the built-in unit running, read-only', async () => {
  const alone = start(HOST, ['serve', '--listen', '127.0.0.1:0', ...TLS], { name: 'serve alone' });
  // Its own browser context: closing it closes the connections it kept open to this server.
  const context = await browser.createBrowserContext();
  try {
    const url = (await waitForLine(alone, SERVING))[1];
    const page = await context.newPage();
    const external = [];
    page.on('request', (r) => { if (!r.url().startsWith(url)) external.push(r.url()); });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForSelector('.card .badge.online');
    assert.deepEqual(await page.$$eval('.card', (cs) => cs.map((c) => c.dataset.unit)), ['unit']);
    assert.match(await page.$eval('.card', (c) => c.innerText), /\bOn\b/);
    await page.click('.card[data-unit="unit"]');
    await page.waitForFunction(() => document.querySelectorAll('#signals tr[data-signal]').length === 460 &&
                               document.getElementById('online').textContent === 'online');
    assert.equal(await page.$eval('#control', (c) => c.hidden), true);
    const refused = await page.evaluate(async () => {
      const r = await fetch('/api/units/unit/control', { method: 'POST', headers: { 'Content-Type': 'application/json',
        Authorization: 'Bearer anything' }, body: '{"command":"off"}' });
      return [r.status, (await r.json()).error];
    });
    assert.deepEqual(refused, [403, 'control is off: start serve with --allow-control']);
    assert.deepEqual(external, []);
  } finally {
    await context.close();
    assert.equal((await stop(alone)).code, 0, alone.stderr);
  }
});

test('screenshots of the unit page on a laptop and a phone, and of the site page, in both languages', async () => {
  for (const lang of ['en', 'zh']) await screenshots(lang);
});

async function screenshots(lang) {
  // Chinese in a context of its own, chosen before the page's code runs.
  const context = lang === 'en' ? browser : await browser.createBrowserContext();
  const suffix = lang === 'en' ? '' : `-${lang}`;
  const openLive = async (path, w, h) => {
    const page = await newPage(w, h, context);
    if (lang !== 'en') await page.evaluateOnNewDocument((l) => localStorage.setItem('velmora-lang', l), lang);
    await page.goto(new URL(path, base).href, { waitUntil: 'load' });
    return page;
  };
  for (const [name, w, h] of [[`unit-page${suffix}.png`, 1280, 1500], [`unit-page-phone${suffix}.png`, 390, 1600]]) {
    const page = await openLive('/units/crac-1', w, h);
    await page.waitForFunction(() => document.querySelectorAll('#alarms li .alarm-name').length === 5);
    await sleep(1600);  // a few cycles on the chart
    // Nothing wider than the screen: the page scrolls only downwards.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
              `${name}: the page is wider than ${w} px`);
    await page.screenshot({ path: join(shots, name) });
    await page.close();
  }
  for (const [name, w, h] of [[`site-page${suffix}.png`, 1280, 560], [`site-page-phone${suffix}.png`, 390, 1100]]) {
    const page = await openLive('/', w, h);
    await page.waitForSelector('.card[data-unit="crac-3"]');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
              `${name}: the page is wider than ${w} px`);
    await page.screenshot({ path: join(shots, name) });
    await page.close();
  }
  if (context !== browser) await context.close();
}
