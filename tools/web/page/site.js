import { getJson, el, formatValue, formatAge, formatTime, listen, notice, takeTokenFromFragment } from './common.js';
import { t, onLanguage, setupLanguage } from './lang.js';
import { mountSiteLog } from './alarm_log.js';

setupLanguage();
takeTokenFromFragment();
const cards = new Map();  // unit name -> { card, summary, received }
const catalog = new Map();  // signal name -> its names and texts in both languages
let siteName = '';

function keyRow(label, value, setpoint, unit) {
  const v = formatValue(value.value, { divisor: value.divisor });
  const s = setpoint ? formatValue(setpoint.value, { divisor: setpoint.divisor }) : null;
  return el('div', { class: 'kv' },
    el('span', { class: 'k', text: t(label) }),
    el('span', { class: 'v', text: v === '—' ? v : `${v} ${unit}` }),
    el('span', { class: 'sp', text: s === null || s === '—' ? '' : t('set {value}', { value: `${s} ${unit}` }) }));
}

function render(u) {
  let entry = cards.get(u.name);
  if (!entry) {
    entry = { card: el('a', { class: 'card', href: `/units/${encodeURIComponent(u.name)}`, 'data-unit': u.name }) };
    cards.set(u.name, entry);
    document.getElementById('units').append(entry.card);
  }
  entry.summary = u;
  entry.received = Date.now();
  const k = u.key || {};
  const onOff = k.on_off ? formatValue(k.on_off.value, catalog.get(k.on_off.signal)) : '—';
  entry.card.className = `card ${u.online}${u.alarm_count > 0 ? ' alarmed' : ''}`;
  entry.card.replaceChildren(
    el('div', { class: 'card-head' },
      el('h2', { text: u.name }),
      el('span', { class: `badge ${u.online}`, 'data-field': 'online', text: t(u.online) })),
    el('div', { class: 'card-sub' },
      el('span', { 'data-field': 'power', text: onOff }),
      el('span', { class: 'alarm-count', 'data-field': 'alarms', text: u.alarm_count === 1 ? t('1 alarm') : t('{n} alarms', { n: u.alarm_count }) })),
    keyRow('Return air', k.return_temp, k.return_temp_set, '°C'),
    keyRow('Supply air', k.supply_temp, k.supply_temp_set, '°C'),
    keyRow('Return RH', k.return_humidity, k.return_humidity_set, '%'),
    keyRow('Supply RH', k.supply_humidity, k.supply_humidity_set, '%'),
    el('div', { class: 'card-foot' },
      el('span', { text: t('cycle {n} at {time}', { n: u.cycle, time: formatTime(u.last_cycle_ms) }) }),
      el('span', { class: 'age', 'data-field': 'age' })));
  tick(entry);
}

function tick(entry) {
  const u = entry.summary;
  const age = u.last_cycle_ms ? (Date.now() - u.last_cycle_ms) / 1000 : null;
  entry.card.querySelector('.age').textContent = formatAge(age);
}

async function load() {
  try {
    const site = await getJson('/api/units');
    siteName = site.site;
    showSiteName();
    // A reloaded site file may have removed units: their cards go.
    const names = new Set(site.units.map((u) => u.name));
    for (const [name, entry] of cards) {
      if (!names.has(name)) { entry.card.remove(); cards.delete(name); }
    }
    for (const u of site.units) render(u);
    notice('');
  } catch (e) {
    notice(t('Cannot load the site: {error}', { error: e.message }));
  }
}

function showSiteName() {
  document.getElementById('site-name').textContent = siteName || t('Site');
  document.title = `${siteName || t('Site')} · velmora`;
}

try {
  for (const s of (await getJson('/api/signals')).signals) catalog.set(s.name, s);
} catch (e) {
  // The cards still show, with the unit's own texts.
}
onLanguage(() => {
  showSiteName();
  cards.forEach((entry) => render(entry.summary));
});
await load();
const reloadAlarms = mountSiteLog(document.getElementById('site-alarms-section'));
listen({ unit: render, site: () => { load(); reloadAlarms(); }, alarm: () => reloadAlarms() },
       () => { load(); reloadAlarms(); });
setInterval(() => cards.forEach(tick), 1000);
