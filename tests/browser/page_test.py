#!/usr/bin/python3
"""The page of kv31ctl serve in a real browser (headless Chromium through its WebDriver).

A simulated module on a pseudo-terminal, kv31ctl serve without a port, and the page at its
tokened address: the port is opened from the connection panel, the ID read and compared with
the simulator's, output 1 written in volts and seen arriving at the simulator, a value out of
range refused before anything is sent, a trend started and its points seen on the chart, the
traffic listed and filtered, restart asking first, Chinese for a Chinese browser and the switch
remembered, the page's size within its budget, and no error on the browser's console. The
page's rates are those GET /api/ports gives, and the port opens at each of them to a module
listening at that rate (a second simulator, one pseudo-terminal a rate); a station outside the
station register's range is refused before anything is sent. Screenshots of both languages (and
the trend) are kept in --out.

Prints "PASS" and exits 0, or "FAIL: <step>: <why>" and exits 1.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# Waits are for conditions; the bound only ends a test that would otherwise hang for ever.
WAIT_S = 120
SIM_ID = 4711


class Failure(Exception):
    pass


def step(text):
    print('page_test: ' + text, flush=True)


def start(args, env=None):
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def first_line(proc, what):
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        raise Failure(f'{what} printed nothing (exit {proc.returncode}): {proc.stderr.read().strip()}')
    return line.strip()


class Log:
    """The lines a program writes to stderr, gathered as they come."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self.lines.append(line.rstrip('\n'))

    def snapshot(self):
        with self._lock:
            return list(self.lines)


def wait_for_paths(paths, proc, wait_s):
    """Waits until every path exists (the simulator's links), or fails if the program ends."""
    deadline = time.monotonic() + wait_s
    while not all(os.path.lexists(p) for p in paths):
        if proc.poll() is not None:
            raise Failure(f'kv31sim ended (exit {proc.returncode}): {proc.stderr.read().strip()}')
        if time.monotonic() > deadline:
            raise Failure('kv31sim made no link at ' + ', '.join(p for p in paths if not os.path.lexists(p)))
        time.sleep(0.05)


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def parse_arguments():
    """The options every page test takes: the programs, the screenshots' folder, the browser."""
    parser = argparse.ArgumentParser()
    parser.add_argument('--kv31ctl', required=True)
    parser.add_argument('--kv31sim', required=True)
    parser.add_argument('--out', required=True, help='folder for the screenshots')
    parser.add_argument('--chromium', default='/usr/bin/chromium')
    parser.add_argument('--chromedriver', default='/usr/bin/chromedriver')
    parser.add_argument('--wait', type=float, default=WAIT_S, help='seconds before a condition counts as never met')
    return parser.parse_args()


def browser_missing(a):
    """Says which of Chromium and its WebDriver is missing (True), or nothing (False)."""
    for program in (a.chromium, a.chromedriver):
        if not os.access(program, os.X_OK):
            print(f'FAIL: setup: {program} is missing; scripts/setup.sh installs chromium and chromium-driver', flush=True)
            return True
    return False


