import { getJson, el, formatValue, formatAge, formatDateTime, formatTime, listen, notice,
         token, takeTokenFromFragment } from './common.js';
import { mountUnitLog } from './alarm_log.js';

takeTokenFromFragment();
const unitName = decodeURIComponent(location.pathname.replace(/^\/units\//, '').replace(/\/$/, ''));
const api = `/api/units/${encodeURIComponent(unitName)}`;
const catalog = new Map();  // signal name -> { kind, section, divisor, counter }
const rows = new Map();     // signal name -> { tr, td }
const values = new Map();   // signal name -> value (exact, as the API gives it)
let summary = null;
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
  online.textContent = u.online;
  online.className = `badge ${u.online}`;
  const k = u.key || {};
  const val = (x) => (x ? formatValue(x.value, { divisor: x.divisor }) : '—');
  const facts = [
    fact('Power', k.on_off ? formatValue(k.on_off.value) : '—', 'power'),
    fact('Return air', `${val(k.return_temp)} °C (set ${val(k.return_temp_set)})`, 'return-temp'),
    fact('Supply air', `${val(k.supply_temp)} °C (set ${val(k.supply_temp_set)})`, 'supply-temp'),
    fact('Return RH', `${val(k.return_humidity)} % (set ${val(k.return_humidity_set)})`, 'return-rh'),
    fact('Supply RH', `${val(k.supply_humidity)} % (set ${val(k.supply_humidity_set)})`, 'supply-rh'),
    fact('Last cycle', `${u.cycle} at ${formatTime(u.last_cycle_ms)}`, 'cycle'),
    fact('Data age', '', 'age'),
    fact('Cycles', `${u.cycles_completed} completed, ${u.cycles_broken} broken`, 'cycles'),
    fact('Line', `${u.line}, slave ${u.slave}`, 'line'),
  ];
  if (u.last_break) facts.push(fact('Last break', `${u.last_break.reason} at ${u.last_break.request}`, 'break'));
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
  document.getElementById('alarm-count').textContent = String(alarms.length);
  const list = document.getElementById('alarms');
  list.replaceChildren(...alarms.map((a) => el('li', {},
    el('span', { class: 'alarm-name', text: a.name }),
    el('span', { class: 'since', text: `since ${formatDateTime(a.since_ms)}` }))));
  if (alarms.length === 0) list.append(el('li', { class: 'none', text: 'No active alarms' }));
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
      el('summary', { text: s }), el('div', { class: 'scroll' }, el('table', { class: 'signals' }, tbody)));
    groups.set(s, { details, tbody });
    host.append(details);
  }
  for (const [name, info] of catalog) {
    const td = el('td', { class: 'value', text: '—' });
    const tr = el('tr', { 'data-signal': name, class: info.kind }, el('td', { class: 'name', text: name }), td);
    groups.get(info.section).tbody.append(tr);
    rows.set(name, { tr, td });
  }
  const select = document.getElementById('trend-signal');
  for (const s of sections) {
    const group = el('optgroup', { label: s });
    for (const [name, info] of catalog) {
      if (info.kind === 'analogue' && info.section === s) group.append(el('option', { value: name, text: name }));
    }
    if (group.children.length) select.append(group);
  }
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
  for (const [name, row] of rows) row.tr.hidden = q !== '' && !name.toLowerCase().includes(q);
  for (const d of document.querySelectorAll('#signals details')) {
    d.hidden = q !== '' && d.querySelectorAll('tr:not([hidden])').length === 0;
  }
}

// --- trend -------------------------------------------------------------------------------------

async function loadTrend(name) {
  trendSignal = name;
  const note = document.getElementById('trend-note');
  try {
    const t = await getJson(`${api}/trend?signal=${encodeURIComponent(name)}&points=600`);
    if (trendSignal !== name) return;
    const data = t.points.map(([x, y]) => ({ x, y }));
    const decimals = t.divisor >= 100 ? 2 : t.divisor >= 10 ? 1 : 0;
    if (!chart) {
      chart = new Chart(document.getElementById('trend'), {
        type: 'line',
        data: { datasets: [{ label: name, data, borderColor: '#2563eb', backgroundColor: '#2563eb',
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
      chart.data.datasets[0].label = name;
    }
    chart.$decimals = decimals;
    fitTime();
    chart.update();
    note.textContent = `${t.points.length} points${summary && summary.history ? ', with the history file' : ''}`;
  } catch (e) {
    note.textContent = `No trend: ${e.message}`;
  }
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
  document.getElementById('token-save').onclick = () => { token.set(input.value.trim()); result('Token kept in this browser.'); };
  document.getElementById('token-forget').onclick = () => { token.forget(); input.value = ''; result('Token forgotten.'); };
  const send = (body, question) => {
    if (!window.confirm(question)) return;
    command(body);
  };
  document.getElementById('cmd-on').onclick = () => send({ command: 'on' }, `Switch unit ${unitName} ON?`);
  document.getElementById('cmd-off').onclick = () => send({ command: 'off' }, `Switch unit ${unitName} OFF?`);
  const setpoint = (id, command, what, unit) => () => {
    const raw = document.getElementById(id).value.trim();
    if (!/^\d{1,4}(\.\d)?$/.test(raw)) { result(`Enter the ${what} as a number with at most one decimal, e.g. 24.5`, 'bad'); return; }
    send({ command, value: raw }, `Set the ${what} of unit ${unitName} to ${raw} ${unit}?`);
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
  const t = document.getElementById('token').value.trim() || token.get();
  if (!t) { result('Paste the control token first (printed by velmora-host at startup).', 'bad'); return; }
  result('Sent; waiting for the unit…');
  // This page's own command is answered by the reply; its event (which reaches every page)
  // would fill the box a second time.
  own.pending += 1;
  own.command = null;
  try {
    const r = await fetch(`${api}/control`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${t}` },
      body: JSON.stringify(body),
    });
    const answer = await r.json().catch(() => ({}));
    own.command = answer.command || null;
    own.answeredAt = Date.now();
    if (r.status === 200) result(`Confirmed: ${answer.command}, status ${answer.status}`, 'good');
    else if (answer.status !== undefined) result(`Not confirmed: ${answer.command}, status ${answer.status}${answer.reason ? ` (${answer.reason})` : ''}`, 'bad');
    else result(`Refused (${r.status}): ${answer.error || r.statusText}`, 'bad');
  } catch (e) {
    result(`Not sent: ${e.message}`, 'bad');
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
    if (u.frames !== null && u.frames !== undefined) {
      document.getElementById('frames-section').hidden = false;
      document.getElementById('frames').textContent = u.frames.length ? u.frames.join('\n') : 'No frames yet.';
    }
    notice('');
    return u;
  } catch (e) {
    notice(`Cannot load unit ${unitName}: ${e.message}`);
    return null;
  }
}

const sig = await getJson('/api/signals');
for (const s of sig.signals) catalog.set(s.name, s);
buildSignals(sig.sections);
document.getElementById('search').addEventListener('input', filter);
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
    result(`${c.confirmed ? 'Confirmed' : 'Not confirmed'}: ${c.command}, status ${c.status}${c.reason ? ` (${c.reason})` : ''}`,
           c.confirmed ? 'good' : 'bad');
  },
}, load);
setInterval(tick, 1000);
