#!/usr/bin/env python3
"""Local stand-in of the Sentrel service: everything the camera program talks
to, on one machine, so the whole system runs without the cloud.

Three services, all bound to 127.0.0.1 unless --bind says otherwise:

  SOAP service       http://127.0.0.1:8080/soap
      authenticate      > 0 for a known account (its position in the list), 0 otherwise
      addCamera         keeps the camera (all 13 fields, by serial) in STATE/cameras.json; 10
      getUserToken      the stand-in's token (kept in STATE/service.json)
      getCameraList     the registered cameras
      every other operation answers neutrally (0, or an empty list)
      GET / (and /login/..., /register) shows a status page.
  Upload receiver    https://localhost:8443/upload  (any path is accepted)
      takes the record module's multipart form post and keeps each "media[]"
      file as an .mp4 in STATE/clips.
      The certificate for "localhost" is made with the openssl command on the
      first start (STATE/tls).
  Relay              tunnel control ports 5000 (HTTP) and 5010 (RTSP)
      identifies each tunnel client by its "S" message (the serial is
      deciphered for display), gives it its data port ("D": 5001 / 5011) and
      answers its pings. Each connection to a user port (15000 for the HTTP
      tunnel, 15010 for the RTSP tunnel) makes the relay send "O" to the newest
      camera of that tunnel and splices the connection with the data
      connection the camera opens. A "T" refusal, or no data connection within
      15 seconds, closes the user's connection (an HTTP 503 answer on the HTTP
      tunnel).

Besides the log on stdout, STATE/events.jsonl gets one JSON line per SOAP
call (account passwords masked), tunnel identification and received clip.

Typical use (the camera program always uses relay ports 5000 and 5010):

  tools/standin/sentrel_standin.py --state ~/sentrel-standin --account demo:demo \\
      --write-core-config build/bin/Sentrel_RevUvorad_CORE_Config.ini --synthetic-camera

  # order a 10 s clip that starts 5 s in the past, through the relay:
  curl -u CAMUSER:CAMPASS "http://127.0.0.1:15000/axis-cgi/fetchReel.cgi?length=10&preOffset=5&token=TOKEN"
  # watch the live stream through the relay:
  ffplay -rtsp_transport tcp rtsp://CAMUSER:CAMPASS@127.0.0.1:15010/

The relay carries TCP only: RTSP must use TCP-interleaved transport
(-rtsp_transport tcp for ffplay/ffprobe, "RTP over RTSP (TCP)" in VLC); RTP
over UDP does not traverse the relay. Once a camera has identified, the
stand-in prints both commands with that camera's own credentials.

A tunnel client ends a data pair as soon as either side closes, so a user
connection that only half-closes (EOF after its request) is not passed on:
the relay keeps the tunnel open until the camera side closes.

Python 3 standard library only; the openssl command line for the certificate.
SIGTERM or Ctrl-C stops everything and the program exits with status 0.
"""

import argparse
import base64
import collections
import datetime
import html
import http.server
import itertools
import json
import os
import re
import secrets
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

# ---------------------------------------------------------------- logging ---

_log_lock = threading.Lock()


def log(area, text):
    """One line on stdout, whole, from any thread."""
    stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    with _log_lock:
        sys.stdout.write("%s %-6s %s\n" % (stamp, area, text))
        sys.stdout.flush()


