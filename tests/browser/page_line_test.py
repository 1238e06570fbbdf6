#!/usr/bin/python3
"""The page's line in a real browser (headless Chromium through its WebDriver): the header and
the connection follow the module and the line.

A simulated module on a pseudo-terminal and kv31ctl serve holding it: the page reads the
module by itself; a new rate is written and the module restarted: the header follows it to the
new rate and the module is read again there. A second tab sees a connect at
another station; the module is silent there, and the header says so within seconds, where it
was asked, with Find. On a slow module, Close goes ahead of the reads that wait and the typed
settings stay. The reset is armed and taken once the module is switched off and on (the
simulator's SIGUSR1). A second serve started with --listen-only sends nothing at all (the
simulator's side shows it), a read there says the bus monitor listens, and once listening
stops nothing is read until asked. Screenshots of both languages in --out.

Prints "PASS" and exits 0, or "FAIL: <step>: <why>" and exits 1.
"""
import os
import re
import signal
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import Failure, step, start, first_line, Log, wait_for_paths, stop, parse_arguments, browser_missing  # noqa: E402

SIM_ID = 4712
SLOW_ID = 4713
QUIET_ID = 4714


def main():
    a = parse_arguments()

    try:
        from selenium import webdriver
        from selenium.common.exceptions import TimeoutException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError as e:
        print(f'FAIL: setup: python3-selenium is missing ({e}); scripts/setup.sh installs it', flush=True)
        return 1

    os.makedirs(a.out, exist_ok=True)
    work = tempfile.TemporaryDirectory(prefix='kv31-line-')
    link = os.path.join(work.name, 'COM1')
    slow_link = os.path.join(work.name, 'SLOW')
    quiet_link = os.path.join(work.name, 'QUIET')
    sim = slow_sim = quiet_sim = serve = quiet_serve = driver = serve_log = None
    current = 'start'
    try:
        current = 'simulators'
        sim = start([a.kv31sim, '--pty', f'{link},id={SIM_ID}'])
        if '->' not in sim.stderr.readline():
            raise Failure('kv31sim made no link')
        sim_log = Log(sim.stderr)
        # A slow module, for reads that wait in the queue.
        slow_sim = start([a.kv31sim, '--reply-delay', '250', '--pty', f'{slow_link},id={SLOW_ID}'])
        slow_log = Log(slow_sim.stderr)
        quiet_sim = start([a.kv31sim, '--pty', f'{quiet_link},id={QUIET_ID}'])
        quiet_log = Log(quiet_sim.stderr)
        wait_for_paths([slow_link, quiet_link], quiet_sim, a.wait)
        wait_for_paths([slow_link], slow_sim, a.wait)

        current = 'serve'
        env = dict(os.environ, KV31_PORTS=f'1={link},2={slow_link},3={quiet_link}')
        env.pop('KV31_TOKEN', None)
        serve = start([a.kv31ctl, '--port', '1', '--timeout', '300', '--retries', '1', 'serve', '--listen', '127.0.0.1:0'], env)
        address = first_line(serve, 'kv31ctl serve')
        serve_log = Log(serve.stderr)

        current = 'browser'
        options = webdriver.ChromeOptions()
        options.binary_location = a.chromium
        for arg in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                    '--window-size=1366,768', '--lang=en-US', '--no-first-run', '--disable-extensions'):
            options.add_argument(arg)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        driver = webdriver.Chrome(service=Service(a.chromedriver), options=options)
        driver.set_window_size(1366, 768)
        wait = WebDriverWait(driver, a.wait)
        by_id = lambda i: driver.find_element(By.ID, i)

        def text_of(css):
            found = driver.find_elements(By.CSS_SELECTOR, css)
            return found[0].text if found else ''

        def line_class():
            return by_id('line').get_attribute('class').split()[-1]

        def requests(log):
            return [line for line in log.snapshot() if 'RX:' in line]

        def ready():
            wait.until(lambda d: d.execute_script('return document.body.dataset.ready') == 'true', 'the page to start')

        def tab(name):
            driver.find_element(By.CSS_SELECTOR, f'#tabs button[data-tab="{name}"]').click()

        def confirm():
            wait.until(lambda d: by_id('confirm').is_displayed(), 'the confirmation dialog')
            driver.find_element(By.CSS_SELECTOR, '#confirm button[value="ok"]').click()

        current = 'the page reads the module by itself on a line without another master'
        driver.get(address)
        ready()
        wait.until(lambda d: text_of('#row-id .shown') == str(SIM_ID), 'the ID read on load')
        step('read on load: ID ' + text_of('#row-id .shown'))

        current = 'a restart at a new rate is followed'
        Select(by_id('row-baud').find_element(By.CSS_SELECTOR, 'select')).select_by_value('19200')
        by_id('row-baud').find_elements(By.CSS_SELECTOR, 'button')[-1].click()
        wait.until(lambda d: by_id('row-baud').find_element(By.CSS_SELECTOR, '.pending').is_displayed(), 'baud waiting for the restart')
        by_id('restart').click()
        confirm()
        wait.until(lambda d: line_class() == 'open' and ' 19200 ' in by_id('line-detail').text + ' ', 'the header at 19200')
        wait.until(lambda d: text_of('#row-baud .shown') == '19200', 'the module read again at 19200')
        if 'station 1, 19200 8N1' not in by_id('notice').text:
            raise Failure('the notice does not say where the module answers: ' + by_id('notice').text)
        step('restart followed: ' + by_id('line-detail').text + '; ' + by_id('notice').text)

        current = 'a second tab sees a connect at another station, silent there, told within seconds'
        first = driver.current_window_handle
        driver.switch_to.new_window('tab')
        driver.get(address)
        ready()
        second = driver.current_window_handle
        driver.switch_to.window(first)
        # A script (here the first tab) opens the line again at station 9: the state word
        # stays open, the station changes.
        answer = driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            "fetch('/api/connect', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },"
            " body: JSON.stringify({ port: '1', baud: 19200, station: 9 }) }).then((r) => r.json()).then(done, (e) => done({ error: String(e) }));")
        if answer.get('state') != 'open' or answer.get('station') != 9:
            raise Failure(f'the connect answered {answer}')
        driver.switch_to.window(second)
        wait.until(lambda d: 'station 9' in by_id('line-detail').text, 'the second tab at station 9')
        step('the second tab: ' + by_id('line-state').text + ' · ' + by_id('line-detail').text)
        driver.switch_to.window(first)
        wait.until(lambda d: 'station 9' in by_id('line-detail').text, 'the first tab at station 9')
        tab('module')
        asked = time.monotonic()
        by_id('read-all').click()
        wait.until(lambda d: line_class() == 'silent', 'the header silent')
        told = time.monotonic() - asked
        wait.until(lambda d: by_id('line-help').is_displayed() and by_id('line-find').is_displayed(), 'the help with Find')
        said = by_id('line-help-text').text
        if 'No module answers at station 9, 19200 8N1' not in said or 'A/B' not in by_id('line-help-hint').text:
            raise Failure('the header says: ' + said + ' / ' + by_id('line-help-hint').text)
        if told > 5:
            raise Failure(f'silent told after {told:.1f} s')
        step(f'silent told after {told:.1f} s: {said}')
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(os.path.join(a.out, 'line-silent-en.png'))
        driver.switch_to.window(second)
        wait.until(lambda d: line_class() == 'silent', 'the second tab silent')
        driver.execute_script("localStorage.setItem('kv31.lang', 'zh')")
        driver.refresh()
        ready()
        wait.until(lambda d: '站地址 9' in by_id('line-help-text').text, 'the silent help in Chinese')
        step('in Chinese: ' + by_id('line-help-text').text)
        driver.save_screenshot(os.path.join(a.out, 'line-silent-zh.png'))
        driver.execute_script("localStorage.setItem('kv31.lang', 'en')")
        driver.close()
        driver.switch_to.window(first)

        current = 'close goes ahead of the reads that wait; the typed settings stay'
        tab('connection')
        by_id('close').click()
        wait.until(lambda d: line_class() == 'closed' and not by_id('open').get_attribute('disabled'), 'the port closed')
        station = by_id('station')
        for row in driver.find_elements(By.CSS_SELECTOR, '#ports tbody tr'):
            cells = row.find_elements(By.CSS_SELECTOR, 'td')
            if len(cells) > 1 and cells[1].text == '2':
                row.click()
        Select(by_id('baud')).select_by_value('9600')
        station.clear()
        station.send_keys('1')
        by_id('open').click()
        wait.until(lambda d: line_class() == 'open' and 'SLOW' in by_id('line-detail').text, 'the slow module open')
        # Read all runs (opened just now); more reads wait behind it.
        for name in ('id', 'baud', 'station', 'parity'):
            by_id('row-' + name).find_element(By.CSS_SELECTOR, 'button').click()
        tab('connection')
        Select(by_id('baud')).select_by_value('4800')
        station.clear()
        station.send_keys('12')
        asked = time.monotonic()
        by_id('close').click()
        wait.until(lambda d: line_class() == 'closed', 'the header closed')
        closed_in = time.monotonic() - asked
        heard = len(requests(slow_log))
        time.sleep(1.5)
        if closed_in > 1:
            raise Failure(f'the header closed after {closed_in:.1f} s')
        if len(requests(slow_log)) > heard + 1:
            raise Failure('reads went on after the close: ' + '; '.join(requests(slow_log)[heard:]))
        if Select(by_id('baud')).first_selected_option.get_attribute('value') != '4800' or station.get_attribute('value') != '12':
            raise Failure('the typed settings were reset: %s, station %s' % (Select(by_id('baud')).first_selected_option.text, station.get_attribute('value')))
        step(f'closed in {closed_in:.2f} s with reads queued; typed 4800, station 12 kept')

        current = 'reset armed, then taken when the module is switched off and on'
        tab('connection')
        wait.until(lambda d: not by_id('open').get_attribute('disabled'), 'Open offered')
        for row in driver.find_elements(By.CSS_SELECTOR, '#ports tbody tr'):
            cells = row.find_elements(By.CSS_SELECTOR, 'td')
            if len(cells) > 1 and cells[1].text == '1':
                row.click()
        Select(by_id('baud')).select_by_value('19200')
        station.clear()
        station.send_keys('1')
        by_id('open').click()
        wait.until(lambda d: line_class() == 'open' and ' 19200 ' in by_id('line-detail').text + ' ', 'the module open at 19200')
        by_id('reset').click()
        confirm()
        wait.until(lambda d: by_id('reset-cancel').is_displayed() and re.search(r'Attempts: ([2-9]|\d\d)', by_id('line-help-text').text),
                   'two attempts shown with Cancel')
        step('armed: ' + by_id('line-help-text').text)
        driver.save_screenshot(os.path.join(a.out, 'line-reset-en.png'))
        by_id('lang').click()
        wait.until(lambda d: '复位已就绪' in by_id('line-help-text').text and by_id('reset-cancel').text == '取消', 'the armed reset in Chinese')
        driver.save_screenshot(os.path.join(a.out, 'line-reset-zh.png'))
        by_id('lang').click()
        sim.send_signal(signal.SIGUSR1)
        wait.until(lambda d: line_class() == 'open' and ' 9600 ' in by_id('line-detail').text + ' ' and not by_id('line-help').is_displayed(),
                   'the header at 9600 after the reset')
        wait.until(lambda d: text_of('#row-baud .shown') == '9600', 'the module read again at 9600')
        step('reset taken: ' + by_id('notice').text)

        current = 'a listen-only start sends nothing'
        quiet_serve = start([a.kv31ctl, '--port', '3', 'serve', '--listen-only', '--listen', '127.0.0.1:0'], env)
        quiet_address = first_line(quiet_serve, 'kv31ctl serve --listen-only')
        Log(quiet_serve.stderr)
        driver.get(quiet_address)
        ready()
        wait.until(lambda d: line_class() == 'listening', 'the header listening')
        tab('module')
        by_id('row-id').find_element(By.CSS_SELECTOR, 'button').click()
        wait.until(lambda d: 'bus monitor' in by_id('module-error').text, 'a read refused as the monitor listens')
        time.sleep(1)
        if requests(quiet_log):
            raise Failure('the module heard: ' + '; '.join(requests(quiet_log)))
        step('listen-only: nothing reached the module; ' + by_id('module-error').text)
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(os.path.join(a.out, 'line-listening-en.png'))

        current = 'stop listening from the header: the port opens, and nothing is read until asked'
        by_id('line-unlisten').click()
        wait.until(lambda d: line_class() == 'open', 'the header open')
        time.sleep(1)
        if requests(quiet_log):
            raise Failure('the page read by itself once the monitor stopped: ' + '; '.join(requests(quiet_log)))
        by_id('row-id').find_element(By.CSS_SELECTOR, 'button').click()
        wait.until(lambda d: text_of('#row-id .shown') == str(QUIET_ID), 'the ID read when asked')
        step('listening stopped; the ID read when asked: ' + text_of('#row-id .shown'))

        current = 'the browser console'
        # The reads of a silent module answer 503, which the browser logs on its own.
        errors = [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE' and 'status of 503' not in e.get('message', '')]
        if errors:
            raise Failure('console errors: ' + ' | '.join(e.get('message', '') for e in errors))
        print('PASS: the line followed a restart and a reset, told a silent module, closed first, listened without sending; '
              'screenshots in ' + a.out, flush=True)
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
                driver.save_screenshot(os.path.join(a.out, 'line-last.png'))
                for e in driver.find_elements(By.CSS_SELECTOR, '.error, .why, .shown.error, #notice, #line-help'):
                    if e.is_displayed() and e.text:
                        print('page_line_test: the page says: ' + e.text, flush=True)
                for e in driver.get_log('browser'):
                    if e.get('level') == 'SEVERE':
                        print('page_line_test: console: ' + e.get('message', ''), flush=True)
            except Exception:
                pass
            driver.quit()
        stop(quiet_serve)
        stop(serve)
        for p in (sim, slow_sim, quiet_sim):
            stop(p)
        for line in (serve_log.snapshot() if serve_log else [])[-20:]:
            print('page_line_test: serve: ' + line, flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
