#!/usr/bin/env python3
"""Tests of the local stand-in of the service (tools/standin/sentrel_standin.py)
against the real clients: the sentrel-service tool for the SOAP service, the
tunnel client program for the relay, curl for the upload receiver.

Every test starts its own stand-in on ports the system chooses and reads them
back from its ports file. Environment: SENTREL_BIN_DIR (the build's bin
folder) and SENTREL_STANDIN (the program under test).

usage: standin_test.py [-v] [TestClass[.test_name] ...]
"""
import configparser
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN_DIR = os.environ.get("SENTREL_BIN_DIR", "")
STANDIN = os.environ.get("SENTREL_STANDIN", "")
SERVICE_TOOL = os.path.join(BIN_DIR, "sentrel-service")
TUNNEL_CLIENT = os.path.join(BIN_DIR, "Sentrel_RevUvorad_kivo_client")
TIMEOUT = 30
# What sanitizer builds of the clients print on a fault.
SANITIZER_REPORT = re.compile(r"(ERROR|WARNING): \w+Sanitizer|runtime error:")


class StandIn:
    """A running stand-in; its stdout lines are collected as they come."""

    def __init__(self, folder, *options):
        self.folder = folder
        self.ports_file = os.path.join(folder, "ports.json")
        self.config_file = os.path.join(folder, "Sentrel_RevUvorad_CORE_Config.ini")
        zero = [o for name in ("soap", "upload", "http-tunnel", "http-data", "http-user", "rtsp-tunnel",
                               "rtsp-data", "rtsp-user") for o in ("--%s-port" % name, "0")]
        if os.path.exists(self.ports_file):
            os.remove(self.ports_file)
        self.process = subprocess.Popen(
            [sys.executable, STANDIN, "--state", os.path.join(folder, "state"), "--ports-file", self.ports_file,
             "--write-core-config", self.config_file] + zero + list(options),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(self.ports_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("the stand-in did not start:\n" + self.output())
            time.sleep(0.05)
        with open(self.ports_file) as f:
            self.ports = json.load(f)

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout=TIMEOUT, start=0):
        """The first match of `pattern` in a line from index `start` on."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[start:]:
                    match = expression.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.lines)))
                self.changed.wait(left)

    def line_count(self):
        with self.changed:
            return len(self.lines)

    def state_path(self, *parts):
        return os.path.join(self.folder, "state", *parts)

    def events(self, kind):
        """The journal's records of one kind, in order."""
        try:
            with open(self.state_path("events.jsonl")) as f:
                records = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [r for r in records if r["kind"] == kind]

    def stop(self):
        """SIGTERM; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(5)
        self.process.stdout.close()
        return status


def run(command, timeout=TIMEOUT, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, text=True,
                          **kwargs)


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def closed_without_data(sock):
    """True when the peer closes (or resets) the connection without sending."""
    try:
        return sock.recv(65536) == b""
    except ConnectionResetError:
        return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StandInTestCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(STANDIN), "SENTREL_STANDIN must name the stand-in")
        self.folder = tempfile.TemporaryDirectory(prefix="standin-test-")
        self.addCleanup(self.folder.cleanup)

    def start(self, *options):
        stand_in = StandIn(self.folder.name, *options)
        self.addCleanup(self.check_clean_end, stand_in)
        return stand_in

    def check_clean_end(self, stand_in):
        self.assertEqual(stand_in.stop(), 0)
        output = stand_in.output()
        self.assertNotIn("Traceback", output)
        self.assertIsNone(re.search(r"^\S+ error ", output, re.MULTILINE), output)
        self.assertIn("stand-in stopped", output)


# ------------------------------------------------------------------ SOAP ---

class StandinSoapTest(StandInTestCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.access(SERVICE_TOOL, os.X_OK), "sentrel-service is not built in " + BIN_DIR)
        accounts = os.path.join(self.folder.name, "accounts.json")
        with open(accounts, "w") as f:
            json.dump({"carol": "pw:2"}, f)
        self.options = ("--accounts", accounts, "--account", "bob:s3cret", "--synthetic-camera")
        self.restart()

    def restart(self):
        """(Re)starts the stand-in on the same state folder, on new ports."""
        if hasattr(self, "stand_in"):
            self.assertEqual(self.stand_in.stop(), 0)
        self.stand_in = self.start(*self.options)
        # The client reaches the stand-in through the configuration it wrote.
        config = configparser.ConfigParser(interpolation=None)
        config.optionxform = str
        config.read(self.stand_in.config_file)
        self.core = config["SentrelCore"]
        self.endpoint = self.core["SentrelCoreLink"] + "/soap"

    def call(self, *words):
        result = run([SERVICE_TOOL, "--endpoint", self.endpoint, "--timeout", "20"] + list(words))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(SANITIZER_REPORT.search(result.stderr), result.stderr)
        return result.stdout

    def test_core_configuration_points_the_program_at_the_stand_in(self):
        ports = self.stand_in.ports
        self.assertEqual(self.core["SentrelCoreLink"], "http://127.0.0.1:%d" % ports["soap"])
        self.assertEqual(self.core["SentrelRegLink"], "http://127.0.0.1:%d/register" % ports["soap"])
        self.assertEqual(self.core["SentrelCoreKIVOLink"], "127.0.0.1")
        self.assertEqual(self.core["SentrelCoreUpload"], "https://localhost:%d/upload" % ports["upload"])
        self.assertEqual(self.core["RTSP_PORT"], "2134")
        self.assertIn("videotestsrc", self.core["CAMERA_SOURCES"])
        self.assertTrue(self.core["CAMERA_SOURCES"].endswith("appsink"))

    def test_authenticate_accepts_known_accounts_only(self):
        cases = [(("carol", "pw:2"), "1"), (("bob", "s3cret"), "2"), (("bob", "S3cret"), "0"),
                 (("bob", ""), "0"), (("eve", "s3cret"), "0"), (("", ""), "0"), (("bob<&>", "s3cret"), "0")]
        for (user, password), expected in cases:
            self.assertEqual(self.call("authenticate", user, password), expected + "\n", (user, password))
        self.stand_in.wait_for(r"soap +authenticate user='bob' -> 2 \(known account\)")
        calls = self.stand_in.events("soap")
        self.assertEqual([(c["operation"], c["parameters"]["user"]) for c in calls],
                         [("authenticate", user) for (user, _), _ in cases])
        self.assertEqual({c["parameters"]["pass"] for c in calls}, {"***"})
        self.assertNotIn("s3cret", self.stand_in.output(), "passwords stay out of the log")

    def test_add_camera_keeps_all_fields_and_survives_a_restart(self):
        fields = {"location_id": "L1", "uuid": "U1", "type": "ORVI", "serial": "00AABBCCDDEE",
                  "name": "Desk <cam> & \"co\"", "description": "2.3.0", "visibility": "", "lan_ip": "192.168.1.20",
                  "lan_port": "62000", "wan_ip": "", "wan_port": "", "username": "abcdef", "password": "123456"}
        words = ["%s=%s" % item for item in fields.items()]
        self.assertEqual(self.call("addCamera", *words), "10\n")
        # The same serial again replaces the camera; another serial adds one.
        self.assertEqual(self.call("addCamera", *(words[:-1] + ["password=654321"])), "10\n")
        self.assertEqual(self.call("addCamera", "serial=0011223344FF"), "10\n")

        with open(self.stand_in.state_path("cameras.json")) as f:
            cameras = json.load(f)["cameras"]
        self.assertEqual([c["serial"] for c in cameras], ["00AABBCCDDEE", "0011223344FF"])
        kept = {k: v for k, v in cameras[0].items() if k != "registered"}
        self.assertEqual(kept, dict(fields, password="654321"))

        self.restart()
        listed = self.call("getCameraList", "any").split("\n\n")[0]
        self.assertEqual(listed, "\n".join("%s=%s" % (k, dict(fields, password="654321")[k]) for k in fields))

    def test_user_token_is_stable_and_other_operations_are_neutral(self):
        token = self.call("getUserToken").strip()
        self.assertGreater(len(token), 2)  # the program adds longer tokens to the login page address
        with open(self.stand_in.state_path("service.json")) as f:
            self.assertEqual(json.load(f)["user_token"], token)
        self.assertEqual(self.call("verifyCamera", "x"), "0\n")
        self.assertEqual(self.call("updateRecordingStatus", "c", "on", "d"), "0\n")
        self.assertEqual(self.call("getLocationList"), "")
        self.assertEqual(self.call("getWirelessProfiles", "c"), "")
        self.restart()
        self.assertEqual(self.call("getUserToken").strip(), token)

    def test_malformed_requests_get_a_fault_and_the_service_goes_on(self):
        cases = [b"not xml at all",
                 b'<?xml version="1.0"?><!DOCTYPE a [<!ENTITY x "y">]><a>&x;</a>',
                 b'<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                 b'<SOAP-ENV:Body><ns2:dropTables xmlns:ns2="com.sentrelCore.soap"/></SOAP-ENV:Body>'
                 b'</SOAP-ENV:Envelope>',
                 b'<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                 b'<SOAP-ENV:Body><ns2:addCamera xmlns:ns2="com.sentrelCore.soap"/></SOAP-ENV:Body>'
                 b'</SOAP-ENV:Envelope>']
        for body in cases:
            with connect(self.stand_in.ports["soap"]) as sock:
                sock.sendall(b"POST /soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                             % len(body) + body)
                answer = read_to_end(sock)
            self.assertTrue(answer.startswith(b"HTTP/1.1 500 "), answer)
            self.assertIn(b"<faultcode>SOAP-ENV:Client</faultcode>", answer)
        self.assertFalse(os.path.exists(self.stand_in.state_path("cameras.json")))
        self.assertEqual(self.call("authenticate", "bob", "s3cret"), "2\n")


# ----------------------------------------------------------------- relay ---

class InternalServer:
    """Stands for the camera's HTTP server: each connection sends a request
    that ends with b"\\r\\n\\r\\n" after `request_bytes`; the answer is the
    request reversed followed by a large binary body, then the connection
    closes. With `hold`, the connection stays open instead."""

    def __init__(self, request_bytes, hold=False):
        self.request_bytes = request_bytes
        self.hold = hold
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        self.held = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def answer_to(request):
        return request[::-1] + bytes(range(256)) * 1200

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection):
        connection.settimeout(TIMEOUT)
        request = b""
        try:
            while len(request) < self.request_bytes:
                chunk = connection.recv(self.request_bytes - len(request))
                if not chunk:
                    break
                request += chunk
            with self.lock:
                self.received.append(request)
            if self.hold:
                self.held.append(connection)
                return
            connection.sendall(self.answer_to(request))
        except OSError:
            pass
        connection.close()

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


class TunnelClient:
    """The real tunnel client, in its own folder (it writes log_/LOG.txt
    there) with a stop event of its own."""

    def __init__(self, folder, internal_port, relay_port, serial):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        environment = dict(os.environ, SENTREL_KIVO_EVENT="standin-test-%d-%d" % (os.getpid(), relay_port))
        self.stderr_path = os.path.join(folder, "stderr.txt")
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [TUNNEL_CLIENT, "127.0.0.1", str(internal_port), "127.0.0.1", str(relay_port), serial, "4", "64"],
                cwd=folder, env=environment, stdout=subprocess.DEVNULL, stderr=stderr)

    def stop(self):
        """Ends the client; its stderr must hold no sanitizer report."""
        self.process.terminate()
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        with open(self.stderr_path, errors="replace") as f:
            errors = f.read()
        if SANITIZER_REPORT.search(errors):
            raise AssertionError("the tunnel client reported:\n" + errors)

    def log(self):
        try:
            with open(os.path.join(self.folder, "log_", "LOG.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class StandinRelayTest(StandInTestCase):
    SERIAL = "00AABBCCDDEE"

    def setUp(self):
        super().setUp()
        self.assertTrue(os.access(TUNNEL_CLIENT, os.X_OK), "the tunnel client is not built in " + BIN_DIR)
        self.stand_in = self.start()

    def start_client(self, internal_port, kind="http", serial=SERIAL):
        client = TunnelClient(os.path.join(self.folder.name, "client-" + kind), internal_port,
                              self.stand_in.ports[kind + "_control"], serial)
        self.addCleanup(client.stop)
        match = self.stand_in.wait_for(r"%s tunnel: camera identified from \S+: serial (\S+) \(S payload (\S+)\); "
                                       r"data port (\d+) sent" % kind.upper())
        return client, match

    def request(self, index, size=3000):
        body = bytes((index * 7 + i) % 256 for i in range(size - 4))
        return body + b"\r\n\r\n"

    def test_tunnel_identifies_and_user_connections_reach_the_internal_server_byte_for_byte(self):
        server = InternalServer(len(self.request(0)))
        self.addCleanup(server.close)
        client, match = self.start_client(server.port)
        self.assertEqual(match.group(1), self.SERIAL)  # the enciphered serial, deciphered
        [event] = self.stand_in.events("tunnel")
        self.assertEqual((event["tunnel"], event["serial"], event["payload"]), ("HTTP", self.SERIAL, match.group(2)))
        self.assertEqual(int(match.group(3)), self.stand_in.ports["http_data"])

        # Several users at once: each gets the answer to its own request.
        results = {}

        def user(index):
            with connect(self.stand_in.ports["http_user"]) as sock:
                sock.sendall(self.request(index))
                results[index] = read_to_end(sock)

        users = [threading.Thread(target=user, args=(i,)) for i in range(4)]
        for thread in users:
            thread.start()
        for thread in users:
            thread.join(TIMEOUT * 2)
        for index in range(4):
            self.assertEqual(results.get(index), InternalServer.answer_to(self.request(index)), index)
        self.assertEqual(sorted(server.received), sorted(self.request(i) for i in range(4)))
        self.assertIn("Data and internal server connections paired", client.log())
        self.stand_in.wait_for(r"spliced connection ended \(the camera side closed\); 3000 bytes to the camera, "
                               r"%d bytes back" % len(InternalServer.answer_to(self.request(0))))

    def test_refusals_close_the_users_connection(self):
        # No tunnel client on either tunnel yet: HTTP users hear why, RTSP users see a close.
        with connect(self.stand_in.ports["http_user"]) as sock:
            sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
            answer = read_to_end(sock)
        self.assertTrue(answer.startswith(b"HTTP/1.0 503 "), answer)
        self.assertIn(b"no camera is connected", answer)
        with connect(self.stand_in.ports["rtsp_user"]) as sock:
            self.assertTrue(closed_without_data(sock))

        # A client whose internal server is down answers "O" with "T".
        client, _ = self.start_client(free_port(), kind="rtsp")
        start = self.stand_in.line_count()
        with connect(self.stand_in.ports["rtsp_user"]) as sock:
            sock.sendall(b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertTrue(closed_without_data(sock))
        self.stand_in.wait_for(r"RTSP tunnel: serial %s refused a data connection \(T\)" % self.SERIAL, start=start)
        self.assertIn("Failed connecting to internal server on", client.log())

    def test_pings_keep_the_tunnel_open(self):
        # The client pings about 21 s after identifying and gives up on a
        # relay that did not answer its previous ping 21 s later.
        server = InternalServer(len(self.request(2)))
        self.addCleanup(server.close)
        client, _ = self.start_client(server.port)
        time.sleep(47)
        self.assertNotIn("Ping time elapsed", client.log())
        self.assertNotIn("Closing the control connection", client.log())
        with connect(self.stand_in.ports["http_user"]) as sock:
            sock.sendall(self.request(2))
            self.assertEqual(read_to_end(sock), InternalServer.answer_to(self.request(2)))

    def test_sigterm_ends_the_stand_in_with_a_live_splice(self):
        server = InternalServer(len(self.request(1)), hold=True)
        self.addCleanup(server.close)
        self.start_client(server.port)
        with connect(self.stand_in.ports["http_user"]) as sock:
            sock.sendall(self.request(1))
            deadline = time.monotonic() + TIMEOUT
            while not server.received and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(server.received, [self.request(1)])
            started = time.monotonic()
            self.assertEqual(self.stand_in.stop(), 0)
            self.assertLess(time.monotonic() - started, 15)  # generous: only "it does end"
            self.assertEqual(read_to_end(sock), b"")
        self.stand_in.wait_for(r"stand-in stopped")
        # Every port is free again.
        for port in self.stand_in.ports.values():
            with socket.socket() as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                probe.bind(("127.0.0.1", port))


# ---------------------------------------------------------------- upload ---

class StandinUploadTest(StandInTestCase):
    def setUp(self):
        super().setUp()
        self.stand_in = self.start()
        self.certificate = self.stand_in.state_path("tls", "cert.pem")
        self.url = "https://localhost:%d/upload" % self.stand_in.ports["upload"]
        self.clips = self.stand_in.state_path("clips")

    def post(self, *form, extra=()):
        # --cacert rather than -k: the certificate must match the name "localhost".
        command = ["curl", "-sS", "--max-time", "30", "--cacert", self.certificate, "-H", "Expect:",
                   "-o", "-", "-w", "\n%{http_code}"] + list(extra)
        for field in form:
            command += ["-F", field]
        result = run(command + [self.url])
        self.assertEqual(result.returncode, 0, result.stderr)
        body, _, status = result.stdout.rpartition("\n")
        return int(status), body

    def clip_bytes(self, seed):
        # An MP4 head, then bytes that look like multipart delimiters and line ends.
        return b"\x00\x00\x00\x20ftypisom" + b"\r\n--\r\n\r\n" + bytes((seed + i * 31) % 256 for i in range(50000))

    def test_clips_land_in_the_clips_folder_byte_for_byte(self):
        cases = [("plain", ()), ("chunked", ("-H", "Transfer-Encoding: chunked"))]
        for seed, (label, extra) in enumerate(cases):
            clip = os.path.join(self.folder.name, "clip-%s.mp4" % label)
            with open(clip, "wb") as f:
                f.write(self.clip_bytes(seed))
            before = set(os.listdir(self.clips))
            start = self.stand_in.line_count()
            status, _ = self.post("media[]=@%s;filename=prebuffer_10-11-12_%03d.mp4" % (clip, seed), "fps=10",
                                  "token=tok-%d" % seed, "action=uploadMedia", "mediaType=VIDEO", extra=extra)
            self.assertEqual(status, 200, label)
            added = sorted(set(os.listdir(self.clips)) - before)
            self.assertEqual(len(added), 1, label)
            self.assertTrue(added[0].endswith("prebuffer_10-11-12_%03d.mp4" % seed), added)
            path = os.path.join(self.clips, added[0])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.clip_bytes(seed), label)
            line = self.stand_in.wait_for(r"upload clip .* saved to (\S+)$", start=start)
            self.assertEqual(line.group(1), path)
            self.assertIn("token=tok-%d" % seed, line.group(0))
        self.assertEqual([r["fields"] for r in self.stand_in.events("upload")],
                         [{"fps": "10", "token": "tok-%d" % i, "action": "uploadMedia", "mediaType": "VIDEO"}
                          for i in range(2)])

    def test_file_names_from_the_sender_stay_inside_the_clips_folder(self):
        clip = os.path.join(self.folder.name, "c.mp4")
        with open(clip, "wb") as f:
            f.write(self.clip_bytes(9))
        for name in ("../../escape.mp4", "..", "a b;c.mp4", ".hidden"):
            self.assertEqual(self.post("media[]=@%s;filename=%s" % (clip, name), "token=t")[0], 200, name)
        names = os.listdir(self.clips)
        self.assertEqual(len(names), 4, names)
        for name in names:
            self.assertTrue(name.endswith(".mp4") and "/" not in name and " " not in name, name)
        self.assertFalse(os.path.exists(os.path.join(self.folder.name, "escape.mp4")))
        self.assertFalse(os.path.exists(self.stand_in.state_path("escape.mp4")))

    def test_posts_without_a_clip_are_refused_and_keep_nothing(self):
        status, body = self.post("token=t", "action=uploadMedia")
        self.assertEqual(status, 400)
        self.assertIn("media[]", body)
        result = run(["curl", "-sS", "--cacert", self.certificate, "-o", "/dev/null", "-w", "%{http_code}",
                      "--data-binary", "plain", self.url])
        self.assertEqual(result.stdout, "400")
        self.assertEqual(os.listdir(self.clips), [])
        self.stand_in.wait_for(r"upload +refused a post from 127\.0\.0\.1: no media\[\] file part")


if __name__ == "__main__":
    unittest.main()
