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
    'port.ok': 'ok', 'port.busy': 'busy', 'port.permission': 'no permission', 'port.missing': 'missing', 'port.unusable': 'unusable',
    'parity.none': 'None', 'parity.odd': 'Odd', 'parity.even': 'Even',
    'conn.devicePath': 'Device path', 'conn.devicePathHint': 'A port the list does not show: /dev/ttyAMA0, /dev/serial/by-id/..., COM5; used instead of the selected port when given.',
    'conn.gateway': 'Gateway address', 'conn.gatewayHint': 'tcp://HOST:PORT (Modbus TCP) or rtu+tcp://HOST:PORT (RTU over TCP); used instead of a port when given.',
    'conn.settings': 'Line settings', 'conn.baud': 'Baud rate', 'conn.parity': 'Parity', 'conn.stop': 'Stop bits', 'conn.station': 'Station',
    'conn.open': 'Open', 'conn.close': 'Close', 'conn.scan': 'Find the module', 'conn.scanStart': 'Find',
    'conn.scanHint': 'Asks at each rate of the baud rate list ({0}), 9600 first, with each parity and stop bits, on the selected port or the device path typed (every port when none is chosen). Close the port first.',
    'conn.scanNone': 'No module answered. Next: check the module\'s power and the A/B wires (swap A and B when unsure), choose another port (or none, to search them all), or reset the module\'s line settings: open at 9600 8N1, station 1, and use Reset comms on the Module tab within 2 s of switching the module on.',
    'conn.framing': 'Framing', 'conn.use': 'Use', 'conn.noPorts': 'No serial port found.',
    'conn.scanning': 'Searching: port {0}, {1} baud', 'conn.scanDone': 'Search done: {0} found.', 'conn.needPort': 'Select a port, or enter a device path or a gateway address.',
    'conn.badStation': 'Station: {0} to {1}.',
    'mod.readAll': 'Read all', 'mod.counts': 'counts', 'mod.restart': 'Restart', 'mod.reset': 'Reset comms',
    'mod.read': 'Read', 'mod.write': 'Write', 'mod.pending': 'waits for restart', 'mod.readOnly': 'read only',
    'mod.reg': 'reg {0}', 'mod.inputs': 'Input module', 'mod.other': 'Other values',
    'mod.confirmRestart': 'Restart the module? New line settings take effect; the outputs go to their power-on values.',
    'mod.confirmReset': 'Reset the line settings to 9600 8N1, station 1? The module takes this only within 2 s of its power-on: after OK, switch the module off and on; the page repeats the reset until the module takes it.',
    'mod.restarted': 'The module was restarted.', 'mod.resetDone': 'Reset done', 'mod.notOpen': 'The port is not open!',
    'mod.restartedAt': 'The module was restarted; it answers at {0}.', 'mod.resetAt': 'Reset done: the module answers at {0}.',
    'mod.resetCancelled': 'Reset cancelled.',
    'mod.listening': 'The bus monitor is listening: nothing is sent. Stop listening first (at the top).',
    'mod.written': 'written', 'mod.enter': 'Enter a value first',
    'mod.unit': 'Unit', 'mod.nothingSent': 'nothing was sent', 'mod.notAsked': 'not asked', 'mod.readAt': 'read {0}',
    'mod.old': 'may have changed', 'mod.staleNote': 'The module may have changed since these values were read.',
    'mod.reading': 'Reading {0}/{1}: {2}', 'mod.stopped': 'Stopped: the module did not answer, so the rest was not asked.',
    'mod.live': 'Live', 'mod.counters': 'requests {0} · replies {1} · timeouts {2} · CRC errors {3}',
    'chk.number': 'not a number', 'chk.whole': 'a whole number', 'chk.range': 'outside {0}', 'chk.choice': 'not one of {0}',
    'chk.comma': 'write the decimals after a point: {0}', 'chk.negative': 'no negative values ({0})', 'chk.tenths': 'one decimal at most',
    'reg.title': 'Registers by address', 'reg.holding': 'holding (03/06)', 'reg.input': 'input (04)', 'reg.address': 'address',
    'reg.name': 'Register', 'reg.decimal': 'Decimal', 'reg.hex': 'Hex', 'reg.signed': 'Signed', 'reg.time': 'Read',
    'reg.hint': 'Any register by its address (decimal or 0x hex), as kv31ctl\'s reg:ADDR and in:ADDR; a write takes 0..65535, -32768..32767 or 0x0000..0xFFFF.',
    'reg.badAddress': 'an address is 0..65535 or 0x0000..0xFFFF', 'reg.badValue': 'a register takes 0..65535, -32768..32767 or 0x0000..0xFFFF',
    'reg.inputReadOnly': 'an input register is read only',
    'ws.save': 'Save workspace', 'ws.load': 'Load workspace', 'ws.bad': 'That is not a workspace of this page.',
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
    'traffic.records': 'Download records (JSON)', 'traffic.pcap': 'Capture for Wireshark (pcap)',
    'kind.request': 'request', 'kind.reply': 'reply', 'kind.exception': 'exception', 'kind.bad_crc': 'CRC error',
    'kind.exchange': 'exchange', 'kind.no reply': 'no reply', 'kind.broadcast': 'broadcast', 'kind.bad reply': 'corrupted reply',
    'kind.wrong reply': 'wrong reply', 'kind.unrequested': 'unrequested reply', 'kind.bad crc': 'CRC error', 'kind.noise': 'noise',
    'kind.gap': 'port away', 'kind.lost': 'port lost', 'kind.back': 'port back', 'kind.end': 'monitor ended',
    'files.save': 'Save the module\'s settings', 'files.saveHint': 'Reads every value and saves them as a JSON file that can be applied later.',
    'files.download': 'Download', 'files.apply': 'Apply a settings file',
    'files.applyHint': 'A JSON or INI file (NAME = VALUE lines). The preview shows what changes against the module; nothing is written before you confirm.',
    'files.applyButton': 'Apply', 'files.pick': 'Choose a file first.', 'files.saved': 'Saved {0}.',
    'files.ok': 'Applied.', 'files.failed': 'Not applied:', 'files.written': 'Written', 'files.notWritten': 'Not written', 'files.skipped': 'Skipped (read only)',
    'files.preview': 'Preview changes', 'files.takeLine': 'Take the station and line settings from the file too',
    'files.value': 'Value', 'files.now': 'On the module', 'files.inFile': 'In the file',
    'files.changes': '{0} values change.', 'files.nothingChanges': 'The module already holds every value of the file.',
    'files.unchanged': '{0} values are already as in the file.', 'files.kept': 'Kept as this module has it: {0} {1} (the file has {2}).',
    'files.applyN': 'Apply {0} changes', 'files.confirm': 'Write {0} values to the module?', 'files.keptNames': 'Kept from the module',
    'files.waits': 'Waits for the module\'s restart: {0} (Restart on the Module tab).',
    'dlg.cancel': 'Cancel', 'dlg.ok': 'OK',
    'err.token': 'The access token was refused: open the address kv31ctl serve printed again.',
    'err.noReply': 'no answer',
  },
  zh: {
    'tab.connection': '通讯口', 'tab.module': '模块', 'tab.trend': '趋势', 'tab.traffic': '通讯记录', 'tab.files': '设置文件',
    'state.closed': '串口未打开', 'state.open': '已打开', 'state.silent': '模块无应答', 'state.lost': '适配器已断开',
    'state.reconnecting': '正在重连', 'state.listening': '监听中（不发送）', 'state.server': '服务器无响应',
    'line.station': '站地址 {0}',
    'conn.ports': '串口', 'conn.port': '通讯口', 'conn.device': '设备', 'conn.portState': '状态', 'conn.refresh': '刷新',
    'port.ok': '可用', 'port.busy': '被占用', 'port.permission': '无权限', 'port.missing': '不存在', 'port.unusable': '不可用',
    'parity.none': '无校验', 'parity.odd': '奇校验', 'parity.even': '偶校验',
    'conn.devicePath': '设备路径', 'conn.devicePathHint': '列表中没有的串口：/dev/ttyAMA0、/dev/serial/by-id/...、COM5；填写后代替所选串口使用。',
    'state.restarting': '正在重启', 'state.lostGateway': '网关已断开',
    'line.at': '站地址 {0}，{1}', 'line.through': '站地址 {0}（经 {1}）',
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
    'conn.gateway': '网关地址', 'conn.gatewayHint': 'tcp://主机:端口（Modbus TCP）或 rtu+tcp://主机:端口（RTU over TCP）；填写后代替串口使用。',
    'conn.settings': '通讯参数', 'conn.baud': '波特率', 'conn.parity': '校验', 'conn.stop': '停止位', 'conn.station': '站地址',
    'conn.open': '打开', 'conn.close': '关闭', 'conn.scan': '自动查找', 'conn.scanStart': '查找',
    'conn.scanHint': '在所选串口或填写的设备路径上，按波特率列表中的每个波特率（{0}，先 9600）和每种校验、停止位检测（未选择时检测所有串口）。请先关闭串口。',
    'conn.scanNone': '没有模块应答。下一步：检查模块电源和 A/B 接线（不确定时交换 A 和 B），选择其他串口（或不选，检测所有串口），或复位模块的通讯参数：以 9600 8N1、站地址 1 打开，在模块上电 2 秒内点击“模块”页的“复位通信参数”。',
    'conn.framing': '校验/停止位', 'conn.use': '使用', 'conn.noPorts': '未发现串口!',
    'conn.scanning': '开始检测: COM-{0}, 波特率 = {1}', 'conn.scanDone': '检测完成! 找到 {0} 个。', 'conn.needPort': '请先选择串口，或填写设备路径或网关地址。',
    'conn.badStation': '站地址：{0}~{1}。',
    'mod.readAll': '读取所有', 'mod.counts': 'AD值', 'mod.restart': '重启模块', 'mod.reset': '复位通信参数',
    'mod.read': '读取', 'mod.write': '写入', 'mod.pending': '重启后生效', 'mod.readOnly': '只读',
    'mod.reg': '地址 {0}', 'mod.inputs': '输入模块', 'mod.other': '其他',
    'mod.confirmRestart': '重启模块？新的通讯参数生效，输出回到上电值。',
    'mod.confirmReset': '将波特率，校验，停止位，站地址复位成9600，8 N 1 1？仅在模块上电2秒内有效：确定后请将模块断电再上电，页面会重复发送复位直到模块接受。',
    'mod.restarted': '模块已重启。', 'mod.resetDone': '复位成功', 'mod.notOpen': '串口未打开!',
    'mod.restartedAt': '模块已重启，现在在{0}应答。', 'mod.resetAt': '复位成功：模块现在在{0}应答。',
    'mod.resetCancelled': '已取消复位。',
    'mod.listening': '总线监视中，不发送数据。请先停止监听（页面顶部）。',
    'mod.written': '已写入', 'mod.enter': '请先输入数值',
    'mod.unit': '单位', 'mod.nothingSent': '未发送任何数据', 'mod.notAsked': '未读取', 'mod.readAt': '读取于 {0}',
    'mod.old': '可能已变化', 'mod.staleNote': '读取之后模块可能已变化。',
    'mod.reading': '正在读取 {0}/{1}：{2}', 'mod.stopped': '已停止：模块无应答，其余未读取。',
    'mod.live': '实时', 'mod.counters': '请求 {0} · 应答 {1} · 超时 {2} · CRC 错误 {3}',
    'chk.number': '不是数字', 'chk.whole': '须为整数', 'chk.range': '数据超范围（{0}）', 'chk.choice': '须为 {0} 之一',
    'chk.comma': '小数请用小数点：{0}', 'chk.negative': '不能为负数（{0}）', 'chk.tenths': '最多一位小数',
    'reg.title': '按地址读写寄存器', 'reg.holding': '保持寄存器（03/06）', 'reg.input': '输入寄存器（04）', 'reg.address': '地址',
    'reg.name': '寄存器', 'reg.decimal': '十进制', 'reg.hex': '十六进制', 'reg.signed': '有符号', 'reg.time': '读取时间',
    'reg.hint': '按地址（十进制或 0x 十六进制）读写任意寄存器，同 kv31ctl 的 reg:ADDR 和 in:ADDR；写入 0..65535、-32768..32767 或 0x0000..0xFFFF。',
    'reg.badAddress': '地址须为 0..65535 或 0x0000..0xFFFF', 'reg.badValue': '寄存器值须为 0..65535、-32768..32767 或 0x0000..0xFFFF',
    'reg.inputReadOnly': '输入寄存器只读',
    'ws.save': '保存工作区', 'ws.load': '载入工作区', 'ws.bad': '这不是本页面的工作区文件。',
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
    'traffic.records': '下载监视记录（JSON）', 'traffic.pcap': 'Wireshark 抓包文件（pcap）',
    'kind.request': '请求', 'kind.reply': '应答', 'kind.exception': '异常应答', 'kind.bad_crc': 'CRC 错误',
    'kind.exchange': '问答', 'kind.no reply': '无应答', 'kind.broadcast': '广播', 'kind.bad reply': '应答损坏',
    'kind.wrong reply': '应答不符', 'kind.unrequested': '未请求的应答', 'kind.bad crc': 'CRC 错误', 'kind.noise': '噪声',
    'kind.gap': '串口断开期间', 'kind.lost': '串口断开', 'kind.back': '串口恢复', 'kind.end': '监视结束',
    'files.save': '保存模块设置', 'files.saveHint': '读取所有数值并保存为 JSON 文件，以后可再写入。',
    'files.download': '下载', 'files.apply': '写入设置文件',
    'files.applyHint': 'JSON 或 INI 文件（名称 = 数值）。预览显示与模块当前值相比的变更；确认之前不写入任何数据。',
    'files.applyButton': '写入', 'files.pick': '请先选择文件。', 'files.saved': '已保存 {0}。',
    'files.ok': '写入完成。', 'files.failed': '未写入：', 'files.written': '已写入', 'files.notWritten': '未写入', 'files.skipped': '跳过（只读）',
    'files.preview': '预览变更', 'files.takeLine': '同时使用文件中的站地址和通讯参数',
    'files.value': '参数', 'files.now': '模块当前值', 'files.inFile': '文件中的值',
    'files.changes': '{0} 个参数将改变。', 'files.nothingChanges': '模块的参数已与文件一致。',
    'files.unchanged': '{0} 个参数已与文件一致。', 'files.kept': '保留本模块的设置：{0} {1}（文件中为 {2}）。',
    'files.applyN': '写入 {0} 个变更', 'files.confirm': '向模块写入 {0} 个参数？', 'files.keptNames': '保留模块原值',
    'files.waits': '重启模块后生效：{0}（在“模块”页重启）。',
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
  renderFrames();
  renderScanHint();
  if (document.body.dataset.ready === 'true')
    loadPorts();
  renderTrendStatus();
  renderModuleTexts();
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
  const query = location.hash.includes('?') ? location.hash.slice(location.hash.indexOf('?')) : '';
  if (location.hash !== '#' + name + query)
    history.replaceState(null, '', '#' + name + query);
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
  window.addEventListener('hashchange', () => showTab(location.hash.slice(1).split('?')[0]));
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
  for (const id of ['read-all', 'restart', 'reset', 'dump', 'apply'])
    $(id).disabled = !open;
  renderTrendButtons();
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
  noteLineChange(lineState, state);
  lineState = state;
  serverGone = false;
  if (state && state.counters)
    renderCounters(state.counters);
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
let offeredRates = [];

function fillRates(rates) {
  offeredRates = rates.slice();
  renderScanHint();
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
        el('td', null, radio), el('td', { text: port }),
        el('td', null, p.device || '', p.description ? el('div', { class: 'hint description', text: p.description }) : null),
        el('td', { class: 'state-' + String(p.state || '').replace(/\s+/g, '-'), data: { state: String(p.state || '') },
          text: [p.state ? t('port.' + p.state) : '', p.why || p.reason || p.fix].filter(Boolean).join(': ') }));
      tr.addEventListener('click', () => {
        selectedPort = port;
        $('gateway').value = '';
        $('device-path').value = '';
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

// The port to open or search: a gateway address or a device path typed, else the row chosen.
function portChoice() {
  return $('gateway').value.trim() || $('device-path').value.trim() || selectedPort;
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
    loadPorts();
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
  if (portChoice())
    request.ports = [portChoice()];
  // Every rate offered (43000 and 56000 too where this PC can set them), 9600 first.
  if (offeredRates.length)
    request.rates = [...offeredRates.filter((r) => r === 9600), ...offeredRates.filter((r) => r !== 9600)];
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
    const problems = Array.isArray(event.problems) ? event.problems : [];
    $('scan-status').textContent = event.error ? event.error
      : [t('conn.scanDone', found.length), found.length ? '' : t('conn.scanNone'), ...problems].filter(Boolean).join('\n');
    const body = $('scan-found').tBodies[0];
    body.replaceChildren();
    for (const m of found) {
      const use = el('button', { type: 'button', class: 'small', text: t('conn.use') });
      use.addEventListener('click', () => {
        selectedPort = String(m.port);
        $('gateway').value = '';
        $('device-path').value = '';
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

// What Find asks, in the words of the rates it asks (those of GET /api/ports).
function renderScanHint() {
  $('scan-hint').textContent = t('conn.scanHint', offeredRates.join(', '));
}

// The stations a module can be given, as the station register takes them (GET /api/names).
function stationRange() {
  const p = names.find((n) => n.name === 'station');
  return p ? rangeIn(p, 'raw') : null;
}

function initConnection() {
  $('ports-refresh').addEventListener('click', loadPorts);
  $('open').addEventListener('click', () => connect(portChoice(), lineSettings()));
  // One way to name the port at a time: a typed path or address stands for the chosen row.
  $('device-path').addEventListener('input', () => { if ($('device-path').value.trim()) $('gateway').value = ''; });
  $('gateway').addEventListener('input', () => { if ($('gateway').value.trim()) $('device-path').value = ''; });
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

function addressText(p) {
  if (p.address === undefined || p.address === null)
    return '';
  const a = typeof p.address === 'number' ? '0x' + p.address.toString(16).toUpperCase().padStart(4, '0') : String(p.address);
  return t('mod.reg', a);
}

function functionText(p) {
  return p.function !== undefined && p.function !== null ? 'function ' + String(p.function).padStart(2, '0') : '';
}

// ---- Units ---------------------------------------------------------------------------------
const UNIT_CHOICES = ['V', 'mA', 'raw'];

// The output channel a value with units belongs to (its group: output1, output2).
function channelOf(p) {
  if (p && p.group && /^output\d+$/.test(p.group.id))
    return p.group.id;
  const m = /(\d+)$/.exec((p && p.name) || '');
  return 'output' + (m ? m[1] : '1');
}

// The unit an output channel is shown and typed in: the user's choice for that channel, else
// the one serve was started with (--unit V or mA), else V. Counts only when asked for.
function channelUnit(channel) {
  const saved = localStorage.getItem('kv31.unit.' + channel);
  if (UNIT_CHOICES.includes(saved))
    return saved;
  if (lineState && (lineState.unit === 'V' || lineState.unit === 'mA'))
    return lineState.unit;
  return 'V';
}

function setChannelUnit(channel, unit) {
  localStorage.setItem('kv31.unit.' + channel, unit);
  const select = $('unit-' + channel);
  if (select)
    select.value = unit;
  for (const r of rows.values())
    if (hasUnits(r.p) && channelOf(r.p) === channel && r.input)
      r.input.placeholder = placeholderOf(r.p);
}

// The unit a value is shown in: an output's that of its channel ("V", "mA", or "raw" for
// counts), any other value's as GET /api/names gives it ("°C", "counts", "" for none).
function unitOf(name) {
  const p = entryOf(name);
  if (!p)
    return '';
  return hasUnits(p) ? channelUnit(channelOf(p)) : (p.unit || '');
}

// The one unit a request that takes a single one asks outputs in: the first output's of `list`.
function unitFor(list) {
  const n = list.find((x) => hasUnits(entryOf(x)));
  return n ? unitOf(n) : channelUnit('output1');
}

// What stands after a value: counts, °C, baud; nothing for a choice or an output in V or mA
// (its text carries the unit).
function unitSuffix(p) {
  if (hasUnits(p))
    return unitOf(p.name) === 'raw' ? t('mod.counts') : '';
  if (choiceNames(p).length || !p.unit)
    return '';
  return p.unit === 'counts' ? t('mod.counts') : p.unit;
}

// ---- Checking an entry ---------------------------------------------------------------------
// The names of a value's choices: names --json gives each as {"name", "value"}.
function choiceNames(p) {
  return Array.isArray(p.choices) ? p.choices.map((c) => (c !== null && typeof c === 'object' ? String(c.name) : String(c))) : [];
}

function decimalsOf(text) {
  const m = /\.(\d*)$/.exec(text);
  return m ? m[1].length : 0;
}

// What a row sends for its entry ({value}), or why it sends nothing ({why}). An output takes a
// number in its channel's unit, or one with its own unit as kv31ctl takes it: "5V", "5 V",
// "12.5 mA", "8000 counts".
function checkEntry(p, text) {
  text = text.trim();
  if (!text)
    return { why: t('mod.enter') };
  const choices = choiceNames(p);
  if (choices.length) {
    const hit = choices.find((c) => c.toLowerCase() === text.toLowerCase());
    return hit === undefined ? { why: t('chk.choice', choices.join(', ')) } : { value: /^-?\d+(\.\d+)?$/.test(String(hit)) ? Number(hit) : String(hit) };
  }
  let unit = hasUnits(p) ? unitOf(p.name) : 'raw';
  let number = text;
  if (hasUnits(p)) {
    const m = /^(.*?)\s*(v|ma|counts?)$/i.exec(text);
    if (m) {
      number = m[1];
      unit = { v: 'V', ma: 'mA' }[m[2].toLowerCase()] || 'raw';
    }
  }
  const range = rangeIn(p, unit);
  if (!range)
    return { value: text };
  if (/^[+-]?\d*,\d+$/.test(number))
    return { why: t('chk.comma', number.replace(',', '.')) };
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(number))
    return { why: t('chk.number') };
  const x = Number(number);
  const span = `${range.min}~${range.max}` + (hasUnits(p) && unit !== 'raw' ? ' ' + unit : '');
  if (x < 0 && range.min >= 0)
    return { why: t('chk.negative', span) };
  if (x < range.min || x > range.max)
    return { why: t('chk.range', span) };
  if (range.scale === 1 && !Number.isInteger(x))
    return { why: t('chk.whole') };
  if (range.scale === 0.1 && decimalsOf(number) > 1)
    return { why: t('chk.tenths') };
  if (hasUnits(p))
    return { value: unit === 'raw' ? x : number + unit };
  return { value: x };
}

// A refusal in the page: the value's name, why, and that nothing went to the module.
function refusal(name, why) {
  return `${name}: ${why}; ${t('mod.nothingSent')}`;
}

// ---- Rows and groups -----------------------------------------------------------------------
function makeRow(p) {
  const shown = el('span', { class: 'shown stale', text: '—' });
  const unit = el('span', { class: 'unit', text: unitSuffix(p) });
  const why = el('div', { class: 'why', hidden: true });
  const pendingMark = el('span', { class: 'pending', hidden: true, data: { t: 'mod.pending' }, text: t('mod.pending') });
  const name = el('div', { class: 'name' },
    el('span', { class: 'label', data: { label: p.name }, text: labelOf(p.name), title: helpOf(p.name) }),
    el('small', { text: p.name + (addressText(p) ? ' · ' + addressText(p) : ''), title: functionText(p) }));
  const value = el('div', null, shown, unit, pendingMark);
  let input = null;
  const edit = el('div', { class: 'edit' });
  if (canWrite(p)) {
    if (choiceNames(p).length) {
      // Blank until the module's value is known: its first choice would look like a reading.
      input = el('select', { 'aria-label': p.name }, el('option', { value: '', text: '' }));
      for (const c of choiceNames(p))
        input.append(el('option', { value: c, text: c }));
      input.value = '';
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
  rows.set(p.name, { p, row, shown, unit, why, input, pendingMark, group: p.group ? p.group.id : '' });
  return row;
}

function placeholderOf(p) {
  const unit = hasUnits(p) ? unitOf(p.name) : 'raw';
  const r = rangeIn(p, unit);
  if (!r)
    return '';
  return `${r.min}~${r.max}` + (hasUnits(p) ? ' ' + unitText(unit) : p.unit && p.unit !== 'counts' ? ' ' + p.unit : '');
}

function unitText(unit) {
  return unit === 'raw' ? t('mod.counts') : unit;
}

// The switch of an output channel's unit, in its group's heading.
function unitSwitch(channel) {
  const select = el('select', { id: 'unit-' + channel, class: 'unit-switch', 'aria-label': channel });
  for (const u of UNIT_CHOICES)
    select.append(el('option', u === 'raw' ? { value: u, data: { t: 'mod.counts' }, text: t('mod.counts') } : { value: u, text: u }));
  select.value = channelUnit(channel);
  select.addEventListener('change', () => {
    setChannelUnit(channel, select.value);
    saveWorkspaceToUrl();
    const shownNames = [...rows.keys()].filter((n) => hasUnits(rows.get(n).p) && channelOf(rows.get(n).p) === channel);
    for (const n of shownNames)
      rows.get(n).unit.textContent = unitSuffix(rows.get(n).p);
    if (lineState && lineState.open)
      readNames(shownNames.filter((n) => !rows.get(n).shown.classList.contains('stale')));
  });
  return el('label', { class: 'field inline unit-field' }, el('span', { data: { t: 'mod.unit' }, text: t('mod.unit') }), select);
}

// The values in their groups (GET /api/names: the window's grouping), each group and each
// value in its order; the groups the window keeps out of view folded under the input module.
// Each group says when it was read; an output channel's has its unit switch.
function buildGroups() {
  const container = $('groups');
  container.replaceChildren();
  rows.clear();
  groupReads.clear();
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
      const box = el('section', { class: 'group' + (id ? '' : ' wide'), id: 'group-' + (id || 'other') });
      const head = el('div', { class: 'group-head' }, el('h2', { data: { group: id }, text: groupTitle(id) }),
        el('small', { class: 'read-at', id: 'read-at-' + (id || 'other') }));
      if (/^output\d+$/.test(id))
        head.append(unitSwitch(id));
      box.append(head);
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
  container.append(buildRegisters());
}

function namesIn(node) {
  return [...node.querySelectorAll('.value-row')].map((r) => r.id.slice(4)).filter((n) => rows.has(n) && canRead(rows.get(n).p));
}

// Every value back to unknown, and the typed entries cleared (they belong to the module before).
function clearValues() {
  for (const r of rows.values()) {
    r.shown.textContent = '—';
    r.shown.className = 'shown stale';
    show(r.why, '');
    if (r.input) {
      r.input.value = '';
      r.input.classList.remove('bad');
    }
  }
  groupReads.clear();
  renderReadTimes();
  if ($('reg-table'))
    $('reg-table').tBodies[0].replaceChildren();
}

// ---- When values were read -----------------------------------------------------------------
const groupReads = new Map(); // group id -> { at: Date, old: bool }

function clockOf(d) {
  const two = (x) => String(x).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function renderReadTimes() {
  for (const e of document.querySelectorAll('#groups .read-at')) {
    const id = e.id.slice('read-at-'.length);
    const read = groupReads.get(id === 'other' ? '' : id);
    e.textContent = read ? t('mod.readAt', clockOf(read.at)) + (read.old ? ' · ' + t('mod.old') : '') : '';
    e.classList.toggle('old', !!(read && read.old));
  }
  const old = [...groupReads.values()].some((r) => r.old);
  $('stale-note').hidden = !old;
}

// The module may have changed since its values were read (a restart, an apply, the line's
// settings or state changed): every value shown is marked old until it is read again.
function markOld() {
  for (const r of rows.values())
    if (!r.shown.classList.contains('stale'))
      r.shown.classList.add('old');
  for (const read of groupReads.values())
    read.old = true;
  renderReadTimes();
}

const LINE_KEYS = ['open', 'state', 'port', 'baud', 'parity', 'stop', 'station'];

// A state document against the one before it: values old where the line changed, typed
// entries gone where another module may answer (another port or station).
function noteLineChange(before, after) {
  if (!before || !after)
    return;
  const changed = LINE_KEYS.filter((k) => before[k] !== after[k]);
  if (!changed.length)
    return;
  if (changed.includes('port') || changed.includes('station')) {
    for (const r of rows.values())
      if (r.input)
        r.input.value = '';
    // A preview told what would change on the module before: it says nothing of this one.
    previewed = null;
    $('apply-preview').hidden = true;
  }
  markOld();
}

function renderCounters(c) {
  if (!c)
    return;
  $('counters').textContent = t('mod.counters', c.requests ?? 0, c.replies ?? 0, c.timeouts ?? 0, c.crc_errors ?? 0);
}

// ---- Reading -------------------------------------------------------------------------------
function showValue(name, value) {
  const r = rows.get(name);
  if (!r)
    return;
  r.shown.className = 'shown';
  r.shown.textContent = value === null || value === undefined ? '—' : String(value);
  r.unit.textContent = unitSuffix(r.p);
  if (r.input && r.input.tagName === 'SELECT')
    r.input.value = value !== null && value !== undefined && choiceNames(r.p).includes(String(value)) ? String(value) : '';
}

function blankValue(name) {
  const r = rows.get(name);
  if (!r)
    return;
  r.shown.className = 'shown stale';
  r.shown.textContent = '—';
}

function markNotAsked(name) {
  const r = rows.get(name);
  if (!r)
    return;
  r.shown.className = 'shown stale notasked';
  r.shown.textContent = t('mod.notAsked');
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

// The group times after a read: each group read now, old while any of its values is.
function noteRead(list) {
  const now = new Date();
  for (const id of new Set(list.map((n) => rows.get(n).group)))
    groupReads.set(id, { at: now, old: [...rows.values()].some((r) => r.group === id && r.shown.classList.contains('old')) });
  renderReadTimes();
}

let readsRunning = 0;

// Reads names (unreadable ones left out), one request for each unit the outputs among them are
// shown in, and shows each value where it belongs. A read that gets no answer says so in the
// value's place, with how it was asked, and ends the reading: the names not asked say so.
// Answers 'ok', 'silent' (no reply: stop asking), 'failed' or 'closed'.
async function readNames(list) {
  list = list.filter((n) => rows.has(n) && canRead(rows.get(n).p));
  if (!list.length)
    return 'ok';
  if (!lineState || !lineState.open) {
    show($('module-error'), noLineText() + ' ' + t('mod.nothingSent'));
    return 'closed';
  }
  show($('module-error'), '');
  const parts = new Map();
  for (const n of list) {
    const unit = hasUnits(rows.get(n).p) ? unitOf(n) : '';
    if (!parts.has(unit))
      parts.set(unit, []);
    parts.get(unit).push(n);
  }
  // Names without units go with the first part.
  if (parts.has('') && parts.size > 1) {
    const plain = parts.get('');
    parts.delete('');
    parts.values().next().value.unshift(...plain);
  }
  const batches = [...parts.entries()];
  readsRunning += 1;
  try {
    for (let i = 0; i < batches.length; i += 1) {
      const [unit, batch] = batches[i];
      const outcome = await readBatch(batch, unit || unitFor(batch));
      if (outcome === 'silent')
        for (const [, rest] of batches.slice(i + 1))
          rest.forEach(markNotAsked);
      if (outcome !== 'ok')
        return outcome;
    }
    return 'ok';
  } finally {
    readsRunning -= 1;
    markPending(pending);
  }
}

async function readBatch(list, unit) {
  const query = list.map((n) => 'name=' + encodeURIComponent(n)).join('&') + '&unit=' + encodeURIComponent(unit);
  try {
    const answer = await api('/api/values?' + query);
    for (const n of list)
      showValue(n, answer[n]);
    for (const n of pendingFrom(answer))
      pending.add(n);
    noteRead(list);
    return 'ok';
  } catch (e) {
    if (e.aborted)
      return; // the line was closed meanwhile
    const got = (e.body && e.body.values) || {};
    const notAsked = new Set((e.body && e.body.not_asked) || []);
    let message = e.message;
    if (e.status === 503 && !/station/.test(message) && askedAs())
      message += ` (${askedAs()})`;
    const failed = list.find((n) => message.startsWith(n + ':'));
    for (const n of list) {
      if (got[n] !== undefined && got[n] !== null)
        showValue(n, got[n]);
      else if (notAsked.has(n))
        markNotAsked(n);
      else if (!failed || n === failed)
        showReadError(n, message);
      else
        blankValue(n);
    }
    noteRead(list.filter((n) => got[n] !== undefined && got[n] !== null));
    if (e.status !== 503)
      show($('module-error'), message);
    return e.status === 503 ? 'silent' : 'failed';
  }
}

// The module view: the groups in view (the input module's only when unfolded), each with its
// readable names.
function viewGroups() {
  const inputs = $('inputs');
  return [...$('groups').querySelectorAll('section.group')]
    .filter((box) => !(inputs && !inputs.open && inputs.contains(box)) && box.id !== 'registers')
    .map((box) => ({ id: box.id.slice('group-'.length), names: namesIn(box) }))
    .filter((g) => g.names.length);
}

// Reads the module view a group at a time, with progress; the first group without an answer
// ends it, the groups after it marked not asked.
async function readAll(options = {}) {
  const groups = viewGroups();
  const bar = $('read-progress');
  const quiet = !!options.quiet;
  if (!quiet) {
    bar.max = groups.length;
    bar.value = 0;
    bar.hidden = false;
    $('read-all').disabled = true;
  }
  try {
    for (let i = 0; i < groups.length; i += 1) {
      if (!quiet)
        $('read-status').textContent = t('mod.reading', i + 1, groups.length, groupTitle(groups[i].id === 'other' ? '' : groups[i].id));
      const outcome = await readNames(groups[i].names);
      if (!quiet)
        bar.value = i + 1;
      if (outcome === 'silent') {
        for (const g of groups.slice(i + 1))
          g.names.forEach(markNotAsked);
        if (!quiet)
          $('read-status').textContent = t('mod.stopped');
        return outcome;
      }
      if (outcome === 'closed')
        return outcome;
    }
    if (!quiet)
      $('read-status').textContent = '';
    return 'ok';
  } finally {
    if (!quiet) {
      bar.hidden = true;
      $('read-all').disabled = !(lineState && lineState.open);
    }
    refreshCounters();
  }
}

// The line's counters as GET /api/state gives them now (a state event comes only when the
// line's state or settings change).
async function refreshCounters() {
  try {
    renderCounters((await api('/api/state')).counters);
  } catch (e) {
    // The event stream tells a server that went.
  }
}

// ---- Live mode -----------------------------------------------------------------------------
let liveTimer = null;

function liveOn() {
  return $('live').checked;
}

function liveInterval() {
  const ms = Number($('live-interval').value);
  return Number.isFinite(ms) && ms >= 200 ? ms : 1000;
}

// Re-reads the module view at the interval (a read in flight is not doubled), and the line's
// counters with it.
async function liveTick() {
  liveTimer = null;
  if (!liveOn())
    return;
  if (lineState && lineState.open && lineState.state !== 'listening' && readsRunning === 0)
    await readAll({ quiet: true });
  else
    await refreshCounters();
  if (liveOn() && liveTimer === null)
    liveTimer = setTimeout(liveTick, liveInterval());
}

function setLive(on) {
  $('live').checked = on;
  clearTimeout(liveTimer);
  liveTimer = null;
  $('live').closest('label').classList.toggle('active', on);
  if (on)
    liveTimer = setTimeout(liveTick, 0);
}

// ---- Writing -------------------------------------------------------------------------------
async function writeRow(name) {
  const r = rows.get(name);
  if (!r || !r.input)
    return;
  show(r.why, '');
  r.input.classList.remove('bad');
  const checked = checkEntry(r.p, r.input.value);
  if (checked.why) {
    r.input.classList.add('bad');
    show(r.why, refusal(name, checked.why));
    return;
  }
  if (!lineState || !lineState.open) {
    show(r.why, refusal(name, noLineText()));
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
  markOld();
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
    markOld();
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

// ---- Registers by address ------------------------------------------------------------------
// A register address as kv31ctl's reg:ADDR takes it: decimal or 0x hexadecimal, 0..65535.
function registerAddress(text) {
  text = text.trim();
  let x = NaN;
  if (/^0x[0-9a-f]{1,4}$/i.test(text))
    x = parseInt(text.slice(2), 16);
  else if (/^\d{1,5}$/.test(text))
    x = Number(text);
  return Number.isInteger(x) && x >= 0 && x <= 0xFFFF ? x : null;
}

function hex4(x) {
  return '0x' + x.toString(16).toUpperCase().padStart(4, '0');
}

function registerName() {
  const address = registerAddress($('reg-address').value);
  return address === null ? null : `${$('reg-kind').value}:${hex4(address)}`;
}

// A register's row: its name, the word in decimal, hex and signed, and when it was read.
function showRegister(name, word) {
  const body = $('reg-table').tBodies[0];
  let tr = [...body.rows].find((r) => r.dataset.name === name);
  if (!tr) {
    tr = el('tr', { data: { name } });
    body.append(tr);
  }
  const known = Number.isInteger(word);
  const cells = known
    ? [String(word), hex4(word), String(word >= 0x8000 ? word - 0x10000 : word)]
    : ['—', '—', '—'];
  tr.replaceChildren(el('td', { text: name }), ...cells.map((c) => el('td', { class: 'num', text: c })),
    el('td', { class: 'hint', text: known ? clockOf(new Date()) : '' }));
}

async function readRegister() {
  const name = registerName();
  if (name === null) {
    show($('reg-error'), refusal(t('reg.address'), t('reg.badAddress')));
    return;
  }
  show($('reg-error'), '');
  if (!lineState || !lineState.open) {
    show($('reg-error'), refusal(name, t('mod.notOpen')));
    return;
  }
  try {
    const answer = await api('/api/values?name=' + encodeURIComponent(name));
    showRegister(name, answer[name]);
  } catch (e) {
    show($('reg-error'), e.message);
  }
}

async function writeRegister() {
  const name = registerName();
  if (name === null || !name.startsWith('reg:')) {
    show($('reg-error'), refusal(t('reg.address'), name === null ? t('reg.badAddress') : t('reg.inputReadOnly')));
    return;
  }
  const text = $('reg-value').value.trim();
  const hexWord = /^0x[0-9a-f]{1,4}$/i.test(text);
  const x = hexWord ? parseInt(text.slice(2), 16) : Number(text);
  if (!text || !(hexWord || /^-?\d+$/.test(text)) || x < -32768 || x > 65535) {
    show($('reg-error'), refusal(name, t('reg.badValue')));
    return;
  }
  show($('reg-error'), '');
  if (!lineState || !lineState.open) {
    show($('reg-error'), refusal(name, t('mod.notOpen')));
    return;
  }
  try {
    await api('/api/values', { json: { [name]: hexWord ? text : x } });
    markOld();
    const answer = await api('/api/values?name=' + encodeURIComponent(name));
    showRegister(name, answer[name]);
  } catch (e) {
    show($('reg-error'), e.message);
  }
}

function buildRegisters() {
  const kind = el('select', { id: 'reg-kind', 'aria-label': 'register kind' },
    el('option', { value: 'reg', data: { t: 'reg.holding' }, text: t('reg.holding') }),
    el('option', { value: 'in', data: { t: 'reg.input' }, text: t('reg.input') }));
  const table = el('table', { class: 'grid', id: 'reg-table' },
    el('thead', null, el('tr', null, ...['reg.name', 'reg.decimal', 'reg.hex', 'reg.signed', 'reg.time'].map((k) => el('th', { data: { t: k }, text: t(k) })))),
    el('tbody'));
  return el('section', { class: 'group wide', id: 'registers' },
    el('div', { class: 'group-head' }, el('h2', { data: { t: 'reg.title' }, text: t('reg.title') })),
    el('div', { class: 'toolbar' }, kind,
      el('input', { id: 'reg-address', type: 'text', placeholder: '0x0100', spellcheck: 'false', autocomplete: 'off', 'aria-label': t('reg.address') }),
      el('button', { type: 'button', id: 'reg-read', class: 'small', data: { t: 'mod.read' }, text: t('mod.read'), onclick: readRegister }),
      el('input', { id: 'reg-value', type: 'text', placeholder: '0..65535, -32768.., 0x0000..', spellcheck: 'false', autocomplete: 'off' }),
      el('button', { type: 'button', id: 'reg-write', class: 'small', data: { t: 'mod.write' }, text: t('mod.write'), onclick: writeRegister })),
    el('p', { class: 'hint', data: { t: 'reg.hint' }, text: t('reg.hint') }),
    el('p', { id: 'reg-error', class: 'error', hidden: true }),
    table);
}

// ---- Workspace -----------------------------------------------------------------------------
// What a user set up on the Module tab and the trend's choice: each channel's unit, live mode
// and its interval, the registers watched by address, the typed entries, the trend's values
// and interval. Kept in the address (#module?ws=...) and as a file to download and load.
function workspace() {
  const units = {};
  for (const s of document.querySelectorAll('.unit-switch'))
    units[s.id.slice('unit-'.length)] = s.value;
  const entries = {};
  for (const [n, r] of rows)
    if (r.input && r.input.tagName === 'INPUT' && r.input.value.trim())
      entries[n] = r.input.value.trim();
  return {
    kv31_workspace: 1,
    units,
    live: { on: liveOn(), interval_ms: liveInterval() },
    registers: [...$('reg-table').tBodies[0].rows].map((r) => r.dataset.name),
    entries,
    trend: {
      names: [...$('trend-names').querySelectorAll('input:checked')].map((c) => c.value),
      interval_ms: Number($('trend-interval').value) || undefined,
    },
  };
}

// Takes a workspace back; what it holds is checked as the page checks what is typed. Live mode
// starts only when `startLive` (a file the user loads, not an address opened: the page sends
// nothing on its own at opening). Answers false for something that is no workspace.
function loadWorkspace(w, startLive) {
  if (!w || typeof w !== 'object' || w.kv31_workspace !== 1)
    return false;
  for (const [channel, unit] of Object.entries(w.units || {}))
    if (/^output\d+$/.test(channel) && UNIT_CHOICES.includes(unit) && $('unit-' + channel))
      setChannelUnit(channel, unit);
  for (const [n, r] of rows)
    if (r.input && r.input.tagName === 'INPUT')
      r.input.value = w.entries && typeof w.entries[n] === 'string' ? w.entries[n].slice(0, 64) : '';
  $('reg-table').tBodies[0].replaceChildren();
  for (const name of Array.isArray(w.registers) ? w.registers.slice(0, 32) : [])
    if (typeof name === 'string' && /^(reg|in):0x[0-9A-F]{4}$/.test(name))
      showRegister(name, null);
  if (w.trend && Array.isArray(w.trend.names)) {
    for (const c of $('trend-names').querySelectorAll('input'))
      c.checked = w.trend.names.includes(c.value);
    localStorage.setItem('kv31.trend', w.trend.names.filter((n) => typeof n === 'string').join(','));
  }
  if (w.trend && Number.isInteger(w.trend.interval_ms) && w.trend.interval_ms >= 50 && w.trend.interval_ms <= 60000)
    $('trend-interval').value = String(w.trend.interval_ms);
  if (w.live && [...$('live-interval').options].some((o) => Number(o.value) === w.live.interval_ms))
    $('live-interval').value = String(w.live.interval_ms);
  if (startLive && w.live && typeof w.live.on === 'boolean')
    setLive(w.live.on);
  for (const r of rows.values())
    r.unit.textContent = unitSuffix(r.p);
  return true;
}

// The workspace in the address: #module?ws=<its JSON, URI-encoded>, so a bookmark keeps it.
function saveWorkspaceToUrl() {
  const tab = location.hash.slice(1).split('?')[0] || 'module';
  history.replaceState(null, '', '#' + tab + '?ws=' + encodeURIComponent(JSON.stringify(workspace())));
}

function workspaceFromUrl() {
  const m = /[?&]ws=([^&]*)/.exec(location.hash);
  if (!m)
    return;
  try {
    loadWorkspace(JSON.parse(decodeURIComponent(m[1])), false);
  } catch (e) {
    show($('module-error'), t('ws.bad'));
  }
}

async function loadWorkspaceFile() {
  const file = $('ws-file').files[0];
  if (!file)
    return;
  let ok = false;
  try {
    ok = loadWorkspace(JSON.parse(await file.text()), true);
  } catch (e) {
    ok = false;
  }
  $('ws-file').value = '';
  show($('module-error'), ok ? '' : t('ws.bad'));
  if (ok)
    saveWorkspaceToUrl();
}

// The Module tab's texts made here, in the page's language.
function renderModuleTexts() {
  renderReadTimes();
  if (lineState && lineState.counters)
    renderCounters(lineState.counters);
  for (const r of rows.values()) {
    r.unit.textContent = unitSuffix(r.p);
    if (r.input && r.input.tagName === 'INPUT')
      r.input.placeholder = placeholderOf(r.p);
  }
  if (previewed)
    $('apply-confirm').textContent = t('files.applyN', previewed.changes.length);
  if (lastReport && !$('apply-report').hidden)
    $('apply-report').textContent = reportText(lastReport);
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
  $('read-all').addEventListener('click', () => readAll());
  $('restart').addEventListener('click', restartModule);
  $('reset').addEventListener('click', armReset);
  $('stale-read').addEventListener('click', () => readAll());
  $('live').addEventListener('change', () => {
    setLive(liveOn());
    saveWorkspaceToUrl();
  });
  $('live-interval').addEventListener('change', () => {
    if (liveOn())
      setLive(true);
    saveWorkspaceToUrl();
  });
  $('ws-save').addEventListener('click', () => download(`kv31-workspace-${stamp()}.json`, JSON.stringify(workspace(), null, 2) + '\n', 'application/json'));
  $('ws-load').addEventListener('click', () => $('ws-file').click());
  $('ws-file').addEventListener('change', loadWorkspaceFile);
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
  const u = unitOf(name);
  return ['V', 'mA'].includes(u) ? u : 'raw';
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
let monitorRecords = [];   // the bus monitor's records shown (as its events carry them)
let listening = false;

// The frames and records that tell of a fault: an exception, a reply that did not check, no
// reply; the server's stable kind words, shown in the page's language.
const FAULT_KINDS = new Set(['exception', 'bad_crc', 'no reply', 'bad reply', 'wrong reply', 'bad crc', 'noise', 'lost', 'end']);

function recordKind(m) {
  if (m.end)
    return 'end';
  return m.exception !== undefined && m.exception !== null ? 'exception' : String(m.kind || '');
}

// The kind of a fault, or of a record that tells of the port (away, back), as a tag.
function kindTag(kind) {
  if (!FAULT_KINDS.has(kind) && kind !== 'gap' && kind !== 'back')
    return null;
  return el('span', { class: 'kind' + (FAULT_KINDS.has(kind) ? '' : ' info'), data: { kind }, text: t('kind.' + kind) });
}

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
  const words = [timeOf(f), f.dir, f.hex, f.meaning, f.kind, f.kind ? t('kind.' + f.kind) : ''];
  return words.join(' ').toLowerCase().includes(filter);
}

function recordMatches(m, filter) {
  if (!filter)
    return true;
  const kind = recordKind(m);
  const words = [timeOf(m), m.station, m.text, m.kind, kind ? t('kind.' + kind) : '', m.request, m.reply, m.frame, m.bytes, m.error, m.port];
  return words.filter((w) => w !== undefined && w !== null).join(' ').toLowerCase().includes(filter);
}

function trafficFilter() {
  return $('traffic-filter').value.trim().toLowerCase();
}

function frameRow(f) {
  const dir = f.dir === 'sent' ? t('traffic.sent') : f.dir === 'received' ? t('traffic.received') : String(f.dir || '');
  const fault = FAULT_KINDS.has(f.kind);
  const row = el('tr', { class: [f.dir === 'sent' || f.dir === 'received' ? f.dir : '', fault ? 'fault' : ''].join(' ').trim() },
    el('td', { text: timeOf(f) }), el('td', { text: dir }), el('td', { text: f.hex || '' }), el('td', null, kindTag(f.kind), f.meaning || ''));
  frameRows.set(f, row);
  return row;
}

// A request followed by another request got no reply (the server sends one at a time); a
// broadcast (station 0) expects none.
function markUnanswered(previous, next) {
  if (!previous || previous.dir !== 'sent' || next.dir !== 'sent' || /^00\b/.test(previous.hex || '') || previous.kind === 'no reply')
    return false;
  previous.kind = 'no reply';
  return true;
}

const frameRows = new WeakMap(); // a frame shown -> its row

function addFrame(f) {
  const previous = frames[frames.length - 1];
  if (markUnanswered(previous, f) && frameRows.has(previous)) {
    const row = frameRows.get(previous);
    if (row.isConnected)
      row.replaceWith(frameRow(previous));
  }
  frames.push(f);
  if (frames.length > FRAMES_KEPT)
    frames.splice(0, frames.length - FRAMES_KEPT);
  if (!frameMatches(f, trafficFilter()))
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
  const filter = trafficFilter();
  const shown = frames.filter((f) => frameMatches(f, filter)).slice(-FRAME_ROWS_SHOWN);
  $('frames').tBodies[0].replaceChildren(...shown.map(frameRow));
  const records = monitorRecords.filter((m) => recordMatches(m, filter)).slice(-FRAME_ROWS_SHOWN);
  $('monitor').tBodies[0].replaceChildren(...records.map(monitorRow));
}

function renderListen() {
  $('listen').textContent = t(listening ? 'traffic.listening' : 'traffic.listen');
  $('listen').classList.toggle('active', listening);
  // While the monitor listens, Download saves its records; its capture is offered beside.
  $('traffic-download').textContent = t(listening ? 'traffic.records' : 'traffic.download');
  $('monitor-pcap').hidden = !listening && !monitorRecords.length;
}

function monitorRow(m) {
  const reply = m.reply_ms !== undefined && m.reply_ms !== null ? `${m.reply_ms} ms` : '';
  const kind = recordKind(m);
  const text = m.text || m.error || m.port || (m.kind ? '' : JSON.stringify(m));
  return el('tr', { class: FAULT_KINDS.has(kind) ? 'fault' : '' }, el('td', { text: timeOf(m) }),
    el('td', { text: m.station !== undefined ? String(m.station) : '' }),
    el('td', null, kindTag(kind), text),
    el('td', { text: reply }));
}

function addMonitor(m) {
  monitorRecords.push(m);
  if (monitorRecords.length > FRAMES_KEPT)
    monitorRecords.splice(0, monitorRecords.length - FRAMES_KEPT);
  $('monitor-pcap').hidden = false;
  if (!recordMatches(m, trafficFilter()))
    return;
  const body = $('monitor').tBodies[0];
  body.append(monitorRow(m));
  while (body.rows.length > FRAME_ROWS_SHOWN)
    body.deleteRow(0);
  const log = body.closest('.log');
  log.scrollTop = log.scrollHeight;
}

async function loadTraffic() {
  try {
    const answer = await api('/api/traffic');
    frames = (answer.frames || []).slice(-FRAMES_KEPT);
    frames.forEach((f, i) => markUnanswered(frames[i - 1], f));
    const kept = await api('/api/monitor');
    monitorRecords = (kept.records || []).slice(-FRAMES_KEPT);
    renderFrames();
    renderListen();
  } catch (e) {
    show($('traffic-error'), e.message);
  }
}

// While the monitor listens: its records as the server keeps them (JSON); else the frames as text.
async function downloadTraffic() {
  if (listening || (!frames.length && monitorRecords.length)) {
    try {
      const kept = await api('/api/monitor');
      download(`kv31-monitor-${stamp()}.json`, JSON.stringify(kept, null, 1) + '\n', 'application/json');
    } catch (e) {
      show($('traffic-error'), e.message);
    }
    return;
  }
  const text = frames.map((f) => [f.time || '', f.dir || '', f.hex || '', f.kind || '', f.meaning || ''].join('\t')).join('\r\n') + '\r\n';
  download(`kv31-traffic-${stamp()}.txt`, text, 'text/plain');
}

function initTraffic() {
  $('traffic-filter').addEventListener('input', renderFrames);
  $('traffic-clear').addEventListener('click', () => {
    frames = [];
    monitorRecords = [];
    renderFrames();
  });
  $('traffic-download').addEventListener('click', downloadTraffic);
  $('listen').addEventListener('click', async () => {
    show($('traffic-error'), '');
    try {
      const state = await api('/api/listen', { json: { on: !listening } });
      if (state && typeof state === 'object' && 'open' in state)
        setState(state);
      else
        listening = !listening;
      if (listening)
        monitorRecords = [];
      renderFrames();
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

let previewed = null; // { line, changes, kept }: the preview shown
let lastReport = null; // the last apply's report, shown again in another language

function applyQuery(line, extra) {
  return `/api/apply?line=${line}&unit=${encodeURIComponent(channelUnit('output1'))}${extra || ''}`;
}

// The values a preview names, in the page's words: label (name).
function nameCell(name) {
  return el('td', { title: name }, labelOf(name) === name ? name : `${labelOf(name)} (${name})`);
}

function shownText(v) {
  return v === null || v === undefined ? '—' : String(v);
}

// Asks the server what the chosen file would change on the module (nothing is written) and
// shows it: each change against the module's present value, the station and line settings
// kept (unless taken from the file), and a button to apply.
async function previewFile() {
  const report = $('apply-report');
  lastReport = null;
  show(report, '');
  $('apply-preview').hidden = true;
  previewed = null;
  const file = $('apply-file').files[0];
  if (!file) {
    report.className = 'report bad';
    show(report, t('files.pick') + ' ' + t('mod.nothingSent'));
    return;
  }
  const text = await file.text();
  const type = /^\s*[{[]/.test(text) ? 'application/json' : 'text/plain';
  const line = $('apply-take-line').checked ? 'file' : 'keep';
  let answer;
  try {
    answer = await api(applyQuery(line, '&preview=1'), { method: 'POST', headers: { 'Content-Type': type }, body: text });
  } catch (e) {
    report.className = 'report bad';
    show(report, e.message);
    return;
  }
  const changes = answer.changes || [];
  const body = $('apply-changes').tBodies[0];
  body.replaceChildren(...changes.map((c) => el('tr', null, nameCell(c.name), el('td', { class: 'num', text: shownText(c.module) }),
    el('td', { class: 'num', text: shownText(c.file) }), el('td', { class: 'hint', text: c.at_restart ? t('mod.pending') : '' }))));
  $('apply-changes').hidden = !changes.length;
  const notes = [];
  notes.push(changes.length ? t('files.changes', changes.length) : t('files.nothingChanges'));
  if ((answer.unchanged || []).length)
    notes.push(t('files.unchanged', answer.unchanged.length));
  for (const k of answer.kept || [])
    notes.push(t('files.kept', labelOf(k.name), shownText(k.module), shownText(k.file)));
  $('apply-summary').textContent = notes.join('\n');
  $('apply-confirm').disabled = !changes.length;
  $('apply-confirm').textContent = t('files.applyN', changes.length);
  $('apply-preview').hidden = false;
  previewed = { line, changes, kept: (answer.kept || []).map((k) => k.name) };
}

// Applies the previewed file after asking, says what was written and what waits for the
// module's restart, and reads the module again.
async function applyFile() {
  if (!previewed)
    return;
  const report = $('apply-report');
  if (!(await confirmAction(t('files.confirm', previewed.changes.length))))
    return;
  // Exactly the changes shown and confirmed are written (values already as in the file are
  // not written again), in the forms the server gave them.
  const { line, changes, kept } = previewed;
  previewed = null;
  $('apply-preview').hidden = true;
  const body = JSON.stringify(Object.fromEntries(changes.map((c) => [c.name, c.file])));
  let r;
  try {
    r = await api(applyQuery(line), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    report.className = 'report';
  } catch (e) {
    r = { ...e.body, ok: false, error: e.message };
    report.className = 'report bad';
  }
  lastReport = { ...r, kept };
  show(report, reportText(lastReport));
  for (const n of pendingFrom(r))
    pending.add(n);
  markPending(pending);
  markOld();
  if (lineState && lineState.open)
    readAll();
}

// An apply's report in the page's words; read-only names the file held are left out.
function reportText(r) {
  const lines = [];
  lines.push(r.ok === false || r.error ? t('files.failed') + (r.error ? ' ' + r.error : '') : t('files.ok'));
  const list = (names, label) => {
    if (Array.isArray(names) && names.length)
      lines.push(`${label}: ${names.join(', ')}`);
  };
  list(r.written, t('files.written'));
  list(r.not_written, t('files.notWritten'));
  list(r.kept, t('files.keptNames'));
  const waiting = pendingFrom(r);
  if (waiting.length)
    lines.push(t('files.waits', waiting.join(', ')));
  return lines.join('\n');
}

function initFiles() {
  $('dump').addEventListener('click', saveDump);
  $('apply').addEventListener('click', previewFile);
  $('apply-confirm').addEventListener('click', applyFile);
  $('apply-cancel').addEventListener('click', () => {
    previewed = null;
    $('apply-preview').hidden = true;
  });
  $('apply-take-line').addEventListener('change', () => {
    if (previewed)
      previewFile();
  });
  $('apply-file').addEventListener('change', () => {
    previewed = null;
    $('apply-preview').hidden = true;
  });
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
  on('reset', onReset);
  // Values another tab or script read: shown here too, an output only when it was read in
  // this page's unit.
  on('values', (v) => {
    const read = [];
    for (const [n, value] of Object.entries(v)) {
      const unit = rows.has(n) ? unitOf(n) : '';
      if (!rows.has(n) || (hasUnits(rows.get(n).p) && (unit === 'raw' ? typeof value !== 'number' : !String(value).endsWith(unit))))
        continue;
      showValue(n, value);
      read.push(n);
    }
    noteRead(read);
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
  // Read by itself only on a line where no other master was heard: the page sends nothing
  // until asked on a line with a running master.
  const readNow = open && !lineState.other_master;
  const wanted = location.hash.slice(1).split('?')[0];
  showTab(open ? (TABS.includes(wanted) ? wanted : 'module') : 'connection');
  await loadNames();
  workspaceFromUrl();
  applyLanguage();
  listenToServer();
  loadTrend();
  loadPorts();
  loadTraffic();
  if (readNow)
    readAll();
  document.body.dataset.ready = 'true';
}

start();
