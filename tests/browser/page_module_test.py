#!/usr/bin/python3
"""The page's Module and Settings files tabs in a real browser, against simulated modules.

Module A (station 1) on port 1 and module B (station 7) on port 2, kv31ctl serve without a port.
Checked: outputs default to V per channel and take "5 V" (8000 counts at the simulator) and
"5 mA" on a channel switched to mA; "5,5" and "-1" refused with their reason and nothing sent;
a list never read shows blank; each group says when it was read, values are marked old after a
restart and fresh after Read all; live mode re-reads the module at its interval (and stops when
turned off) with the line's counters in view; a register read and written by address in decimal,
hex and signed; the workspace saved as a file and in the address and taken back; a settings
file dumped from A previewed and applied to B with B's station kept; Read all on a station where
nothing answers stops after the first timeout. Screenshots in both languages go to --out.

Prints "PASS" and exits 0, or "FAIL: <step>: <why>" and exits 1.
"""
import json
import os
import re
import signal
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # the harness is imported from the source tree: no __pycache__ there
from page_test import Failure, step, start, first_line, Log, wait_for_paths, stop, parse_arguments, browser_missing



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

    os.makedirs(a.out, exist_ok=True)
    work = tempfile.TemporaryDirectory(prefix='kv31-module-')
    downloads = os.path.join(work.name, 'downloads')
    os.makedirs(downloads)
    link_a, link_b = os.path.join(work.name, 'A'), os.path.join(work.name, 'B')
    sim_a = sim_b = serve = driver = serve_log = None
    current = 'start'
    try:
        current = 'simulators'
        sim_a = start([a.kv31sim, '--pty', f'{link_a},id=4711'])
        sim_b = start([a.kv31sim, '--pty', f'{link_b},id=4712,addr=7'])
        for sim in (sim_a, sim_b):
            if '->' not in sim.stderr.readline():
                raise Failure('kv31sim did not name its link')
        log_a, log_b = Log(sim_a.stderr), Log(sim_b.stderr)
        wait_for_paths([link_a, link_b], sim_a, a.wait)

        names = json.loads(start([a.kv31ctl, '--json', 'names']).communicate()[0])
        address = {n['name']: n['address'] for n in names}

        current = 'serve'
        env = dict(os.environ, KV31_PORTS=f'1={link_a},2={link_b}')
        env.pop('KV31_TOKEN', None)
        serve = start([a.kv31ctl, 'serve', '--listen', '127.0.0.1:0', '--timeout', '300'], env)
        page = first_line(serve, 'kv31ctl serve')
        serve_log = Log(serve.stderr)

        current = 'browser'
        options = webdriver.ChromeOptions()
        options.binary_location = a.chromium
        for arg in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                    '--window-size=1366,900', '--lang=en-US', '--no-first-run', '--disable-extensions'):
            options.add_argument(arg)
        options.add_experimental_option('prefs', {'download.default_directory': downloads, 'download.prompt_for_download': False})
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=Service(a.chromedriver), options=options)
        driver.execute_cdp_cmd('Page.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
        wait = WebDriverWait(driver, a.wait)
        by_id = lambda i: driver.find_element(By.ID, i)
        css = lambda c: driver.find_elements(By.CSS_SELECTOR, c)

        def text_of(selector):
            found = css(selector)
            return found[0].text if found else ''

        def requests(log):
            return [line for line in log.snapshot() if 'RX:' in line]

        def writes_to(log, name, since=0):
            """Writes (06 or 10) to the register of `name` the simulator received after `since`."""
            hi, lo = '%02X' % (address[name] >> 8), '%02X' % (address[name] & 0xFF)
            return [line for line in requests(log)[since:] if re.search(rf'RX: [0-9A-F]{{2}} (06|10) {hi} {lo} ', line)]

        def api(path):
            answer = driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                "fetch(arguments[0], { credentials: 'same-origin' }).then((r) => r.json()).then(done, (e) => done({ error: String(e) }));",
                path)
            if isinstance(answer, dict) and 'error' in answer:
                raise Failure(f'GET {path}: {answer["error"]}')
            return answer

        def ready():
            wait.until(lambda d: d.execute_script('return document.body.dataset.ready') == 'true', 'the page to start')

        def tab(name):
            css(f'#tabs button[data-tab="{name}"]')[0].click()

        def open_port(port, station):
            tab('connection')
            if not by_id('close').get_attribute('disabled'):
                by_id('close').click()
                wait.until(lambda d: not by_id('open').get_attribute('disabled'), 'the port closed')

            def choose(d):
                # The table is listed again after a close: a row taken may go meanwhile.
                try:
                    for r in css('#ports tbody tr'):
                        cells = r.find_elements(By.CSS_SELECTOR, 'td')
                        if len(cells) > 1 and cells[1].text == str(port):
                            r.click()
                            return r.find_element(By.CSS_SELECTOR, 'input').is_selected()
                except StaleElementReferenceException:
                    pass
                return False
            wait.until(choose, f'port {port} chosen')
            Select(by_id('baud')).select_by_value('9600')
            by_id('station').clear()
            by_id('station').send_keys(str(station))
            by_id('open').click()
            wait.until(lambda d: 'open' in by_id('line').get_attribute('class').split() or 'silent' in by_id('line').get_attribute('class').split(),
                       f'port {port} open')

        def write(name, text):
            row = by_id('row-' + name)
            entry = row.find_element(By.CSS_SELECTOR, 'input')
            entry.clear()
            entry.send_keys(text)
            row.find_elements(By.CSS_SELECTOR, '.acts button')[-1].click()

        def read_all_done():
            by_id('read-all').click()
            wait.until(lambda d: by_id('read-progress').get_attribute('hidden') is not None and text_of('#row-id .shown') not in ('', '—'),
                       'Read all to end')

        current = 'the page at its connection panel'
        driver.get(page)
        ready()
        open_port(1, 1)
        wait.until(lambda d: text_of('#row-id .shown') == '4711', 'module A read on opening')

        current = 'outputs default to V, each channel its own switch'
        units = [Select(by_id(f'unit-output{c}')).first_selected_option.get_attribute('value') for c in (1, 2)]
        if units != ['V', 'V']:
            raise Failure(f'the channels start in {units}, not V')
        before = len(requests(log_a))
        write('output1', '5 V')
        wait.until(lambda d: any(' 1F 40' in line for line in writes_to(log_a, 'output1', before)), 'A to receive 8000 counts for "5 V"')
        wait.until(lambda d: text_of('#row-output1 .shown').startswith('5.0') and text_of('#row-output1 .shown').endswith('V'), 'output 1 read back in V')
        Select(by_id('unit-output2')).select_by_value('mA')
        before = len(requests(log_a))
        write('output2', '5')
        wait.until(lambda d: any(' 0F A0' in line for line in writes_to(log_a, 'output2', before)), 'A to receive 4000 counts for 5 (mA)')
        wait.until(lambda d: text_of('#row-output2 .shown').endswith('mA'), 'output 2 read back in mA')
        shown_units = driver.execute_script("return [unitOf('output1'), unitOf('power-on2'), unitOf('temperature')]")
        if shown_units != ['V', 'mA', '°C']:
            raise Failure(f'unitOf gives {shown_units}')
        step('outputs: "5 V" on CH1 and 5 on CH2 in mA reached module A as 8000 and 4000 counts')

        current = 'entries refused with their reason, nothing sent'
        for typed, says in (('5,5', '5.5'), ('-1', 'negative'), ('abc', 'not a number'), ('12 V', '10')):
            before = len(requests(log_a))
            write('output1', typed)
            wait.until(lambda d: 'nothing was sent' in text_of('#row-output1 .why'), f'the refusal of "{typed}"')
            why = text_of('#row-output1 .why')
            if says not in why:
                raise Failure(f'"{typed}" is refused as "{why}" (without "{says}")')
            time.sleep(0.3)
            if writes_to(log_a, 'output1', before):
                raise Failure(f'"{typed}" reached the line')
        step('refused before sending: ' + why)

        current = 'a list never read is blank; groups say when they were read'
        if driver.execute_script("return document.querySelector('#row-sensor-type select').value") != '':
            raise Failure('the sensor type shows a choice before it was read')
        read_all_done()
        if Select(css('#row-parity select')[0]).first_selected_option.get_attribute('value') != 'none':
            raise Failure('parity read as none does not show in its list')
        if not re.search(r'read \d\d:\d\d:\d\d', text_of('#read-at-communication')):
            raise Failure('the communication group does not say when it was read: ' + text_of('#read-at-communication'))
        if text_of('#row-temperature .unit') != '°C':
            raise Failure('the temperature shows no °C: ' + text_of('#row-temperature .unit'))
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(os.path.join(a.out, 'page-module-en.png'))

        current = 'the module read again after a restart'
        tab('module')
        by_id('restart').click()
        wait.until(lambda d: by_id('confirm').is_displayed(), 'the confirmation dialog')
        by_id('confirm-ok').click()
        # The page follows the module through its restart and reads it again by itself: what it
        # showed before is replaced, and nothing stays marked old.
        wait.until(lambda d: text_of('#row-output1 .shown').startswith('0.0') and not css('#groups .shown.old')
                   and by_id('stale-note').get_attribute('hidden') is not None, 'the module read again after the restart')
        step('restart: the module read again by itself (output 1 at its power-on value), nothing marked old')

        current = 'live mode re-reads the module at its interval'
        ids = lambda: len([line for line in requests(log_a) if re.search(r'RX: 01 03 %02X %02X 00 01' % (address['id'] >> 8, address['id'] & 0xFF), line)])
        before = ids()
        by_id('live').click()
        time.sleep(4.5)
        during = ids() - before
        if not 2 <= during <= 7:
            raise Failure(f'live mode at 1 s read the ID {during} times in 4.5 s')
        if not re.search(r'requests \d+ · replies \d+ · timeouts \d+ · CRC errors \d+', text_of('#counters')):
            raise Failure('the counters are not in view: ' + text_of('#counters'))
        by_id('live').click()
        time.sleep(1.5)
        after = ids()
        time.sleep(2)
        if ids() != after:
            raise Failure('live mode went on reading after it was turned off')
        step(f'live: the ID read {during} times in 4.5 s; ' + text_of('#counters'))

        current = 'values marked old when the module was silent and answers again'
        read_all_done()
        wait.until(lambda d: not css('#groups .shown.old'), 'fresh values')
        sim_a.send_signal(signal.SIGSTOP)
        try:
            by_id('row-id').find_element(By.CSS_SELECTOR, '.acts button').click()
            wait.until(lambda d: 'silent' in by_id('line').get_attribute('class').split(), 'the line silent')
        finally:
            sim_a.send_signal(signal.SIGCONT)

        def answered_again(d):
            # The module answers the request it held first: a read may meet that late reply.
            if 'open' in by_id('line').get_attribute('class').split() and text_of('#row-station .shown') == '1':
                return True
            by_id('row-station').find_element(By.CSS_SELECTOR, '.acts button').click()
            time.sleep(1)
            return False
        wait.until(answered_again, 'the line open again')
        if 'old' not in by_id('row-output1').find_element(By.CSS_SELECTOR, '.shown').get_attribute('class') or not by_id('stale-note').is_displayed():
            raise Failure('after silence and back, output 1 is not marked as possibly changed')
        read_all_done()
        wait.until(lambda d: not css('#groups .shown.old'), 'fresh values after Read all')
        step('silent and back: values marked old until read again')

        current = 'a register by address, in decimal, hex and signed'
        Select(by_id('reg-kind')).select_by_value('reg')
        by_id('reg-address').send_keys('0x%04X' % address['calibration1'])
        by_id('reg-value').send_keys('-5')
        before = len(requests(log_a))
        by_id('reg-write').click()
        wait.until(lambda d: any(' FF FB' in line for line in writes_to(log_a, 'calibration1', before)), 'A to receive FFFB')
        name = 'reg:0x%04X' % address['calibration1']
        wait.until(lambda d: [c.text for c in css(f'#reg-table tr[data-name="{name}"] td')][1:4] == ['65531', '0xFFFB', '-5'], 'the register shown three ways')
        by_id('reg-address').clear()
        by_id('reg-address').send_keys(str(address['id']))
        by_id('reg-read').click()
        id_name = 'reg:0x%04X' % address['id']
        wait.until(lambda d: [c.text for c in css(f'#reg-table tr[data-name="{id_name}"] td')][1:3] == ['4711', '0x1267'], 'the ID read by address')
        by_id('reg-address').clear()
        by_id('reg-address').send_keys('70000')
        by_id('reg-read').click()
        wait.until(lambda d: 'nothing was sent' in text_of('#reg-error'), 'an address out of range refused')
        step('registers by address: calibration1 = -5 written as 0xFFFB, ID read as 4711')

        current = 'the workspace: a file and the address'
        Select(by_id('live-interval')).select_by_value('2000')
        by_id('ws-save').click()
        wait.until(lambda d: [f for f in os.listdir(downloads) if f.startswith('kv31-workspace') and f.endswith('.json')], 'the workspace downloaded')
        saved = os.path.join(downloads, [f for f in os.listdir(downloads) if f.startswith('kv31-workspace')][0])
        with open(saved, encoding='utf-8') as f:
            kept = json.load(f)
        if kept.get('units') != {'output1': 'V', 'output2': 'mA'} or kept.get('live', {}).get('interval_ms') != 2000 or name not in kept.get('registers', []):
            raise Failure(f'the workspace holds {kept}')
        Select(by_id('unit-output2')).select_by_value('V')
        Select(by_id('live-interval')).select_by_value('1000')
        driver.execute_script("document.querySelector('#reg-table tbody').replaceChildren()")
        by_id('ws-file').send_keys(saved)
        wait.until(lambda d: Select(by_id('unit-output2')).first_selected_option.get_attribute('value') == 'mA'
                   and by_id('live-interval').get_attribute('value') == '2000' and css(f'#reg-table tr[data-name="{name}"]'), 'the workspace taken back')
        # The address carries it too: a new tab without the page's remembered units takes it.
        url = driver.current_url
        if 'ws=' not in url:
            raise Failure('the address holds no workspace: ' + url)
        driver.execute_script("for (const k of Object.keys(localStorage)) if (k.startsWith('kv31.unit')) localStorage.removeItem(k);")
        driver.get('about:blank')
        driver.get(url)
        ready()
        if Select(by_id('unit-output2')).first_selected_option.get_attribute('value') != 'mA':
            raise Failure('the workspace in the address did not give CH2 mA')
        step('workspace: file and address round trips keep units, interval and registers')

        current = 'a file from module A previewed and applied to module B, its station kept'
        tab('module')
        write('power-on1', '2.5')
        wait.until(lambda d: text_of('#row-power-on1 .shown').startswith('2.5'), 'power-on1 written on A')
        dumped = api('/api/dump')
        settings = os.path.join(work.name, 'from-a.json')
        with open(settings, 'w', encoding='utf-8') as f:
            json.dump(dumped, f)
        open_port(2, 7)
        wait.until(lambda d: text_of('#row-id .shown') == '4712', 'module B read on opening')
        if by_id('row-output1').find_element(By.CSS_SELECTOR, 'input').get_attribute('value'):
            raise Failure('a typed entry stayed after another module was opened')
        tab('files')
        by_id('apply-file').send_keys(settings)
        b_before = len(requests(log_b))
        by_id('apply').click()
        wait.until(lambda d: by_id('apply-preview').is_displayed(), 'the preview')
        changed = [r.find_elements(By.CSS_SELECTOR, 'td')[0].get_attribute('title') for r in css('#apply-changes tbody tr')]
        if 'power-on1' not in changed or 'station' in changed:
            raise Failure(f'the preview changes {changed}')
        if 'Kept as this module has it: Station 7 (the file has 1)' not in by_id('apply-summary').text:
            raise Failure('the preview does not say the station is kept: ' + by_id('apply-summary').text)
        if any(re.search(r'RX: 07 (06|10) ', line) for line in requests(log_b)[b_before:]):
            raise Failure('the preview wrote to B')
        driver.save_screenshot(os.path.join(a.out, 'page-apply-en.png'))
        by_id('apply-confirm').click()
        wait.until(lambda d: by_id('confirm').is_displayed(), 'the confirmation')
        by_id('confirm-ok').click()
        wait.until(lambda d: by_id('apply-report').text.startswith('Applied.'), 'the report')
        applied = by_id('apply-report').text
        written = re.search(r'^Written: (.*)$', applied, re.M)
        if not written or sorted(written.group(1).split(', ')) != sorted(changed):
            raise Failure(f'the preview showed {changed}, the report says: {applied}')
        if not writes_to(log_b, 'power-on1', b_before) or writes_to(log_b, 'station', b_before):
            raise Failure('B did not get power-on1, or got a station')
        if api('/api/values?name=station&name=power-on1&unit=V') != {'station': 7, 'power-on1': '2.5000V'}:
            raise Failure('B after the apply: %s' % api('/api/values?name=station&name=power-on1&unit=V'))
        tab('module')
        wait.until(lambda d: text_of('#row-power-on1 .shown').startswith('2.5') and 'old' not in by_id('row-power-on1').find_element(By.CSS_SELECTOR, '.shown').get_attribute('class'),
                   'B read again after the apply')
        step('apply: previewed, confirmed, power-on1 written to B, station 7 kept; ' + applied.replace('\n', ' | '))

        current = 'Read all stops at the first timeout'
        asked_before = len([line for line in requests(log_a) if 'RX: 09 ' in line])
        started = time.monotonic()
        open_port(1, 9)  # opening reads the module view
        tab('module')
        wait.until(lambda d: len(css('#groups .shown.notasked')) >= 5 and by_id('read-progress').get_attribute('hidden') is not None, 'Read all to stop')
        took = time.monotonic() - started
        asked = len([line for line in requests(log_a) if 'RX: 09 ' in line]) - asked_before
        if took > 10 or asked > 8:
            raise Failure(f'Read all took {took:.1f} s and {asked} requests to a silent station')
        step(f'silent station: Read all stopped after {took:.1f} s, {len(css("#groups .shown.notasked"))} values not asked')

        current = 'Chinese'
        open_port(1, 1)
        wait.until(lambda d: text_of('#row-id .shown') == '4711', 'module A read again')
        by_id('lang').click()
        tab('module')
        by_id('read-all').click()
        wait.until(lambda d: '读取于' in text_of('#read-at-communication') and by_id('read-progress').get_attribute('hidden') is not None,
                   'the read time in Chinese')
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(os.path.join(a.out, 'page-module-zh.png'))
        tab('files')
        if not by_id('apply-report').text.startswith('写入完成。'):
            raise Failure('the apply report does not follow the language: ' + by_id('apply-report').text)
        driver.save_screenshot(os.path.join(a.out, 'page-files-zh.png'))
        by_id('lang').click()

        current = 'the browser console'
        # The reads of the silent station answered 503, which the browser logs on its own.
        errors = [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE' and 'status of 503' not in e.get('message', '')]
        if errors:
            raise Failure('console errors: ' + ' | '.join(e.get('message', '') for e in errors))
        print('PASS: units, refusals, read times and old values, live mode, registers, workspace, apply with preview, '
              'Read all on a silent station; screenshots in ' + a.out, flush=True)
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
                driver.save_screenshot(os.path.join(a.out, 'page-module-last.png'))
                for e in driver.find_elements(By.CSS_SELECTOR, '.error, .why'):
                    if e.is_displayed() and e.text:
                        print('page_module_test: the page says: ' + e.text, flush=True)
                for e in driver.get_log('browser'):
                    if e.get('level') == 'SEVERE':
                        print('page_module_test: console: ' + e.get('message', ''), flush=True)
            except Exception:
                pass
            driver.quit()
        stop(serve)
        stop(sim_a)
        stop(sim_b)
        for line in (serve_log.snapshot() if serve_log else [])[-20:]:
            print('page_module_test: serve: ' + line, flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
