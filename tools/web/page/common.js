// Shared by the site and unit pages: the API, number formatting, live updates, the token.
import { t, valueText } from './lang.js';

export async function getJson(path) {
  const r = await fetch(path, { headers: { Accept: 'application/json' } });
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.error || `${path}: ${r.status}`);
  return body;
}

// Creates an element; text goes in as text, never as markup.
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// A value as the page shows it: numbers to their divisor's precision (the API keeps them exact),
// texts in the chosen language.
export function formatValue(value, info) {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'boolean') return valueText(value, info);
  if (typeof value === 'number') {
    if (info && info.counter) return String(Math.trunc(value));
    const divisor = (info && info.divisor) || 1;
    const decimals = divisor >= 100 ? 2 : divisor >= 10 ? 1 : 0;
    return value.toFixed(decimals);
  }
  return valueText(value, info);
}

export function formatAge(seconds) {
  if (seconds === null || seconds === undefined) return t('no cycle yet');
  if (seconds < 90) return t('{n} s ago', { n: Math.max(0, Math.round(seconds)) });
  if (seconds < 5400) return t('{n} min ago', { n: Math.round(seconds / 60) });
  return t('{n} h ago', { n: Math.round(seconds / 3600) });
}

export function formatTime(ms) {
  if (!ms) return '—';
  return new Date(ms).toLocaleTimeString([], { hour12: false });
}

export function formatDateTime(ms) {
  if (!ms) return '—';
  const d = new Date(ms);
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString([], { hour12: false })}`;
}

// Server-sent events with a visible state; `resync` (the page fell behind) reloads the state.
export function listen(handlers, onResync) {
  const live = document.getElementById('live');
  const source = new EventSource('/api/events');
  // data-t: the state's word follows a change of language.
  const show = (word, state) => { live.dataset.t = word; live.textContent = t(word); live.className = `live ${state}`; };
  source.onopen = () => show('live', 'on');
  source.onerror = () => show('reconnecting…', 'off');
  for (const [name, fn] of Object.entries(handlers)) {
    source.addEventListener(name, (e) => fn(JSON.parse(e.data)));
  }
  source.addEventListener('resync', () => onResync());
  return source;
}

// The control token: kept in this browser's storage for this origin and sent in a header,
// never in a cookie, so another site's page cannot make the browser send it.
const TOKEN_KEY = 'velmora-control-token';
export function takeTokenFromFragment() {
  const m = /^#token=([0-9A-Za-z_.~-]{1,256})$/.exec(location.hash);
  if (m) {
    // A link may come from anyone: a different token kept here is replaced only when asked.
    const kept = localStorage.getItem(TOKEN_KEY);
    if (!kept || kept === m[1] ||
        confirm(t('Replace the control token kept in this browser with the one in the link?'))) {
      localStorage.setItem(TOKEN_KEY, m[1]);
    }
    history.replaceState(null, '', location.pathname + location.search);
  }
}
export const token = {
  get: () => localStorage.getItem(TOKEN_KEY) || '',
  set: (t) => localStorage.setItem(TOKEN_KEY, t),
  forget: () => localStorage.removeItem(TOKEN_KEY),
};

export function notice(text) {
  const n = document.getElementById('notice');
  n.textContent = text || '';
  n.hidden = !text;
}
