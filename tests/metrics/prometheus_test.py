#!/usr/bin/python3
"""kv31ctl serve's /metrics against Debian's Prometheus.

A simulated module on a pseudo-terminal, kv31ctl serve on it with a token and a trend running:
/metrics is refused without the token, promtool accepts what it gives, and a real Prometheus
started here on loopback scrapes it with the token and answers a query for a counter that grew
between two scrapes, and for a gauge of the trend's values.

Prints "PASS" and exits 0, or "FAIL: <step>: <why>" and exits 1.
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

# Waits are for conditions; the bound only ends a test that would otherwise hang for ever.
WAIT_S = 120
TOKEN = 'metrics-test-token-0123456789'


class Failure(Exception):
    pass


def step(text):
    print('prometheus_test: ' + text, flush=True)


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def http(url, token=None, body=None, method=None):
    request = urllib.request.Request(url, data=body, method=method)
    if token:
        request.add_header('Authorization', 'Bearer ' + token)
    if body is not None:
        request.add_header('Content-Type', 'application/json')
    try:
        with urllib.request.urlopen(request, timeout=WAIT_S) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def until(what, condition, wait):
    """Calls condition until it gives something true; that is returned."""
    deadline = time.monotonic() + wait
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failure(f'gave up waiting for {what}')
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--kv31ctl', required=True)
    parser.add_argument('--kv31sim', required=True)
    parser.add_argument('--prometheus', default='/usr/bin/prometheus')
    parser.add_argument('--promtool', default='/usr/bin/promtool')
    parser.add_argument('--wait', type=float, default=WAIT_S)
    a = parser.parse_args()
    for program in (a.prometheus, a.promtool):
        if not os.access(program, os.X_OK):
            print(f'FAIL: setup: {program} is missing; scripts/setup.sh installs prometheus', flush=True)
            return 1

    work = tempfile.TemporaryDirectory(prefix='kv31-metrics-')
    link = os.path.join(work.name, 'COM1')
    sim = serve = prom = None
    current = 'start'
    try:
        current = 'simulator'
        sim = subprocess.Popen([a.kv31sim, '--pty', link], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        ready = sim.stderr.readline()
        if '->' not in ready:
            raise Failure(f'kv31sim said "{ready.strip()}" instead of its link')
        # Its log of every frame is not read: let it go nowhere.
        sim.stderr.close()

        current = 'serve'
        serve = subprocess.Popen([a.kv31ctl, '--port', link, 'serve', '--listen', '127.0.0.1:0', '--token', TOKEN],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = serve.stdout.readline().strip()
        m = re.match(r'^http://127\.0\.0\.1:(\d+)/', address)
        if not m:
            raise Failure(f'serve printed "{address}"')
        port = int(m.group(1))
        base = f'http://127.0.0.1:{port}'

        current = '/metrics needs the token'
        status, _ = http(base + '/metrics')
        if status != 401:
            raise Failure(f'/metrics without the token answered {status}')

        current = 'a trend runs'
        status, body = http(base + '/api/trend', TOKEN, json.dumps({'names': ['output1', 'temperature'], 'interval_ms': 100}).encode())
        if status != 200:
            raise Failure(f'POST /api/trend answered {status}: {body}')
        until('a reading with values in /metrics',
              lambda: 'kv31_value{name="output1"' in http(base + '/metrics', TOKEN)[1], a.wait)

        current = 'promtool check metrics'
        status, text = http(base + '/metrics', TOKEN)
        if status != 200:
            raise Failure(f'/metrics answered {status}')
        check = subprocess.run([a.promtool, 'check', 'metrics'], input=text, capture_output=True, text=True)
        if check.returncode != 0 or check.stdout.strip() or check.stderr.strip():
            raise Failure(f'promtool (exit {check.returncode}): {check.stdout.strip()} {check.stderr.strip()}\n{text}')
        step(f'promtool accepts {len(text.splitlines())} lines')

        current = 'Prometheus scrapes serve'
        prom_port = free_port()
        config = os.path.join(work.name, 'prometheus.yml')
        with open(config, 'w') as f:
            f.write(f'''global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kv31
    authorization:
      type: Bearer
      credentials: {TOKEN}
    static_configs:
      - targets: ['127.0.0.1:{port}']
''')
        prom = subprocess.Popen([a.prometheus, f'--config.file={config}', f'--storage.tsdb.path={work.name}/data',
                                 f'--web.listen-address=127.0.0.1:{prom_port}'],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def query(expr):
            try:
                status, body = http(f'http://127.0.0.1:{prom_port}/api/v1/query?' + urllib.parse.urlencode({'query': expr}))
            except (urllib.error.URLError, ConnectionError):
                return []
            if status != 200:
                return []
            return json.loads(body)['data']['result']

        def requests():
            result = query('kv31_requests_total{job="kv31"}')
            return float(result[0]['value'][1]) if result else None

        first = until('Prometheus to hold kv31_requests_total', requests, a.wait)
        grown = until('kv31_requests_total to grow past ' + str(first), lambda: (requests() or 0) > first and requests(), a.wait)
        step(f'Prometheus scraped kv31_requests_total {first:g}, then {grown:g}')
        up = query('up{job="kv31"}')
        if not up or up[0]['value'][1] != '1':
            raise Failure(f'the scrape target is not up: {up}')
        values = until('the trend\'s gauge in Prometheus', lambda: query('kv31_value{name="output1"}'), a.wait)
        step('output1 as Prometheus holds it: ' + json.dumps(values[0]['metric']) + ' = ' + values[0]['value'][1])
        print('PASS', flush=True)
        return 0
    except Failure as e:
        print(f'FAIL: {current}: {e}', flush=True)
        return 1
    finally:
        stop(prom)
        stop(serve)
        stop(sim)


if __name__ == '__main__':
    sys.exit(main())
