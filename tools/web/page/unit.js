import { getJson, el, formatValue, formatAge, formatDateTime, formatTime, listen, notice,
         token, takeTokenFromFragment } from './common.js';
import { t, signalName, onLanguage, setupLanguage } from './lang.js';
import { mountUnitLog } from './alarm_log.js';

setupLanguage();
takeTokenFromFragment();
const unitName = decodeURIComponent(location.pathname.replace(/^\/units\//, '').replace(/\/$/, ''));
const api = `/api/units/${encodeURIComponent(unitName)}`;
const catalog = new Map();  // signal name -> { kind, section, divisor, counter, id, label, texts }
const rows = new Map();     // signal name -> { tr, td }
const values = new Map();   // signal name -> value (exact, as the API gives it)
let summary = null;
let alarmList = [];
let trendNote = null;       // [English words, params] of the trend's note, redrawn in either language
let chart = null;
let trendSignal = null;

document.getElementById('unit-name').textContent = unitName;
document.title = `${unitName} · velmora`;

// --- state and facts ---------------------------------------------------------------------------

function fact(label, value, field) {
  return el('div', { class: 'fact' }, el('span', { class: 'k', text: label }),
            el('span', { class: 'v', text: value, 'data-field': field }));
}

function showSummary(u) {
  summary = u;
  const online = document.getElementById('online');
  online.textContent = t(u.online);
  online.className = `badge ${u.online}`;
  const k = u.key || {};
  const val = (x) => (x ? formatValue(x.value, { divisor: x.divisor }) : '—');
  const withSet = (v, s, unit) => t('{value} (set {set})', { value: `${val(v)} ${unit}`, set: val(s) });
  const facts = [
    fact(t('Power'), k.on_off ? formatValue(k.on_off.value, catalog.get(k.on_off.signal)) : '—', 'power'),
    fact(t('Return air'), withSet(k.return_temp, k.return_temp_set, '°C'), 'return-temp'),
    fact(t('Supply air'), withSet(k.supply_temp, k.supply_temp_set, '°C'), 'supply-temp'),
    fact(t('Return RH'), withSet(k.return_humidity, k.return_humidity_set, '%'), 'return-rh'),
    fact(t('Supply RH'), withSet(k.supply_humidity, k.supply_humidity_set, '%'), 'supply-rh'),
    fact(t('Last cycle'), t('{n} at {time}', { n: u.cycle, time: formatTime(u.last_cycle_ms) }), 'cycle'),
    fact(t('Data age'), '', 'age'),
    fact(t('Cycles'), t('{completed} completed, {broken} broken', { completed: u.cycles_completed, broken: u.cycles_broken }), 'cycles'),
    fact(t('Line'), t('{line}, slave {slave}', { line: u.line, slave: u.slave }), 'line'),
  ];
  if (u.last_break) {
    facts.push(fact(t('Last break'), t('{reason} at {request}', { reason: u.last_break.reason, request: u.last_break.request }), 'break'));
  }
  document.getElementById('facts').replaceChildren(...facts);
  tick();
}

function tick() {
  if (!summary) return;
  const age = summary.last_cycle_ms ? (Date.now() - summary.last_cycle_ms) / 1000 : null;
  const a = document.querySelector('[data-field="age"]');
  if (a) a.textContent = formatAge(age);
}

function showAlarms(alarms) {
  alarmList = alarms;
  document.getElementById('alarm-count').textContent = String(alarms.length);
  const list = document.getElementById('alarms');
  // data-alarm: the alarm's name as the API gives it, whichever language is shown.
  list.replaceChildren(...alarms.map((a) => el('li', { 'data-alarm': a.name },
    el('span', { class: 'alarm-name', text: signalName(catalog.get(a.name) || (a.label && { name: a.name, label: a.label }), a.name) }),
    el('span', { class: 'since', text: t('since {time}', { time: formatDateTime(a.since_ms) }) }))));
  if (alarms.length === 0) list.append(el('li', { class: 'none', text: t('No active alarms') }));
}

function showLink(link) {
  const body = document.querySelector('#link tbody');
  body.replaceChildren(...link.map((b) => el('tr', {},
    el('td', { text: b.name }), el('td', { text: String(b.requests) }), el('td', { text: String(b.replies) }),
    el('td', { text: String(b.timeouts) }), el('td', { text: String(b.crc_errors) }),
    el('td', { text: String(b.exceptions) }), el('td', { text: String(b.other_errors) }),
    el('td', { text: b.last_rtt_ms === null ? '—' : `${b.last_rtt_ms.toFixed(1)} ms` }))));
}

// --- signals -----------------------------------------------------------------------------------

function buildSignals(sections) {
  const host = document.getElementById('signals');
  const groups = new Map();
  for (const s of sections) {
    const tbody = el('tbody');
    const details = el('details', { open: '', 'data-section': s },
      el('summary', { 'data-t': s, text: t(s) }), el('div', { class: 'scroll' }, el('table', { class: 'signals' }, tbody)));
    groups.set(s, { details, tbody });
    host.append(details);
  }
  for (const [name, info] of catalog) {
    const td = el('td', { class: 'value', text: '—' });
    const nameCell = el('td', { class: 'name', text: signalName(info, name) });
    const tr = el('tr', { 'data-signal': name, class: info.kind }, nameCell, td);
    groups.get(info.section).tbody.append(tr);
    // The filter finds a signal by either name or its id, whichever language is shown.
    const words = `${name}\n${info.label || ''}\n${info.id || ''}`.toLowerCase();
    rows.set(name, { tr, td, nameCell, words });
  }
  const select = document.getElementById('trend-signal');
  for (const s of sections) {
    const group = el('optgroup', { label: t(s), 'data-section': s });
    for (const [name, info] of catalog) {
      if (info.kind === 'analogue' && info.section === s) group.append(el('option', { value: name, text: signalName(info, name) }));
    }
    if (group.children.length) select.append(group);
  }
}

// The names and texts the page wrote, again in the language now chosen.
function relabel() {
  for (const [name, row] of rows) {
    row.nameCell.textContent = signalName(catalog.get(name), name);
    if (values.has(name)) row.td.textContent = formatValue(values.get(name), catalog.get(name));
  }
  for (const group of document.querySelectorAll('#trend-signal optgroup')) group.label = t(group.dataset.section);
  for (const option of document.querySelectorAll('#trend-signal option')) {
    option.textContent = signalName(catalog.get(option.value), option.value);
  }
  if (chart) {
    chart.data.datasets[0].label = signalName(catalog.get(trendSignal), trendSignal);
    chart.update();
  }
  if (trendNote) document.getElementById('trend-note').textContent = t(...trendNote);
  if (summary) showSummary(summary);
  showAlarms(alarmList);
  showFrames();
}

function setValue(name, value, changed) {
  values.set(name, value);
  const row = rows.get(name);
  if (!row) return;
  row.td.textContent = formatValue(value, catalog.get(name));
  row.tr.classList.toggle('alarm-on', value === true);
  if (changed) row.tr.classList.add('changed');
}

function filter() {
  const q = document.getElementById('search').value.trim().toLowerCase();
  for (const row of rows.values()) row.tr.hidden = q !== '' && !row.words.includes(q);
  for (const d of document.querySelectorAll('#signals details')) {
    d.hidden = q !== '' && d.querySelectorAll('tr:not([hidden])').length === 0;
  }
}

// --- trend -------------------------------------------------------------------------------------

async function loadTrend(name) {
  trendSignal = name;
  const note = document.getElementById('trend-note');
  try {
    const got = await getJson(`${api}/trend?signal=${encodeURIComponent(name)}&points=600`);
    if (trendSignal !== name) return;
    const data = got.points.map(([x, y]) => ({ x, y }));
    const decimals = got.divisor >= 100 ? 2 : got.divisor >= 10 ? 1 : 0;
    if (!chart) {
      chart = new Chart(document.getElementById('trend'), {
        type: 'line',
        data: { datasets: [{ label: signalName(catalog.get(name), name), data, borderColor: '#2563eb', backgroundColor: '#2563eb',
                             pointRadius: 0, borderWidth: 2, tension: 0 }] },
        options: {
          animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
          plugins: { legend: { display: false },
                     tooltip: { callbacks: { title: (items) => formatDateTime(items[0].parsed.x) } } },
          scales: {
            x: { type: 'linear', ticks: { maxTicksLimit: 6, callback: (v) => formatTime(v) } },
            y: { ticks: { callback: (v) => Number(v).toFixed(chart ? chart.$decimals : decimals) } },
          },
        },
      });
    } else {
      chart.data.datasets[0].data = data;
      chart.data.datasets[0].label = signalName(catalog.get(name), name);
    }
    chart.$decimals = decimals;
    fitTime();
    chart.update();
    trendNote = [summary && summary.history ? '{n} points, with the history file' : '{n} points', { n: got.points.length }];
  } catch (e) {
    trendNote = ['No trend: {error}', { error: e.message }];
  }
  note.textContent = t(...trendNote);
}

// The time axis spans the points, not the round numbers around them.
function fitTime() {
  const data = chart.data.datasets[0].data;
  chart.options.scales.x.min = data.length ? data[0].x : undefined;
  chart.options.scales.x.max = data.length ? data[data.length - 1].x : undefined;
}

function appendTrend(timeMs) {
  if (!chart || !trendSignal || !values.has(trendSignal)) return;
  const data = chart.data.datasets[0].data;
  data.push({ x: timeMs, y: values.get(trendSignal) });
  while (data.length > 2000) data.shift();
  fitTime();
  chart.update();
}

// --- control -----------------------------------------------------------------------------------

function setupControl() {
  document.getElementById('control').hidden = false;
  const input = document.getElementById('token');
  input.value = token.get();
  document.getElementById('token-save').onclick = () => { token.set(input.value.trim()); result(t('Token kept in this browser.')); };
  document.getElementById('token-forget').onclick = () => { token.forget(); input.value = ''; result(t('Token forgotten.')); };
  const send = (body, question) => {
    if (!window.confirm(question)) return;
    command(body);
  };
  document.getElementById('cmd-on').onclick = () => send({ command: 'on' }, t('Switch unit {unit} ON?', { unit: unitName }));
  document.getElementById('cmd-off').onclick = () => send({ command: 'off' }, t('Switch unit {unit} OFF?', { unit: unitName }));
  const setpoint = (id, command, english, unit) => () => {
    const raw = document.getElementById(id).value.trim();
    const what = t(english);
    if (!/^\d{1,4}(\.\d)?$/.test(raw)) { result(t('Enter the {what} as a number with at most one decimal, e.g. 24.5', { what }), 'bad'); return; }
    send({ command, value: raw }, t('Set the {what} of unit {unit} to {value} {unit_of_measure}?', { what, unit: unitName, value: raw, unit_of_measure: unit }));
  };
  document.getElementById('cmd-temp').onclick = setpoint('set-temp', 'return-temp', 'return-air temperature set-point', '°C');
  document.getElementById('cmd-humidity').onclick = setpoint('set-humidity', 'return-humidity', 'return-air humidity set-point', '%');
}

function result(text, kind = '') {
  const r = document.getElementById('control-result');
  r.textContent = text;
  r.className = `result ${kind}`;
}

const own = { pending: 0, command: null, answeredAt: 0 };

// A command's event that is this page's own: sent and not yet answered, or just answered.
function ownEvent(c) {
  return own.pending > 0 || (c.command === own.command && Date.now() - own.answeredAt < 5000);
}

async function command(body) {
  const given = document.getElementById('token').value.trim() || token.get();
  if (!given) { result(t('Paste the control token first (printed by velmora-host at startup).'), 'bad'); return; }
  result(t('Sent; waiting for the unit…'));
  // This page's own command is answered by the reply; its event (which reaches every page)
  // would fill the box a second time.
  own.pending += 1;
  own.command = null;
  try {
    const r = await fetch(`${api}/control`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${given}` },
      body: JSON.stringify(body),
    });
    const answer = await r.json().catch(() => ({}));
    own.command = answer.command || null;
    own.answeredAt = Date.now();
    if (r.status === 200) result(t('Confirmed: {command}, status {status}', answer), 'good');
    else if (answer.status !== undefined) result(`${t('Not confirmed: {command}, status {status}', answer)}${answer.reason ? ` (${answer.reason})` : ''}`, 'bad');
    else result(t('Refused ({status}): {error}', { status: r.status, error: answer.error || r.statusText }), 'bad');
  } catch (e) {
    result(t('Not sent: {error}', { error: e.message }), 'bad');
  } finally {
    own.pending -= 1;
  }
}

// --- loading and live updates ------------------------------------------------------------------

async function load() {
  try {
    const u = await getJson(api);
    showSummary(u);
    showAlarms(u.alarms);
    showLink(u.link);
    const changed = new Set(u.changed);
    for (const row of rows.values()) row.tr.classList.remove('changed');
    for (const [name, v] of Object.entries(u.values)) setValue(name, v, changed.has(name));
    if (u.control && document.getElementById('control').hidden) setupControl();
    frames = u.frames;
    showFrames();
    notice('');
    return u;
  } catch (e) {
    notice(t('Cannot load unit {unit}: {error}', { unit: unitName, error: e.message }));
    return null;
  }
}

let frames = null;
function showFrames() {
  if (frames === null || frames === undefined) return;
  document.getElementById('frames-section').hidden = false;
  document.getElementById('frames').textContent = frames.length ? frames.join('\n') : t('No frames yet.');
}

const sig = await getJson('/api/signals');
for (const s of sig.signals) catalog.set(s.name, s);
buildSignals(sig.sections);
document.getElementById('search').addEventListener('input', filter);
onLanguage(relabel);
await load();
const select = document.getElementById('trend-signal');
select.value = '室内机状态回风平均温度';
select.addEventListener('change', () => loadTrend(select.value));
loadTrend(select.value);
const reloadLog = mountUnitLog(document.getElementById('alarm-log-section'), unitName, select);

listen({
  unit: (u) => { if (u.name === unitName) showSummary(u); },
  cycle: (c) => {
    if (c.unit !== unitName) return;
    for (const row of rows.values()) row.tr.classList.remove('changed');
    for (const [name, v] of Object.entries(c.changed)) setValue(name, v, !c.first);
    appendTrend(c.time_ms);
    // Alarms follow the record: when one changed, the API has the list with the times.
    if (Object.keys(c.changed).some((n) => (catalog.get(n) || {}).kind === 'alarm')) {
      getJson(api).then((u) => showAlarms(u.alarms)).catch(() => {});
      reloadLog();
    }
  },
  alarm: (a) => {
    if (a.unit !== unitName) return;
    getJson(api).then((u) => showAlarms(u.alarms)).catch(() => {});
    reloadLog();
  },
  link: (l) => { if (l.unit === unitName) showLink(l.link); },
  control: (c) => {
    if (c.unit !== unitName || ownEvent(c)) return;
    const said = t(c.confirmed ? 'Confirmed: {command}, status {status}' : 'Not confirmed: {command}, status {status}', c);
    result(`${said}${c.reason ? ` (${c.reason})` : ''}`, c.confirmed ? 'good' : 'bad');
  },
}, load);
setInterval(tick, 1000);
