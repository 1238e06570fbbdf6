#!/usr/bin/python3
"""The page's trend in a real browser (headless Chromium), against kv31ctl serve and a simulated
module, the browser and the server both at UTC+8.

A trend in counts, stopped, and started again in volts, then switched to mA while it runs: each
unit its own line, the stopped time a gap; the CSV names the units, its times are local with
the offset in the header and match the axis and the server's readings, and its gap rows say
why. Outputs are drawn as steps. A reload and a second tab show the readings kept by the server
at the chart's full width; a stop in one tab is told in the other. Recording writes a CSV file
in serve's --record-dir. A readout follows the cursor while readings come, the PNG export gives
a PNG, and on a phone the chart stays inside its card. Screenshots in both languages (and the
phone) are kept in --out.

Prints "PASS" and exits 0, or "FAIL: <step>: <why>" and exits 1.
"""
import csv
import datetime
import glob
import io
import os
import re
import sys
import tempfile
import time
import traceback

from page_test import Failure, step, start, first_line, Log, wait_for_paths, stop, parse_arguments, browser_missing

SIM_ID = 4712
ZONE = datetime.timezone(datetime.timedelta(hours=8))


def main():
    a = parse_arguments()

    try:
        from selenium import webdriver
        from selenium.common.exceptions import TimeoutException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError as e:
        print(f'FAIL: setup: python3-selenium is missing ({e}); scripts/setup.sh installs it', flush=True)
        return 1
    if browser_missing(a):
        return 1

    os.makedirs(a.out, exist_ok=True)
    work = tempfile.TemporaryDirectory(prefix='kv31-trend-')
    link = os.path.join(work.name, 'COM1')
    records = os.path.join(work.name, 'records')
    downloads = os.path.join(work.name, 'downloads')
    os.makedirs(records)
    os.makedirs(downloads)
    sim = serve = driver = serve_log = None
    current = 'start'
    try:
        current = 'simulator'
        sim = start([a.kv31sim, '--pty', f'{link},id={SIM_ID}'])
        ready = sim.stderr.readline()
        if '->' not in ready:
            raise Failure(f'kv31sim said "{ready.strip()}" instead of its link')
        Log(sim.stderr)
        wait_for_paths([link], sim, a.wait)

        current = 'serve'
        env = dict(os.environ, TZ='CST-8')
        env.pop('KV31_TOKEN', None)
        serve = start([a.kv31ctl, '--port', link, 'serve', '--listen', '127.0.0.1:0', '--record-dir', records], env)
        address = first_line(serve, 'kv31ctl serve')
        serve_log = Log(serve.stderr)
        step('serving ' + re.sub(r'token=.*', 'token=...', address))

        current = 'browser'
        options = webdriver.ChromeOptions()
        options.binary_location = a.chromium
        for arg in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                    '--window-size=1366,768', '--lang=en-US', '--no-first-run', '--disable-extensions'):
            options.add_argument(arg)
        options.add_experimental_option('prefs', {'download.default_directory': downloads, 'download.prompt_for_download': False})
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=Service(a.chromedriver), options=options)
        driver.set_window_size(1366, 768)
        driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
        wait = WebDriverWait(driver, a.wait)
        by_id = lambda i: driver.find_element(By.ID, i)
        js = driver.execute_script

        def in_zone():
            # Each tab keeps its own emulation: the page's clock at UTC+8 as the server's.
            driver.execute_cdp_cmd('Emulation.setTimezoneOverride', {'timezoneId': 'Asia/Shanghai'})

        def load(url):
            in_zone()
            driver.get(url)
            wait.until(lambda d: js('return document.body.dataset.ready') == 'true', 'the page to start')

        def show_trend():
            driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="trend"]').click()
            wait.until(lambda d: by_id('tab-trend').is_displayed(), 'the trend tab')

        def points():
            return int(by_id('chart').get_attribute('data-points') or 0)

        def columns():
            """The chart's lines, in no particular order."""
            return sorted(js('return trendColumns.map((c) => c.key)'))

        def wait_points(more_than, what):
            wait.until(lambda d: points() > more_than, what)

        def set_unit(unit):
            """Both outputs' unit on the Module tab, as a user switches each channel's."""
            driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="module"]').click()
            for channel in ('output1', 'output2'):
                Select(by_id('unit-' + channel)).select_by_value(unit)
            show_trend()

        def running():
            return by_id('trend-status').get_attribute('data-running') == 'true'

        def api(path):
            return driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                "fetch(arguments[0], { credentials: 'same-origin' }).then((r) => r.json()).then(done, (e) => done({ error: String(e) }));",
                path)

        def api_post(path, body):
            return driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                "fetch(arguments[0], { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },"
                ' body: JSON.stringify(arguments[1]) }).then((r) => r.json()).then(done, (e) => done({ error: String(e) }));',
                path, body)

        def chart_fills_its_card(what):
            """The chart's canvas spans its box (a chart drawn while hidden has no width)."""
            drawn = js("const c = document.querySelector('#chart canvas'); return c ? c.getBoundingClientRect().width : 0")
            width = js("return document.getElementById('chart').clientWidth")
            if not width or drawn < 0.95 * width or not js('return chart && chart.getArea().w > 0'):
                raise Failure(f'{what}: the chart is drawn {drawn} px wide in a box {width} px wide')

        def downloaded(pattern, before):
            def found(d):
                files = [f for f in glob.glob(os.path.join(downloads, pattern)) if f not in before and not f.endswith('.crdownload')]
                return files[0] if files else None
            return wait.until(found, f'a download named {pattern}')

        current = 'the page opens at the module'
        load(address)
        wait.until(lambda d: 'open' in by_id('line').get_attribute('class').split(), 'the line shown open')
        show_trend()
        if by_id('trend-start').get_attribute('disabled') is not None:
            raise Failure('Start is not offered while no trend runs')

        current = 'a trend in counts'
        # Output 1 at 8000 counts: 5 V, 10 mA.
        answer = api_post('/api/values', {'output1': 8000})
        if 'error' in answer:
            raise Failure('output 1 not written: ' + answer['error'])
        set_unit('raw')
        for box in driver.find_elements(By.CSS_SELECTOR, '#trend-names input'):
            if box.is_selected() != (box.get_attribute('value') in ('output1', 'temperature')):
                box.click()
        interval = by_id('trend-interval')
        interval.clear()
        interval.send_keys('100')
        by_id('trend-start').click()
        wait_points(5, '5 readings in counts')
        wait.until(lambda d: running(), 'the status to say running')
        if by_id('trend-start').get_attribute('disabled') is None:
            raise Failure('Start looks enabled while the trend runs')
        if columns() != sorted(['output1 [counts]', 'temperature [°C]']):
            raise Failure(f'the lines are {columns()}')

        current = 'stopped, then started again in volts'
        by_id('trend-stop').click()
        wait.until(lambda d: not running() and 'running' not in by_id('trend-status').text, 'the status to say stopped')
        stopped_at = points()
        # A reading under way as it stopped may still come: the status stays stopped.
        time.sleep(1.0)
        if running() or 'running' in by_id('trend-status').text or by_id('trend-start').get_attribute('disabled') is not None:
            raise Failure('a stopped trend says running: ' + by_id('trend-status').text)
        stopped_at = points()
        set_unit('V')
        by_id('trend-start').click()
        wait_points(stopped_at + 5, '5 readings in volts')
        if columns() != sorted(['output1 [counts]', 'temperature [°C]', 'output1 [V]']):
            raise Failure(f'after the switch to V the lines are {columns()}')

        current = 'the unit switched while the trend runs'
        set_unit('mA')
        before = points()
        wait.until(lambda d: 'output1 [mA]' in columns() and points() > before + 3, 'readings of output 1 in mA')
        if not running():
            raise Failure('the trend does not say running after the unit switched')
        step('lines: ' + ', '.join(columns()))
        kinds = js("return trendRows.filter((r) => r.gap).map((r) => r.gap)")
        if 'stopped' not in kinds:
            raise Failure(f'the stopped time is no gap: gaps {kinds}')
        # Between the last reading in counts and the first in V lies the gap: no line joins them.
        joined = js("""
            const i = trendColumns.findIndex((c) => c.key === 'temperature [°C]');
            const stop = trendRows.findIndex((r) => r.gap === 'stopped');
            return stop > 0 && trendRows[stop][i + 1] === null;""")
        if not joined:
            raise Failure('the row of the stopped time carries a value')
        # The chart draws output 1 as one line in its unit now, the readings in counts and
        # volts converted into it: no axis mixes them.
        wait.until(lambda d: js('return chart !== null'), 'the chart')
        labels = sorted(js('return chart.getLabels().slice(1)'))
        if labels != ['output1 [mA]', 'temperature [°C]']:
            raise Failure(f'the chart\'s lines are {labels}')
        drawn = js("""const i = chart.getLabels().indexOf('output1 [mA]');
                      return [...new Set(chartRows.map((r) => r[i]).filter((v) => v !== null))];""")
        if drawn != [10]:
            raise Failure(f'output 1 drawn in mA as {drawn}, not 10 throughout')
        steps = js("return [chart.getOption('stepPlot', 'output1 [mA]'), chart.getOption('stepPlot', 'temperature [°C]')]")
        if steps != [True, False]:
            raise Failure(f'stepped lines (output1, temperature): {steps}')

        current = 'a readout at the cursor while readings come'
        chart_box = by_id('chart')
        ActionChains(driver).move_to_element_with_offset(chart_box, chart_box.size['width'] // 4, 0).perform()
        wait.until(lambda d: by_id('chart-readout').is_displayed(), 'the readout beside the cursor')
        first = by_id('chart-readout').text
        seen = points()
        wait_points(seen + 2, 'more readings under the cursor')
        if not by_id('chart-readout').is_displayed() or not re.search(r'\d\d:\d\d:\d\d', by_id('chart-readout').text):
            raise Failure('the readout went as readings came: ' + by_id('chart-readout').text)
        step('readout: ' + first.replace('\n', ' | '))
        driver.save_screenshot(os.path.join(a.out, 'page-trend-en.png'))

        current = 'recording on the server'
        by_id('trend-record').click()
        wait.until(lambda d: os.path.join(records, 'kv31-trend-%d-' % SIM_ID) in by_id('trend-record-status').text, 'the recording\'s file named')
        recorded = by_id('trend-record-status').text
        seen = points()
        wait_points(seen + 3, 'readings while recording')

        current = 'a second tab shows the trend'
        first_tab = driver.current_window_handle
        driver.switch_to.new_window('tab')
        load(address)
        show_trend()
        wait.until(lambda d: points() >= seen, 'the readings kept by the server in the second tab')
        if columns() != sorted(['output1 [counts]', 'temperature [°C]', 'output1 [V]', 'output1 [mA]']):
            raise Failure(f'the second tab shows the lines {columns()}')
        if not running():
            raise Failure('the second tab does not say running: ' + by_id('trend-status').text)
        chart_fills_its_card('the second tab')
        if records not in by_id('trend-record-status').text:
            raise Failure('the second tab does not show the recording: ' + by_id('trend-record-status').text)
        by_id('trend-stop').click()
        wait.until(lambda d: not running(), 'the second tab to say stopped')
        driver.close()
        driver.switch_to.window(first_tab)
        wait.until(lambda d: not running() and 'running' not in by_id('trend-status').text, 'the first tab to hear of the stop')
        step('second tab: %d readings kept, the stop told to the first' % seen)

        current = 'the CSV'
        before = set(glob.glob(os.path.join(downloads, '*')))
        by_id('trend-csv').click()
        path = downloaded('kv31-trend-*.csv', before)
        with open(path, encoding='utf-8') as f:
            text = f.read()
        rows = list(csv.reader(io.StringIO(text)))
        header = rows[0]
        if header[0] != 'time (UTC+08:00)' or header[-1] != 'gap' or sorted(header[1:-1]) != columns():
            raise Failure(f'the CSV header is {header}')
        outputs = [header.index(k) for k in ('output1 [counts]', 'output1 [V]', 'output1 [mA]')]
        gaps = [r for r in rows[1:] if r[-1]]
        if not any(r[-1] == 'stopped' and all(v == '' for v in r[1:-1]) for r in gaps):
            raise Failure('no gap row says "stopped" with empty values: ' + str(gaps[:3]))
        # Output 1 is read in one unit at a time: no row has it in two.
        values = [r for r in rows[1:] if not r[-1]]
        wrong = [r for r in values if sum(1 for i in outputs if r[i] != '') != 1]
        if wrong:
            raise Failure(f'a row has output 1 in more than one unit, or in none: {wrong[0]}')
        # Each column as read: 8000 counts, 5 V, 10 mA.
        for i, expected in zip(outputs, (8000, 5, 10)):
            seen_values = {float(r[i]) for r in values if r[i]}
            if seen_values != {expected}:
                raise Failure(f'{header[i]}: {sorted(seen_values)}, not {expected}')
        # The times: as spreadsheets read them, in UTC+8, each the server's reading's time.
        kept = api('/api/trend')
        server_ms = [r[0] for s in kept['segments'] for r in s['readings']]
        server_times = [datetime.datetime.fromtimestamp(ms / 1000, ZONE).strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (ms % 1000) for ms in server_ms]
        csv_times = [r[0] for r in rows[1:]]
        missing = [t for t in csv_times if t not in set(server_times)]
        if missing:
            raise Failure(f'CSV times that are not the server\'s readings in UTC+8: {missing[:3]} (server: {server_times[:3]})')
        axis = js("return clockText(trendRows[0][0])")
        if not csv_times[0][11:].startswith(axis[:8]):
            raise Failure(f'the axis shows {axis}, the CSV {csv_times[0]}')
        step(f'CSV: {len(rows) - 1} rows, {len(gaps)} gaps; first at {csv_times[0]}, the axis {axis}')

        current = 'the recorded file'
        files = sorted(glob.glob(os.path.join(records, 'kv31-trend-%d-*.csv' % SIM_ID)))
        if len(files) != 1 or os.path.basename(files[0]) not in recorded:
            raise Failure(f'files in --record-dir: {files}; the page said "{recorded}"')
        with open(files[0], encoding='utf-8') as f:
            rec = list(csv.reader(f))
        if rec[0][0] != 'time (UTC+08:00)' or sorted(rec[0][1:-1]) != ['output1 [mA]', 'temperature [°C]'] or rec[-1][-1] != 'stopped' or len(rec) < 5:
            raise Failure(f'the recorded file: {rec[:2]} ... {rec[-1:]}')
        if any(r[0] not in server_times for r in rec[1:]):
            raise Failure('recorded times that are not the server\'s readings in UTC+8: ' + rec[1][0])
        step(f'recorded {len(rec) - 1} lines to {os.path.basename(files[0])}')

        current = 'the PNG'
        before = set(glob.glob(os.path.join(downloads, '*')))
        by_id('trend-png').click()
        path = downloaded('kv31-trend-*.png', before)
        with open(path, 'rb') as f:
            png = f.read()
        if png[:8] != b'\x89PNG\r\n\x1a\n':
            raise Failure('the PNG export is no PNG')
        with open(os.path.join(a.out, 'page-trend-export.png'), 'wb') as f:
            f.write(png)
        step(f'PNG: {os.path.getsize(path)} bytes')

        current = 'a reload keeps the trend, drawn at full width after a tab switch'
        count = points()
        driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="module"]').click()
        driver.refresh()
        wait.until(lambda d: js('return document.body.dataset.ready') == 'true', 'the page to start')
        wait.until(lambda d: js('return trendLoaded') is True, 'the history loaded')
        show_trend()
        wait.until(lambda d: points() >= count, f'{count} readings after the reload')
        chart_fills_its_card('after a reload with another tab shown')
        if running():
            raise Failure('after the reload a stopped trend says running')

        current = 'Chinese'
        js("localStorage.setItem('kv31.lang', 'zh')")
        driver.refresh()
        wait.until(lambda d: js('return document.body.dataset.ready') == 'true', 'the page to start')
        show_trend()
        wait.until(lambda d: points() >= count, 'the readings in Chinese')
        if by_id('trend-png').text != '下载 PNG' or '记录' not in by_id('trend-record').text:
            raise Failure('the trend\'s buttons are not in Chinese: ' + by_id('trend-png').text)
        ActionChains(driver).move_to_element_with_offset(by_id('chart'), 40, 0).perform()
        driver.save_screenshot(os.path.join(a.out, 'page-trend-zh.png'))
        js("localStorage.setItem('kv31.lang', 'en')")

        current = 'on a phone the chart stays in its card'
        driver.set_window_size(390, 844)
        driver.refresh()
        wait.until(lambda d: js('return document.body.dataset.ready') == 'true', 'the page to start')
        show_trend()
        wait.until(lambda d: points() >= count, 'the readings on a phone')
        box = js("""const w = document.getElementById('chart-wrap').getBoundingClientRect();
                    const c = document.querySelector('#chart canvas').getBoundingClientRect();
                    return [w.left, w.right, c.left, c.right, document.documentElement.clientWidth];""")
        if not (box[0] >= 0 and box[1] <= box[4] + 0.5 and box[2] >= box[0] - 0.5 and box[3] <= box[1] + 0.5):
            raise Failure(f'card {box[0]:.0f}..{box[1]:.0f}, chart {box[2]:.0f}..{box[3]:.0f}, screen {box[4]}')
        chart_fills_its_card('on a phone')
        driver.save_screenshot(os.path.join(a.out, 'page-trend-phone.png'))

        current = 'the browser console'
        errors = [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE']
        if errors:
            raise Failure('console errors: ' + ' | '.join(e.get('message', '') for e in errors))

        print('PASS: a trend across units, stopped and switched while running; its CSV, recording, PNG, reload and second tab; '
              'screenshots in %s' % a.out, flush=True)
        return 0
    except Failure as e:
        print(f'FAIL: {current}: {e}', flush=True)
    except TimeoutException as e:
        print(f'FAIL: {current}: waited {a.wait:.0f} s for {e.msg}', flush=True)
    except Exception as e:
        print(f'FAIL: {current}: {type(e).__name__}: {str(e).strip() or traceback.format_exc()}', flush=True)
    finally:
        if driver:
            try:
                driver.save_screenshot(os.path.join(a.out, 'page-trend-last.png'))
                for e in driver.find_elements(By.CSS_SELECTOR, '.error, .why'):
                    if e.is_displayed() and e.text:
                        print('page_trend_test: the page says: ' + e.text, flush=True)
                for e in driver.get_log('browser'):
                    if e.get('level') == 'SEVERE':
                        print('page_trend_test: console: ' + e.get('message', ''), flush=True)
            except Exception:
                pass
            driver.quit()
        stop(serve)
        stop(sim)
        for line in (serve_log.snapshot() if serve_log else [])[-20:]:
            print('page_trend_test: serve: ' + line, flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