class Journal:
    """Appends one JSON line per event to a file; any thread."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, kind, **fields):
        fields.update(kind=kind, time=datetime.datetime.now().isoformat(timespec="milliseconds"))
        line = json.dumps(fields, sort_keys=True) + "\n"
        try:
            with self.lock, open(self.path, "a") as f:
                f.write(line)
        except OSError as error:
            log("error", "cannot write %s: %s" % (self.path, error))


def write_file_atomic(path, data):
    """Writes through a temporary file and a rename, so a crash never leaves
    half a file."""
    temporary = "%s.tmp%d" % (path, os.getpid())
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def write_json_atomic(path, value):
    write_file_atomic(path, (json.dumps(value, indent=2, sort_keys=True) + "\n").encode())


def read_json(path, default):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode())
    except FileNotFoundError:
        return default


# --------------------------------------------------------------- Blowfish ---
# Only to show the serial a tunnel client presents in clear text: the client
# enciphers it with Blowfish (ECB, big-endian block words) under the program's
# fixed key and zero padding, then Base64.

VALUE_KEY = b"tomelira"


def _pi_words(count):
    """The first `count` 32-bit words of pi's fractional hexadecimal digits:
    Blowfish's initial P-array and S-boxes."""
    guard = 64
    one = 1 << (count * 32 + guard)

    def arctan_inv(x):
        total = term = one // x
        x2, n, sign = x * x, 1, -1
        while term:
            term //= x2
            n += 2
            total += sign * (term // n)
            sign = -sign
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    fraction = (pi - 3 * one) >> guard
    return [(fraction >> (32 * (count - 1 - i))) & 0xFFFFFFFF for i in range(count)]


class Blowfish:
    def __init__(self, key):
        words = _pi_words(18 + 4 * 256)
        self.p = words[:18]
        self.s = [words[18 + 256 * i:18 + 256 * (i + 1)] for i in range(4)]
        position = 0
        for i in range(18):
            data = 0
            for _ in range(4):
                data = (data << 8) | key[position]
                position = (position + 1) % len(key)
            self.p[i] ^= data
        left = right = 0
        for i in range(0, 18, 2):
            left, right = self._encrypt_words(left, right)
            self.p[i], self.p[i + 1] = left, right
        for box in self.s:
            for i in range(0, 256, 2):
                left, right = self._encrypt_words(left, right)
                box[i], box[i + 1] = left, right

    def _f(self, x):
        s = self.s
        return ((((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) & 0xFFFFFFFF) ^ s[2][(x >> 8) & 0xFF])
                + s[3][x & 0xFF]) & 0xFFFFFFFF

    def _encrypt_words(self, left, right):
        for i in range(16):
            left ^= self.p[i]
            right ^= self._f(left)
            left, right = right, left
        left, right = right, left
        return left ^ self.p[17], right ^ self.p[16]

    def _decrypt_words(self, left, right):
        for i in range(17, 1, -1):
            left ^= self.p[i]
            right ^= self._f(left)
            left, right = right, left
        left, right = right, left
        return left ^ self.p[0], right ^ self.p[1]

    def encrypt_block(self, block):
        left, right = self._encrypt_words(int.from_bytes(block[:4], "big"), int.from_bytes(block[4:], "big"))
        return left.to_bytes(4, "big") + right.to_bytes(4, "big")

    def decrypt_block(self, block):
        left, right = self._decrypt_words(int.from_bytes(block[:4], "big"), int.from_bytes(block[4:], "big"))
        return left.to_bytes(4, "big") + right.to_bytes(4, "big")


_value_cipher = None
_value_cipher_lock = threading.Lock()


def decrypt_serial(payload):
    """The clear serial of an "S" payload, or None when it is not one."""
    global _value_cipher
    try:
        data = base64.b64decode(payload, validate=True)
    except ValueError:
        return None
    if not data or len(data) % 8:
        return None
    with _value_cipher_lock:
        if _value_cipher is None:
            _value_cipher = Blowfish(VALUE_KEY)
        cipher = _value_cipher
    plain = b"".join(cipher.decrypt_block(data[i:i + 8]) for i in range(0, len(data), 8))
    if b"\0" not in plain:
        return None  # the client always pads with at least one zero byte
    return plain.split(b"\0", 1)[0].decode("latin-1")


# ------------------------------------------------------------ service state ---

CAMERA_FIELDS = ["location_id", "uuid", "type", "serial", "name", "description", "visibility",
                 "lan_ip", "lan_port", "wan_ip", "wan_port", "username", "password"]
LOCATION_FIELDS = ["name", "status"]
WIRELESS_FIELDS = ["profile_id", "camera_id", "name", "ssid", "network_type", "security", "key_type",
                   "key_length", "auth_type", "active_key", "w_key", "passphrase", "pre_shared"]

DEMO_ACCOUNTS = {"demo": "demo"}


class ServiceState:
    """Accounts, registered cameras and the user token; files in the state
    folder. Any thread; every field guarded by `lock`."""

    def __init__(self, folder, accounts):
        self.lock = threading.Lock()
        self.accounts = accounts  # ordered: user -> password
        self.cameras_path = os.path.join(folder, "cameras.json")
        self.cameras = read_json(self.cameras_path, {"cameras": []})["cameras"]
        service_path = os.path.join(folder, "service.json")
        service = read_json(service_path, {})
        if not service.get("user_token"):
            service["user_token"] = "tok-" + secrets.token_hex(8)
            write_json_atomic(service_path, service)
        self.user_token = service["user_token"]

    def authenticate(self, user, password):
        """The account's 1-based position when user and password match, else 0."""
        for position, (name, secret) in enumerate(self.accounts.items(), start=1):
            if name == user and secrets.compare_digest(secret.encode(), password.encode()):
                return position
        return 0

    def add_camera(self, fields):
        """Keeps the camera, replacing an earlier one with the same serial."""
        record = {name: fields.get(name, "") for name in CAMERA_FIELDS}
        record["registered"] = datetime.datetime.now().isoformat(timespec="seconds")
        with self.lock:
            self.cameras = [c for c in self.cameras if c.get("serial") != record["serial"]]
            self.cameras.append(record)
            write_json_atomic(self.cameras_path, {"cameras": self.cameras})

    def camera_list(self):
        with self.lock:
            return [dict(c) for c in self.cameras]

    def camera_by_serial(self, serial):
        with self.lock:
            for camera in reversed(self.cameras):
                if camera.get("serial") == serial:
                    return dict(camera)
        return None


# ------------------------------------------------------------------- SOAP ---

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
OPERATIONS_NS = "com.sentrelCore.soap"
SOAP_ACTION_BASE = "http://dev.sentrel.example/sentrelCore/trunk/sentrel-core/public/soap#"
MAX_SOAP_BYTES = 1 << 20

# Result kind of every operation: "int", "string" or the element type of an array.
OPERATIONS = {
    "authenticate": "int", "register": "int", "getLocationList": "Location", "addLocation": "int",
    "addCamera": "int", "removeCamera": "int", "getCameraList": "Camera", "updateRecordingStatus": "int",
    "processEvent": "int", "processAlert": "int", "verifyCamera": "int", "addWirelessProfile": "int",
    "getWirelessProfiles": "WirelessProfile", "addCameraLogEntry": "int", "updateCamNetInfo": "int",
    "cameraExistsById": "int", "registerUser": "int", "updateUser": "int", "setUserPackage": "int",
    "checkEmail": "int", "checkUserCredentials": "int", "getUserToken": "string",
}
ARRAY_FIELDS = {"Camera": CAMERA_FIELDS, "Location": LOCATION_FIELDS, "WirelessProfile": WIRELESS_FIELDS}


class SoapError(Exception):
    pass


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def parse_soap_request(body):
    """(operation, parameters) of an RPC/encoded request. A parameter is its
    text, or for a complex type a dict of its fields (names without the
    leading underscore)."""
    if b"<!DOCTYPE" in body or b"<!ENTITY" in body:
        raise SoapError("document type declarations are not accepted")
    try:
        envelope = ET.fromstring(body)
    except ET.ParseError as error:
        raise SoapError("not XML: %s" % error)
    if _local(envelope.tag) != "Envelope":
        raise SoapError("no SOAP envelope")
    soap_body = next((c for c in envelope if _local(c.tag) == "Body"), None)
    if soap_body is None or len(soap_body) == 0:
        raise SoapError("no SOAP body")
    # Encoded messages may carry a parameter as a reference to an element elsewhere in the body.
    by_id = {e.get("id"): e for e in soap_body.iter() if e.get("id")}

    def resolve(element):
        href = element.get("href", "")
        return by_id.get(href[1:], element) if href.startswith("#") else element

    operation = soap_body[0]
    parameters = {}
    for parameter in operation:
        parameter = resolve(parameter) if parameter.get("href") else parameter
        name = _local(parameter.tag)
        if len(parameter):
            parameters[name] = {_local(f.tag).lstrip("_"): resolve(f).text or "" for f in parameter}
        else:
            parameters[name] = parameter.text or ""
    return _local(operation.tag), parameters


def _xml_text(value):
    return html.escape(str(value), quote=False)


def soap_envelope(types_namespace, content):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:SOAP-ENC="%s"'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
            ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
            ' xmlns:ns1="%s" xmlns:ns2="%s" SOAP-ENV:encodingStyle="%s">'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (SOAP_ENV, SOAP_ENC, html.escape(types_namespace), OPERATIONS_NS, SOAP_ENC, content)).encode()


