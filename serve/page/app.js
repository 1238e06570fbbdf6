// The page of kv31ctl serve: the line, the module's values, a live trend, the traffic and
// settings files, all through the server's API. Everything that comes from the module or the
// server is set as text (textContent), never as HTML.
'use strict';

// ---- Words ---------------------------------------------------------------------------------
// Chinese where the window says the same thing uses the window's own words.
const WORDS = {
  en: {
    'tab.connection': 'Connection', 'tab.module': 'Module', 'tab.trend': 'Trend', 'tab.traffic': 'Traffic', 'tab.files': 'Settings files',
    'state.closed': 'no port open', 'state.open': 'open', 'state.silent': 'module silent', 'state.lost': 'adapter lost',
    'state.reconnecting': 'reconnecting', 'state.listening': 'listening (nothing is sent)', 'state.server': 'server unreachable',
    'state.restarting': 'restarting', 'state.lostGateway': 'gateway lost',
    'line.station': 'station {0}', 'line.at': 'station {0}, {1}', 'line.through': 'station {0} through {1}',
    'line.silent': 'No module answers at {0}.',
    'line.silentHint': 'Check the A/B wiring (try swapping A and B), the module\'s station and its rate. Find asks every rate and station on this port.',
    'line.find': 'Find the module',
    'line.restarting': 'The module is restarting; it will answer at {0}.',
    'line.listening': 'The bus monitor is listening: nothing is sent. Stop listening to read or write.',
    'line.unlisten': 'Stop listening',
    'line.otherMaster': 'Another master was heard on this line: the page reads nothing by itself.',
    'line.resetArmed': 'Reset armed: switch the module off and on now. Attempts: {0}.',
    'line.resetRefused': 'refused: not within 2 s of its power-on', 'line.resetNoReply': 'no answer: the module is off',
    'line.resetCancel': 'Cancel',
    'conn.ports': 'Ports', 'conn.port': 'Port', 'conn.device': 'Device', 'conn.portState': 'State', 'conn.refresh': 'Refresh',
    'conn.gateway': 'Gateway address', 'conn.gatewayHint': 'tcp://HOST:PORT (Modbus TCP) or rtu+tcp://HOST:PORT (RTU over TCP); used instead of a port when given.',
    'conn.settings': 'Line settings', 'conn.baud': 'Baud rate', 'conn.parity': 'Parity', 'conn.stop': 'Stop bits', 'conn.station': 'Station',
    'conn.open': 'Open', 'conn.close': 'Close', 'conn.scan': 'Find the module', 'conn.scanStart': 'Find',
    'conn.scanHint': 'Asks every rate and framing on the selected port (all ports when none is selected). Close the port first.',
    'conn.framing': 'Framing', 'conn.use': 'Use', 'conn.noPorts': 'No serial port found.',
    'conn.scanning': 'Searching: port {0}, {1} baud', 'conn.scanDone': 'Search done: {0} found.', 'conn.needPort': 'Select a port or enter a gateway address.',
    'conn.badStation': 'Station: {0} to {1}.',
    'mod.readAll': 'Read all', 'mod.unit': 'Outputs in', 'mod.counts': 'counts', 'mod.restart': 'Restart', 'mod.reset': 'Reset comms',
    'mod.read': 'Read', 'mod.write': 'Write', 'mod.pending': 'waits for restart', 'mod.readOnly': 'read only',
    'mod.reg': 'reg {0}', 'mod.inputs': 'Input module', 'mod.other': 'Other values',
    'mod.confirmRestart': 'Restart the module? New line settings take effect; the outputs go to their power-on values.',
    'mod.confirmReset': 'Reset the line settings to 9600 8N1, station 1? The module takes this only within 2 s of its power-on: after OK, switch the module off and on; the page repeats the reset until the module takes it.',
    'mod.restarted': 'The module was restarted.', 'mod.resetDone': 'Reset done', 'mod.notOpen': 'The port is not open!',
    'mod.restartedAt': 'The module was restarted; it answers at {0}.', 'mod.resetAt': 'Reset done: the module answers at {0}.',
    'mod.resetCancelled': 'Reset cancelled.',
    'mod.listening': 'The bus monitor is listening: nothing is sent. Stop listening first (at the top).',
    'mod.written': 'written', 'mod.enter': 'Enter a value first',
    'chk.number': 'not a number', 'chk.whole': 'a whole number', 'chk.range': 'outside {0}', 'chk.choice': 'not one of the choices',
    'trend.values': 'Values', 'trend.interval': 'Interval (ms)', 'trend.start': 'Start', 'trend.stop': 'Stop', 'trend.pause': 'Pause',
    'trend.resume': 'Resume', 'trend.clear': 'Clear', 'trend.csv': 'Download CSV', 'trend.pick': 'Pick one or more values.',
    'trend.badInterval': 'Interval: 50 to 60000 ms.', 'trend.running': 'running: {0} readings, {1} without an answer',
    'trend.stopped': 'stopped: {0} readings', 'trend.paused': 'paused (still reading)',
    'trend.zoomHint': 'Drag to zoom, double-click to zoom out. A reading that got no answer leaves a gap.',
    'traffic.filter': 'Filter', 'traffic.follow': 'Follow', 'traffic.clear': 'Clear', 'traffic.download': 'Download',
    'traffic.listen': 'Listen', 'traffic.listening': 'Stop listening',
    'traffic.listenHint': 'Listen: the bus monitor, read only; nothing is sent while it listens.',
    'traffic.time': 'Time', 'traffic.dir': 'Dir', 'traffic.hex': 'Frame', 'traffic.meaning': 'Meaning', 'traffic.monitor': 'Bus monitor',
    'traffic.reply': 'Reply', 'traffic.sent': 'Sent', 'traffic.received': 'Received',
    'files.save': 'Save the module\'s settings', 'files.saveHint': 'Reads every value and saves them as a JSON file that can be applied later.',
    'files.download': 'Download', 'files.apply': 'Apply a settings file',
    'files.applyHint': 'A JSON or INI file (NAME = VALUE lines). Every value is checked before anything is written; line settings and station last.',
    'files.applyButton': 'Apply', 'files.pick': 'Choose a file first.', 'files.saved': 'Saved {0}.',
    'files.ok': 'Applied.', 'files.failed': 'Not applied:', 'files.written': 'Written', 'files.notWritten': 'Not written', 'files.skipped': 'Skipped (read only)',
    'dlg.cancel': 'Cancel', 'dlg.ok': 'OK',
    'err.token': 'The access token was refused: open the address kv31ctl serve printed again.',
    'err.noReply': 'no answer',
  },
  zh: {
    'tab.connection': '通迅口', 'tab.module': '模块', 'tab.trend': '趋势', 'tab.traffic': '通讯记录', 'tab.files': '设置文件',
    'state.closed': '串口未打开', 'state.open': '已打开', 'state.silent': '模块无应答', 'state.lost': '适配器已断开',
    'state.reconnecting': '正在重连', 'state.listening': '监听中（不发送）', 'state.server': '服务器无响应',
    'state.restarting': '正在重启', 'state.lostGateway': '网关已断开',
    'line.station': '站地址 {0}', 'line.at': '站地址 {0}，{1}', 'line.through': '站地址 {0}（经 {1}）',
    'line.silent': '{0} 无模块应答。',
    'line.silentHint': '请检查 A/B 接线（可尝试对调 A、B）、模块的站地址和波特率。“自动查找”会在此串口上检测所有波特率和站地址。',
    'line.find': '自动查找',
    'line.restarting': '模块正在重启，重启后在{0}应答。',
    'line.listening': '总线监视中：不发送任何数据。要读写请先停止监听。',
    'line.unlisten': '停止监听',
    'line.otherMaster': '此总线上有其他主站：页面不会自动读取。',
    'line.resetArmed': '复位已就绪：请现在将模块断电再上电。已尝试 {0} 次。',
    'line.resetRefused': '被拒绝：不在上电2秒内', 'line.resetNoReply': '无应答：模块未上电',
    'line.resetCancel': '取消',
    'conn.ports': '串口', 'conn.port': '通迅口', 'conn.device': '设备', 'conn.portState': '状态', 'conn.refresh': '刷新',
    'conn.gateway': '网关地址', 'conn.gatewayHint': 'tcp://主机:端口（Modbus TCP）或 rtu+tcp://主机:端口（RTU over TCP）；填写后代替串口使用。',
    'conn.settings': '通讯参数', 'conn.baud': '波特率', 'conn.parity': '校验', 'conn.stop': '停止位', 'conn.station': '站地址',
    'conn.open': '打开', 'conn.close': '关闭', 'conn.scan': '自动查找', 'conn.scanStart': '查找',
    'conn.scanHint': '在所选串口上检测所有波特率和校验（未选择时检测所有串口）。请先关闭串口。',
    'conn.framing': '校验/停止位', 'conn.use': '使用', 'conn.noPorts': '未发现串口!',
    'conn.scanning': '开始检测: COM-{0}, 波特率 = {1}', 'conn.scanDone': '检测完成! 找到 {0} 个。', 'conn.needPort': '请先选择串口或填写网关地址。',
    'conn.badStation': '站地址：{0}~{1}。',
    'mod.readAll': '读取所有', 'mod.unit': '输出单位', 'mod.counts': 'AD值', 'mod.restart': '重启模块', 'mod.reset': '复位通信参数',
    'mod.read': '读取', 'mod.write': '写入', 'mod.pending': '重启后生效', 'mod.readOnly': '只读',
    'mod.reg': '地址 {0}', 'mod.inputs': '输入模块', 'mod.other': '其他',
    'mod.confirmRestart': '重启模块？新的通讯参数生效，输出回到上电值。',
    'mod.confirmReset': '将波特率，校验，停止位，站地址复位成9600，8 N 1 1？仅在模块上电2秒内有效：确定后请将模块断电再上电，页面会重复发送复位直到模块接受。',
    'mod.restarted': '模块已重启。', 'mod.resetDone': '复位成功', 'mod.notOpen': '串口未打开!',
    'mod.restartedAt': '模块已重启，现在在{0}应答。', 'mod.resetAt': '复位成功：模块现在在{0}应答。',
    'mod.resetCancelled': '已取消复位。',
    'mod.listening': '总线监视中，不发送数据。请先停止监听（页面顶部）。',
    'mod.written': '已写入', 'mod.enter': '请先输入数值',
    'chk.number': '不是数字', 'chk.whole': '须为整数', 'chk.range': '数据超范围（{0}）', 'chk.choice': '不在可选范围内',
    'trend.values': '数值', 'trend.interval': '间隔（毫秒）', 'trend.start': '开始', 'trend.stop': '停止', 'trend.pause': '暂停',
    'trend.resume': '继续', 'trend.clear': '清除', 'trend.csv': '下载 CSV', 'trend.pick': '请先选择数值。',
    'trend.badInterval': '间隔：50~60000 毫秒。', 'trend.running': '运行中：{0} 次读取，{1} 次无应答',
    'trend.stopped': '已停止：{0} 次读取', 'trend.paused': '已暂停（仍在读取）',
    'trend.zoomHint': '拖动放大，双击还原。无应答的读取显示为空缺。',
    'traffic.filter': '过滤', 'traffic.follow': '跟随', 'traffic.clear': '清除', 'traffic.download': '另存为…',
    'traffic.listen': '监听', 'traffic.listening': '停止监听',
    'traffic.listenHint': '监听：总线监视，只读；监听期间不发送任何数据。',
    'traffic.time': '时间', 'traffic.dir': '方向', 'traffic.hex': '帧', 'traffic.meaning': '解码', 'traffic.monitor': '总线监视',
    'traffic.reply': '应答', 'traffic.sent': '发送', 'traffic.received': '接收',
    'files.save': '保存模块设置', 'files.saveHint': '读取所有数值并保存为 JSON 文件，以后可再写入。',
    'files.download': '下载', 'files.apply': '写入设置文件',
    'files.applyHint': 'JSON 或 INI 文件（名称 = 数值）。写入前检查所有数值；通讯参数和站地址最后写入。',
    'files.applyButton': '写入', 'files.pick': '请先选择文件。', 'files.saved': '已保存 {0}。',
    'files.ok': '写入完成。', 'files.failed': '未写入：', 'files.written': '已写入', 'files.notWritten': '未写入', 'files.skipped': '跳过（只读）',
    'dlg.cancel': '取消', 'dlg.ok': '确定',
    'err.token': '访问令牌无效：请重新打开 kv31ctl serve 显示的地址。',
    'err.noReply': '无应答',
  },
};

