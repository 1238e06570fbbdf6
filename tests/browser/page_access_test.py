#!/usr/bin/python3
"""Getting in, the ports and the traffic of kv31ctl serve's page, in headless Chromium.

A simulated module on a pseudo-terminal with a tap beside it (every byte of the line appears on
the tap, as on a third adapter clipped onto the pair). kv31ctl serve is started on the tap,
given by its device path (no KV31_PORTS number), without --listen while the default port is
taken: it listens on the next free port and says so. The page opened without the token is a
short page that tells where the address is printed and how --open and --keep-token help. The
line itself is opened from the device path field; after Close, the --port one and the one last
opened stay in the ports list and open again from there. Listening
on the tap while another master asks the module (kv31ctl on the line): the monitor's records
show, the filter narrows them, a read without a reply and an exception are marked, and the
capture for Wireshark is a pcap of link type 147 holding the frames. An exception answered to
the page's own request (a restart with a key the module does not take) is marked in the
traffic, as is a request to the tap that got no reply. Find on a port where no module answers asks
every rate offered and says what to do next. The Chinese page shows its words for the
connection tab, port states and frame kinds. Screenshots of both languages are kept in --out.

Prints "PASS" and exits 0, or "FAIL: <step>: <why>" and exits 1.
"""
import errno
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

from page_test import Failure, step, start, first_line, Log, wait_for_paths, stop, parse_arguments, browser_missing

SIM_ID = 4711
DEFAULT_PORT = 8031


