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
    'line.station': 'station {0}',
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
    'mod.confirmReset': 'Reset the line settings to 9600 8N1, station 1? The module takes this only within 2 s of its power-on.',
    'mod.restarted': 'The module was restarted.', 'mod.resetDone': 'Reset done', 'mod.notOpen': 'The port is not open!',
    'mod.written': 'written', 'mod.enter': 'Enter a value first',
    'chk.number': 'not a number', 'chk.whole': 'a whole number', 'chk.range': 'outside {0}', 'chk.choice': 'not one of the choices',
    'trend.values': 'Values', 'trend.interval': 'Interval (ms)', 'trend.start': 'Start', 'trend.stop': 'Stop', 'trend.pause': 'Pause',
    'trend.resume': 'Resume', 'trend.clear': 'Clear', 'trend.csv': 'Download CSV', 'trend.pick': 'Pick one or more values.',
    'trend.badInterval': 'Interval: 50 to 60000 ms.', 'trend.running': 'running: {0} readings, {1} without an answer',
    'trend.stopped': 'stopped: {0} readings', 'trend.paused': 'paused (still reading)',
    'trend.zoomHint': 'Drag to zoom, double-click to zoom out. A reading without an answer and the time the trend was stopped leave gaps; set values are drawn as steps. Each value keeps one unit: a unit changed starts a new line.',
    'trend.png': 'Download PNG', 'trend.record': 'Record on the server', 'trend.recordStop': 'Stop recording',
    'trend.recording': 'recording to {0}', 'trend.recordWaits': 'recording: the file starts with the next reading, in {0}',
    'trend.recordNoDir': 'Recording on the server needs a folder: start kv31ctl serve with --record-dir DIR.',
    'trend.recordEnded': 'recording stopped: {0}', 'trend.recorded': 'recorded to {0}',
    'trend.gap.stopped': 'stopped', 'trend.gap.no reply': 'no answer', 'trend.gap.lost': 'port lost',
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
    'line.station': '站地址 {0}',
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
    'mod.confirmReset': '将波特率，校验，停止位，站地址复位成9600，8 N 1 1？仅在模块上电2秒内有效。',
    'mod.restarted': '模块已重启。', 'mod.resetDone': '复位成功', 'mod.notOpen': '串口未打开!',
    'mod.written': '已写入', 'mod.enter': '请先输入数值',
    'chk.number': '不是数字', 'chk.whole': '须为整数', 'chk.range': '数据超范围（{0}）', 'chk.choice': '不在可选范围内',
    'trend.values': '数值', 'trend.interval': '间隔（毫秒）', 'trend.start': '开始', 'trend.stop': '停止', 'trend.pause': '暂停',
    'trend.resume': '继续', 'trend.clear': '清除', 'trend.csv': '下载 CSV', 'trend.pick': '请先选择数值。',
    'trend.badInterval': '间隔：50~60000 毫秒。', 'trend.running': '运行中：{0} 次读取，{1} 次无应答',
    'trend.stopped': '已停止：{0} 次读取', 'trend.paused': '已暂停（仍在读取）',
    'trend.zoomHint': '拖动放大，双击还原。无应答的读取和趋势停止的时间显示为空缺；设定值画成阶梯线。每条曲线只有一个单位：改变单位会开始一条新曲线。',
    'trend.png': '下载 PNG', 'trend.record': '在服务器上记录', 'trend.recordStop': '停止记录',
    'trend.recording': '正在记录到 {0}', 'trend.recordWaits': '记录中：下一次读取时在 {0} 中建立文件',
    'trend.recordNoDir': '在服务器上记录需要一个文件夹：用 --record-dir 文件夹 启动 kv31ctl serve。',
    'trend.recordEnded': '记录已停止：{0}', 'trend.recorded': '已记录到 {0}',
    'trend.gap.stopped': '已停止', 'trend.gap.no reply': '无应答', 'trend.gap.lost': '通讯口丢失',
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
const TREND_ROWS_KEPT = 90000; // above the server's 86400, so a reload shows all it keeps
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