const TREND_DEFAULT = ['output1', 'output2'];
const TREND_ROWS_KEPT = 50000;
const FRAMES_KEPT = 5000;
const FRAME_ROWS_SHOWN = 1000;

let lang = 'en';
let lineState = null;       // the last GET /api/state
let serverGone = false;
let names = [];             // GET /api/names: each value's ranges, group, place, label and help
const rows = new Map();     // name -> the row's elements
const pending = new Set();  // values written that wait for the restart

const $ = (id) => document.getElementById(id);

function t(key, ...args) {
  const text = (WORDS[lang] && WORDS[lang][key]) || WORDS.en[key] || key;
  return text.replace(/\{(\d)\}/g, (_, i) => String(args[Number(i)] ?? ''));
}

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props)
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text') e.textContent = v;
      else if (k === 'class') e.className = v;
      else if (k === 'data') Object.assign(e.dataset, v);
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
    }
  for (const c of children)
    if (c !== null && c !== undefined) e.append(c);
  return e;
}

function show(node, text) {
  node.textContent = text || '';
  node.hidden = !text;
}

// ---- The server ----------------------------------------------------------------------------
class ApiError extends Error {
  constructor(status, body) {
    super((body && body.error) || ('HTTP ' + status));
    this.status = status;
    this.body = body || {};
  }
}

// The requests that go on the line (reads, writes), each abortable: Close aborts them so that
// its own request is not kept waiting behind them for one of the browser's few connections.
const onLine = new Set();

function abortLineRequests() {
  for (const c of onLine)
    c.abort();
  onLine.clear();
}

async function api(path, options = {}) {
  const init = { credentials: 'same-origin', headers: {}, ...options };
  const lineRequest = /^\/api\/(values|dump|apply)\b/.test(path);
  const control = lineRequest ? new AbortController() : null;
  if (control) {
    init.signal = control.signal;
    onLine.add(control);
  }
  if (options.json !== undefined) {
    init.method = init.method || 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.json);
    delete init.json;
  }
  let response;
  let text;
  try {
    response = await fetch(path, init);
    text = await response.text();
  } catch (e) {
    if (control && control.signal.aborted) {
      const aborted = new ApiError(0, { error: t('state.closed') });
      aborted.aborted = true;
      throw aborted;
    }
    throw new ApiError(0, { error: t('state.server') });
  } finally {
    if (control)
      onLine.delete(control);
  }
  let body = null;
  try {
    body = text ? JSON.parse(text) : {};
  } catch (e) {
    body = { error: text.trim() || response.statusText };
  }
  if (response.status === 401)
    showNotice(t('err.token'));
  if (!response.ok)
    throw new ApiError(response.status, body);
  return body;
}