def main():
    a = parse_arguments()

    try:
        from selenium import webdriver
        from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError as e:
        print(f'FAIL: setup: python3-selenium is missing ({e}); scripts/setup.sh installs it', flush=True)
        return 1
    if browser_missing(a):
        return 1

    os.makedirs(a.out, exist_ok=True)
    work = tempfile.TemporaryDirectory(prefix='kv31-page-')
    link = os.path.join(work.name, 'COM1')
    sim = rate_sim = serve = driver = serve_log = None
    current = 'start'
    try:
        current = 'simulator'
        sim = start([a.kv31sim, '--pty', f'{link},id={SIM_ID}'])
        # Its first line on stderr names the pseudo-terminal once the link is there; then
        # each request and reply.
        ready = sim.stderr.readline()
        if '->' not in ready:
            raise Failure(f'kv31sim said "{ready.strip()}" instead of its link')
        sim_log = Log(sim.stderr)

        current = 'serve'
        # A port for a module at each of the module's rates (numbered 10 + the rate's code),
        # there once a second simulator makes them for the rates the page offers.
        listed = subprocess.run([a.kv31ctl, '--json', 'names'], capture_output=True, text=True, check=True)
        baud = next(n for n in json.loads(listed.stdout) if n['name'] == 'baud')
        code_of_rate = {int(c['name']): c['value'] for c in baud['choices']}
        rate_link = lambda code: os.path.join(work.name, f'RATE{code}')
        ports = [f'1={link}'] + [f'{10 + code}={rate_link(code)}' for code in code_of_rate.values()]
        env = dict(os.environ, KV31_PORTS=','.join(ports))
        env.pop('KV31_TOKEN', None)
        serve = start([a.kv31ctl, 'serve', '--listen', '127.0.0.1:0'], env)
        address = first_line(serve, 'kv31ctl serve')
        serve_log = Log(serve.stderr)
        if not re.match(r'^http://127\.0\.0\.1:\d+/\?token=\S+$', address):
            raise Failure(f'serve printed "{address}", not a tokened loopback address')
        step('serving ' + re.sub(r'token=.*', 'token=...', address))

        current = 'browser'
        options = webdriver.ChromeOptions()
        options.binary_location = a.chromium
        for arg in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                    '--window-size=1280,900', '--lang=en-US', '--no-first-run', '--disable-extensions'):
            options.add_argument(arg)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=Service(a.chromedriver), options=options)
        driver.set_window_size(1280, 900)
        wait = WebDriverWait(driver, a.wait)
        by_id = lambda i: driver.find_element(By.ID, i)

        def text_of(css):
            found = driver.find_elements(By.CSS_SELECTOR, css)
            return found[0].text if found else ''

        def sim_requests():
            return [line for line in sim_log.snapshot() if 'RX:' in line]

        def sim_heard(pattern):
            return any(re.search(pattern, line) for line in sim_requests())

        def api(path):
            """GET path as the page asks it (its cookie), the answer's JSON."""
            answer = driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                "fetch(arguments[0], { credentials: 'same-origin' }).then((r) => r.json()).then(done, (e) => done({ error: String(e) }));",
                path)
            if isinstance(answer, dict) and 'error' in answer:
                raise Failure(f'GET {path}: {answer["error"]}')
            return answer

        def port_row(port):
            for row in driver.find_elements(By.CSS_SELECTOR, '#ports tbody tr'):
                cells = row.find_elements(By.CSS_SELECTOR, 'td')
                if len(cells) > 1 and cells[1].text == str(port):
                    return row
            return None

        def choose_port(port):
            """Clicks the port's row once the table has it; the page keeps the choice when it
            lists the ports again (a list that comes while clicking is clicked again)."""
            def click(d):
                try:
                    row = port_row(port)
                    if row is None:
                        return False
                    row.click()
                    return row.find_element(By.CSS_SELECTOR, 'input').is_selected()
                except StaleElementReferenceException:
                    return False
            wait.until(click, f'port {port} in the ports table')

        current = 'the page loads at the connection panel'
        driver.get(address)
        wait.until(lambda d: d.execute_script('return document.body.dataset.ready') == 'true', 'the page to start')
        if '?token=' in driver.current_url:
            raise Failure('the token stays in the address bar: ' + driver.current_url)
        # The page with its chart library: at most 400 KB over the wire (the API's answers aside).
        page_bytes = driver.execute_script(
            "return performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
            ".filter((e) => !new URL(e.name).pathname.startsWith('/api/'))"
            ".reduce((sum, e) => sum + (e.transferSize || e.encodedBodySize || 0), 0)")
        if not 0 < page_bytes <= 400 * 1024:
            raise Failure(f'the page transferred {page_bytes} bytes (at most 400 KB)')
        step(f'the page and its chart library: {page_bytes} bytes')
        if not by_id('tab-connection').is_displayed():
            raise Failure('without a port the page does not start at the connection panel')
        if by_id('line').get_attribute('class').split()[-1] != 'closed':
            raise Failure('the line is not shown closed: ' + by_id('line-state').text)

        current = 'the rates offered are those of GET /api/ports'
        wait.until(lambda d: port_row(1) is not None, 'port 1 in the ports table')
        offered = [int(o.get_attribute('value')) for o in Select(by_id('baud')).options]
        served = api('/api/ports')
        if offered != served.get('rates'):
            raise Failure(f'the page offers {offered}, GET /api/ports gives {served.get("rates")}')
        if not offered or any(r not in code_of_rate for r in offered):
            raise Failure(f'the page offers {offered}, not all of them rates of the module ({sorted(code_of_rate)})')
        step('rates offered: ' + ' '.join(map(str, offered)))

        current = 'a station outside the station register\'s range is refused'
        station_range = next(n for n in api('/api/names') if n['name'] == 'station')['ranges']['raw']
        choose_port(1)
        station = by_id('station')
        heard_before = len(sim_requests())
        station.clear()
        station.send_keys(str(station_range['max'] + 1))
        by_id('open').click()
        wait.until(lambda d: by_id('conn-error').text != '', 'the refusal of the station')
        if str(station_range['max']) not in by_id('conn-error').text or 'open' in by_id('line').get_attribute('class').split():
            raise Failure('station %d: the page says "%s"' % (station_range['max'] + 1, by_id('conn-error').text))
        if len(sim_requests()) != heard_before:
            raise Failure('a refused station reached the line')
        step('station %d refused: %s' % (station_range['max'] + 1, by_id('conn-error').text))

        current = 'open the simulated port'
        choose_port(1)
        Select(by_id('baud')).select_by_value('9600')
        station.clear()
        station.send_keys('1')
        by_id('open').click()
        wait.until(lambda d: 'open' in by_id('line').get_attribute('class').split(), 'the line shown open')
        step('port open: ' + by_id('line-detail').text)

        current = 'read the ID'
        wait.until(lambda d: by_id('tab-module').is_displayed(), 'the module panel')
        by_id('row-id').find_element(By.CSS_SELECTOR, 'button').click()
        wait.until(lambda d: text_of('#row-id .shown') == str(SIM_ID), 'the ID read')
        step(f'ID {SIM_ID} read, as the simulator has it')

        current = 'write output 1 in volts'
        Select(by_id('unit-output1')).select_by_value('V')
        entry = by_id('row-output1').find_element(By.CSS_SELECTOR, 'input')
        entry.clear()
        entry.send_keys('5')
        by_id('row-output1').find_elements(By.CSS_SELECTOR, 'button')[-1].click()
        # 5 V is 8000 counts (0x1F40): a single or multiple register write carrying it.
        wait.until(lambda d: sim_heard(r'RX: 01 (06 [0-9A-F]{2} [0-9A-F]{2}|10 [0-9A-F]{2} [0-9A-F]{2} 00 01 02) 1F 40'), 'the simulator to receive 8000 counts for output 1')
        wait.until(lambda d: text_of('#row-output1 .shown').startswith('5.0'), 'output 1 read back as 5 V')
        step('output 1 = 5 V reached the simulator and reads back as ' + text_of('#row-output1 .shown'))

        current = 'a value out of range is refused before sending'
        heard_before = len(sim_requests())
        entry.clear()
        entry.send_keys('12')
        by_id('row-output1').find_elements(By.CSS_SELECTOR, 'button')[-1].click()
        wait.until(lambda d: text_of('#row-output1 .why') != '', 'the refusal next to output 1')
        why = text_of('#row-output1 .why')
        if '10' not in why:
            raise Failure('the refusal does not name the range: ' + why)
        # A read of the ID afterwards: what reaches the line after it is that read, not a write.
        by_id('row-id').find_element(By.CSS_SELECTOR, 'button').click()
        wait.until(lambda d: len(sim_requests()) > heard_before, 'the next request at the simulator')
        after = sim_requests()[heard_before:]
        if any(re.search(r'RX: 01 (06|10) ', line) for line in after):
            raise Failure('a write reached the line after the refusal: ' + '; '.join(after))
        step('12 V refused in the page: ' + why)

        current = 'restart asks first'
        heard_before = len(sim_requests())
        by_id('restart').click()
        wait.until(lambda d: by_id('confirm').is_displayed(), 'the confirmation dialog')
        driver.find_element(By.CSS_SELECTOR, '#confirm button[value="cancel"]').click()
        wait.until(lambda d: not by_id('confirm').is_displayed(), 'the dialog to close')
        by_id('row-id').find_element(By.CSS_SELECTOR, 'button').click()
        wait.until(lambda d: len(sim_requests()) > heard_before, 'the next request at the simulator')
        after = sim_requests()[heard_before:]
        if any(re.search(r'RX: 01 (06|10) ', line) for line in after):
            raise Failure('a cancelled restart reached the line: ' + '; '.join(after))

        current = 'read all'
        by_id('read-all').click()
        wait.until(lambda d: text_of('#row-baud .shown') == '9600' and text_of('#row-station .shown') == '1', 'read all to show baud and station')

        current = 'screenshot (English)'
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(os.path.join(a.out, 'page-en.png'))

        current = 'the trend'
        driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="trend"]').click()
        for box in driver.find_elements(By.CSS_SELECTOR, '#trend-names input'):
            if box.is_selected() != (box.get_attribute('value') in ('output1', 'temperature')):
                box.click()
        interval = by_id('trend-interval')
        interval.clear()
        interval.send_keys('100')
        by_id('trend-start').click()
        wait.until(lambda d: int(by_id('chart').get_attribute('data-points') or 0) >= 5, '5 points on the chart')
        if not driver.find_elements(By.CSS_SELECTOR, '#chart canvas'):
            raise Failure('the chart drew no canvas')
        step('trend: %s points on the chart' % by_id('chart').get_attribute('data-points'))
        driver.save_screenshot(os.path.join(a.out, 'page-trend-en.png'))
        by_id('trend-stop').click()

        current = 'the traffic'
        driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="traffic"]').click()
        wait.until(lambda d: any(re.match(r'^01 06 ', c.text) for c in d.find_elements(By.CSS_SELECTOR, '#frames td:nth-child(3)')), 'a write frame in the traffic')
        by_id('traffic-filter').send_keys('01 06 ')
        shown = [c.text for c in driver.find_elements(By.CSS_SELECTOR, '#frames td:nth-child(3)')]
        if not shown or any(not h.startswith('01 06 ') for h in shown):
            raise Failure('the filter "01 06 " shows ' + '; '.join(shown[:5]))

        current = 'Chinese after the browser\'s language'
        driver.execute_script("localStorage.removeItem('kv31.lang')")
        agent = driver.execute_script('return navigator.userAgent')
        driver.execute_cdp_cmd('Emulation.setUserAgentOverride', {'userAgent': agent, 'acceptLanguage': 'zh-CN'})
        driver.refresh()
        wait.until(lambda d: d.execute_script('return document.body.dataset.ready') == 'true', 'the page to start')
        module_tab = lambda: driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="module"]')
        if module_tab().text != '模块':
            raise Failure('a browser set to Chinese does not get the page in Chinese: ' + module_tab().text)
        module_tab().click()
        by_id('read-all').click()
        wait.until(lambda d: text_of('#row-id .shown') == str(SIM_ID) and text_of('#read-all') == '读取所有', 'the ID read in Chinese')
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(os.path.join(a.out, 'page-zh.png'))

        current = 'the language switch, remembered'
        by_id('lang').click()
        driver.refresh()
        wait.until(lambda d: d.execute_script('return document.body.dataset.ready') == 'true', 'the page to start')
        if module_tab().text != 'Module':
            raise Failure('the switch to English is not remembered over the browser\'s Chinese: ' + module_tab().text)

        current = 'open the port at each rate the page offers'
        rate_args = [a.kv31sim]
        for rate in offered:
            rate_args += ['--pty', f'{rate_link(code_of_rate[rate])},baud={code_of_rate[rate]},id={1000 + code_of_rate[rate]}']
        rate_sim = start(rate_args)
        Log(rate_sim.stdout)
        rate_log = Log(rate_sim.stderr)
        wait_for_paths([rate_link(code_of_rate[r]) for r in offered], rate_sim, a.wait)
        for rate in offered:
            code = code_of_rate[rate]
            driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="connection"]').click()
            if 'open' in by_id('line').get_attribute('class').split():
                by_id('close').click()
                wait.until(lambda d: not by_id('open').get_attribute('disabled'), 'the port closed')
            by_id('ports-refresh').click()
            choose_port(10 + code)
            Select(by_id('baud')).select_by_value(str(rate))
            by_id('open').click()
            wait.until(lambda d: 'open' in by_id('line').get_attribute('class').split() and f' {rate} ' in by_id('line-detail').text + ' ',
                       f'the line open at {rate}')
            by_id('row-id').find_element(By.CSS_SELECTOR, 'button').click()
            wait.until(lambda d: text_of('#row-id .shown') == str(1000 + code), f'the ID read at {rate} baud')
        if rate_sim.poll() is not None:
            raise Failure('the simulator of the rates ended: ' + ' | '.join(rate_log.snapshot()[-5:]))
        step('the port opened and the ID read at ' + ', '.join(map(str, offered)) + ' baud')

        current = 'the browser console'
        errors = [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE']
        if errors:
            raise Failure('console errors: ' + ' | '.join(e.get('message', '') for e in errors))

        print('PASS: the page opened the port, read ID %d, wrote output 1, refused 12 V, plotted a trend; screenshots in %s'
              % (SIM_ID, a.out), flush=True)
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
                driver.save_screenshot(os.path.join(a.out, 'page-last.png'))
                for e in driver.find_elements(By.CSS_SELECTOR, '.error, .why, .shown.error'):
                    if e.is_displayed() and e.text:
                        print('page_test: the page says: ' + e.text, flush=True)
                for e in driver.get_log('browser'):
                    if e.get('level') == 'SEVERE':
                        print('page_test: console: ' + e.get('message', ''), flush=True)
            except Exception:
                pass
            driver.quit()
        stop(serve)
        stop(rate_sim)
        stop(sim)
        for line in (serve_log.snapshot() if serve_log else [])[-20:]:
            print('page_test: serve: ' + line, flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
