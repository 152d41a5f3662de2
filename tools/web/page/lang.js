// The page in English or Chinese: the choice kept in this browser, else the browser's own
// language. The page's words are written in English here and looked up in Chinese; signal names
// and status texts come from /api/signals in both languages.

const KEY = 'velmora-lang';

function preferred() {
  const kept = localStorage.getItem(KEY);
  if (kept === 'en' || kept === 'zh') return kept;
  const first = (navigator.languages && navigator.languages[0]) || navigator.language || '';
  return first.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

let current = preferred();
const listeners = [];

export const language = () => current;

const ZH = {
  'Site': '站点',
  'Unit': '机组',
  'Units': '机组',
  'Language': '语言',
  'live updates': '实时更新',
  'connecting…': '连接中…',
  'live': '实时',
  'reconnecting…': '重新连接中…',
  'online': '在线',
  'offline': '离线',
  'unknown': '未知',
  'Alarm': '告警',
  'Normal': '正常',
  'Return air': '回风',
  'Supply air': '送风',
  'Return RH': '回风湿度',
  'Supply RH': '送风湿度',
  'set {value}': '设定 {value}',
  '1 alarm': '1 个告警',
  '{n} alarms': '{n} 个告警',
  'cycle {n} at {time}': '第 {n} 周期，{time}',
  'no cycle yet': '尚无周期',
  '{n} s ago': '{n} 秒前',
  '{n} min ago': '{n} 分钟前',
  '{n} h ago': '{n} 小时前',
  'Cannot load the site: {error}': '无法加载站点：{error}',
  'Cannot load unit {unit}: {error}': '无法加载机组 {unit}：{error}',
  '← Site': '← 站点',
  'State': '状态',
  'Power': '开关机',
  'Last cycle': '最近周期',
  'Data age': '数据时效',
  'Cycles': '周期',
  'Line': '线路',
  'Last break': '最近中断',
  '{value} (set {set})': '{value}（设定 {set}）',
  '{n} at {time}': '{n}，{time}',
  '{completed} completed, {broken} broken': '完成 {completed}，中断 {broken}',
  '{line}, slave {slave}': '{line}，从站 {slave}',
  '{reason} at {request}': '{reason}，{request}',
  'Active alarms': '当前告警',
  'since {time}': '始于 {time}',
  'No active alarms': '无当前告警',
  'Control': '控制',
  'Token': '令牌',
  'paste the control token': '粘贴控制令牌',
  'Keep': '保存',
  'Forget': '清除',
  'Switch on': '开机',
  'Switch off': '关机',
  'Return-air temperature set-point (°C)': '回风温度设定值 (°C)',
  'Return-air humidity set-point (%)': '回风湿度设定值 (%)',
  'Set': '设定',
  'Trend': '趋势',
  'Signal': '信号',
  'Trend chart': '趋势图',
  '{n} points': '{n} 个点',
  '{n} points, with the history file': '{n} 个点，含历史文件',
  'No trend: {error}': '无趋势：{error}',
  'Signals': '信号',
  'Filter by name': '按名称筛选',
  'Filter signals by name': '按名称筛选信号',
  'Link': '通信链路',
  'Block': '数据块',
  'Requests': '请求',
  'Replies': '应答',
  'Timeouts': '超时',
  'CRC errors': 'CRC 错误',
  'Exceptions': '异常应答',
  'Other': '其他',
  'Last RTT': '最近往返',
  'Recent frames': '最近报文',
  'No frames yet.': '尚无报文。',
  'Token kept in this browser.': '令牌已保存在此浏览器中。',
  'Token forgotten.': '令牌已清除。',
  'Switch unit {unit} ON?': '将机组 {unit} 开机？',
  'Switch unit {unit} OFF?': '将机组 {unit} 关机？',
  'return-air temperature set-point': '回风温度设定值',
  'return-air humidity set-point': '回风湿度设定值',
  'Enter the {what} as a number with at most one decimal, e.g. 24.5':
    '请输入{what}，最多一位小数，例如 24.5',
  'Set the {what} of unit {unit} to {value} {unit_of_measure}?':
    '将机组 {unit} 的{what}设为 {value} {unit_of_measure}？',
  'Paste the control token first (printed by velmora-host at startup).':
    '请先粘贴控制令牌（velmora-host 启动时打印）。',
  'Sent; waiting for the unit…': '已发送，等待机组应答…',
  'Confirmed: {command}, status {status}': '已确认：{command}，状态 {status}',
  'Not confirmed: {command}, status {status}': '未确认：{command}，状态 {status}',
  'Refused ({status}): {error}': '被拒绝 ({status})：{error}',
  'Not sent: {error}': '未发送：{error}',
  'Replace the control token kept in this browser with the one in the link?':
    '用链接中的令牌替换此浏览器中保存的令牌？',
  // The unit's sections, as /api/signals names them.
  'Indoor unit': '室内机',
  'Compressor system A': '压机系统A',
  'Outdoor unit 1': '室外机1',
  'Pump cabinet 1': '泵柜1',
  'Electricity meter': '电表',
  'Unit parameters': '机组参数',
  // The alarm log.
  'Alarm log': '告警记录',
  'Filter the log by alarm or state': '按告警或状态筛选记录',
  'Filter the alarm log': '筛选告警记录',
  'Alarm log (CSV, last day)': '告警记录（CSV，最近一天）',
  'Trend of the chosen signal (CSV, last day)': '所选信号的趋势（CSV，最近一天）',
  'No alarm was raised in the last 31 days.': '最近 31 天内无告警。',
  'Raised': '发生',
  'Cleared': '恢复',
  'How long': '持续',
  'still active': '仍在告警',
  'active': '告警中',
  'cleared': '已恢复',
  '{shown} of {total} shown': '显示 {shown} / {total}',
  'Cannot load the alarm log: {error}': '无法加载告警记录：{error}',
  'Alarms of the last day': '最近一天的告警',
  'No alarm in the last day.': '最近一天无告警。',
  'Cannot load the alarms: {error}': '无法加载告警：{error}',
  '{s} s': '{s} 秒',
  '{m} min {s} s': '{m} 分 {s} 秒',
  '{h} h {m} min': '{h} 小时 {m} 分',
  '{d} d {h} h': '{d} 天 {h} 小时',
};

// The page's own words in the chosen language, {name} filled from `params`.
export function t(english, params = {}) {
  const text = (current === 'zh' && ZH[english]) || english;
  return text.replace(/\{(\w+)\}/g, (m, k) => (k in params ? String(params[k]) : m));
}

// A signal's name as shown: the unit's own Chinese name, or its English label.
export function signalName(info, name) {
  if (!info) return name;
  return current === 'zh' ? info.name : info.label;
}

// A status or alarm value as shown; a status text the catalog cannot name stays as the unit
// sent it.
export function valueText(value, info) {
  if (typeof value === 'boolean') return t(value ? 'Alarm' : 'Normal');
  if (typeof value === 'string' && current === 'en' && info && info.texts && info.texts[value])
    return info.texts[value];
  return String(value);
}

// The words written in the HTML: an element's text from data-t, its attributes from
// data-t-ATTR; the English is kept the first time, so switching back finds it.
function applyStatic() {
  for (const e of document.querySelectorAll('[data-t]')) {
    if (!e.dataset.t) e.dataset.t = e.textContent;
    e.textContent = t(e.dataset.t);
  }
  for (const attr of ['placeholder', 'aria-label', 'title']) {
    for (const e of document.querySelectorAll(`[data-t-${attr}]`)) {
      if (!e.getAttribute(`data-t-${attr}`)) e.setAttribute(`data-t-${attr}`, e.getAttribute(attr));
      e.setAttribute(attr, t(e.getAttribute(`data-t-${attr}`)));
    }
  }
  document.documentElement.lang = current === 'zh' ? 'zh-CN' : 'en';
  for (const b of document.querySelectorAll('#lang button')) {
    b.setAttribute('aria-pressed', String(b.dataset.lang === current));
  }
}

// Called by a page to redraw what it wrote when the language changes.
export function onLanguage(fn) { listeners.push(fn); }

export function setLanguage(lang) {
  if (lang !== 'en' && lang !== 'zh') return;
  localStorage.setItem(KEY, lang);
  if (lang === current) return;
  current = lang;
  applyStatic();
  for (const fn of listeners) fn();
}

// The switch in the header, and the words of the HTML in the chosen language.
export function setupLanguage() {
  for (const b of document.querySelectorAll('#lang button')) {
    b.addEventListener('click', () => setLanguage(b.dataset.lang));
  }
  applyStatic();
}