function showNotice(text) {
  show($('notice'), text);
}

function download(filename, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = el('a', { href: url, download: filename });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function stamp() {
  return new Date().toISOString().replace(/[:]/g, '').replace(/\..*/, '');
}

// ---- Language ------------------------------------------------------------------------------
function applyLanguage() {
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  for (const e of document.querySelectorAll('[data-t]'))
    e.textContent = t(e.dataset.t, e.dataset.arg);
  for (const e of document.querySelectorAll('[data-tp]'))
    e.placeholder = t(e.dataset.tp);
  for (const e of document.querySelectorAll('[data-label]')) {
    e.textContent = labelOf(e.dataset.label);
    e.title = helpOf(e.dataset.label);
  }
  for (const e of document.querySelectorAll('[data-group]'))
    e.textContent = groupTitle(e.dataset.group);
  $('lang').textContent = lang === 'zh' ? 'English' : '中文';
  renderLine();
  renderTrendButtons();
  renderListen();
  renderTrendStatus();
}

function initLanguage() {
  const saved = localStorage.getItem('kv31.lang');
  lang = saved === 'en' || saved === 'zh' ? saved : (/^zh/i.test(navigator.language || '') ? 'zh' : 'en');
  $('lang').addEventListener('click', () => {
    lang = lang === 'zh' ? 'en' : 'zh';
    localStorage.setItem('kv31.lang', lang);
    applyLanguage();
  });
}

// ---- Tabs ----------------------------------------------------------------------------------
const TABS = ['connection', 'module', 'trend', 'traffic', 'files'];

function showTab(name) {
  if (!TABS.includes(name))
    name = 'connection';
  for (const tab of TABS)
    $('tab-' + tab).hidden = tab !== name;
  for (const b of document.querySelectorAll('#tabs button'))
    b.setAttribute('aria-selected', String(b.dataset.tab === name));
  if (location.hash !== '#' + name)
    history.replaceState(null, '', '#' + name);
  if (name === 'trend' && chart)
    chart.resize();
}

function initTabs() {
  for (const b of document.querySelectorAll('#tabs button'))
    b.addEventListener('click', () => showTab(b.dataset.tab));
  window.addEventListener('hashchange', () => showTab(location.hash.slice(1)));
}

// ---- The line ------------------------------------------------------------------------------
function framing(s) {
  return '8' + ({ none: 'N', odd: 'O', even: 'E' }[s.parity] || '?') + (s.stop || 1);
}

function lineStateName() {
  if (serverGone)
    return 'server';
  if (!lineState)
    return 'closed';
  if (lineState.state)
    return lineState.state;
  return lineState.open ? 'open' : 'closed';
}

function isGateway(port) {
  return /^(rtu\+)?tcp:/.test(String(port));
}

// Where the line asks the module, in words: "station 1, 9600 8N1" (through a gateway, its address).
function whereText(s) {
  return isGateway(s.port) ? t('line.through', s.station, s.port) : t('line.at', s.station, `${s.baud} ${framing(s)}`);
}

function renderLine() {
  const name = lineStateName();
  $('line').className = 'line ' + (name === 'server' ? 'error' : name);
  $('line-state').textContent = t(name === 'lost' && lineState && isGateway(lineState.port) ? 'state.lostGateway' : 'state.' + name);
  const parts = [];
  // The port and its settings whenever the line has one: open, silent, restarting, listening, lost.
  if (lineState && lineState.port && name !== 'closed' && name !== 'server') {
    parts.push(lineState.device && lineState.device !== lineState.port ? `${lineState.port} (${lineState.device})` : String(lineState.port));
    if (!isGateway(lineState.port))
      parts.push(`${lineState.baud} ${framing(lineState)}`);
    parts.push(t('line.station', lineState.station));
  }
  $('line-detail').textContent = parts.join(' · ');
  renderLineHelp(name);
  const open = !!(lineState && lineState.open);
  $('open').disabled = open;
  $('close').disabled = !open;
  $('scan').disabled = open;
  for (const id of ['read-all', 'restart', 'reset', 'dump', 'apply', 'trend-start'])
    $(id).disabled = !open;
}

// What the line's state asks of the user, under the header: a silent module (where it was asked,
// what to check, Find), a restart under way, the bus monitor listening, a reset armed.
function renderLineHelp(name) {
  const s = lineState || {};
  let text = '';
  let hint = '';
  if (s.reset_armed) {
    text = t('line.resetArmed', resetProgress.attempts) + (resetProgress.last ? ' (' + t(resetProgress.last === 'refused' ? 'line.resetRefused' : 'line.resetNoReply') + ')' : '');
  } else if (name === 'silent') {
    text = t('line.silent', whereText(s));
    hint = t('line.silentHint');
  } else if (name === 'restarting') {
    text = t('line.restarting', whereText(s));
  } else if (name === 'listening') {
    text = t('line.listening');
    hint = s.other_master ? t('line.otherMaster') : '';
  }
  $('line-help').hidden = !text;
  $('line-help').className = 'line-help ' + (s.reset_armed ? 'armed' : name);
  $('line-help-text').textContent = text;
  show($('line-help-hint'), hint);
  $('line-find').hidden = name !== 'silent' || !!s.reset_armed;
  $('line-unlisten').hidden = name !== 'listening';
  $('reset-cancel').hidden = !s.reset_armed;
  $('reset-progress').hidden = !s.reset_armed;
}

// The fields that say where the line is: the connection's, taken from the state when the line's
// settings changed (not at every state event: what the user typed meanwhile stays).
function lineKey(s) {
  return s ? [s.port, s.baud, s.parity, s.stop, s.station].join('|') : '';
}

function setState(state) {
  const moved = !lineState || lineKey(state) !== lineKey(lineState);
  const wasOpen = !!(lineState && lineState.open);
  lineState = state;
  serverGone = false;
  if (state && state.unit && !localStorage.getItem('kv31.unit') && offersUnit(state.unit))
    $('unit').value = state.unit;
  if (state && state.port && (moved || (state.open && !wasOpen))) {
    $('baud').value = String(state.baud);
    $('parity').value = state.parity;
    $('stop').value = String(state.stop);
  }
  if (state && state.station !== undefined && ((state.port && (moved || (state.open && !wasOpen))) || !$('station').value))
    $('station').value = String(state.station);
  if (state && !state.reset_armed)
    resetProgress = { attempts: 0, last: '' };
  if (state && 'listening' in state)
    listening = !!state.listening;
  if (state && state.trend && state.trend.names)
    adoptTrend(state.trend);
  renderLine();
  renderListen();
}

// Describes how the module was asked, for a read that got no answer.
function askedAs() {
  if (!lineState || !lineState.open)
    return '';
  return `station ${lineState.station}, ${lineState.baud} baud, ${framing(lineState)}`;
}

// ---- Connection ----------------------------------------------------------------------------
let selectedPort = null;

// The rates both this machine and the module can be set to, as GET /api/ports gives them; the
// one chosen stays, else the server's.
function fillRates(rates) {
  const select = $('baud');
  const wanted = select.value || (lineState && lineState.baud ? String(lineState.baud) : '');
  select.replaceChildren(...rates.map((r) => el('option', { value: String(r), text: String(r) })));
  if (rates.map(String).includes(wanted))
    select.value = wanted;
}

async function loadPorts() {
  const body = $('ports').tBodies[0];
  try {
    const answer = await api('/api/ports');
    const ports = Array.isArray(answer) ? answer : (answer.ports || []);
    if (Array.isArray(answer.rates))
      fillRates(answer.rates);
    body.replaceChildren();
    if (!ports.length)
      body.append(el('tr', null, el('td', { colspan: 4, class: 'hint', text: t('conn.noPorts') })));
    if (selectedPort === null && lineState && lineState.port)
      selectedPort = String(lineState.port);
    if (selectedPort === null) {
      const usable = ports.find((p) => p.state === 'ok');
      if (usable)
        selectedPort = String(usable.port);
    }
    for (const p of ports) {
      const port = String(p.port);
      const radio = el('input', { type: 'radio', name: 'port', value: port });
      radio.checked = port === selectedPort;
      const tr = el('tr', { class: port === selectedPort ? 'selected' : '', title: p.description || '' },
        el('td', null, radio), el('td', { text: port }), el('td', { text: p.device || '' }),
        el('td', { class: 'state-' + String(p.state || '').replace(/\s+/g, '-'), text: [p.state, p.why || p.reason || p.fix].filter(Boolean).join(': ') }));
      tr.addEventListener('click', () => {
        selectedPort = port;
        $('gateway').value = '';
        for (const row of body.rows)
          row.classList.toggle('selected', row === tr);
        radio.checked = true;
      });
      body.append(tr);
    }
    show($('conn-error'), '');
  } catch (e) {
    body.replaceChildren();
    show($('conn-error'), e.message);
  }
}

function lineSettings() {
  return {
    baud: Number($('baud').value),
    parity: $('parity').value,
    stop: Number($('stop').value),
    station: Number($('station').value),
  };
}

async function connect(port, settings) {
  show($('conn-error'), '');
  const station = settings.station;
  const range = stationRange();
  if (!Number.isInteger(station) || (range && (station < range.min || station > range.max))) {
    show($('conn-error'), range ? t('conn.badStation', range.min, range.max) : t('chk.whole'));
    return;
  }
  if (!port) {
    show($('conn-error'), t('conn.needPort'));
    return;
  }
  try {
    setState(await api('/api/connect', { json: { port, ...settings } }));
    clearValues();
    showTab('module');
    readAll();
  } catch (e) {
    show($('conn-error'), e.message);
  }
}

async function disconnect() {
  // Closed at once in this tab too (the server says so to every tab before the port is free);
  // the reads still waiting are given up, so the close goes out at once.
  if (lineState && lineState.state !== 'listening') {
    abortLineRequests();
    setState({ ...lineState, open: false, state: 'closed', trend: null });
  }
  try {
    setState(await api('/api/disconnect', { method: 'POST' }));
  } catch (e) {
    show($('conn-error'), e.message);
    refreshState();
  }
  loadPorts();
}

// Stop listening from the header: the port opened for requests again; nothing is read until
// the user asks (the line may have another master).
async function stopListening() {
  try {
    setState(await api('/api/listen', { json: { on: false } }));
  } catch (e) {
    show($('line-help-hint'), e.message);
  }
}

// Find from the header: a search on the line's own port (the server gives it up meanwhile).
function findFromHeader() {
  if (lineState && lineState.port && !isGateway(lineState.port)) {
    selectedPort = String(lineState.port);
    $('gateway').value = '';
  }
  showTab('connection');
  startScan();
}

async function startScan() {
  show($('conn-error'), '');
  const request = {};
  if (selectedPort && !$('gateway').value.trim())
    request.ports = [selectedPort];
  else if ($('gateway').value.trim())
    request.ports = [$('gateway').value.trim()];
  $('scan-found').hidden = true;
  $('scan-found').tBodies[0].replaceChildren();
  $('scan-progress').hidden = false;
  $('scan-progress').value = 0;
  $('scan-status').textContent = '';
  $('scan').disabled = true;
  try {
    await api('/api/scan', { json: request });
  } catch (e) {
    $('scan-progress').hidden = true;
    $('scan').disabled = !!(lineState && lineState.open);
    show($('conn-error'), e.message);
  }
}

function onScan(event) {
  if (event.end) {
    $('scan-progress').hidden = true;
    $('scan').disabled = !!(lineState && lineState.open);
    const found = event.found || [];
    $('scan-status').textContent = event.error ? event.error : t('conn.scanDone', found.length);
    const body = $('scan-found').tBodies[0];
    body.replaceChildren();
    for (const m of found) {
      const use = el('button', { type: 'button', class: 'small', text: t('conn.use') });
      use.addEventListener('click', () => {
        selectedPort = String(m.port);
        $('gateway').value = '';
        $('baud').value = String(m.baud);
        $('parity').value = m.parity;
        $('stop').value = String(m.stop);
        $('station').value = String(m.station);
        connect(String(m.port), lineSettings());
      });
      body.append(el('tr', null, el('td', { text: String(m.port) + (m.device ? ' ' + m.device : '') }), el('td', { text: String(m.baud) }),
        el('td', { text: framing(m) }), el('td', { text: String(m.station) }), el('td', { text: String(m.id ?? '') }), el('td', null, use)));
    }
    $('scan-found').hidden = found.length === 0;
    return;
  }
  $('scan-progress').hidden = false;
  if (event.total) {
    $('scan-progress').max = event.total;
    $('scan-progress').value = event.done || 0;
  }
  if (event.port !== undefined)
    $('scan-status').textContent = t('conn.scanning', event.port, event.baud ?? '');
}

// The stations a module can be given, as the station register takes them (GET /api/names).
function stationRange() {
  const p = names.find((n) => n.name === 'station');
  return p ? rangeIn(p, 'raw') : null;
}

function initConnection() {
  $('ports-refresh').addEventListener('click', loadPorts);
  $('open').addEventListener('click', () => {
    const gateway = $('gateway').value.trim();
    connect(gateway || selectedPort, lineSettings());
  });
  $('close').addEventListener('click', disconnect);
  $('scan').addEventListener('click', startScan);
  $('line-find').addEventListener('click', findFromHeader);
  $('line-unlisten').addEventListener('click', stopListening);
  $('reset-cancel').addEventListener('click', cancelReset);
}

// ---- The module's values -------------------------------------------------------------------
function entryOf(name) {
  return (rows.get(name) || {}).p || names.find((p) => p.name === name);
}

// The value's label and help in the page's language (GET /api/names); its name when it has none.
function textsOf(name) {
  const p = entryOf(name);
  return (p && p.texts && (p.texts[lang] || p.texts.en)) || {};
}

function labelOf(name) {
  return textsOf(name).label || name;
}

function helpOf(name) {
  const p = entryOf(name);
  return textsOf(name).help || (p && p.help) || '';
}

function groupTitle(id) {
  const p = names.find((n) => n.group && n.group.id === id);
  const title = p && p.group.title;
  return (title && (title[lang] || title.en)) || t('mod.other');
}

function canWrite(p) {
  return typeof p.access === 'string' ? /w/i.test(p.access) : !!p.writable;
}

function canRead(p) {
  return typeof p.access === 'string' ? /r/i.test(p.access) : true;
}

function atRestart(p) {
  return p.at_restart !== undefined ? !!p.at_restart : /\(at restart\)/.test(p.help || '');
}

// The numbers a value is typed as in the page's unit (GET /api/names' ranges): an output's in
// that unit, any other number's as it is. Null for a choice.
function rangeIn(p, unit) {
  const r = p.ranges || {};
  return r[unit] || r.raw || null;
}

// True for a value shown in more units than one (an output: counts, V, mA).
function hasUnits(p) {
  return !!p && Object.keys(p.ranges || {}).length > 1;
}

function offersUnit(unit) {
  return [...$('unit').options].some((o) => o.value === unit);
}

function addressText(p) {
  if (p.address === undefined || p.address === null)
    return '';
  const a = typeof p.address === 'number' ? '0x' + p.address.toString(16).toUpperCase().padStart(4, '0') : String(p.address);
  return t('mod.reg', a);
}

function functionText(p) {
  return p.function !== undefined && p.function !== null ? 'function ' + String(p.function).padStart(2, '0') : '';
}

// What a row sends for its entry, or the reason it sends nothing.
// The names of a value's choices: names --json gives each as {"name", "value"}.
function choiceNames(p) {
  return Array.isArray(p.choices) ? p.choices.map((c) => (c !== null && typeof c === 'object' ? String(c.name) : String(c))) : [];
}

function checkEntry(p, text) {
  text = text.trim();
  if (!text)
    return { why: t('mod.enter') };
  if (choiceNames(p).length) {
    const hit = choiceNames(p).find((c) => c.toLowerCase() === text.toLowerCase());
    return hit === undefined ? { why: t('chk.choice') } : { value: /^-?\d+(\.\d+)?$/.test(String(hit)) ? Number(hit) : String(hit) };
  }
  const unit = $('unit').value;
  const range = rangeIn(p, unit);
  if (hasUnits(p)) {
    if (!/^[+-]?\d+(\.\d+)?$/.test(text))
      return { why: t('chk.number') };
    const x = Number(text);
    if (range.scale === 1 && !Number.isInteger(x))
      return { why: t('chk.whole') };
    if (x < range.min || x > range.max)
      return { why: t('chk.range', `${range.min}~${range.max}${unit === 'raw' ? '' : unit}`) };
    return { value: unit === 'raw' ? x : text + unit };
  }
  if (/^[+-]?\d+(\.\d+)?$/.test(text)) {
    const x = Number(text);
    if (range && (x < range.min || x > range.max))
      return { why: t('chk.range', `${range.min}~${range.max}`) };
    return { value: x };
  }
  if (range)
    return { why: t('chk.number') };
  return { value: text };
}

function makeRow(p) {
  const shown = el('span', { class: 'shown stale', text: '—' });
  const why = el('div', { class: 'why', hidden: true });
  const pendingMark = el('span', { class: 'pending', hidden: true, data: { t: 'mod.pending' }, text: t('mod.pending') });
  const name = el('div', { class: 'name' },
    el('span', { class: 'label', data: { label: p.name }, text: labelOf(p.name), title: helpOf(p.name) }),
    el('small', { text: p.name + (addressText(p) ? ' · ' + addressText(p) : ''), title: functionText(p) }));
  const value = el('div', null, shown, pendingMark);
  let input = null;
  const edit = el('div', { class: 'edit' });
  if (canWrite(p)) {
    if (choiceNames(p).length) {
      input = el('select', { 'aria-label': p.name });
      for (const c of choiceNames(p))
        input.append(el('option', { value: c, text: c }));
    } else {
      input = el('input', { type: 'text', 'aria-label': p.name, spellcheck: 'false', autocomplete: 'off', placeholder: placeholderOf(p) });
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') writeRow(p.name); });
      input.addEventListener('input', () => input.classList.remove('bad'));
    }
    edit.append(input);
  } else {
    edit.append(el('span', { class: 'hint', data: { t: 'mod.readOnly' }, text: t('mod.readOnly') }));
  }
  const acts = el('div', { class: 'acts' });
  if (canRead(p))
    acts.append(el('button', { type: 'button', class: 'small', data: { t: 'mod.read' }, text: t('mod.read'), onclick: () => readNames([p.name]) }));
  if (canWrite(p))
    acts.append(el('button', { type: 'button', class: 'small', data: { t: 'mod.write' }, text: t('mod.write'), onclick: () => writeRow(p.name) }));
  const row = el('div', { class: 'value-row', id: 'row-' + p.name }, name, value, edit, acts, why);
  rows.set(p.name, { p, row, shown, why, input, pendingMark });
  return row;
}

function placeholderOf(p) {
  const unit = $('unit').value;
  const r = rangeIn(p, unit);
  if (!r)
    return '';
  return `${r.min}~${r.max}` + (hasUnits(p) && unit !== 'raw' ? ' ' + unit : '');
}

// The values in their groups (GET /api/names: the window's grouping), each group and each
// value in its order; the groups the window keeps out of view folded under the input module.
function buildGroups() {
  const container = $('groups');
  container.replaceChildren();
  rows.clear();
  const inputs = el('details', { class: 'group wide', id: 'inputs' }, el('summary', { data: { t: 'mod.inputs' }, text: t('mod.inputs') }));
  const inputBoxes = el('div', { class: 'inputs' });
  inputs.append(inputBoxes);
  inputs.addEventListener('toggle', () => {
    if (inputs.open && lineState && lineState.open)
      readNames(namesIn(inputs));
  });
  const place = (p) => [p.group ? p.group.order : Infinity, p.order ?? Infinity];
  const sorted = names.map((p, i) => ({ p, i })).sort((a, b) => {
    const [ga, oa] = place(a.p), [gb, ob] = place(b.p);
    return ga - gb || oa - ob || a.i - b.i;
  });
  const boxes = new Map();
  for (const { p } of sorted) {
    const id = p.group ? p.group.id : '';
    if (!boxes.has(id)) {
      const box = el('section', { class: 'group' + (id ? '' : ' wide') });
      box.append(el('h2', { data: { group: id }, text: groupTitle(id) }));
      boxes.set(id, box);
      if (p.group && p.group.folded)
        inputBoxes.append(box);
      else if (id)
        container.append(box);
    }
    boxes.get(id).append(makeRow(p));
  }
  if (boxes.has(''))
    container.append(boxes.get(''));
  if (inputBoxes.childElementCount)
    container.append(inputs);
}

function namesIn(node) {
  return [...node.querySelectorAll('.value-row')].map((r) => r.id.slice(4)).filter((n) => canRead(rows.get(n).p));
}

function clearValues() {
  for (const r of rows.values()) {
    r.shown.textContent = '—';
    r.shown.className = 'shown stale';
    show(r.why, '');
  }
}

function showValue(name, value) {
  const r = rows.get(name);
  if (!r)
    return;
  r.shown.className = 'shown';
  r.shown.textContent = value === null || value === undefined ? '—' : String(value);
  if (r.input && r.input.tagName === 'SELECT' && value !== null && value !== undefined)
    r.input.value = String(value);
}

function blankValue(name) {
  const r = rows.get(name);
  if (!r)
    return;
  r.shown.className = 'shown stale';
  r.shown.textContent = '—';
}

function showReadError(name, message) {
  const r = rows.get(name);
  if (!r)
    return;
  r.shown.className = 'shown error';
  r.shown.textContent = message;
}

function markPending(list) {
  for (const [name, r] of rows)
    r.pendingMark.hidden = !list.has(name);
}

function pendingFrom(answer) {
  const p = answer && answer.restart_pending;
  if (Array.isArray(p))
    return p;
  if (p && typeof p === 'object')
    return Object.keys(p).filter((k) => p[k]);
  return [];
}

// Reads names in one request (unreadable ones left out) and shows each value where it
// belongs; a read that got no answer says so in the value's place, with how it was asked.
async function readNames(list) {
  list = list.filter((n) => rows.has(n) && canRead(rows.get(n).p));
  if (!list.length)
    return;
  if (!lineState || !lineState.open) {
    show($('module-error'), noLineText());
    return;
  }
  show($('module-error'), '');
  const query = list.map((n) => 'name=' + encodeURIComponent(n)).join('&') + '&unit=' + encodeURIComponent($('unit').value);
  try {
    const answer = await api('/api/values?' + query);
    for (const n of list)
      showValue(n, answer[n]);
    for (const n of pendingFrom(answer))
      pending.add(n);
  } catch (e) {
    if (e.aborted)
      return; // the line was closed meanwhile
    const got = (e.body && e.body.values) || {};
    let message = e.message;
    if (e.status === 503 && !/station/.test(message) && askedAs())
      message += ` (${askedAs()})`;
    // The read stops at the value that failed, which the message names: the message goes
    // there, and the values after it (never asked) are left blank.
    const failed = list.find((n) => message.startsWith(n + ':'));
    for (const n of list) {
      if (got[n] !== undefined && got[n] !== null)
        showValue(n, got[n]);
      else if (!failed || n === failed)
        showReadError(n, message);
      else
        blankValue(n);
    }
    if (e.status !== 503)
      show($('module-error'), message);
  }
  markPending(pending);
}

function readAll() {
  readNames(namesIn($('groups')).filter((n) => {
    const inputs = $('inputs');
    return !(inputs && !inputs.open && inputs.contains(rows.get(n).row));
  }));
}

async function writeRow(name) {
  const r = rows.get(name);
  if (!r || !r.input)
    return;
  show(r.why, '');
  r.input.classList.remove('bad');
  const checked = checkEntry(r.p, r.input.value);
  if (checked.why) {
    r.input.classList.add('bad');
    show(r.why, `${name}: ${checked.why}`);
    return;
  }
  if (!lineState || !lineState.open) {
    show(r.why, noLineText());
    return;
  }
  try {
    await api('/api/values', { json: { [name]: checked.value } });
    if (atRestart(r.p))
      pending.add(name);
    markPending(pending);
    await readNames([name]);
  } catch (e) {
    r.input.classList.add('bad');
    show(r.why, e.message);
  }
}

function confirmAction(text) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = 'cancel';
    dialog.showModal();
  });
}

