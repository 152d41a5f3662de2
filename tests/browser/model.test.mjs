// A modelled unit on the live page: its trend moves, and a fault's alarm is raised on the page
// and cleared after the repair, as the model's conditions say.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { start, stop, waitForLine } from './processes.mjs';

const HOST = resolve(process.env.VELMORA_HOST || '../../build/velmora-host');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const RETURN_TEMP = '室内机状态回风平均温度';  // register 7005
const AIRFLOW_LOSS = '室内机状态气流丢失告警';  // bit 7042

let dir;
let server;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-model-'));
  // At 60 model seconds a second: the fan fails after 15 s and is repaired after 30 s.
  writeFileSync(join(dir, 'fan.json'), JSON.stringify({ events: [
    { at_s: 900, fault: 'fan_failure' }, { at_s: 1800, repair: 'fan_failure' }] }));
  server = start(HOST, ['serve', '--model', '--speed', '60', '--interval', '0.5', '--scenario',
                        join(dir, 'fan.json'), '--listen', '127.0.0.1:0'], { name: 'serve --model' });
  browser = await puppeteer.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', `--user-data-dir=${join(dir, 'chromium')}`],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) assert.equal((await stop(server)).code, 0, server.stderr);
  rmSync(dir, { recursive: true, force: true });
});

test('the trend of a modelled unit moves and its fan failure raises and clears airflow loss', async () => {
  const base = (await waitForLine(server, /^velmora-host: serving (http:\/\/127\.0\.0\.1:\d+\/)$/m))[1];
  const page = await browser.newPage();
  await page.goto(new URL('units/unit', base).href, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('online').textContent === 'online');
  await page.select('#trend-signal', RETURN_TEMP);
  // The chart the page draws: more than one value of the return air among its points.
  await page.waitForFunction(() => {
    const chart = window.Chart && window.Chart.getChart(document.getElementById('trend'));
    return chart && new Set(chart.data.datasets[0].data.map((p) => p.y)).size > 2;
  }, { timeout: 30000 });
  // The page's active alarms: airflow loss shown while the fan is down, gone after the repair.
  const shown = () => page.$$eval('#alarms li[data-alarm]', (items, name) =>
    items.some((li) => li.dataset.alarm === name), AIRFLOW_LOSS);
  const seen = [];
  for (let i = 0; i < 360 && !(seen.includes(true) && seen.at(-1) === false); ++i) {
    seen.push(await shown());
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.ok(seen.includes(true), 'airflow loss shown while the fan is down');
  assert.equal(seen.at(-1), false, 'and gone after the repair');
  await page.close();
});