async function api(path, options = {}) {
  const init = { credentials: 'same-origin', headers: {}, ...options };
  if (options.json !== undefined) {
    init.method = init.method || 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.json);
    delete init.json;
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, { error: t('state.server') });
  }
  const text = await response.text();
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
  if (name === 'trend') {
    // Drawn now that it has its width.
    if (chart)
      chart.resize();
    drawTrend();
  }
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

function renderLine() {
  const name = lineStateName();
  $('line').className = 'line ' + (name === 'server' ? 'error' : name);
  $('line-state').textContent = t('state.' + name);
  const parts = [];
  if (lineState && lineState.open) {
    parts.push(lineState.device && lineState.device !== lineState.port ? `${lineState.port} (${lineState.device})` : String(lineState.port));
    if (!/^(rtu\+)?tcp:/.test(String(lineState.port)))
      parts.push(`${lineState.baud} ${framing(lineState)}`);
    parts.push(t('line.station', lineState.station));
  }
  $('line-detail').textContent = parts.join(' · ');
  const open = !!(lineState && lineState.open);
  $('open').disabled = open;
  $('close').disabled = !open;
  $('scan').disabled = open;
  for (const id of ['read-all', 'restart', 'reset', 'dump', 'apply'])
    $(id).disabled = !open;
  renderTrendButtons();
}