// Why nothing can be read or written now: the bus monitor listening, or no port open.
function noLineText() {
  return lineState && lineState.state === 'listening' ? t('mod.listening') : t('mod.notOpen');
}

function flashNotice(text) {
  showNotice(text);
  setTimeout(() => showNotice(''), 6000);
}

// Values shown before the module restarted (or was reset) are no longer what it holds: marked
// old until they are read again.
function markValuesOld() {
  for (const r of rows.values())
    if (r.shown.className === 'shown')
      r.shown.className = 'shown old';
}

// Restart: the server reads where the module will answer, restarts it and follows it there;
// the page then says where and reads the module again.
async function restartModule() {
  if (!(await confirmAction(t('mod.confirmRestart'))))
    return;
  try {
    const answer = await api('/api/restart', { method: 'POST' });
    pending.clear();
    markPending(pending);
    show($('module-error'), '');
    if (answer.state)
      setState(answer.state);
    flashNotice(answer.answers_at ? t('mod.restartedAt', whereText({ ...answer.answers_at, port: lineState && lineState.port })) : t('mod.restarted'));
    markValuesOld();
    readAll();
  } catch (e) {
    show($('module-error'), e.message);
  }
}

// Reset comms: armed on the server, which writes the reset until the module takes it (within
// 2 s of its power-on); `reset` events tell each attempt and the end.
let resetProgress = { attempts: 0, last: '' };