def soap_response(operation, types_namespace, return_xml):
    return soap_envelope(types_namespace, "<ns2:%sResponse>%s</ns2:%sResponse>" % (operation, return_xml, operation))


def soap_fault(code, text):
    return soap_envelope(OPERATIONS_NS, "<SOAP-ENV:Fault><faultcode>%s</faultcode><faultstring>%s</faultstring>"
                                        "</SOAP-ENV:Fault>" % (code, _xml_text(text)))


def array_return(element_type, records):
    fields = ARRAY_FIELDS[element_type]
    items = "".join(
        '<item xsi:type="ns1:Sentrel_Soap_ComplexType_%s">%s</item>' % (element_type, "".join(
            '<_%s xsi:type="xsd:string">%s</_%s>' % (f, _xml_text(r.get(f, "")), f) for f in fields))
        for r in records)
    return ('<return xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="ns1:Sentrel_Soap_ComplexType_%s[%d]">%s</return>'
            % (element_type, len(records), items))


def answer_operation(state, operation, parameters):
    """(return element, text for the log) of one call."""
    kind = OPERATIONS[operation]
    if operation == "authenticate":
        user = parameters.get("user", "")
        result = state.authenticate(user, parameters.get("pass", ""))
        note = "known account" if result else "unknown account or wrong password"
        return '<return xsi:type="xsd:int">%d</return>' % result, "user=%r -> %d (%s)" % (user, result, note)
    if operation == "addCamera":
        camera = parameters.get("newCamera")
        if not isinstance(camera, dict):
            raise SoapError("addCamera without a newCamera record")
        state.add_camera(camera)
        shown = ", ".join("%s=%r" % (f, camera.get(f, "")) for f in CAMERA_FIELDS if f != "password")
        return '<return xsi:type="xsd:int">10</return>', "%s -> 10 (kept)" % shown
    if operation == "getUserToken":
        return ('<return xsi:type="xsd:string">%s</return>' % _xml_text(state.user_token),
                "-> %r" % state.user_token)
    if operation == "getCameraList":
        cameras = state.camera_list()
        return array_return("Camera", cameras), "-> %d camera(s)" % len(cameras)
    if kind == "int":
        return '<return xsi:type="xsd:int">0</return>', (_brief(parameters) + " -> 0 (neutral)").lstrip()
    return array_return(kind, []), (_brief(parameters) + " -> empty list (neutral)").lstrip()


def _brief(parameters):
    return ", ".join("%s=%r" % (k, v if not isinstance(v, dict) else "{...}") for k, v in parameters.items())


SECRET_PARAMETERS = {"pass", "password"}


def make_soap_handler(state, links, journal):
    class SoapHandler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "SentrelStandin/1"
        timeout = 30

        def log_message(self, *args):
            pass

        def _send(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def do_POST(self):
            if self.path.split("?", 1)[0] != "/soap":
                self._send(404, b"the SOAP service is at /soap\n", "text/plain")
                return
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                self._send(411, soap_fault("SOAP-ENV:Client", "Content-Length needed"), "text/xml; charset=utf-8")
                return
            if length < 0 or length > MAX_SOAP_BYTES:
                self._send(413, soap_fault("SOAP-ENV:Client", "request too large"), "text/xml; charset=utf-8")
                return
            body = self.rfile.read(length)
            match = re.search(rb'xmlns:ns1="([^"]*)"', body)
            types_namespace = html.unescape(match.group(1).decode("utf-8", "replace")) if match else OPERATIONS_NS
            try:
                operation, parameters = parse_soap_request(body)
                if operation not in OPERATIONS:
                    raise SoapError("unknown operation %r" % operation)
                action = self.headers.get("SOAPAction", "").strip().strip('"')
                if action != SOAP_ACTION_BASE + operation:
                    log("soap", "note: %s arrived with SOAP action %r" % (operation, action))
                answer, note = answer_operation(state, operation, parameters)
            except SoapError as error:
                log("soap", "refused a request from %s: %s" % (self.client_address[0], error))
                self._send(500, soap_fault("SOAP-ENV:Client", str(error)), "text/xml; charset=utf-8")
                return
            journal.add("soap", operation=operation, parameters={
                k: "***" if k in SECRET_PARAMETERS and operation != "addCamera" else v
                for k, v in parameters.items()})
            log("soap", "%s %s" % (operation, note) if note else operation)
            self._send(200, soap_response(operation, types_namespace, answer), "text/xml; charset=utf-8")

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path != "/" and path != "/register" and not path.startswith("/login"):
                self._send(404, b"not found\n", "text/plain")
                return
            self._send(200, status_page(state, links, path).encode(), "text/html; charset=utf-8")

    return SoapHandler


def status_page(state, links, path):
    rows = "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(c.get(f, "")) for f in
                                           ("serial", "name", "lan_ip", "username", "registered")) for c in
                   state.camera_list())
    lines = ["<!doctype html><title>Sentrel stand-in</title><h1>Sentrel stand-in</h1>"]
    if path == "/register":
        lines.append("<p>Accounts of the stand-in come from its account file or --account options.</p>")
    lines.append("<p>Accounts: %s</p>" % html.escape(", ".join(state.accounts)))
    lines.append("<p>User token: <code>%s</code></p>" % html.escape(state.user_token))
    lines.append("<h2>Cameras</h2><table border=1><tr><th>serial<th>name<th>LAN IP<th>user<th>registered</tr>%s"
                 "</table>" % rows)
    lines.append("<h2>How to reach the camera</h2><pre>%s</pre>" % html.escape("\n".join(links())))
    return "\n".join(lines)


