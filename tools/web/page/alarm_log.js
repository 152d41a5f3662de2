// The alarm log: on the unit page each raised alarm with when it cleared and how long it stood,
// newest first, with a filter and the CSV downloads; on the site page the last day's alarms of
// every unit.
import { getJson, el, formatDateTime } from './common.js';

const DAY_MS = 24 * 3600 * 1000;

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  const h = Math.floor(s / 3600);
  if (h < 48) return `${h} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(h / 24)} d ${h % 24} h`;
}

function stateCell(a) {
  return el('td', { class: a.active ? 'state active' : 'state', text: a.active ? 'active' : 'cleared' });
}

function table(head, rows) {
  return el('div', { class: 'scroll' },
    el('table', { class: 'alarm-log' },
      el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { text: h })))),
      el('tbody', {}, ...rows)));
}

// The unit page's log in `section`; returns a function that loads it again.
export function mountUnitLog(section, unitName, trendSelect) {
  const api = `/api/units/${encodeURIComponent(unitName)}`;
  const filter = el('input', { type: 'search', id: 'alarm-log-filter', placeholder: 'Filter the log by alarm or state',
                              'aria-label': 'Filter the alarm log' });
  const csv = el('a', { id: 'alarm-log-csv', href: `${api}/alarms.csv`, download: '', text: 'Alarm log (CSV, last day)' });
  const trend = el('a', { id: 'trend-csv', href: `${api}/trend.csv`, download: '', text: 'Trend of the chosen signal (CSV, last day)' });
  const body = el('div', { id: 'alarm-log' });
  const note = el('p', { class: 'note' });
  section.replaceChildren(el('h2', { text: 'Alarm log' }), filter,
    el('p', { class: 'downloads' }, csv, trend), body, note);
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
    const words = filter.value.trim().toLowerCase();
    const shown = alarms.filter((a) => !words ||
      `${a.name} ${a.id} ${a.active ? 'active' : 'cleared'}`.toLowerCase().includes(words));
    if (alarms.length === 0) {
      body.replaceChildren(el('p', { class: 'none', text: 'No alarm was raised in the last 31 days.' }));
      return;
    }
    body.replaceChildren(table(['Alarm', 'Raised', 'Cleared', 'How long', 'State'], shown.map((a) =>
      el('tr', { class: a.active ? 'active' : '' },
        el('td', { class: 'alarm-name', text: a.name }),
        el('td', { text: formatDateTime(a.raised_ms) }),
        el('td', { text: a.active ? 'still active' : formatDateTime(a.cleared_ms) }),
        el('td', { class: 'duration', text: formatDuration(a.active ? (Date.now() - a.raised_ms) / 1000 : a.duration_s) }),
        stateCell(a)))));
    note.textContent = shown.length === alarms.length ? '' : `${shown.length} of ${alarms.length} shown`;
  };

  const load = async () => {
    try {
      now = Date.now();
      const r = await getJson(`${api}/alarms?from=${now - 31 * DAY_MS}&to=${now}`);
      alarms = r.alarms;
      render();
    } catch (e) {
      note.textContent = `Cannot load the alarm log: ${e.message}`;
    }
  };
  filter.addEventListener('input', render);
  load();
  // Standing alarms' durations grow, and a change the live events did not tell is caught up.
  setInterval(load, 10000);
  return load;
}

// The site page's table of the last day's alarms of all units; returns a function that loads it
// again.
export function mountSiteLog(section) {
  const body = el('div', { id: 'site-alarm-log' });
  section.replaceChildren(el('h2', { text: 'Alarms of the last day' }), body);
  const load = async () => {
    try {
      const now = Date.now();
      const r = await getJson(`/api/alarms?from=${now - DAY_MS}&to=${now}`);
      if (r.alarms.length === 0) {
        body.replaceChildren(el('p', { class: 'none', text: 'No alarm in the last day.' }));
        return;
      }
      body.replaceChildren(table(['Unit', 'Alarm', 'Raised', 'Cleared', 'How long'], r.alarms.map((a) =>
        el('tr', { class: a.active ? 'active' : '' },
          el('td', {}, el('a', { href: `/units/${encodeURIComponent(a.unit)}`, text: a.unit })),
          el('td', { class: 'alarm-name', text: a.name }),
          el('td', { text: formatDateTime(a.raised_ms) }),
          el('td', { text: a.active ? 'still active' : formatDateTime(a.cleared_ms) }),
          el('td', { class: 'duration', text: formatDuration(a.active ? (Date.now() - a.raised_ms) / 1000 : a.duration_s) })))));
    } catch (e) {
      body.replaceChildren(el('p', { class: 'note', text: `Cannot load the alarms: ${e.message}` }));
    }
  };
  load();
  setInterval(load, 10000);
  return load;
}