async function armReset() {
  if (!(await confirmAction(t('mod.confirmReset'))))
    return;
  show($('module-error'), '');
  resetProgress = { attempts: 0, last: '' };
  try {
    setState(await api('/api/reset', { json: { arm: true } }));
  } catch (e) {
    show($('module-error'), e.message);
  }
}

async function cancelReset() {
  try {
    setState(await api('/api/reset', { method: 'DELETE' }));
  } catch (e) {
    show($('module-error'), e.message);
  }
}

function onReset(event) {
  if (!event.end) {
    resetProgress = { attempts: event.attempts || 0, last: event.last || '' };
    renderLine();
    return;
  }
  resetProgress = { attempts: 0, last: '' };
  if (event.ok) {
    pending.clear();
    markPending(pending);
    flashNotice(t('mod.resetAt', whereText({ ...event, port: lineState && lineState.port })));
    markValuesOld();
    readAll();
  } else if (event.cancelled) {
    flashNotice(t('mod.resetCancelled'));
  } else if (event.error) {
    show($('module-error'), event.error);
  }
  renderLine();
}

function initModule() {
  const savedUnit = localStorage.getItem('kv31.unit');
  if (savedUnit && offersUnit(savedUnit))
    $('unit').value = savedUnit;
  $('unit').addEventListener('change', () => {
    localStorage.setItem('kv31.unit', $('unit').value);
    for (const [n, r] of rows)
      if (hasUnits(r.p) && r.input)
        r.input.placeholder = placeholderOf(r.p);
    readNames([...rows.keys()].filter((n) => hasUnits(rows.get(n).p) && rows.get(n).shown.className === 'shown'));
  });
  $('read-all').addEventListener('click', readAll);
  $('restart').addEventListener('click', restartModule);
  $('reset').addEventListener('click', armReset);
}