# ------------------------------------------------------------------ upload ---

class UploadError(Exception):
    pass


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body: dicts with name, filename
    (None for a plain field) and data."""
    if not content_type.lower().startswith("multipart/form-data"):
        raise UploadError("not a multipart/form-data post")
    match = re.search(r'boundary=(?:"([^"]+)"|([^;\s]+))', content_type, re.IGNORECASE)
    if not match:
        raise UploadError("multipart post without a boundary")
    delimiter = b"--" + (match.group(1) or match.group(2)).encode("latin-1")
    chunks = body.split(delimiter)
    if len(chunks) < 3 or not chunks[-1].startswith(b"--"):
        raise UploadError("multipart body is cut short")
    parts = []
    for chunk in chunks[1:-1]:
        if not chunk.startswith(b"\r\n") or not chunk.endswith(b"\r\n"):
            raise UploadError("malformed multipart delimiter")
        head, separator, data = chunk[2:-2].partition(b"\r\n\r\n")
        if not separator:
            raise UploadError("multipart part without headers")
        disposition = ""
        for line in head.split(b"\r\n"):
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "content-disposition":
                disposition = value
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        parts.append({"name": name.group(1) if name else "", "filename": filename.group(1) if filename else None,
                      "data": data})
    return parts


def read_chunked(stream, limit):
    body = b""
    while True:
        line = stream.readline(1024)
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            raise UploadError("malformed chunked body")
        if size == 0:
            while stream.readline(1024) not in (b"\r\n", b"\n", b""):
                pass
            return body
        if len(body) + size > limit:
            raise UploadError("upload larger than the limit")
        body += stream.read(size)
        stream.readline(1024)


_clip_counter = itertools.count(1)


def safe_clip_name(filename):
    base = os.path.basename((filename or "").replace("\\", "/"))
    base = re.sub(r"[^A-Za-z0-9._-]", "_", base).lstrip(".") or "clip.mp4"
    if not base.lower().endswith(".mp4"):
        base += ".mp4"
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    return "%s-%d-%s" % (stamp, next(_clip_counter), base)


def make_upload_handler(clips_folder, journal, limit):
    class UploadHandler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "SentrelStandin/1"
        timeout = 60

        def log_message(self, *args):
            pass

        def _send(self, status, text):
            body = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def do_GET(self):
            self._send(405, "the upload receiver takes POST requests\n")

        def do_POST(self):
            try:
                body = self._read_body()
                parts = parse_multipart(self.headers.get("Content-Type", ""), body)
            except UploadError as error:
                log("upload", "refused a post from %s: %s" % (self.client_address[0], error))
                self._send(400, "%s\n" % error)
                return
            fields = {p["name"]: p["data"].decode("utf-8", "replace") for p in parts if p["filename"] is None}
            media = [p for p in parts if p["filename"] is not None and p["name"] == "media[]"]
            if not media:
                log("upload", "refused a post from %s: no media[] file part" % self.client_address[0])
                self._send(400, "no media[] file part\n")
                return
            stored = []
            for part in media:
                path = os.path.join(clips_folder, safe_clip_name(part["filename"]))
                write_file_atomic(path, part["data"])
                stored.append(path)
                mp4 = part["data"][4:8] == b"ftyp"
                journal.add("upload", path=path, filename=part["filename"], bytes=len(part["data"]),
                            fields=fields, url_path=self.path, mp4=mp4)
                log("upload", "clip %r (%d bytes%s) fps=%s token=%s action=%s mediaType=%s saved to %s" % (
                    part["filename"], len(part["data"]), "" if mp4 else ", NOT an MP4: no ftyp box",
                    fields.get("fps", "?"), fields.get("token", "?"), fields.get("action", "?"),
                    fields.get("mediaType", "?"), path))
            self._send(200, "".join("stored %s\n" % os.path.basename(p) for p in stored))

        def _read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                return read_chunked(self.rfile, limit)
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                raise UploadError("no Content-Length")
            if length < 0 or length > limit:
                raise UploadError("upload of %d bytes is over the limit of %d" % (length, limit))
            body = self.rfile.read(length)
            if len(body) != length:
                raise UploadError("upload cut short after %d of %d bytes" % (len(body), length))
            return body

    return UploadHandler


class QuietHttpServer(http.server.ThreadingHTTPServer):
    """Reports a failed connection in one log line instead of a traceback."""
    daemon_threads = True
    area = "http"

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        log(self.area, "connection from %s ended early: %s: %s" % (client_address[0], type(error).__name__, error))


class TlsHttpServer(QuietHttpServer):
    """Does the TLS handshake on the request's own thread, so a client that
    stalls in it holds up nobody else."""
    area = "upload"

    def __init__(self, address, handler, context):
        self.tls_context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            wrapped = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            log("upload", "TLS handshake with %s failed: %s" % (client_address[0], error))
            return
        try:
            self.RequestHandlerClass(wrapped, client_address, self)
        finally:
            try:
                wrapped.close()
            except OSError:
                pass


def ensure_certificate(folder):
    """A self-signed certificate for "localhost" (and 127.0.0.1), made once."""
    os.makedirs(folder, exist_ok=True)
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    temporary_cert, temporary_key = cert + ".tmp", key + ".tmp"
    command = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
               "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
               "-keyout", temporary_key, "-out", temporary_cert]
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    except FileNotFoundError:
        raise SystemExit("sentrel_standin: the openssl command is needed for the upload certificate "
                         "(tools/install-deps.sh installs it)")
    if result.returncode != 0:
        raise SystemExit("sentrel_standin: openssl could not make the certificate:\n" +
                         result.stdout.decode(errors="replace"))
    os.chmod(temporary_key, 0o600)
    os.replace(temporary_key, key)
    os.replace(temporary_cert, cert)
    log("upload", "made a self-signed certificate for localhost: %s" % cert)
    return cert, key


# ------------------------------------------------------------------- relay ---

CONTROL_HELLO_SECONDS = 10   # an identification must arrive this soon
CONTROL_SILENCE_SECONDS = 70  # a client pings every ~21 s; this much silence means it is gone
PENDING_SECONDS = 15         # a user connection waits this long for the camera's data connection
DATA_HELLO_SECONDS = 10
SPLICE_IDLE_SECONDS = 300


class Closed(Exception):
    pass


def read_exact(sock, size, deadline):
    """Exactly `size` bytes, no more (what follows belongs to the spliced stream)."""
    data = b""
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Closed("timed out")
        # Another thread may change the socket's time-out meanwhile (sends on a
        # control connection); the deadline above is what counts.
        sock.settimeout(min(left, 1.0))
        try:
            chunk = sock.recv(size - len(data))
        except socket.timeout:
            continue
        except OSError as error:
            raise Closed(str(error))
        if not chunk:
            raise Closed("closed by the peer")
        data += chunk
    return data


def read_message(sock, seconds):
    deadline = time.monotonic() + seconds
    header = read_exact(sock, 3, deadline)
    payload = read_exact(sock, header[2], deadline) if header[2] else b""
    return chr(header[0]), payload


def relay_message(command, payload=b""):
    return bytes([ord(command), 10, len(payload)]) + payload


def printable(text):
    return text if text.isprintable() else repr(text)


class ControlLink:
    """One identified tunnel client. `pending` holds the user connections
    waiting for its data connection, oldest first (guarded by the tunnel's
    lock); `send_lock` keeps messages from several threads whole."""

    def __init__(self, sock, peer, payload, serial):
        self.sock = sock
        self.peer = peer
        self.payload = payload
        self.serial = serial
        self.send_lock = threading.Lock()
        self.pending = collections.deque()
        self.since = time.time()

    def send(self, command, payload=b""):
        with self.send_lock:
            self.sock.sendall(relay_message(command, payload))


class Runtime:
    """What every thread shares: the stop flag and the sockets to close at
    the end."""

    def __init__(self):
        self.stop = threading.Event()
        self._lock = threading.Lock()
        self._sockets = set()
        self._threads = []

    def track(self, sock):
        with self._lock:
            if self.stop.is_set():
                close_quietly(sock)
                return False
            self._sockets.add(sock)
            return True

    def forget(self, sock):
        with self._lock:
            self._sockets.discard(sock)
        close_quietly(sock)

    def spawn(self, target, *args, name=None):
        def guarded():
            # A fault in one connection's thread is logged and ends only that connection.
            try:
                target(*args)
            except Exception as error:  # noqa: BLE001
                log("error", "%s: %s: %s" % (name or "thread", type(error).__name__, error))

        thread = threading.Thread(target=guarded, name=name, daemon=True)
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()
        return thread

    def close_all(self):
        with self._lock:
            sockets, self._sockets = list(self._sockets), set()
            threads = list(self._threads)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            close_quietly(sock)
        deadline = time.monotonic() + 5
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))


def close_quietly(sock):
    try:
        sock.close()
    except OSError:
        pass


def listen(address, port, what):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((address, port))
        sock.listen(64)
    except OSError as error:
        sock.close()
        raise SystemExit("sentrel_standin: cannot listen on %s:%d for the %s: %s" % (address, port, what,
                                                                                       error.strerror or error))
    return sock


def accept_loop(runtime, listener, handler, label):
    """Accepts until the stop flag; each connection gets a thread of its own."""
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    while not runtime.stop.is_set():
        if not selector.select(0.5):
            continue
        try:
            connection, peer = listener.accept()
        except OSError:
            continue
        if runtime.track(connection):
            runtime.spawn(handler, connection, peer, name=label)
    selector.close()


def splice(runtime, user, camera, label):
    """Copies bytes both ways until the camera side closes, an error, the
    stop flag or a long silence. The user's EOF only stops reading from the
    user: the tunnel client would tear the pair down at once if it saw it."""
    selector = selectors.DefaultSelector()
    other = {user: camera, camera: user}
    counts = {user: 0, camera: 0}
    for sock in other:
        sock.setblocking(True)
        sock.settimeout(30)
        selector.register(sock, selectors.EVENT_READ)
    ending = "the camera side closed"
    last = time.monotonic()
    try:
        while not runtime.stop.is_set():
            events = selector.select(0.5)
            if not events:
                if time.monotonic() - last > SPLICE_IDLE_SECONDS:
                    ending = "no traffic for %d s" % SPLICE_IDLE_SECONDS
                    break
                continue
            last = time.monotonic()
            done = False
            for key, _ in events:
                source = key.fileobj
                try:
                    data = source.recv(65536)
                except OSError as error:
                    ending, done = "receive from the %s side failed: %s" % (
                        "user" if source is user else "camera", error), True
                    break
                if not data:
                    if source is camera:
                        done = True
                        break
                    selector.unregister(user)
                    continue
                try:
                    other[source].sendall(data)
                except OSError as error:
                    ending = "%s side gone: %s" % ("user" if other[source] is user else "camera", error)
                    done = True
                    break
                counts[source] += len(data)
            if done:
                break
        else:
            ending = "stand-in stopping"
    finally:
        selector.close()
        runtime.forget(user)
        runtime.forget(camera)
    log("relay", "%s: spliced connection ended (%s); %d bytes to the camera, %d bytes back" % (
        label, ending, counts[user], counts[camera]))


class Tunnel:
    """One tunnel kind of the relay (HTTP or RTSP): its control, data and user
    listeners and the identified tunnel clients."""

    def __init__(self, runtime, kind, control, data, user, hints, journal):
        self.runtime = runtime
        self.journal = journal
        self.kind = kind
        self.control = control
        self.data = data
        self.user = user
        self.hints = hints  # camera -> lines telling the user how to reach it
        self.data_port = data.getsockname()[1]
        self.lock = threading.Lock()
        self.links = []  # newest last; guarded by lock

    def start(self):
        for listener, handler, label in ((self.control, self.handle_control, self.kind + "-control"),
                                         (self.data, self.handle_data, self.kind + "-data"),
                                         (self.user, self.handle_user, self.kind + "-user")):
            self.runtime.spawn(accept_loop, self.runtime, listener, handler, label, name=label + "-accept")
        self.runtime.spawn(self.sweep_pending, name=self.kind + "-sweep")

    def newest_link(self):
        with self.lock:
            return self.links[-1] if self.links else None

    # --- control connections

    def handle_control(self, sock, peer):
        where = "%s:%d" % peer
        try:
            command, payload = read_message(sock, CONTROL_HELLO_SECONDS)
        except Closed as error:
            log("relay", "%s tunnel: control connection from %s ended before identifying (%s)" % (
                self.kind, where, error))
            self.runtime.forget(sock)
            return
        if command != "S":
            log("relay", "%s tunnel: control connection from %s began with %r instead of S; closed" % (
                self.kind, where, command))
            self.runtime.forget(sock)
            return
        text = payload.split(b"\0", 1)[0].decode("latin-1")
        serial = decrypt_serial(text)
        link = ControlLink(sock, where, text, serial)
        try:
            link.send("D", str(self.data_port).encode())
        except OSError as error:
            log("relay", "%s tunnel: cannot send the data port to %s: %s" % (self.kind, where, error))
            self.runtime.forget(sock)
            return
        with self.lock:
            self.links.append(link)
        # The journal first: whoever reads the log line finds the record.
        self.journal.add("tunnel", tunnel=self.kind, peer=where, payload=text, serial=serial,
                         data_port=self.data_port)
        log("relay", "%s tunnel: camera identified from %s: serial %s (S payload %s); data port %d sent" % (
            self.kind, where, printable(serial) if serial is not None else "(not decipherable)", text,
            self.data_port))
        for line in self.hints(serial):
            log("relay", "  " + line)
        ending = "closed by the tunnel client"
        try:
            while not self.runtime.stop.is_set():
                try:
                    command, _ = read_message(sock, CONTROL_SILENCE_SECONDS)
                except Closed as error:
                    ending = str(error)
                    break
                if command == "P":
                    link.send("P")
                elif command == "T":
                    self.refused(link)
                else:
                    log("relay", "%s tunnel: %s sent the unknown command %r; ignored" % (self.kind, where, command))
        except OSError as error:
            ending = str(error)
        with self.lock:
            if link in self.links:
                self.links.remove(link)
            waiting = list(link.pending)
            link.pending.clear()
        for user, _, _ in waiting:
            self.reject(user, "the camera's tunnel closed")
        self.runtime.forget(sock)
        if not self.runtime.stop.is_set():
            log("relay", "%s tunnel: control connection of serial %s from %s ended (%s)" % (
                self.kind, printable(serial or "?"), where, ending))

    def refused(self, link):
        with self.lock:
            entry = link.pending.popleft() if link.pending else None
        log("relay", "%s tunnel: serial %s refused a data connection (T)" % (self.kind, printable(link.serial or "?")))
        if entry:
            self.reject(entry[0], "the camera refused the connection (its local server is not reachable)")

    # --- user connections

    def handle_user(self, sock, peer):
        where = "%s:%d" % peer
        link = self.newest_link()
        if link is None:
            log("relay", "%s tunnel: user connection from %s, but no camera is connected; closed" % (self.kind, where))
            self.reject(sock, "no camera is connected to the relay's %s tunnel" % self.kind)
            return
        with self.lock:
            link.pending.append((sock, where, time.monotonic() + PENDING_SECONDS))
        try:
            link.send("O")
        except OSError as error:
            with self.lock:
                if link.pending and link.pending[-1][0] is sock:
                    link.pending.pop()
            log("relay", "%s tunnel: cannot send O to %s: %s" % (self.kind, link.peer, error))
            self.reject(sock, "the camera's tunnel failed")
            return
        log("relay", "%s tunnel: user connection from %s; asked serial %s for a data connection (O)" % (
            self.kind, where, printable(link.serial or "?")))

    def sweep_pending(self):
        while not self.runtime.stop.wait(0.5):
            now = time.monotonic()
            expired = []
            with self.lock:
                for link in self.links:
                    while link.pending and link.pending[0][2] < now:
                        expired.append(link.pending.popleft())
            for sock, where, _ in expired:
                log("relay", "%s tunnel: no data connection for %s within %d s; closed" % (
                    self.kind, where, PENDING_SECONDS))
                self.reject(sock, "the camera did not open a data connection")

    def reject(self, sock, reason):
        # Read what the client already sent, or closing would reset the connection (and lose the answer).
        try:
            sock.setblocking(False)
            while sock.recv(65536):
                pass
        except OSError:
            pass
        if self.kind == "HTTP":
            body = ("Sentrel stand-in relay: %s\n" % reason).encode()
            try:
                sock.setblocking(True)
                sock.settimeout(5)
                sock.sendall(b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: "
                             + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        self.runtime.forget(sock)

    # --- data connections

    def handle_data(self, sock, peer):
        where = "%s:%d" % peer
        try:
            command, payload = read_message(sock, DATA_HELLO_SECONDS)
        except Closed as error:
            log("relay", "%s tunnel: data connection from %s ended before identifying (%s)" % (self.kind, where, error))
            self.runtime.forget(sock)
            return
        text = payload.split(b"\0", 1)[0].decode("latin-1")
        entry = None
        with self.lock:
            if command == "S":
                for link in reversed(self.links):
                    if link.payload == text and link.pending:
                        entry = link.pending.popleft()
                        serial = link.serial
                        break
        if entry is None:
            log("relay", "%s tunnel: data connection from %s matches no waiting user connection; closed" % (
                self.kind, where))
            self.runtime.forget(sock)
            return
        user, user_where, _ = entry
        label = "%s tunnel %s <-> serial %s" % (self.kind, user_where, printable(serial or "?"))
        log("relay", "%s: data connection from %s paired" % (label, where))
        splice(self.runtime, user, sock, label)


# ------------------------------------------------------ core configuration ---

SYNTHETIC_CAMERA = ("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=10/1"
                    " ! videoconvert ! appsink")


def core_config_text(soap_link, relay_host, upload_link, rtsp_port, kivo_log_level, kivo_buffer_kib, synthetic):
    lines = ["[SentrelCore]",
             "SentrelCoreLink=%s" % soap_link,
             "SentrelRegLink=%s/register" % soap_link,
             "SentrelCoreKIVOLink=%s" % relay_host,
             "SentrelCoreUpload=%s" % upload_link,
             "RTSP_PORT=%d" % rtsp_port,
             "KIVO_LOG_LEVEL=%d" % kivo_log_level,
             "KIVO_BUFFER_SIZE=%d" % kivo_buffer_kib]
    if synthetic:
        lines.append("CAMERA_SOURCES=%s" % SYNTHETIC_CAMERA)
    return "\r\n".join(lines) + "\r\n"


# -------------------------------------------------------------------- main ---

def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="sentrel_standin.py",
        description="Local stand-in of the Sentrel service: SOAP service, HTTPS upload receiver and tunnel relay.",
        epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", default="standin-state", metavar="DIR",
                        help="state folder: accounts, cameras, token, certificate, clips (default: %(default)s)")
    parser.add_argument("--clips", metavar="DIR", help="folder for received clips (default: STATE/clips)")
    parser.add_argument("--bind", default="127.0.0.1", metavar="ADDR",
                        help="address of every listener (default: %(default)s)")
    parser.add_argument("--account", action="append", default=[], metavar="USER:PASSWORD",
                        help="an account that authenticate accepts (repeatable)")
    parser.add_argument("--accounts", metavar="FILE",
                        help='JSON file {"user": "password", ...}; without it and without --account, '
                             'STATE/accounts.json (made with demo:demo on the first start)')
    parser.add_argument("--soap-port", type=int, default=8080, help="SOAP service port (default: %(default)s)")
    parser.add_argument("--upload-port", type=int, default=8443, help="upload receiver port (default: %(default)s)")
    parser.add_argument("--http-tunnel-port", type=int, default=5000,
                        help="relay control port of the HTTP tunnel (default: %(default)s)")
    parser.add_argument("--http-data-port", type=int, default=5001,
                        help="relay data port of the HTTP tunnel (default: %(default)s)")
    parser.add_argument("--http-user-port", type=int, default=15000,
                        help="local port that reaches the camera's HTTP server (default: %(default)s)")
    parser.add_argument("--rtsp-tunnel-port", type=int, default=5010,
                        help="relay control port of the RTSP tunnel (default: %(default)s)")
    parser.add_argument("--rtsp-data-port", type=int, default=5011,
                        help="relay data port of the RTSP tunnel (default: %(default)s)")
    parser.add_argument("--rtsp-user-port", type=int, default=15010,
                        help="local port that reaches the camera's RTSP server (default: %(default)s)")
    parser.add_argument("--max-upload-mib", type=int, default=256, help="largest upload taken (default: %(default)s)")
    parser.add_argument("--ports-file", metavar="FILE",
                        help="write the ports in use as JSON once everything listens (useful with port 0)")
    parser.add_argument("--write-core-config", metavar="PATH",
                        help="write a Sentrel_RevUvorad_CORE_Config.ini that points the program at this stand-in")
    parser.add_argument("--config-only", action="store_true",
                        help="with --write-core-config: write the file and exit without serving")
    parser.add_argument("--synthetic-camera", action="store_true",
                        help="put a GStreamer test picture into CAMERA_SOURCES of the written configuration")
    parser.add_argument("--rtsp-port", type=int, default=2134,
                        help="RTSP_PORT of the written configuration (default: %(default)s)")
    parser.add_argument("--kivo-log-level", type=int, default=3,
                        help="KIVO_LOG_LEVEL of the written configuration (default: %(default)s)")
    parser.add_argument("--kivo-buffer-kib", type=int, default=64,
                        help="KIVO_BUFFER_SIZE of the written configuration (default: %(default)s)")
    args = parser.parse_args(argv)
    for name in ("soap_port", "upload_port", "http_tunnel_port", "http_data_port", "http_user_port",
                 "rtsp_tunnel_port", "rtsp_data_port", "rtsp_user_port", "rtsp_port"):
        if not 0 <= getattr(args, name) <= 65535:
            parser.error("--%s must be a port number" % name.replace("_", "-"))
    if args.config_only and not args.write_core_config:
        parser.error("--config-only needs --write-core-config")
    if args.config_only and (args.soap_port == 0 or args.upload_port == 0):
        parser.error("--config-only needs fixed ports (0 is chosen only when serving)")
    for account in args.account:
        if ":" not in account or account.startswith(":"):
            parser.error("--account takes USER:PASSWORD, got %r" % account)
    return args


def load_accounts(args, state_folder):
    accounts = {}
    if args.accounts:
        try:
            loaded = read_json(args.accounts, None)
        except (OSError, ValueError) as error:
            raise SystemExit("sentrel_standin: cannot read %s: %s" % (args.accounts, error))
        if not isinstance(loaded, dict) or not all(isinstance(v, str) for v in loaded.values()):
            raise SystemExit('sentrel_standin: %s must hold {"user": "password", ...}' % args.accounts)
        accounts.update(loaded)
    for account in args.account:
        user, _, password = account.partition(":")
        accounts[user] = password
    if args.accounts or args.account:
        return accounts
    path = os.path.join(state_folder, "accounts.json")
    loaded = read_json(path, None)
    if loaded is None:
        write_json_atomic(path, DEMO_ACCOUNTS)
        return dict(DEMO_ACCOUNTS)
    if not isinstance(loaded, dict):
        raise SystemExit('sentrel_standin: %s must hold {"user": "password", ...}' % path)
    return loaded


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    host = args.bind
    link_host = "127.0.0.1" if host in ("0.0.0.0", "") else host

    if args.config_only:
        text = core_config_text("http://%s:%d" % (link_host, args.soap_port), link_host,
                                "https://localhost:%d/upload" % args.upload_port, args.rtsp_port,
                                args.kivo_log_level, args.kivo_buffer_kib, args.synthetic_camera)
        write_file_atomic(args.write_core_config, text.encode())
        print("wrote %s" % os.path.abspath(args.write_core_config))
        return 0

    state_folder = os.path.abspath(args.state)
    clips_folder = os.path.abspath(args.clips or os.path.join(state_folder, "clips"))
    try:
        os.makedirs(clips_folder, exist_ok=True)
        state = ServiceState(state_folder, load_accounts(args, state_folder))
        accounts_source = ("command line" if args.account or args.accounts
                           else "passwords in %s" % os.path.join(state_folder, "accounts.json"))
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise SystemExit("sentrel_standin: cannot use the state folder %s: %s" % (state_folder, error))
    cert, key = ensure_certificate(os.path.join(state_folder, "tls"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    runtime = Runtime()
    journal = Journal(os.path.join(state_folder, "events.jsonl"))
    # Everything listens before anything serves: a taken port ends the start with a clear message.
    relay_sockets = {
        "HTTP": [listen(host, args.http_tunnel_port, "HTTP tunnel control"),
                 listen(host, args.http_data_port, "HTTP tunnel data"),
                 listen(host, args.http_user_port, "HTTP tunnel user port")],
        "RTSP": [listen(host, args.rtsp_tunnel_port, "RTSP tunnel control"),
                 listen(host, args.rtsp_data_port, "RTSP tunnel data"),
                 listen(host, args.rtsp_user_port, "RTSP tunnel user port")],
    }
    ports = {}
    for kind, (control, data, user) in relay_sockets.items():
        ports[kind.lower() + "_control"] = control.getsockname()[1]
        ports[kind.lower() + "_data"] = data.getsockname()[1]
        ports[kind.lower() + "_user"] = user.getsockname()[1]

    def user_links(camera=None):
        credentials = "%s:%s" % (camera["username"], camera["password"]) if camera else "CAMUSER:CAMPASS"
        return ["order a clip: curl -u %s \"http://%s:%d/axis-cgi/fetchReel.cgi?length=10&preOffset=5&token=%s\""
                % (credentials, link_host, ports["http_user"], state.user_token),
                "watch live:   ffplay -rtsp_transport tcp rtsp://%s@%s:%d/" % (credentials, link_host,
                                                                             ports["rtsp_user"])]

    def hints(serial):
        camera = state.camera_by_serial(serial) if serial is not None else None
        if camera is None:
            return ["(serial not registered with addCamera: use the camera's own credentials)"] + user_links()
        return user_links(camera)

    def newest_camera_links():
        cameras = state.camera_list()
        return user_links(cameras[-1] if cameras else None)

    try:
        soap_server = QuietHttpServer((host, args.soap_port), make_soap_handler(state, newest_camera_links, journal))
        upload_server = TlsHttpServer((host, args.upload_port),
                                      make_upload_handler(clips_folder, journal, args.max_upload_mib << 20), context)
    except OSError as error:
        raise SystemExit("sentrel_standin: cannot listen for the SOAP service or the upload receiver: %s" % error)
    soap_server.area = "soap"
    ports["soap"] = soap_server.server_address[1]
    ports["upload"] = upload_server.server_address[1]

    soap_link = "http://%s:%d" % (link_host, ports["soap"])
    upload_link = "https://localhost:%d/upload" % ports["upload"]
    if args.write_core_config:
        write_file_atomic(args.write_core_config, core_config_text(
            soap_link, link_host, upload_link, args.rtsp_port, args.kivo_log_level, args.kivo_buffer_kib,
            args.synthetic_camera).encode())

    stop_signal = []

    def on_signal(number, _frame):
        stop_signal.append(number)
        runtime.stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    servers = [soap_server, upload_server]
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.5}, daemon=True).start()
    tunnels = [Tunnel(runtime, kind, *sockets, hints, journal) for kind, sockets in relay_sockets.items()]
    for tunnel in tunnels:
        tunnel.start()

    summary = [
        "Sentrel stand-in running; state folder %s" % state_folder,
        "  SOAP service      %s/soap  (status page %s/)" % (soap_link, soap_link),
        "  accounts          %s  (%s)" % (", ".join(state.accounts) or "(none)", accounts_source),
        "  user token        %s" % state.user_token,
        "  upload receiver   %s  -> clips land in %s" % (upload_link, clips_folder),
        "  relay HTTP tunnel control %s:%d, data %d, user port %s:%d" % (
            link_host, ports["http_control"], ports["http_data"], link_host, ports["http_user"]),
        "  relay RTSP tunnel control %s:%d, data %d, user port %s:%d" % (
            link_host, ports["rtsp_control"], ports["rtsp_data"], link_host, ports["rtsp_user"]),
    ]
    if args.write_core_config:
        summary.append("  core configuration written to %s" % os.path.abspath(args.write_core_config))
    summary += ["  " + line for line in newest_camera_links()]
    summary.append("  (RTSP crosses the relay over TCP only; stop with Ctrl-C or SIGTERM)")
    for line in summary:
        log("start", line)
    if args.ports_file:
        write_json_atomic(args.ports_file, ports)

    while not runtime.stop.wait(0.5):
        pass

    log("stop", "signal %d: stopping" % (stop_signal[0] if stop_signal else 0))
    for server in servers:
        server.shutdown()
        server.server_close()
    runtime.close_all()
    for sockets in relay_sockets.values():
        for sock in sockets:
            close_quietly(sock)
    log("stop", "stand-in stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
