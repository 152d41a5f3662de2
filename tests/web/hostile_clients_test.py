#!/usr/bin/env python3
"""The live page against hostile clients, end to end: `velmora-host serve` on the built-in unit,
and clients of the test's own (stdlib sockets, curl for HTTPS, openssl for its certificate).

Usage: VELMORA_HOST=build/velmora-host python3 tests/web/hostile_clients_test.py [-v] [Case.test]
Each case prints what it measured on stderr ("figure: ..."), the same against any build.
"""
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

HOST_BIN = os.environ.get("VELMORA_HOST", "build/velmora-host")
TOKEN = "hostile-test-token-0123456789"


def sanitized():
    """A sanitizer build: its memory and time are not the release's, so those bounds are not
    asserted there (the behaviour is, by the other cases)."""
    try:
        libs = subprocess.run(["ldd", HOST_BIN], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "libasan" in libs or "libtsan" in libs


SANITIZED = sanitized()


def figure(text):
    print("figure: " + text, file=os.sys.stderr, flush=True)


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}


class Serve:
    """velmora-host serve with its stderr kept; the address it prints is waited for."""

    def __init__(self, *args, wait=True, open_files=None):
        limit = None
        if open_files:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        self.proc = subprocess.Popen([HOST_BIN, "serve", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=clean_env(), text=True, preexec_fn=limit)
        self.stderr = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.url = None
        if wait:
            m = self.wait_for(r"serving (https?)://([^ ]+):(\d+)/")
            self.scheme, self.addr, self.port = m.group(1), m.group(2).strip("[]"), int(m.group(3))
            self.url = m.group(0).split("serving ")[1]

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.stderr += line

    def text(self):
        with self.lock:
            return self.stderr

    def wait_for(self, pattern, seconds=20):
        deadline = time.monotonic() + seconds
        while True:
            m = re.search(pattern, self.text())
            if m:
                return m
            if self.proc.poll() is not None:
                self.reader.join(2)
                raise AssertionError("serve ended (%s) before printing %s:\n%s"
                                     % (self.proc.returncode, pattern, self.text()))
            if time.monotonic() > deadline:
                raise AssertionError("serve did not print %s:\n%s" % (pattern, self.text()))
            time.sleep(0.02)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(2)
        self.proc.stderr.close()


def connect(serve, timeout=5.0):
    return socket.create_connection((serve.addr, serve.port), timeout=timeout)


def head(serve, path, host=None):
    host = host if host is not None else "%s:%d" % (serve.addr, serve.port)
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode()


def read_responses(sock, count, seconds=5.0):
    """`count` HTTP responses with Content-Length bodies, in the order they came: (status, body)."""
    sock.settimeout(seconds)
    data = b""
    out = []
    while len(out) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            header = data[:end].decode("latin-1")
            m = re.search(r"(?im)^content-length:\s*(\d+)", header)
            length = int(m.group(1)) if m else 0
            if len(data) >= end + 4 + length:
                status = int(header.split(" ", 2)[1])
                out.append((status, data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return out


def get(serve, path, host=None, seconds=1.0):
    """A normal client: one request on its own connection; (status, body, seconds taken)."""
    t0 = time.monotonic()
    try:
        with connect(serve, seconds) as s:
            s.sendall(head(serve, path, host))
            r = read_responses(s, 1, seconds)
            return (r[0][0], r[0][1], time.monotonic() - t0) if r else (None, b"", time.monotonic() - t0)
    except OSError:
        return (None, b"", time.monotonic() - t0)


class Dribblers:
    """`count` connections each sending a request head one byte every `every` seconds; one cut
    off by the server is opened again, as an attacker would."""

    def __init__(self, serve, count, every=3.0):
        self.serve, self.count, self.every = serve, count, every
        self.socks = []
        self.opened = 0
        self.stopping = threading.Event()
        for _ in range(count):
            self.socks.append(self._open())
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        s = connect(self.serve)
        # The request line at once, as a client that means it; then the headers byte by byte.
        s.sendall(b"GET / HTTP/1.1\r\n")
        s.setblocking(False)
        self.opened += 1
        return s

    def _run(self):
        text = b"Host: x\r\nX-Slow: " + b"a" * 100000
        at = 0
        while not self.stopping.wait(self.every):
            for i, s in enumerate(self.socks):
                try:
                    r, _, _ = select.select([s], [], [], 0)
                    if r and not s.recv(4096):
                        raise OSError("closed")
                    s.send(text[at:at + 1])
                except OSError:
                    s.close()
                    try:
                        self.socks[i] = self._open()
                    except OSError:
                        pass
            at += 1

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        for s in self.socks:
            s.close()


@unittest.skipIf(SANITIZED, "wall-clock bounds: measured on a build without sanitizers")
class SlowClients(unittest.TestCase):
    def test_a_normal_client_is_answered_within_a_second_among_200_dribbling_connections(self):
        serve = Serve("--listen", "127.0.0.1:0")
        try:
            dribblers = Dribblers(serve, 200)
            asked, answered, slowest = 0, 0, 0.0
            # Past the head deadline, so that dribblers are cut off and come back meanwhile.
            until = time.monotonic() + float(os.environ.get("HOSTILE_SECONDS", "16"))
            while time.monotonic() < until:
                status, _, took = get(serve, "/api/units", seconds=1.0)
                asked += 1
                answered += status == 200 and took < 1.0
                slowest = max(slowest, took)
                time.sleep(0.5)
            dribblers.close()
            figure("200 dribblers: %d of %d answered within 1 s, slowest %.3f s, %d connections opened"
                   % (answered, asked, slowest, dribblers.opened))
            self.assertEqual(answered, asked)
        finally:
            serve.stop()

    def test_a_server_full_of_dribblers_still_lets_a_normal_client_in(self):
        # 256 open files leave room for about 190 connections: 300 dribblers fill it, and the one
        # waiting longest for its head makes room for each newcomer.
        serve = Serve("--listen", "127.0.0.1:0", open_files=256)
        try:
            dribblers = Dribblers(serve, 300)
            asked, answered, slowest = 0, 0, 0.0
            until = time.monotonic() + 8
            while time.monotonic() < until:
                status, _, took = get(serve, "/api/units", seconds=1.0)
                asked += 1
                answered += status == 200 and took < 1.0
                slowest = max(slowest, took)
                time.sleep(0.5)
            dribblers.close()
            figure("300 dribblers on room for ~190 connections: %d of %d answered within 1 s, slowest %.3f s"
                   % (answered, asked, slowest))
            self.assertEqual(answered, asked)
        finally:
            serve.stop()

    def test_stopping_takes_under_a_second_whatever_the_clients_do(self):
        args = ["--listen", "127.0.0.1:0"]
        broker = None
        if shutil.which("mosquitto") or os.path.exists("/usr/sbin/mosquitto"):
            broker = Broker()
            args += ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port]
        serve = Serve(*args)
        try:
            if broker:
                # Stopped before it ever reached its broker, a run ends in failure by design:
                # the stop is sent once the gateway is connected.
                serve.wait_for(r"velmora-host: mqtt: connected to ")
            dribblers = Dribblers(serve, 50, every=1.0)
            streams = []
            for _ in range(100):
                s = connect(serve)
                s.sendall(head(serve, "/api/events"))
                streams.append(s)
            # Each stream answered: the server holds them all.
            listening = 0
            for s in streams:
                s.settimeout(5)
                listening += s.recv(4096).startswith(b"HTTP/1.1 200")
            time.sleep(1.5)  # the dribblers have sent a byte or two
            t0 = time.monotonic()
            serve.proc.send_signal(signal.SIGTERM)
            try:
                serve.proc.wait(60)
            except subprocess.TimeoutExpired:
                pass
            took = time.monotonic() - t0
            figure("SIGTERM with 50 dribblers, %d event streams%s: exit after %.3f s (code %s)"
                   % (listening, ", MQTT" if broker else "", took, serve.proc.returncode))
            dribblers.close()
            for s in streams:
                s.close()
            self.assertEqual(listening, 100)
            self.assertLess(took, 1.0)
            self.assertEqual(serve.proc.returncode, 0, serve.text())
        finally:
            serve.stop()
            if broker:
                broker.stop()


def held_port():
    """A loopback port of the test's own and the socket that holds it: below the ports the system
    hands out by itself, bound without SO_REUSEADDR (so that a port anyone has is refused), then
    given it, so that a server setting it too (mosquitto) binds beside the holder. Kept until the
    server is gone, no other test can take the port in between."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for port in random.sample(range(max(1024, low - 20000), low), 200):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        return port, s
    raise AssertionError("no free loopback port below %d" % low)


class Broker:
    """A mosquitto of the test's own on a loopback port it holds."""

    def __init__(self):
        self.port, self.holder = held_port()
        self.dir = tempfile.mkdtemp()
        conf = os.path.join(self.dir, "m.conf")
        with open(conf, "w") as f:
            # As root, mosquitto would drop to its own user, which cannot read this private folder.
            f.write(("user root\n" if os.geteuid() == 0 else "") +
                    "listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
        exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.log = os.path.join(self.dir, "broker.out")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([exe, "-c", conf], stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        with open(self.log) as f:
            raise AssertionError("the test's broker did not come up on port %d:\n%s" % (self.port, f.read()))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.holder.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve("--listen", "127.0.0.1:0")

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()

    def test_pipelined_requests_are_answered_in_order(self):
        with connect(self.serve) as s:
            s.sendall(head(self.serve, "/api/units") + head(self.serve, "/nothing") +
                      head(self.serve, "/api/signals"))
            answers = read_responses(s, 3)
        figure("three pipelined requests: %d answers, statuses %s" % (len(answers), [a[0] for a in answers]))
        self.assertEqual([a[0] for a in answers], [200, 404, 200])
        self.assertIn("units", json.loads(answers[0][1]))
        self.assertIn("signals", json.loads(answers[2][1]))

    def test_a_bad_content_length_is_refused_without_waiting_for_the_body(self):
        # No body is ever sent: an answer before the server's 10 s body deadline could pass says
        # it did not wait for one (a server waiting for it would end the connection at that
        # deadline).
        for length, status in [("99999999999999999999", (400, 413)), ("-1", (400,)), ("5000", (413,)),
                               ("1, 2", (400,))]:
            with self.subTest(length=length), connect(self.serve) as s:
                t0 = time.monotonic()
                s.sendall(("POST /api/units/unit/control HTTP/1.1\r\nHost: %s:%d\r\n"
                           "Content-Length: %s\r\n\r\n" % (self.serve.addr, self.serve.port, length)).encode())
                answers = read_responses(s, 1, 5.0)
                took = time.monotonic() - t0
                figure("Content-Length %s: %s after %.3f s" % (length, answers[0][0] if answers else "no answer", took))
                self.assertEqual(len(answers), 1)
                self.assertIn(answers[0][0], status)

    @unittest.skipIf(SANITIZED, "resident memory: measured on a build without sanitizers")
    def test_a_header_flood_leaves_memory_where_it_was(self):
        before = self.serve.rss_kib()
        total = int(os.environ.get("HOSTILE_FLOOD_MB", "400")) * 1000 * 1000
        line = b"X-Flood: " + b"f" * 7989 + b"\r\n"  # 8 000 bytes a header
        sent, connections, peak = 0, 0, before
        deadline = time.monotonic() + 120
        while sent < total and time.monotonic() < deadline:
            try:
                with connect(self.serve) as s:
                    connections += 1
                    s.sendall(b"GET /api/units HTTP/1.1\r\nHost: %s:%d\r\n" % (self.serve.addr.encode(), self.serve.port))
                    while sent < total:
                        s.sendall(line * 128)
                        sent += len(line) * 128
                        if sent % (len(line) * 128 * 64) == 0:
                            peak = max(peak, self.serve.rss_kib())
            except OSError:
                pass
            peak = max(peak, self.serve.rss_kib())
        time.sleep(0.5)
        after = self.serve.rss_kib()
        status, _, _ = get(self.serve, "/api/units")
        figure("header flood of %d MB over %d connections: RSS %d MB before, %d MB peak, %d MB after"
               % (sent // 1000000, connections, before // 1024, peak // 1024, after // 1024))
        self.assertGreaterEqual(sent, total)
        self.assertLess(after - before, 20 * 1024)
        self.assertLess(peak - before, 20 * 1024)
        self.assertEqual(status, 200)


def make_certificate(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def stalled_handshake(serve):
    """A connection that sends a TLS ClientHello and then nothing: a handshake left half done."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    sock = connect(serve)
    sock.sendall(outgoing.read())
    return sock


def wait_closed(socks, seconds):
    """Reads each socket until the server closes it; the sockets still open after `seconds`."""
    open_socks = list(socks)
    deadline = time.monotonic() + seconds
    while open_socks and time.monotonic() < deadline:
        ready, _, _ = select.select(open_socks, [], [], 0.5)
        for s in ready:
            try:
                gone = not s.recv(65536)
            except OSError:
                gone = True
            if gone:
                open_socks.remove(s)
    return open_socks


class TlsHandshakes(unittest.TestCase):
    """Half-done TLS handshakes: bounded in number, cut at the head deadline (10 s), and what they
    held given back."""

    def test_stalled_handshakes_are_cut_and_leave_no_memory_behind(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certificate(d)
            serve = Serve("--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key)
            curl = ["curl", "-sS", "-o", "/dev/null", "--max-time", "20", "--cacert", cert, "-w", "%{http_code}",
                    "https://127.0.0.1:%d/api/units" % serve.port]
            socks = []
            try:
                self.assertEqual(subprocess.run(curl, capture_output=True, text=True).stdout, "200")
                before = serve.rss_kib()
                peak = before
                for i in range(300):
                    socks.append(stalled_handshake(serve))
                    if i % 50 == 49:
                        peak = max(peak, serve.rss_kib())
                # A client that means it still gets through the crowd of half-done handshakes.
                served = subprocess.run(curl, capture_output=True, text=True).stdout
                still_open = wait_closed(socks, 60)
                after = serve.rss_kib()
                figure("300 stalled TLS handshakes: RSS %d MB before, %d MB peak, %d MB after they were cut; "
                       "a client among them: %s" % (before // 1024, peak // 1024, after // 1024, served))
                self.assertEqual(served, "200")
                self.assertEqual(len(still_open), 0)
                if not SANITIZED:
                    self.assertLess(peak - before, 24 * 1024)
                    self.assertLess(after - before, 6 * 1024)
            finally:
                for s in socks:
                    s.close()
                serve.stop()


class OffTheLoopback(unittest.TestCase):
    """127.0.0.2 stands for an address on the network: only 127.0.0.1, ::1 and localhost count as
    the loopback."""

    def test_https_is_served_to_curl(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certificate(d)
            serve = Serve("--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key)
            try:
                self.assertEqual(serve.scheme, "https")
                r = subprocess.run(["curl", "-sS", "--max-time", "5", "--cacert", cert, "-w", "\n%{http_code}",
                                    "https://127.0.0.1:%d/api/units" % serve.port],
                                   capture_output=True, text=True)
                body, _, code = r.stdout.rpartition("\n")
                figure("HTTPS to curl: %s" % code)
                self.assertEqual(code, "200", r.stderr)
                self.assertIn("units", json.loads(body))
                # Plain HTTP on the TLS port is told, in plain text, to use HTTPS, and the connection
                # ends; no page is served over it.
                with connect(serve) as sock:
                    sock.sendall(head(serve, "/api/units"))
                    answer = read_responses(sock, 1, 5.0)
                    self.assertEqual(len(answer), 1)
                    self.assertEqual(answer[0][0], 400)
                    self.assertIn(b"HTTPS", answer[0][1])
                    self.assertEqual(sock.recv(4096), b"")
                # Nor does a client that does not trust the certificate.
                r = subprocess.run(["curl", "-sS", "--max-time", "5", "https://127.0.0.1:%d/" % serve.port],
                                   capture_output=True, text=True)
                self.assertNotEqual(r.returncode, 0)
            finally:
                serve.stop()

    def test_starting_is_refused_without_tls_or_with_a_short_token(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certificate(d)
            cases = [
                ("off the loopback over plain HTTP", ["--listen", "127.0.0.2:0", "--token", TOKEN]),
                ("off the loopback without a token", ["--listen", "127.0.0.2:0", "--tls-cert", cert, "--tls-key", key]),
                ("a short token off the loopback", ["--listen", "127.0.0.2:0", "--token", "x" * 15,
                                                    "--tls-cert", cert, "--tls-key", key]),
                ("a short token on the loopback", ["--listen", "127.0.0.1:0", "--allow-control", "--token", "abc"]),
                ("a key without its certificate", ["--listen", "127.0.0.1:0", "--tls-key", key]),
            ]
            for what, args in cases:
                with self.subTest(what):
                    serve = Serve(*args, wait=False)
                    try:
                        code = serve.proc.wait(20)
                    except subprocess.TimeoutExpired:
                        code = None
                    serve.stop()
                    lines = serve.text().splitlines()
                    figure("%s: exit %s, %s" % (what, code, lines[-1] if lines else "nothing said"))
                    self.assertEqual(code, 2, serve.text())
                    self.assertEqual(len(lines), 1, serve.text())

    def test_only_the_named_hosts_are_answered(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certificate(d)
            for tls in (False, True):
                args = ["--listen", "127.0.0.2:0", "--token", TOKEN, "--allow-host", "velmora.test",
                        "--allow-host", "plant-7"]
                args += ["--tls-cert", cert, "--tls-key", key] if tls else ["--insecure-http"]
                serve = Serve(*args)
                try:
                    if not tls:
                        self.assertIn("warning: --insecure-http", serve.text())
                    p = serve.port
                    for host, status in [("velmora.test:%d" % p, 200), ("plant-7:%d" % p, 200),
                                         ("127.0.0.2:%d" % p, 200), ("evil.example:%d" % p, 421),
                                         ("velmora.test", 421), ("127.0.0.1:%d" % p, 421), ("", 421)]:
                        with self.subTest(tls=tls, host=host):
                            if tls:
                                r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "5", "-k",
                                                    "-H", "Host: " + host, "-w", "%{http_code}",
                                                    "https://127.0.0.2:%d/api/units" % p],
                                                   capture_output=True, text=True)
                                got = int(r.stdout or 0)
                            else:
                                got = get(serve, "/api/units", host=host, seconds=2.0)[0]
                            figure("Host '%s' off the loopback%s: %s" % (host, " (TLS)" if tls else "", got))
                            self.assertEqual(got, status)
                finally:
                    serve.stop()


if __name__ == "__main__":
    unittest.main()