async function loadNames() {
  try {
    const answer = await api('/api/names');
    names = Array.isArray(answer) ? answer : (answer.names || []);
  } catch (e) {
    show($('module-error'), e.message);
    names = [];
  }
  const stations = stationRange();
  if (stations) {
    $('station').min = String(stations.min);
    $('station').max = String(stations.max);
  }
  buildGroups();
  buildTrendChoices();
  if (lineState && lineState.trend && lineState.trend.names)
    adoptTrend(lineState.trend);
}

// ---- Live trend ----------------------------------------------------------------------------
let chart = null;
let trendNames = [];
let trendRows = [];
let trendRunning = false;
let trendPaused = false;
let trendGaps = 0;
let redrawQueued = false;

function trendCandidates() {
  return names.filter((p) => canRead(p) && /^(output\d+|power-on\d+|temperature|value\d+|raw\d+)$/.test(p.name)).map((p) => p.name);
}

function buildTrendChoices() {
  const box = $('trend-names');
  box.replaceChildren();
  const saved = (localStorage.getItem('kv31.trend') || '').split(',').filter(Boolean);
  const chosen = new Set(saved.length ? saved : TREND_DEFAULT);
  for (const n of trendCandidates()) {
    const c = el('input', { type: 'checkbox', value: n });
    c.checked = chosen.has(n);
    box.append(el('label', { class: 'check', title: labelOf(n) }, c, n));
  }
}

