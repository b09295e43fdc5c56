#!/usr/bin/python3
"""The server's /metrics as an office's monitoring reads it.

Starts kvl-appserver on a fixture database with a users file, makes known
calls, then starts Debian's prometheus on loopback scraping /metrics with a
user's token, and reads the request count back through the query API.

Usage: test_metrics.py BIN_DIR
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

BIN = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, token=None, data=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(url, data=data, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers.get("Content-Type", ""), answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read().decode()


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.25)
    check(False, f"{what} within {seconds} s")
    return None


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


prometheus_bin = shutil.which("prometheus")
if not prometheus_bin:
    sys.exit("prometheus is not installed (./dev setup installs it)")

work = tempfile.mkdtemp(prefix="kvl-metrics-")
server = prom = None
try:
    db = os.path.join(work, "company.db")
    subprocess.run([f"{BIN}/kvl-db", "--database", db, "fixture"], check=True, capture_output=True, timeout=60)
    users = os.path.join(work, "users")
    r = subprocess.run([f"{BIN}/kvl-users", "--arquivo", users, "adicionar", "monitor"], capture_output=True,
                       text=True, timeout=20, check=True)
    token = r.stdout.strip()
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(token)

    port = free_port()
    log = open(os.path.join(work, "appserver.log"), "w")
    server = subprocess.Popen([f"{BIN}/kvl-appserver", "--database", db, "--users-file", users, "--port",
                               str(port), "--threads", "2"], stdout=log, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    wait_for(lambda: "listening" in open(log.name).read(), 20, "the server's listening line")

    # The same token rules as /health.
    status, _, _ = get(base + "/metrics")
    check(status == 401, f"/metrics without a token: {status}")
    status, _, _ = get(base + "/health")
    check(status == 401, f"/health without a token: {status}")

    calls = 3
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "GetParamDesc", "params": []}).encode()
    for _ in range(calls):
        status, _, text = get(base + "/rpc/KVL07310.rdmParamDesc", token, body)
        check(status == 200 and '"ok":true' in text, f"GetParamDesc: {status}")
    unknown = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "Nenhum", "params": []}).encode()
    get(base + "/rpc/KVL07310.rdmParamDesc", token, unknown)

    status, content_type, text = get(base + "/metrics", token)
    check(status == 200 and content_type.startswith("text/plain; version=0.0.4"),
          f"/metrics with the token: {status} {content_type}")
    line = f'kvl_requests_total{{object="KVL07310.rdmParamDesc",method="GetParamDesc",outcome="ok"}} {calls}'
    check(line in text.splitlines(), f"the exposition counts {calls} calls")
    check('method="Nenhum"' not in text, "a method the object has not is no series of its own")
    check('kvl_refusals_total{reason="unauthorized"} 2' in text.splitlines(), "the two calls without a token refused")
    check('kvl_requests_total{object="KVL07310.rdmParamDesc",method="-",outcome="refused"} 1' in text.splitlines(),
          "the unknown method counted as refused")
    promtool = shutil.which("promtool")
    if promtool:
        r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
        check(r.returncode == 0, f"promtool check metrics: {r.stdout.strip()} {r.stderr.strip()}")

    # Refusals by reason, on a second server with one connection per address
    # and a short head time: a silent connection holds the one slot, a request
    # beside it is refused (peer_cap), then the silent one is closed (head_timeout).
    port2 = free_port()
    log2 = open(os.path.join(work, "appserver2.log"), "w")
    second = subprocess.Popen([f"{BIN}/kvl-appserver", "--database", db, "--port", str(port2), "--threads", "1",
                               "--max-connections-per-peer", "1", "--head-timeout", "1500"],
                              stdout=log2, stderr=subprocess.STDOUT)
    try:
        base2 = f"http://127.0.0.1:{port2}"
        wait_for(lambda: "listening" in open(log2.name).read(), 20, "the second server's listening line")
        with socket.create_connection(("127.0.0.1", port2), timeout=10) as silent:
            time.sleep(0.2)
            status, _, _ = get(base2 + "/health")
            check(status == 503, f"a second connection from the address is refused: {status}")
            silent.settimeout(5)
            check(silent.recv(1) == b"", "the silent connection is closed after the head time")
        scraped = wait_for(lambda: (lambda r: r[2] if r[0] == 200 else None)(get(base2 + "/metrics")), 10,
                           "the second server's /metrics")
        lines = (scraped or "").splitlines()
        # At least one: a scrape that came before the slot was free is refused too.
        peer = [int(line.split()[-1]) for line in lines if line.startswith('kvl_refusals_total{reason="peer_cap"}')]
        check(peer and peer[0] >= 1, f"the refusal counted as peer_cap ({peer})")
        check('kvl_refusals_total{reason="head_timeout"} 1' in lines, "the silent connection counted as head_timeout")
    finally:
        stop(second)
        log2.close()

    # Prometheus itself: the scrape, then its query API.
    prom_port = free_port()
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kvl
    metrics_path: /metrics
    authorization:
      type: Bearer
      credentials_file: {token_file}
    static_configs:
      - targets: ["127.0.0.1:{port}"]
""")
    prom_log = open(os.path.join(work, "prometheus.log"), "w")
    prom = subprocess.Popen([prometheus_bin, f"--config.file={config}", f"--storage.tsdb.path={work}/tsdb",
                             f"--web.listen-address=127.0.0.1:{prom_port}"],
                            stdout=prom_log, stderr=subprocess.STDOUT)
    api = f"http://127.0.0.1:{prom_port}/api/v1/query?query="

    def query(expr):
        try:
            status, _, text = get(api + urllib.parse.quote(expr))
        except (urllib.error.URLError, ConnectionError):
            return None
        if status != 200:
            return None
        result = json.loads(text)["data"]["result"]
        return result[0]["value"][1] if result else None

    up = wait_for(lambda: query('up{job="kvl"}') == "1" or None, 60, "Prometheus scrapes the server")
    check(up is not None, "up{job=\"kvl\"} is 1")
    value = wait_for(lambda: query('kvl_requests_total{method="GetParamDesc",outcome="ok"}'), 30,
                     "Prometheus holds the request counter")
    check(value == str(calls), f"Prometheus reads {calls} GetParamDesc calls back (got {value})")
    count = query('kvl_request_duration_seconds_count{method="GetParamDesc"}')
    check(count == str(calls), f"the latency histogram counts {calls} calls (got {count})")

    # A users file broken, then mended: the reloads counted, the log's lines
    # about it in the log's one language.
    with open(users) as f:
        good = f.read()
    with open(users, "w") as f:
        f.write("isto não é uma linha de usuário\n")
    # The server looks at the file once a second.
    status = wait_for(lambda: get(base + "/rpc/KVL07310.rdmParamDesc", token, body)[0] == 401 or None, 10,
                      "the broken file read")
    check(status is not None, "a broken users file lets nobody in")
    with open(users, "w") as f:
        f.write(good)
    status = wait_for(lambda: get(base + "/rpc/KVL07310.rdmParamDesc", token, body)[0] == 200 or None, 10,
                      "the mended file read")
    check(status is not None, "the mended file lets the user in again")
    _, _, text = get(base + "/metrics", token)
    check('kvl_users_file_reloads_total{result="error"} 1' in text.splitlines(), "the broken file counted once")
    check('kvl_users_file_reloads_total{result="ok"} 1' in text.splitlines(), "the mended file counted once")
    stop(server)
    logged = open(log.name).read()
    for line in ("ninguém entra até o arquivo de usuários ficar certo", "arquivo de usuários legível de novo",
                 "trabalhador(es)", "parado"):
        check(line in logged, f"the log says {line!r}")
    english = [w for w in ("nobody", "readable again", "worker(s)", "stopped", "warning:", "users file")
               if w in logged]
    check(not english, f"no English line in the log ({english})")
finally:
    stop(prom)
    stop(server)
    if failures:
        for name in ("appserver.log", "prometheus.log"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                print(f"--- {name}\n" + open(path).read()[-3000:])
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("metrics: every check passed")