def hold_default_port():
    """Takes 127.0.0.1:8031 for the test's length, unless someone has it already (taken either
    way). Returns the socket, or None when another holder has it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(('127.0.0.1', DEFAULT_PORT))
        s.listen(1)
        return s
    except OSError as e:
        s.close()
        if e.errno != errno.EADDRINUSE:
            raise
        return None


def pcap_frames(data):
    """The link type and the records (time in microseconds, bytes) of a little-endian pcap."""
    if len(data) < 24:
        raise Failure(f'the capture has {len(data)} bytes, less than its header')
    magic, _, _, _, _, _, link = struct.unpack('<IHHiIII', data[:24])
    if magic != 0xA1B2C3D4:
        raise Failure(f'the capture starts with {data[:4].hex()}, not the pcap magic')
    records, at = [], 24
    while at + 16 <= len(data):
        seconds, micros, length, _ = struct.unpack('<IIII', data[at:at + 16])
        records.append((seconds * 1000000 + micros, data[at + 16:at + 16 + length]))
        at += 16 + length
    return link, records


def main():
    a = parse_arguments()

    try:
        from selenium import webdriver
        from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError as e:
        print(f'FAIL: setup: python3-selenium is missing ({e}); scripts/setup.sh installs it', flush=True)
        return 1

    os.makedirs(a.out, exist_ok=True)
    work = tempfile.TemporaryDirectory(prefix='kv31-page-access-')
    link = os.path.join(work.name, 'line')
    tap = os.path.join(work.name, 'tap')
    downloads = os.path.join(work.name, 'downloads')
    os.makedirs(downloads)
    sim = serve = driver = serve_log = holder = None
    current = 'start'
    try:
        current = 'simulator'
        sim = start([a.kv31sim, '--pty', f'{link},id={SIM_ID}', '--tap', tap])
        wait_for_paths([link, tap], sim, a.wait)
        sim_log = Log(sim.stderr)

        current = 'the default port taken: serve takes the next free one'
        holder = hold_default_port()
        env = dict(os.environ, KV31_PORTS='')
        env.pop('KV31_TOKEN', None)
        # A restart key the module does not take: a restart asked is answered with an exception.
        serve = start([a.kv31ctl, '--port', tap, '--restart-key', '1', 'serve'], env)
        address = first_line(serve, 'kv31ctl serve')
        serve_log = Log(serve.stderr)
        m = re.match(r'^http://127\.0\.0\.1:(\d+)/\?token=(\S+)$', address)
        if not m:
            raise Failure(f'serve printed "{address}", not a tokened loopback address')
        port = int(m.group(1))
        if not DEFAULT_PORT < port <= DEFAULT_PORT + 20:
            raise Failure(f'with {DEFAULT_PORT} taken, serve listens on {port}')
        deadline = time.monotonic() + a.wait
        while not any(f'{DEFAULT_PORT} is in use' in line for line in serve_log.snapshot()):
            if time.monotonic() > deadline:
                raise Failure('serve did not say the default port is taken: ' + ' | '.join(serve_log.snapshot()))
            time.sleep(0.05)
        step(f'{DEFAULT_PORT} taken; serving on {port}: ' + next(l for l in serve_log.snapshot() if 'in use' in l))

        current = 'browser'
        options = webdriver.ChromeOptions()
        options.binary_location = a.chromium
        for arg in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                    '--window-size=1280,900', '--lang=en-US', '--no-first-run', '--disable-extensions'):
            options.add_argument(arg)
        options.add_experimental_option('prefs', {'download.default_directory': downloads, 'download.prompt_for_download': False})
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=Service(a.chromedriver), options=options)
        driver.set_window_size(1280, 900)
        driver.set_script_timeout(a.wait)
        wait = WebDriverWait(driver, a.wait)
        by_id = lambda i: driver.find_element(By.ID, i)

        def fetch(path, binary=False):
            """GET path as the page asks it (its cookie): the JSON, or the bytes."""
            answer = driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                "fetch(arguments[0], { credentials: 'same-origin' }).then((r) => arguments[1]"
                "  ? r.arrayBuffer().then((b) => ({ status: r.status, bytes: Array.from(new Uint8Array(b)) }))"
                "  : r.json().then((j) => ({ status: r.status, json: j })))"
                ".then(done, (e) => done({ error: String(e) }));",
                path, binary)
            if 'error' in answer:
                raise Failure(f'GET {path}: {answer["error"]}')
            if answer['status'] != 200:
                raise Failure(f'GET {path}: {answer["status"]}')
            return bytes(answer['bytes']) if binary else answer['json']

        def port_row(name):
            for row in driver.find_elements(By.CSS_SELECTOR, '#ports tbody tr'):
                cells = row.find_elements(By.CSS_SELECTOR, 'td')
                if len(cells) > 1 and cells[1].text == str(name):
                    return row
            return None

        def rows_of(table):
            return driver.find_elements(By.CSS_SELECTOR, f'#{table} tbody tr')

        def classes(e):
            return (e.get_attribute('class') or '').split()

        def line_state():
            return classes(by_id('line'))[-1]

        current = 'the page without the token'
        driver.get(f'http://127.0.0.1:{port}/')
        wait.until(lambda d: d.find_elements(By.ID, 'key-needed'), 'the page that tells how to get in')
        text = driver.find_element(By.TAG_NAME, 'body').text
        for says in (f'http://127.0.0.1:{port}/?token=', 'printed', '--open', '--keep-token', '请打开带令牌的地址'):
            if says not in text:
                raise Failure(f'the page without the token does not say "{says}": {text}')
        if m.group(2) in driver.page_source:
            raise Failure('the page without the token gives the token away')
        driver.save_screenshot(os.path.join(a.out, 'page-no-token.png'))
        step('without the token: ' + text.splitlines()[0])

        current = 'the page with the token'
        driver.get(address)
        wait.until(lambda d: d.execute_script('return document.body.dataset.ready') == 'true', 'the page to start')
        # What the page sends to the tap reaches no module: open, or silent once it asked.
        wait.until(lambda d: line_state() in ('open', 'silent'), 'the line shown open')

        current = 'the port given by its path is listed with its device'
        driver.execute_script("location.hash = '#connection'")
        wait.until(lambda d: port_row(tap) is not None, f'{tap} in the ports table')
        listed = [p for p in fetch('/api/ports')['ports'] if p['port'] == tap]
        if len(listed) != 1 or not listed[0].get('named'):
            raise Failure(f'GET /api/ports lists {tap} as {listed}')
        if not by_id('device-path').is_displayed():
            raise Failure('no device path field of its own')
        driver.save_screenshot(os.path.join(a.out, 'page-connection-en.png'))

        def fault_kinds(table):
            kinds = []
            for row in rows_of(table):
                if 'fault' in classes(row):
                    kinds += [t.get_attribute('data-kind') for t in row.find_elements(By.CSS_SELECTOR, '.kind')]
            return kinds

        current = 'a request to the tap gets no reply, marked in the traffic'
        driver.execute_script("location.hash = '#traffic'")
        wait.until(lambda d: by_id('tab-traffic').is_displayed(), 'the traffic tab')
        # Two reads, not waited for: they may wait behind what the page asked when it opened.
        driver.execute_script("for (let i = 0; i < 2; ++i) fetch('/api/values?name=id', { credentials: 'same-origin' });")
        wait.until(lambda d: 'no reply' in fault_kinds('frames'), 'a request without a reply marked')

        current = 'listening while another master asks the module'
        by_id('listen').click()
        wait.until(lambda d: line_state() == 'listening', 'the line shown listening')
        if not by_id('monitor-pcap').is_displayed():
            raise Failure('no capture to download while listening')
        asks = [(['get', 'id'], 0), (['--station', '9', '--timeout', '100', '--retries', '0', 'get', 'id'], 2),
                (['get', 'reg:0xFFF0'], 3)]
        for args, code in asks:
            run = subprocess.run([a.kv31ctl, '--port', link] + args, capture_output=True, text=True, env=env, timeout=a.wait)
            if run.returncode != code:
                raise Failure(f'kv31ctl {" ".join(args)}: exit {run.returncode} ({run.stderr.strip()}), not {code}')
        wait.until(lambda d: len(rows_of('monitor')) >= 3, 'three records of the monitor')

        wait.until(lambda d: {'no reply', 'exception'} <= set(fault_kinds('monitor')), 'no reply and the exception marked')
        plain = [r for r in rows_of('monitor') if 'fault' not in classes(r)]
        if not plain or f'id = {SIM_ID}' not in plain[0].text:
            raise Failure('the answered read is not shown plain: ' + ' | '.join(r.text for r in rows_of('monitor')))
        step('monitor: ' + ' | '.join(r.text for r in rows_of('monitor')))

        current = 'the filter narrows the monitor\'s table'
        by_id('traffic-filter').send_keys('no reply')
        wait.until(lambda d: len(rows_of('monitor')) == 1 and 'no reply' in rows_of('monitor')[0].text, 'the one record without a reply')
        by_id('traffic-filter').clear()
        by_id('traffic-filter').send_keys(' ')  # an input event; a blank filter shows all
        wait.until(lambda d: len(rows_of('monitor')) >= 3, 'every record again')
        driver.save_screenshot(os.path.join(a.out, 'page-traffic-en.png'))

        current = 'the monitor\'s downloads'
        records = fetch('/api/monitor')['records']
        kinds = [r.get('kind') for r in records]
        if kinds[:3] != ['exchange', 'no reply', 'exchange'] or records[2].get('exception') != 2:
            raise Failure(f'GET /api/monitor: {json.dumps(records)[:400]}')
        link_type, frames = pcap_frames(fetch('/api/monitor.pcap', binary=True))
        wire = [f.hex() for _, f in frames]
        wanted = [records[0]['request'], records[0]['reply'], records[1]['request'], records[2]['request'], records[2]['reply']]
        if link_type != 147 or wire[:5] != [w.replace(' ', '').lower() for w in wanted]:
            raise Failure(f'the capture (link type {link_type}) holds {wire}, not {wanted}')
        by_id('monitor-pcap').click()
        by_id('traffic-download').click()
        deadline = time.monotonic() + a.wait
        while True:
            names = os.listdir(downloads)
            saved_pcap = [n for n in names if n.endswith('.pcap')]
            saved_json = [n for n in names if n.endswith('.json')]
            if saved_pcap and saved_json:
                break
            if time.monotonic() > deadline:
                raise Failure(f'the downloads are {names}')
            time.sleep(0.1)
        with open(os.path.join(downloads, saved_pcap[0]), 'rb') as f:
            if pcap_frames(f.read())[1][:5] != frames[:5]:
                raise Failure('the capture saved differs from the one served')
        with open(os.path.join(downloads, saved_json[0]), encoding='utf-8') as f:
            if json.load(f)['records'][:3] != records[:3]:
                raise Failure('the records saved differ from the ones served')
        step(f'saved {saved_pcap[0]} ({len(frames)} frames) and {saved_json[0]}')

        current = 'the line itself opened by its device path'
        by_id('listen').click()
        wait.until(lambda d: line_state() in ('open', 'silent'), 'the tap open again')
        driver.execute_script("location.hash = '#connection'")
        by_id('close').click()
        wait.until(lambda d: line_state() == 'closed', 'the tap closed')
        by_id('device-path').send_keys(link)
        by_id('open').click()
        wait.until(lambda d: line_state() == 'open' and link in by_id('line-detail').text, f'{link} open')

        current = 'an exception to the page\'s own read is marked in the traffic'
        driver.execute_script("location.hash = '#traffic'")
        heard = len([l for l in sim_log.snapshot() if 'RX:' in l])
        driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            "fetch('/api/restart', { method: 'POST', credentials: 'same-origin' }).then(() => done(), () => done());")
        wait.until(lambda d: 'exception' in fault_kinds('frames'), 'the exception frame marked')
        if len([l for l in sim_log.snapshot() if 'RX:' in l]) <= heard:
            raise Failure('the read did not reach the module')

        current = 'Chinese'
        by_id('lang').click()
        wait.until(lambda d: by_id('tab-traffic').is_displayed() and '异常应答' in by_id('frames').text, 'the frame kinds in Chinese')
        if '无应答' not in by_id('monitor').text:
            raise Failure('the monitor\'s kinds stay English: ' + by_id('monitor').text[:200])
        driver.save_screenshot(os.path.join(a.out, 'page-traffic-zh.png'))
        driver.execute_script("location.hash = '#connection'")
        tab = driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="connection"]').text
        if tab != '通讯口':
            raise Failure(f'the connection tab reads {tab}')
        wait.until(lambda d: port_row(tap) is not None and re.search('[\u4e00-\u9fff]', port_row(tap).find_elements(By.CSS_SELECTOR, 'td')[3].text),
                   'the port\'s state in Chinese')
        driver.save_screenshot(os.path.join(a.out, 'page-connection-zh.png'))
        by_id('lang').click()

        current = 'the ports given stay in the list after Close and open again'
        by_id('close').click()
        wait.until(lambda d: line_state() == 'closed', 'the line closed')
        by_id('ports-refresh').click()
        def both_listed(d):
            try:
                return port_row(tap) is not None and port_row(link) is not None
            except StaleElementReferenceException:
                return False  # the list was drawn again (a state event) while it was read
        wait.until(both_listed, 'the --port one and the one last opened listed')

        def choose(d):
            try:
                row = port_row(link)
                if row is None:
                    return False
                row.click()
                return row.find_element(By.CSS_SELECTOR, 'input').is_selected()
            except StaleElementReferenceException:
                return False
        wait.until(choose, f'{link} chosen in the list after Close')
        by_id('open').click()
        wait.until(lambda d: line_state() == 'open' and link in by_id('line-detail').text, 'the port opened again from the list')
        step(f'after Close the list keeps {tap} and {link}, and {link} opens again from it')

        current = 'Find where no module answers'
        driver.execute_script("location.hash = '#connection'")
        wait.until(lambda d: by_id('close').is_displayed() and by_id('close').is_enabled(), 'Close')
        by_id('close').click()
        wait.until(lambda d: line_state() == 'closed', 'the line closed')
        offered = fetch('/api/ports')['rates']
        hint = by_id('scan-hint').text
        if ', '.join(map(str, offered)) not in hint:
            raise Failure(f'the hint says "{hint}", the rates offered are {offered}')
        # What the page asks for: every rate offered, 9600 first.
        driver.execute_script(
            'window.scanAsked = null; const f = window.fetch;'
            "window.fetch = (u, o) => { if (String(u).endsWith('/api/scan')) window.scanAsked = JSON.parse(o.body); return f(u, o); };")
        by_id('device-path').clear()
        by_id('device-path').send_keys(tap)
        wait.until(lambda d: by_id('scan').is_enabled(), 'Find enabled')
        by_id('scan').click()
        wait.until(lambda d: 'Next:' in by_id('scan-status').text, 'the search to end with a next step')
        asked = driver.execute_script('return window.scanAsked')
        if asked.get('ports') != [tap] or sorted(asked.get('rates', [])) != sorted(offered) or asked['rates'][0] != 9600:
            raise Failure(f'Find asked {asked}; the rates offered are {offered}')
        if not {43000, 56000} & set(offered):
            step('note: this PC offers neither 43000 nor 56000: ' + str(offered))
        step('Find: ' + by_id('scan-status').text.replace('\n', ' / '))
        driver.save_screenshot(os.path.join(a.out, 'page-find-en.png'))

        current = 'the browser console'
        # The page without the token is a 401, the restart the module refused a 400 and the
        # reads sent to the tap a 503: the browser logs those answers, as expected.
        errors = [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE'
                  and not re.search(r'status of (400|401|503)', e.get('message', ''))]
        if errors:
            raise Failure('console errors: ' + ' | '.join(e.get('message', '') for e in errors))

        print(f'PASS: the next free port, the page without the token, the kept port, the monitor\'s downloads and filter, '
              f'error frames marked, Chinese words, Find\'s next step; screenshots in {a.out}', flush=True)
        return 0
    except Failure as e:
        print(f'FAIL: {current}: {e}', flush=True)
    except TimeoutException as e:
        print(f'FAIL: {current}: waited {a.wait:.0f} s for {e.msg}', flush=True)
    except Exception as e:  # a WebDriver error: say which step it was in
        print(f'FAIL: {current}: {type(e).__name__}: {str(e).strip() or traceback.format_exc()}', flush=True)
    finally:
        if driver:
            try:
                driver.save_screenshot(os.path.join(a.out, 'page-access-last.png'))
                for e in driver.find_elements(By.CSS_SELECTOR, '.error'):
                    if e.is_displayed() and e.text:
                        print('page_access_test: the page says: ' + e.text, flush=True)
            except Exception:
                pass
            driver.quit()
        stop(serve)
        stop(sim)
        if holder:
            holder.close()
        for line in (serve_log.snapshot() if serve_log else [])[-20:]:
            print('page_access_test: serve: ' + line, flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