function renderTrendButtons() {
  $('trend-pause').textContent = t(trendPaused ? 'trend.resume' : 'trend.pause');
  $('trend-pause').classList.toggle('active', trendPaused);
  $('trend-stop').disabled = !trendRunning;
}

function renderTrendStatus() {
  let text = '';
  if (trendRunning)
    text = t('trend.running', trendRows.length, trendGaps);
  else if (trendRows.length)
    text = t('trend.stopped', trendRows.length);
  if (trendPaused)
    text += (text ? ' · ' : '') + t('trend.paused');
  $('trend-status').textContent = text;
}

function resetTrendData(list) {
  trendNames = list;
  trendRows = [];
  trendGaps = 0;
  if (chart) {
    chart.destroy();
    chart = null;
  }
  $('chart-legend').replaceChildren();
}

function adoptTrend(trend) {
  const list = trend.names || [];
  if (list.join(',') !== trendNames.join(','))
    resetTrendData(list);
  trendRunning = true;
  for (const c of $('trend-names').querySelectorAll('input'))
    c.checked = list.includes(c.value);
  if (trend.interval_ms)
    $('trend-interval').value = String(trend.interval_ms);
  renderTrendButtons();
}

async function startTrend() {
  show($('trend-error'), '');
  const list = [...$('trend-names').querySelectorAll('input:checked')].map((c) => c.value);
  if (!list.length) {
    show($('trend-error'), t('trend.pick'));
    return;
  }
  const interval = Number($('trend-interval').value);
  if (!Number.isInteger(interval) || interval < 50 || interval > 60000) {
    show($('trend-error'), t('trend.badInterval'));
    return;
  }
  localStorage.setItem('kv31.trend', list.join(','));
  try {
    await api('/api/trend', { json: { names: list, interval_ms: interval, unit: $('unit').value } });
    if (list.join(',') !== trendNames.join(','))
      resetTrendData(list);
    trendRunning = true;
    trendPaused = false;
    renderTrendButtons();
    renderTrendStatus();
  } catch (e) {
    show($('trend-error'), e.message);
  }
}

async function stopTrend() {
  try {
    await api('/api/trend', { method: 'DELETE' });
  } catch (e) {
    show($('trend-error'), e.message);
  }
  trendRunning = false;
  renderTrendButtons();
  renderTrendStatus();
}

function numberOf(v) {
  if (typeof v === 'number')
    return Number.isFinite(v) ? v : null;
  if (typeof v === 'string') {
    const x = parseFloat(v);
    return Number.isFinite(x) ? x : null;
  }
  return null;
}

function onReading(r) {
  const when = r.time ? new Date(r.time) : new Date();
  if (r.values) {
    const keys = Object.keys(r.values).filter((k) => k !== 'time' && k !== 'time_ms');
    if (!trendNames.length || keys.some((k) => !trendNames.includes(k)))
      resetTrendData(keys);
    trendRunning = true;
    trendRows.push([when, ...trendNames.map((n) => numberOf(r.values[n]))]);
  } else {
    if (!trendNames.length)
      return;
    trendGaps += 1;
    trendRows.push([when, ...trendNames.map(() => null)]);
    show($('trend-error'), r.error || t('err.noReply'));
  }
  if (r.values)
    show($('trend-error'), '');
  if (trendRows.length > TREND_ROWS_KEPT)
    trendRows.splice(0, trendRows.length - TREND_ROWS_KEPT);
  renderTrendButtons();
  renderTrendStatus();
  if (!trendPaused)
    queueRedraw();
}

function queueRedraw() {
  if (redrawQueued)
    return;
  redrawQueued = true;
  requestAnimationFrame(() => {
    redrawQueued = false;
    drawTrend();
  });
}

function drawTrend() {
  if (!trendRows.length || typeof Dygraph === 'undefined')
    return;
  if (!chart) {
    // dygraphs' own legend writes HTML with style attributes, which the page's
    // Content-Security-Policy refuses: the page shows its own legend as text instead.
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((plugin) => plugin !== Dygraph.Plugins.Legend);
    chart = new Dygraph($('chart'), trendRows, {
      labels: ['time', ...trendNames],
      connectSeparatedPoints: false,
      drawPoints: true,
      pointSize: 1.5,
      strokeWidth: 1.5,
      legend: 'never',
      labelsUTC: false,
      highlightCallback: (event, x, points) => showLegend(x, points),
      unhighlightCallback: () => showLegend(null, null),
      gridLineColor: '#e6e9ed',
      axes: { x: { axisLabelFormatter: clockText, valueFormatter: (ms) => clockText(new Date(ms)), axisLabelWidth: 96, pixelsPerLabel: 110 } },
      axisLineColor: '#aab4be',
    });
    $('chart').dataset.points = String(trendRows.length);
  } else {
    chart.updateOptions({ file: trendRows });
  }
  $('chart').dataset.points = String(trendRows.length);
  showLegend(null, null);
}