function setState(state) {
  lineState = state;
  serverGone = false;
  if (state && state.unit && !localStorage.getItem('kv31.unit') && offersUnit(state.unit))
    $('unit').value = state.unit;
  if (state && state.open) {
    $('baud').value = String(state.baud);
    $('parity').value = state.parity;
    $('stop').value = String(state.stop);
  }
  if (state && state.station !== undefined && (state.open || !$('station').value))
    $('station').value = String(state.station);
  if (state && 'listening' in state)
    listening = !!state.listening;
  if (state && 'trend' in state)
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
  try {
    setState(await api('/api/disconnect', { method: 'POST' }));
  } catch (e) {
    show($('conn-error'), e.message);
  }
  loadPorts();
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
    show($('module-error'), t('mod.notOpen'));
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
    show(r.why, t('mod.notOpen'));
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

async function command(path, question, done) {
  if (!(await confirmAction(question)))
    return;
  try {
    await api(path, { method: 'POST' });
    pending.clear();
    markPending(pending);
    show($('module-error'), '');
    showNotice(done);
    setTimeout(() => showNotice(''), 4000);
  } catch (e) {
    show($('module-error'), e.message);
  }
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
  $('restart').addEventListener('click', () => command('/api/restart', t('mod.confirmRestart'), t('mod.restarted')));
  $('reset').addEventListener('click', () => command('/api/reset', t('mod.confirmReset'), t('mod.resetDone')));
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
// The server keeps the trend's readings: the page draws what GET /api/trend gives, then each
// `reading` event. Each line is one value in one unit ("output1 [V]"); a reading in another
// unit starts another line. A reading without values (no answer, the port lost, the trend
// stopped) is a row of nulls, a gap in every line, that says why.
let chart = null;
let trendColumns = [];      // the lines: {key, name, unit}
let trendRows = [];         // [Date, value per line]; a gap row carries .gap
// The chart draws one line per value: readings of it in another unit (counts before a switch
// to V) are converted into the unit it has now, so no axis mixes counts and volts. The CSV
// keeps each unit's column as read.
let chartLines = [];        // {key, name, unit, sources: [[column, factor]]}
let chartRows = [];         // [Date, value per chart line], one for each of trendRows
let trendRunning = false;
let trendPlan = null;       // the running trend: names, interval_ms, units by name
let trendPaused = false;
let trendGaps = 0;          // readings without an answer
let trendReadings = 0;      // readings with values
let trendLoaded = false;    // the server's history is in; readings before it wait
let trendEarly = [];
let trendRecording = null;  // GET /api/trend's recording
let redrawQueued = false;
let chartPointer = null;    // where the pointer is over the chart, for the readout

function trendCandidates() {
  return names.filter((p) => canRead(p) && /^(output\d+|power-on\d+|temperature|value\d+|raw\d+)$/.test(p.name)).map((p) => p.name);
}

function buildTrendChoices() {
  const box = $('trend-names');
  box.replaceChildren();
  const saved = (localStorage.getItem('kv31.trend') || '').split(',').filter(Boolean);
  const chosen = new Set(trendPlan ? trendPlan.names : saved.length ? saved : TREND_DEFAULT);
  for (const n of trendCandidates()) {
    const c = el('input', { type: 'checkbox', value: n });
    c.checked = chosen.has(n);
    box.append(el('label', { class: 'check', title: labelOf(n) }, c, n));
  }
}

// The unit a value is read in for the trend: as the Module tab shows it (an output in V, mA or
// counts); the server's word for it ("raw" for counts).
function trendUnitOf(name) {
  const fallback = $('unit') ? $('unit').value : 'raw';
  const u = typeof unitOf === 'function' ? unitOf(name) : fallback;
  if (u === 'counts')
    return 'raw';
  return ['raw', 'V', 'mA'].includes(u) ? u : fallback;
}

function trendUnitsFor(list) {
  const units = {};
  for (const n of list) {
    const p = entryOf(n);
    if (p && hasUnits(p))
      units[n] = trendUnitOf(n);
  }
  return units;
}

function renderTrendButtons() {
  const open = !!(lineState && lineState.open);
  $('trend-start').disabled = !open || trendRunning;
  $('trend-stop').disabled = !trendRunning;
  $('trend-pause').textContent = t(trendPaused ? 'trend.resume' : 'trend.pause');
  $('trend-pause').classList.toggle('active', trendPaused);
  $('trend-pause').disabled = !trendRunning && !trendPaused;
  $('trend-csv').disabled = !trendRows.length;
  $('trend-png').disabled = !trendRows.length;
  const rec = trendRecording;
  $('trend-record').textContent = t(rec && rec.on ? 'trend.recordStop' : 'trend.record');
  $('trend-record').classList.toggle('active', !!(rec && rec.on));
  $('trend-record').disabled = !rec || !rec.dir;
  let text = '';
  if (rec && !rec.dir)
    text = t('trend.recordNoDir');
  else if (rec && rec.on)
    text = rec.file ? t('trend.recording', rec.file) : t('trend.recordWaits', rec.dir);
  else if (rec && rec.error)
    text = t('trend.recordEnded', rec.error);
  else if (rec && rec.file)
    text = t('trend.recorded', rec.file);
  $('trend-record-status').textContent = text;
  $('trend-record-status').classList.toggle('error', !!(rec && rec.error));
}

function renderTrendStatus() {
  let text = '';
  if (trendRunning)
    text = t('trend.running', trendReadings, trendGaps);
  else if (trendRows.length)
    text = t('trend.stopped', trendReadings);
  if (trendPaused)
    text += (text ? ' · ' : '') + t('trend.paused');
  $('trend-status').textContent = text;
  $('trend-status').dataset.running = String(trendRunning);
}

function resetTrendData() {
  trendColumns = [];
  trendRows = [];
  chartLines = [];
  chartRows = [];
  trendGaps = 0;
  trendReadings = 0;
  if (chart) {
    chart.destroy();
    chart = null;
  }
  $('chart-legend').replaceChildren();
  $('chart-readout').hidden = true;
}

// The trend the state document tells of (another tab or a script may have started or stopped
// it); nothing when none runs.
function adoptTrend(trend) {
  trendRunning = !!(trend && trend.names);
  if (!trendRunning) {
    trendPlan = null;
  } else {
    if (!trendPlan || trendPlan.names.join(',') !== trend.names.join(',') || trendPlan.interval_ms !== trend.interval_ms)
      trendPlan = { names: trend.names, interval_ms: trend.interval_ms, units: (trendPlan && trendPlan.units) || {} };
    for (const c of $('trend-names').querySelectorAll('input'))
      c.checked = trend.names.includes(c.value);
    if (trend.interval_ms)
      $('trend-interval').value = String(trend.interval_ms);
  }
  renderTrendButtons();
  renderTrendStatus();
}

async function postTrend(list, interval) {
  const units = trendUnitsFor(list);
  const state = await api('/api/trend', { json: { names: list, interval_ms: interval, unit: trendUnitOf(list[0]), units } });
  trendPlan = { names: list, interval_ms: interval, units };
  if (state && state.trend)
    adoptTrend(state.trend);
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
    await postTrend(list, interval);
    trendPaused = false;
  } catch (e) {
    show($('trend-error'), e.message);
  }
  renderTrendButtons();
  renderTrendStatus();
}

async function stopTrend() {
  try {
    adoptTrend((await api('/api/trend', { method: 'DELETE' })).trend);
  } catch (e) {
    show($('trend-error'), e.message);
  }
}

// A unit changed on the Module tab while the trend runs: the trend goes on in the new unit
// (the server starts a new line for it).
async function followTrendUnits() {
  if (!trendRunning || !trendPlan)
    return;
  const units = trendUnitsFor(trendPlan.names);
  if (JSON.stringify(units) === JSON.stringify(trendPlan.units || {}))
    return;
  try {
    await postTrend(trendPlan.names, trendPlan.interval_ms);
  } catch (e) {
    show($('trend-error'), e.message);
  }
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

function seriesKey(name, unit) {
  return unit ? `${name} [${unit}]` : name;
}

// The column of a line, added (with nulls in the rows before) when it is new.
function columnOf(name, unit) {
  const key = seriesKey(name, unit);
  let i = trendColumns.findIndex((c) => c.key === key);
  if (i < 0) {
    trendColumns.push({ key, name, unit });
    for (const r of trendRows)
      r.push(null);
    i = trendColumns.length - 1;
    planChartLines();
  }
  return i;
}

// The factor from a value in unit `from` to unit `to` (the scales GET /api/names gives for
// each unit), or nothing when the value has no such units.
function unitFactor(name, from, to) {
  if (from === to)
    return 1;
  const ranges = (entryOf(name) || {}).ranges || {};
  const scale = (unit) => Object.values(ranges).find((r) => r.unit === unit && r.scale);
  const a = scale(from);
  const b = scale(to);
  return a && b ? b.scale / a.scale : null;
}

// One chart line per value in its latest unit, its other units' columns converted into it
// (a value whose units cannot be converted keeps a line per unit).
function planChartLines() {
  const lines = [];
  for (let i = trendColumns.length - 1; i >= 0; i--) {
    const c = trendColumns[i];
    const line = lines.find((l) => l.name === c.name && unitFactor(c.name, c.unit, l.unit) !== null);
    if (line)
      line.sources.push([i, unitFactor(c.name, c.unit, line.unit)]);
    else
      lines.push({ key: c.key, name: c.name, unit: c.unit, sources: [[i, 1]] });
  }
  // In the order the values first came.
  lines.sort((x, y) => Math.min(...x.sources.map((q) => q[0])) - Math.min(...y.sources.map((q) => q[0])));
  chartLines = lines;
  chartRows = trendRows.map(chartRowOf);
  if (chart) {
    chart.destroy();
    chart = null;
  }
}

function chartRowOf(row) {
  const out = [row[0]];
  for (const line of chartLines) {
    let v = null;
    for (const [i, factor] of line.sources)
      if (row[i + 1] !== null && row[i + 1] !== undefined) {
        v = factor === 1 ? row[i + 1] : Number((row[i + 1] * factor).toPrecision(12));
        break;
      }
    out.push(v);
  }
  return out;
}

function addTrendRow(when, values, gap) {
  const row = [when, ...trendColumns.map(() => null)];
  for (const [i, v] of values)
    row[i + 1] = v;
  if (gap)
    row.gap = gap;
  // Rows stay in time order (a reading may come while the history loads).
  const last = trendRows[trendRows.length - 1];
  if (last && last[0] > when)
    return;
  trendRows.push(row);
  chartRows.push(chartRowOf(row));
  if (!gap)
    trendReadings += 1;
  else if (gap !== 'stopped')
    trendGaps += 1;
}

function onReading(r) {
  if (!trendLoaded) {
    trendEarly.push(r);
    return;
  }
  const when = r.time ? new Date(r.time) : new Date();
  if (r.values) {
    const units = r.units || {};
    // The lines in the order the trend names them (an event's object may come sorted).
    const order = trendPlan ? trendPlan.names.filter((n) => n in r.values) : [];
    const rest = Object.keys(r.values).filter((n) => n !== 'restart_pending' && !order.includes(n));
    const values = [];
    for (const n of [...order, ...rest])
      values.push([columnOf(n, units[n] || ''), numberOf(r.values[n])]);
    addTrendRow(when, values, null);
    show($('trend-error'), r.error || '');
  } else {
    if (!trendRows.length)
      return;
    const gap = r.gap || 'no reply';
    if (gap !== 'stopped')
      show($('trend-error'), r.error || t('err.noReply'));
    addTrendRow(when, [], gap);
  }
  trimTrend();
  renderTrendButtons();
  renderTrendStatus();
  if (!trendPaused)
    queueRedraw();
}

function trimTrend() {
  if (trendRows.length <= TREND_ROWS_KEPT)
    return;
  chartRows.splice(0, trendRows.length - TREND_ROWS_KEPT);
  for (const r of trendRows.splice(0, trendRows.length - TREND_ROWS_KEPT)) {
    if (!r.gap)
      trendReadings -= 1;
    else if (r.gap !== 'stopped')
      trendGaps -= 1;
  }
}

// The server's history, then the readings that came meanwhile.
async function loadTrend() {
  trendLoaded = false;
  try {
    const h = await api('/api/trend');
    resetTrendData();
    for (const seg of h.segments || []) {
      const cols = (seg.series || []).map((s) => columnOf(s.name, s.unit));
      for (const r of seg.readings || []) {
        const when = new Date(r[0]);
        if (typeof r[1] === 'string') {
          addTrendRow(when, [], r[1]);
        } else {
          addTrendRow(when, cols.map((c, i) => [c, r[i + 1]]), null);
        }
      }
    }
    trendRecording = h.recording || null;
    if (h.trend) {
      trendPlan = { names: h.trend.names, interval_ms: h.trend.interval_ms, units: h.trend.units || {} };
      adoptTrend(h.trend);
      buildTrendChoices();
    } else {
      adoptTrend(null);
    }
  } catch (e) {
    show($('trend-error'), e.message);
  }
  trendLoaded = true;
  const last = trendRows.length ? trendRows[trendRows.length - 1][0].getTime() : -Infinity;
  for (const r of trendEarly.splice(0))
    if (new Date(r.time).getTime() > last)
      onReading(r);
  trimTrend();
  renderTrendButtons();
  renderTrendStatus();
  queueRedraw();
}

// The recording as an event or an answer tells it; an answer that comes after a newer event
// (the file named meanwhile) is older and is left aside.
function onRecord(rec) {
  if (trendRecording && rec && rec.changes < trendRecording.changes)
    return;
  trendRecording = rec;
  renderTrendButtons();
}

async function toggleRecording() {
  const on = !(trendRecording && trendRecording.on);
  try {
    onRecord(await api('/api/trend/record', { json: { on } }));
  } catch (e) {
    show($('trend-error'), e.message);
  }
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

// Set values change in steps: an output or its power-on value is drawn as one.
function isSetValue(name) {
  return /^(output|power-on)\d+$/.test(name);
}

function chartOptions() {
  // The set values' unit on the left axis (else the first line's), any other on the right.
  const first = chartLines.find((l) => isSetValue(l.name)) || chartLines[0];
  const units = [...new Set([first ? first.unit : '', ...chartLines.map((l) => l.unit)])];
  const series = {};
  for (const l of chartLines)
    series[l.key] = { stepPlot: isSetValue(l.name), axis: l.unit === units[0] ? 'y' : 'y2' };
  return {
    labels: ['time', ...chartLines.map((l) => l.key)],
    series,
    ylabel: units[0] || '',
    y2label: units.slice(1).filter(Boolean).join(', '),
    axes: {
      x: { axisLabelFormatter: clockText, valueFormatter: (ms) => clockText(new Date(ms)), axisLabelWidth: 96, pixelsPerLabel: 110 },
      y2: { independentTicks: true, drawGrid: false },
    },
  };
}

function drawTrend() {
  // A chart drawn while its tab is hidden would have no width: it is drawn when shown.
  if (!chartRows.length || typeof Dygraph === 'undefined' || $('tab-trend').hidden) {
    $('chart').dataset.points = String(trendRows.length);
    return;
  }
  if (!chart) {
    // dygraphs' own legend writes HTML with style attributes, which the page's
    // Content-Security-Policy refuses: the page shows its own legend as text instead.
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((plugin) => plugin !== Dygraph.Plugins.Legend);
    chart = new Dygraph($('chart'), chartRows, {
      ...chartOptions(),
      connectSeparatedPoints: false,
      drawPoints: true,
      pointSize: 1.5,
      strokeWidth: 1.5,
      legend: 'never',
      labelsUTC: false,
      highlightCallback: (event, x, points) => showLegend(x, points),
      unhighlightCallback: () => showLegend(null, null),
      gridLineColor: '#e6e9ed',
      axisLineColor: '#aab4be',
    });
  } else {
    chart.updateOptions({ file: chartRows });
  }
  $('chart').dataset.points = String(trendRows.length);
  $('chart').dataset.width = String(chart.getArea().w);
  showLegend(null, null);
  showReadout();
}

// hh:mm:ss on the time axis, with milliseconds where a tick falls between seconds.
function clockText(d) {
  const two = (x) => String(x).padStart(2, '0');
  const ms = d.getMilliseconds();
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` + (ms ? '.' + String(ms).padStart(3, '0') : '');
}

function valueText(v) {
  return v === null || v === undefined ? '—' : String(Number(v.toPrecision(6)));
}

// The legend as text: the highlighted reading, or the latest one.
function showLegend(x, points) {
  const box = $('chart-legend');
  box.replaceChildren();
  if (!chart || !trendRows.length)
    return;
  const colors = chart.getColors();
  // The latest reading with values (not the gap of a stop after it).
  let last = trendRows.length - 1;
  while (last > 0 && trendRows[last].gap)
    last -= 1;
  let row = chartRows[last];
  if (x !== null && points && points.length)
    row = chartRows[rowIndexNear(x)] || row;
  box.append(el('span', { text: clockText(row[0]) }));
  chartLines.forEach((c, i) => {
    const swatch = el('span', { class: 'swatch' });
    swatch.style.background = colors[i];
    box.append(el('span', null, swatch, `${c.key} ${valueText(row[i + 1])}`));
  });
}

// The index of the reading nearest a time (rows are in time order).
function rowIndexNear(ms) {
  let lo = 0;
  let hi = trendRows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (trendRows[mid][0].getTime() < ms)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo > 0 && Math.abs(trendRows[lo - 1][0].getTime() - ms) < Math.abs(trendRows[lo][0].getTime() - ms))
    lo -= 1;
  return lo;
}

// A readout beside the pointer: the reading under it, kept up to date while readings come.
function showReadout() {
  const box = $('chart-readout');
  if (!chart || !chartPointer || !trendRows.length) {
    box.hidden = true;
    return;
  }
  const at = rowIndexNear(chart.toDataXCoord(chartPointer.x));
  const near = trendRows[at];
  const row = chartRows[at];
  const colors = chart.getColors();
  const lines = [el('div', { class: 'time', text: clockText(row[0]) })];
  if (near.gap)
    lines.push(el('div', { text: t('trend.gap.' + near.gap) }));
  else
    chartLines.forEach((c, i) => {
      if (row[i + 1] === null || row[i + 1] === undefined)
        return;
      const swatch = el('span', { class: 'swatch' });
      swatch.style.background = colors[i];
      lines.push(el('div', null, swatch, `${c.key} ${valueText(row[i + 1])}`));
    });
  box.replaceChildren(...lines);
  box.hidden = false;
  // Beside the pointer, on the side with room.
  const wrap = $('chart').getBoundingClientRect();
  const left = chartPointer.x + 14 + box.offsetWidth > wrap.width ? chartPointer.x - 14 - box.offsetWidth : chartPointer.x + 14;
  box.style.left = $('chart').offsetLeft + Math.max(0, left) + 'px';
  box.style.top = $('chart').offsetTop + Math.max(0, chartPointer.y - box.offsetHeight / 2) + 'px';
}

// Local time as spreadsheets read it, 2026-12-15 04:19:33.227, as the axis shows it.
function spreadsheetTime(d) {
  const two = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.`
    + String(d.getMilliseconds()).padStart(3, '0');
}

// The browser's offset from UTC at a time: UTC+08:00.
function utcOffsetText(d) {
  const minutes = -d.getTimezoneOffset();
  const two = (x) => String(x).padStart(2, '0');
  return `UTC${minutes < 0 ? '-' : '+'}${two(Math.floor(Math.abs(minutes) / 60))}:${two(Math.abs(minutes) % 60)}`;
}

function csvCell(text) {
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

// The CSV of what is drawn: times in local time as on the axis (the offset in the header),
// each column a line with its unit, and a gap's row saying why.
function trendCsv() {
  const first = trendRows.length ? trendRows[0][0] : new Date();
  const lines = [[`time (${utcOffsetText(first)})`, ...trendColumns.map((c) => csvCell(c.key)), 'gap'].join(',')];
  for (const r of trendRows)
    lines.push([spreadsheetTime(r[0]), ...r.slice(1).map((v) => (v === null || v === undefined ? '' : String(v))), r.gap || ''].join(','));
  return lines.join('\r\n') + '\r\n';
}

// The chart as a PNG: its canvases with the axes' labels and the legend written on.
function trendPng() {
  if (!chart)
    return;
  const box = $('chart');
  const rect = box.getBoundingClientRect();
  const legend = $('chart-legend');
  const scale = window.devicePixelRatio || 1;
  const height = rect.height + 28;
  const canvas = el('canvas', { width: Math.round(rect.width * scale), height: Math.round(height * scale) });
  const ctx = canvas.getContext('2d');
  ctx.scale(scale, scale);
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, rect.width, height);
  for (const c of box.querySelectorAll('canvas')) {
    const r = c.getBoundingClientRect();
    ctx.drawImage(c, r.left - rect.left, r.top - rect.top, r.width, r.height);
  }
  ctx.fillStyle = '#1f2933';
  ctx.textBaseline = 'top';
  for (const label of box.querySelectorAll('.dygraph-axis-label, .dygraph-ylabel, .dygraph-y2label')) {
    const r = label.getBoundingClientRect();
    const style = getComputedStyle(label);
    ctx.font = `${style.fontSize} ${style.fontFamily}`;
    ctx.fillText(label.textContent, r.left - rect.left, r.top - rect.top);
  }
  ctx.font = '12px "DejaVu Sans Mono", monospace';
  ctx.fillText([...legend.children].map((s) => s.textContent).join('   '), 4, rect.height + 8);
  canvas.toBlob((blob) => {
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: `kv31-trend-${stamp()}.png` });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }, 'image/png');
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
  $('trend-clear').addEventListener('click', async () => {
    try {
      await api('/api/trend/history', { method: 'DELETE' });
    } catch (e) {
      show($('trend-error'), e.message);
    }
    resetTrendData();
    renderTrendButtons();
    renderTrendStatus();
  });
  $('trend-csv').addEventListener('click', () => download(`kv31-trend-${stamp()}.csv`, trendCsv(), 'text/csv'));
  $('trend-png').addEventListener('click', trendPng);
  $('trend-record').addEventListener('click', toggleRecording);
  $('chart').addEventListener('mousemove', (e) => {
    const r = $('chart').getBoundingClientRect();
    chartPointer = { x: e.clientX - r.left, y: e.clientY - r.top };
    showReadout();
  });
  $('chart').addEventListener('mouseleave', () => {
    chartPointer = null;
    showReadout();
  });
  // The chart follows its card's width (a window resized, a phone turned).
  if (typeof ResizeObserver !== 'undefined')
    new ResizeObserver(() => {
      if (chart && !$('tab-trend').hidden)
        chart.resize();
    }).observe($('chart-wrap'));
  // A unit switched anywhere on the page: the running trend follows it.
  document.addEventListener('change', (e) => {
    if (!e.target.closest || !e.target.closest('#tab-trend'))
      followTrendUnits();
  });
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
  on('record', onRecord);
  on('monitor', addMonitor);
  on('scan', onScan);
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
    if (serverGone) {
      refreshState();
      loadTrend(); // the readings missed meanwhile, or a server started anew
    }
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
  const wanted = location.hash.slice(1);
  showTab(open ? (TABS.includes(wanted) ? wanted : 'module') : 'connection');
  await loadNames();
  applyLanguage();
  listenToServer();
  loadTrend();
  loadPorts();
  loadTraffic();
  if (open)
    readAll();
  document.body.dataset.ready = 'true';
}

start();
