// The alarm log: on the unit page each raised alarm with when it cleared and how long it stood,
// newest first, with a filter and the CSV downloads; on the site page the last day's alarms of
// every unit.
import { getJson, el, formatDateTime } from './common.js';
import { t, language, onLanguage } from './lang.js';

const DAY_MS = 24 * 3600 * 1000;

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return t('{s} s', { s });
  if (s < 3600) return t('{m} min {s} s', { m: Math.floor(s / 60), s: s % 60 });
  const h = Math.floor(s / 3600);
  if (h < 48) return t('{h} h {m} min', { h, m: Math.floor((s % 3600) / 60) });
  return t('{d} d {h} h', { d: Math.floor(h / 24), h: h % 24 });
}

// The alarm points' names in both languages, by point id, from the signal catalog.
let names = null;
async function loadNames() {
  if (names) return names;
  names = new Map();
  try {
    for (const s of (await getJson('/api/signals')).signals) if (s.id) names.set(s.id, s);
  } catch (e) {
    // The log then shows the names the server gave.
  }
  return names;
}
function alarmName(a) {
  const info = names && names.get(a.id);
  if (!info) return a.name;
  return language() === 'zh' ? info.name : (info.label || info.name);
}
function alarmWords(a) {
  const info = names && names.get(a.id);
  return `${a.name} ${a.id} ${info ? `${info.name} ${info.label}` : ''} ${t(a.active ? 'active' : 'cleared')}`;
}

function stateCell(a) {
  return el('td', { class: a.active ? 'state active' : 'state', text: t(a.active ? 'active' : 'cleared') });
}

function table(head, rows) {
  return el('div', { class: 'scroll' },
    el('table', { class: 'alarm-log' },
      el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { text: t(h) })))),
      el('tbody', {}, ...rows)));
}

// The unit page's log in `section`; returns a function that loads it again.
export function mountUnitLog(section, unitName, trendSelect) {
  const api = `/api/units/${encodeURIComponent(unitName)}`;
  const filter = el('input', { type: 'search', id: 'alarm-log-filter' });
  const csv = el('a', { id: 'alarm-log-csv', href: `${api}/alarms.csv`, download: '' });
  const trend = el('a', { id: 'trend-csv', href: `${api}/trend.csv`, download: '' });
  const body = el('div', { id: 'alarm-log' });
  const note = el('p', { class: 'note' });
  const heading = el('h2');
  section.replaceChildren(heading, filter, el('p', { class: 'downloads' }, csv, trend), body, note);
  const words = () => {
    heading.textContent = t('Alarm log');
    filter.placeholder = t('Filter the log by alarm or state');
    filter.setAttribute('aria-label', t('Filter the alarm log'));
    csv.textContent = t('Alarm log (CSV, last day)');
    trend.textContent = t('Trend of the chosen signal (CSV, last day)');
  };
  words();
  let alarms = [];
  let now = Date.now();

  const setTrendLink = () => {
    const signal = trendSelect && trendSelect.value;
    trend.hidden = !signal;
    if (signal) trend.href = `${api}/trend.csv?signal=${encodeURIComponent(signal)}`;
  };
  if (trendSelect) trendSelect.addEventListener('change', setTrendLink);

  const render = () => {
    setTrendLink();
    const wanted = filter.value.trim().toLowerCase();
    const shown = alarms.filter((a) => !wanted || alarmWords(a).toLowerCase().includes(wanted));
    if (alarms.length === 0) {
      body.replaceChildren(el('p', { class: 'none', text: t('No alarm was raised in the last 31 days.') }));
      return;
    }
    body.replaceChildren(table(['Alarm', 'Raised', 'Cleared', 'How long', 'State'], shown.map((a) =>
      el('tr', { class: a.active ? 'active' : '' },
        el('td', { class: 'alarm-name', text: alarmName(a) }),
        el('td', { text: formatDateTime(a.raised_ms) }),
        el('td', { text: a.active ? t('still active') : formatDateTime(a.cleared_ms) }),
        el('td', { class: 'duration', text: formatDuration(a.active ? (Date.now() - a.raised_ms) / 1000 : a.duration_s) }),
        stateCell(a)))));
    note.textContent = shown.length === alarms.length ? '' : t('{shown} of {total} shown', { shown: shown.length, total: alarms.length });
  };

  const load = async () => {
    try {
      now = Date.now();
      await loadNames();
      const r = await getJson(`${api}/alarms?from=${now - 31 * DAY_MS}&to=${now}`);
      alarms = r.alarms;
      render();
    } catch (e) {
      note.textContent = t('Cannot load the alarm log: {error}', { error: e.message });
    }
  };
  filter.addEventListener('input', render);
  onLanguage(() => { words(); render(); });
  load();
  // Standing alarms' durations grow, and a change the live events did not tell is caught up.
  setInterval(load, 10000);
  return load;
}

// The site page's table of the last day's alarms of all units; returns a function that loads it
// again.
export function mountSiteLog(section) {
  const body = el('div', { id: 'site-alarm-log' });
  const heading = el('h2', { text: t('Alarms of the last day') });
  section.replaceChildren(heading, body);
  let shown = null;
  const render = () => {
    heading.textContent = t('Alarms of the last day');
    if (!shown) return;
    if (shown.length === 0) {
      body.replaceChildren(el('p', { class: 'none', text: t('No alarm in the last day.') }));
      return;
    }
    body.replaceChildren(table(['Unit', 'Alarm', 'Raised', 'Cleared', 'How long'], shown.map((a) =>
      el('tr', { class: a.active ? 'active' : '' },
        el('td', {}, el('a', { href: `/units/${encodeURIComponent(a.unit)}`, text: a.unit })),
        el('td', { class: 'alarm-name', text: alarmName(a) }),
        el('td', { text: formatDateTime(a.raised_ms) }),
        el('td', { text: a.active ? t('still active') : formatDateTime(a.cleared_ms) }),
        el('td', { class: 'duration', text: formatDuration(a.active ? (Date.now() - a.raised_ms) / 1000 : a.duration_s) })))));
  };
  onLanguage(render);
  const load = async () => {
    try {
      const now = Date.now();
      await loadNames();
      shown = (await getJson(`/api/alarms?from=${now - DAY_MS}&to=${now}`)).alarms;
      render();
    } catch (e) {
      body.replaceChildren(el('p', { class: 'note', text: t('Cannot load the alarms: {error}', { error: e.message }) }));
    }
  };
  load();
  setInterval(load, 10000);
  return load;
}