// hh:mm:ss on the time axis, with milliseconds where a tick falls between seconds.
function clockText(d) {
  const two = (x) => String(x).padStart(2, '0');
  const ms = d.getMilliseconds();
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` + (ms ? '.' + String(ms).padStart(3, '0') : '');
}

// The legend as text: the highlighted reading, or the latest one.
function showLegend(x, points) {
  const box = $('chart-legend');
  box.replaceChildren();
  if (!chart || !trendRows.length)
    return;
  const colors = chart.getColors();
  let row = trendRows[trendRows.length - 1];
  if (x !== null && points && points.length)
    row = trendRows.find((r) => r[0].getTime() === x) || row;
  box.append(el('span', { text: clockText(row[0]) }));
  trendNames.forEach((n, i) => {
    const swatch = el('span', { class: 'swatch' });
    swatch.style.background = colors[i];
    const v = row[i + 1];
    box.append(el('span', null, swatch, `${n} ${v === null || v === undefined ? '—' : String(Number(v.toPrecision(6)))}`));
  });
}

function trendCsv() {
  const lines = [['time', ...trendNames].join(',')];
  for (const r of trendRows)
    lines.push([r[0].toISOString(), ...r.slice(1).map((v) => (v === null || v === undefined ? '' : String(v)))].join(','));
  return lines.join('\r\n') + '\r\n';
}

function initTrend() {
  $('trend-start').addEventListener('click', startTrend);
  $('trend-stop').addEventListener('click', stopTrend);
  $('trend-pause').addEventListener('click', () => {
    trendPaused = !trendPaused;
    renderTrendButtons();
    renderTrendStatus();
    if (!trendPaused)
      queueRedraw();
  });
  $('trend-clear').addEventListener('click', () => {
    resetTrendData(trendNames);
    renderTrendStatus();
  });
  $('trend-csv').addEventListener('click', () => download(`kv31-trend-${stamp()}.csv`, trendCsv(), 'text/csv'));
  renderTrendButtons();
}

// ---- Traffic -------------------------------------------------------------------------------
let frames = [];
let listening = false;

function timeOf(e) {
  if (e.time) {
    const m = /T(\d\d:\d\d:\d\d(?:\.\d+)?)/.exec(e.time);
    return m ? m[1] : String(e.time);
  }
  return e.time_ms !== undefined ? (e.time_ms / 1000).toFixed(3) + ' s' : '';
}

function frameMatches(f, filter) {
  if (!filter)
    return true;
  return [timeOf(f), f.dir, f.hex, f.meaning].join(' ').toLowerCase().includes(filter);
}

function frameRow(f) {
  const dir = f.dir === 'sent' ? t('traffic.sent') : f.dir === 'received' ? t('traffic.received') : String(f.dir || '');
  return el('tr', { class: f.dir === 'sent' || f.dir === 'received' ? f.dir : '' },
    el('td', { text: timeOf(f) }), el('td', { text: dir }), el('td', { text: f.hex || '' }), el('td', { text: f.meaning || '' }));
}

function addFrame(f) {
  frames.push(f);
  if (frames.length > FRAMES_KEPT)
    frames.splice(0, frames.length - FRAMES_KEPT);
  const filter = $('traffic-filter').value.trim().toLowerCase();
  if (!frameMatches(f, filter))
    return;
  const body = $('frames').tBodies[0];
  body.append(frameRow(f));
  while (body.rows.length > FRAME_ROWS_SHOWN)
    body.deleteRow(0);
  if ($('traffic-follow').checked) {
    const log = body.closest('.log');
    log.scrollTop = log.scrollHeight;
  }
}

function renderFrames() {
  const filter = $('traffic-filter').value.trim().toLowerCase();
  const shown = frames.filter((f) => frameMatches(f, filter)).slice(-FRAME_ROWS_SHOWN);
  $('frames').tBodies[0].replaceChildren(...shown.map(frameRow));
}

function renderListen() {
  $('listen').textContent = t(listening ? 'traffic.listening' : 'traffic.listen');
  $('listen').classList.toggle('active', listening);
}

function addMonitor(m) {
  const body = $('monitor').tBodies[0];
  const reply = m.reply_ms !== undefined && m.reply_ms !== null ? `${m.reply_ms} ms` : '';
  body.append(el('tr', null, el('td', { text: timeOf(m) }), el('td', { text: m.station !== undefined ? String(m.station) : '' }),
    el('td', { text: m.text || m.kind || JSON.stringify(m) }), el('td', { text: reply })));
  while (body.rows.length > FRAME_ROWS_SHOWN)
    body.deleteRow(0);
  const log = body.closest('.log');
  log.scrollTop = log.scrollHeight;
}

async function loadTraffic() {
  try {
    const answer = await api('/api/traffic');
    frames = (answer.frames || []).slice(-FRAMES_KEPT);
    renderFrames();
  } catch (e) {
    show($('traffic-error'), e.message);
  }
}

function initTraffic() {
  $('traffic-filter').addEventListener('input', renderFrames);
  $('traffic-clear').addEventListener('click', () => {
    frames = [];
    renderFrames();
    $('monitor').tBodies[0].replaceChildren();
  });
  $('traffic-download').addEventListener('click', () => {
    const text = frames.map((f) => [f.time || '', f.dir || '', f.hex || '', f.meaning || ''].join('\t')).join('\r\n') + '\r\n';
    download(`kv31-traffic-${stamp()}.txt`, text, 'text/plain');
  });
  $('listen').addEventListener('click', async () => {
    show($('traffic-error'), '');
    try {
      const state = await api('/api/listen', { json: { on: !listening } });
      if (state && typeof state === 'object' && 'open' in state)
        setState(state);
      else
        listening = !listening;
      renderListen();
    } catch (e) {
      show($('traffic-error'), e.message);
    }
  });
}

// ---- Settings files ------------------------------------------------------------------------
async function saveDump() {
  const status = $('dump-status');
  status.textContent = '';
  status.classList.remove('error');
  try {
    const doc = await api('/api/dump');
    const name = `kv31-settings${doc.id !== undefined ? '-' + doc.id : ''}-${stamp()}.json`;
    download(name, JSON.stringify(doc, null, 4) + '\n', 'application/json');
    status.textContent = t('files.saved', name);
  } catch (e) {
    status.classList.add('error');
    status.textContent = e.message;
  }
}

function reportText(r) {
  const lines = [];
  lines.push(r.ok === false || r.error ? t('files.failed') + (r.error ? ' ' + r.error : '') : t('files.ok'));
  const list = (key, label) => {
    if (Array.isArray(r[key]) && r[key].length)
      lines.push(`${label}: ${r[key].join(', ')}`);
  };
  list('written', t('files.written'));
  list('not_written', t('files.notWritten'));
  list('skipped', t('files.skipped'));
  for (const [k, v] of Object.entries(r))
    if (!['ok', 'error', 'written', 'not_written', 'skipped'].includes(k))
      lines.push(`${k}: ${typeof v === 'string' ? v : JSON.stringify(v)}`);
  return lines.join('\n');
}

async function applyFile() {
  const report = $('apply-report');
  const file = $('apply-file').files[0];
  if (!file) {
    report.className = 'report bad';
    show(report, t('files.pick'));
    return;
  }
  const text = await file.text();
  const json = /^\s*[{[]/.test(text);
  try {
    const r = await api('/api/apply', { method: 'POST', headers: { 'Content-Type': json ? 'application/json' : 'text/plain' }, body: text });
    report.className = 'report' + (r.ok === false ? ' bad' : '');
    show(report, reportText(r));
  } catch (e) {
    report.className = 'report bad';
    show(report, reportText({ ...e.body, ok: false, error: e.message }));
  }
}

function initFiles() {
  $('dump').addEventListener('click', saveDump);
  $('apply').addEventListener('click', applyFile);
}

// ---- Events --------------------------------------------------------------------------------
function listenToServer() {
  const source = new EventSource('/api/events');
  const on = (type, handle) => source.addEventListener(type, (e) => {
    let data;
    try {
      data = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    handle(data);
  });
  on('state', (s) => setState(s));
  on('frame', addFrame);
  on('reading', onReading);
  on('monitor', addMonitor);
  on('scan', onScan);
  on('reset', onReset);
  // Values another tab or script read: shown here too, an output only when it was read in
  // this page's unit.
  on('values', (v) => {
    const unit = $('unit').value;
    for (const [n, value] of Object.entries(v)) {
      if (!rows.has(n) || (hasUnits(rows.get(n).p) && (unit === 'raw' ? typeof value !== 'number' : !String(value).endsWith(unit))))
        continue;
      showValue(n, value);
    }
  });
  source.addEventListener('open', () => {
    if (serverGone)
      refreshState();
  });
  source.addEventListener('error', () => {
    serverGone = true;
    renderLine();
  });
}

async function refreshState() {
  try {
    setState(await api('/api/state'));
  } catch (e) {
    if (e.status === 0) {
      serverGone = true;
      renderLine();
    }
  }
}

async function start() {
  initLanguage();
  initTabs();
  initConnection();
  initModule();
  initTrend();
  initTraffic();
  initFiles();
  applyLanguage();
  await refreshState();
  const open = !!(lineState && lineState.open);
  // Read by itself only on a line where no other master was heard: the page sends nothing
  // until asked on a line with a running master.
  const readNow = open && !lineState.other_master;
  const wanted = location.hash.slice(1);
  showTab(open ? (TABS.includes(wanted) ? wanted : 'module') : 'connection');
  await loadNames();
  applyLanguage();
  listenToServer();
  loadPorts();
  loadTraffic();
  if (readNow)
    readAll();
  document.body.dataset.ready = 'true';
}

start();
