#!/usr/bin/env python3
"""Soak run of the whole system on loopback, headless, against the local
stand-in of the service, bounded in time.

While the program runs (synthetic camera, its own scratch folder) it is kept
busy at once by:
  - wrk on the camera's HTTP service (port 62000): a static file and the 401
    path, alternately, with a pause per request so two cores are not saturated;
  - 10 RTSP clients (ffprobe over TCP with the camera's credentials) that play
    a few seconds each and leave, in a loop: 8 directly, 2 through the relay;
  - a clip order every 30 s through the relay's HTTP user port, as the
    service orders them, checked as an MP4 at the upload receiver;
  - 50 idle data pairs through the relay, opened again whenever one ends;
  - a SIGKILL to one tunnel client every minute (HTTP and RTSP in turn),
    timing until the supervisor has it back (new process, identified at the
    relay);
  - the SOAP service and upload receiver stopped and started again (one or
    two outages of 20-30 s); clips ordered then are counted apart.

The stand-in runs as two processes so that the service can go down while the
relay stays up: one is the relay (fixed control ports 5000/5010, which the
program always uses), the other the SOAP service and the upload receiver.

It prints the figures of every process (resident memory, threads, open
descriptors; medians of five looks a second apart, taken where no tunnel
client is coming back) after the warm-up and at the end, the clips, RTSP
sessions and tunnel restarts, and a verdict; the exit code is 0 only when
the verdict holds. Every 30 s a row goes into SCRATCH/soak.csv.

The verdict holds when
  - no process's memory, threads or descriptors grew by more than 10 % (or a
    few units where the figure is small) between the two looks;
  - every clip ordered while the receiver was up arrived as a valid MP4
    (H.264 320x240 with frames, the ordered length within a second);
  - nothing crashed: the program, the stand-ins and the tunnel clients ran
    unless killed, the program ended with 0 on SIGTERM and left no tunnel
    client, and its log has no sanitizer report;
  - every killed tunnel client was back within 12 s;
  - every RTSP session played and no idle pair was refused, except through
    a tunnel whose client was being restarted.

usage: bench/soak.py [--seconds 600] [--warmup 150] [--build build] [--scratch DIR]
Needs: a built tree (build/bin), wrk, ffprobe, python3; loopback ports 62000,
5000 and 5010 free.
"""

import argparse
import base64
import csv
import datetime
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(TOP, "tools", "standin", "sentrel_standin.py")
PROGRAM_FILES = ["Sentrel_RevUvorad", "Sentrel_RevUvorad_kivo_client", "fetchReel.cgi.so", "libx264orvi.so",
                 "libsentrel_platform.so"]
HTTP_PORT = 62000
RELAY_CONTROL_PORTS = {"HTTP": 5000, "RTSP": 5010}

CLIP_PERIOD = 30
CLIP_LENGTH = 6
CLIP_PRE_OFFSET = 3
KILL_PERIOD = 60
KILL_OFFSET = 15          # seconds after a clip order, so no order is in flight through a killed tunnel
RESTART_LIMIT = 12.0      # a killed tunnel client must be back within this
QUIET_AFTER_KILL = 35     # the idle pairs of a restarted HTTP tunnel are all open again by then
IDLE_PAIRS = 50
RTSP_CLIENTS = 10
RTSP_THROUGH_RELAY = 2
RTSP_PLAY_SECONDS = 4
SAMPLE_PERIOD = 30
FLAT_RATIO = 0.10
# Figures this small move by whole units: one more thread of 4 is 25 %.
FLAT_SLACK = {"rss_kib": 2048, "threads": 3, "fds": 6}

_print_lock = threading.Lock()
START = time.monotonic()


def say(text):
    with _print_lock:
        print("[%6.1f] %s" % (time.monotonic() - START, text), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_taken(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def eventually(condition, seconds, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


# ---------------------------------------------------------------- processes ---

def proc_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def alive(pid):
    state = proc_state(pid)
    return state is not None and state != "Z"


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    except (OSError, ValueError, IndexError):
        return None


def figures(pid):
    """(rss_kib, threads, fds) of a live process, or None."""
    try:
        rss = threads = None
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None
    if rss is None or threads is None:
        return None
    return rss, threads, fds


def tunnel_clients(client_path):
    """{"HTTP": pid, "RTSP": pid} of the live tunnel clients of our copy."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            if os.readlink("/proc/%d/exe" % pid) != client_path:
                continue
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if not alive(pid) or len(words) < 5:
            continue
        kind = {b"5000": "HTTP", b"5010": "RTSP"}.get(words[4])
        if kind:
            found[kind] = max(pid, found.get(kind, 0))
    return found


def zombie_children(parent):
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == parent:
            count += 1
    return count


def stop_process(process, seconds=20):
    if process is None or process.poll() is not None:
        return process.returncode if process else None
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


# ------------------------------------------------------------------ journal ---

class JournalReader:
    """Follows a stand-in's events.jsonl (appended by both of its lives)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.events = []
        self.lock = threading.Lock()

    def poll(self):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
            except OSError:
                return list(self.events)
            end = data.rfind(b"\n") + 1
            self.offset += end
            for line in data[:end].splitlines():
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                event["_wall"] = datetime.datetime.fromisoformat(event["time"]).timestamp()
                self.events.append(event)
            return list(self.events)


# --------------------------------------------------------------------- soak ---

class Soak:
    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.scratch = args.scratch or tempfile.mkdtemp(prefix="sentrel-soak-")
        os.makedirs(self.scratch, exist_ok=True)
        self.folder = os.path.join(self.scratch, "program")
        self.client_path = os.path.join(self.folder, "Sentrel_RevUvorad_kivo_client")
        self.relay = None
        self.service = None
        self.program = None
        self.service_up = False
        self.outages = []           # [start wall, end wall]
        self.orders = []            # dicts
        self.rtsp = {"direct": [0, 0], "relay": [0, 0]}  # [sessions, played]
        self.rtsp_failures = []
        self.rtsp_during_restart = 0
        self.pairs = {"opened": 0, "idle_closed": 0, "refused": 0, "refused_in_restart": 0, "connect_failed": 0}
        self.restarts = []          # dicts
        self.killed_pids = set()
        self.crashes = []
        self.threads = []
        self.wrk = None
        self.wrk_output = ""
        self.samples = []

    # --- starting

    def prepare(self):
        bin_dir = os.path.join(os.path.abspath(self.args.build), "bin")
        missing = [f for f in PROGRAM_FILES if not os.path.exists(os.path.join(bin_dir, f))]
        if missing:
            raise SystemExit("soak: build first, %s lacks %s" % (bin_dir, ", ".join(missing)))
        for tool in ("wrk", "ffprobe"):
            if not shutil.which(tool):
                raise SystemExit("soak: %s is not installed (tools/install-deps.sh)" % tool)
        taken = [p for p in [HTTP_PORT] + list(RELAY_CONTROL_PORTS.values()) if port_taken(p)]
        if taken:
            raise SystemExit("soak: ports %s are in use (another run of the program or the stand-in?)" % taken)
        os.makedirs(os.path.join(self.folder, "public_html"), exist_ok=True)
        for name in PROGRAM_FILES:
            shutil.copy2(os.path.join(bin_dir, name), self.folder)
        for sub in ("axis-cgi", "scripts"):
            os.makedirs(os.path.join(self.folder, "public_html", sub), exist_ok=True)
        with open(os.path.join(self.folder, "public_html", "index.html"), "w") as f:
            f.write("<!doctype html><title>soak</title>\n" + "x" * 4000 + "\n")
        self.rtsp_port = free_port()
        self.soap_port = free_port()
        self.upload_port = free_port()

    def start_relay(self):
        state = os.path.join(self.scratch, "relay")
        ports_file = os.path.join(self.scratch, "relay-ports.json")
        self.relay_log = open(os.path.join(self.scratch, "relay.log"), "a")
        self.relay = subprocess.Popen(
            [sys.executable, STANDIN, "--state", state, "--account", "demo:demo", "--ports-file", ports_file,
             "--soap-port", "0", "--upload-port", "0", "--http-data-port", "0", "--rtsp-data-port", "0",
             "--http-user-port", "0", "--rtsp-user-port", "0"],
            stdout=self.relay_log, stderr=subprocess.STDOUT)
        if not eventually(lambda: os.path.exists(ports_file), 60):
            raise SystemExit("soak: the relay stand-in did not start; see %s/relay.log" % self.scratch)
        with open(ports_file) as f:
            self.relay_ports = json.load(f)
        self.relay_journal = JournalReader(os.path.join(state, "events.jsonl"))

    def start_service(self, first=False):
        state = os.path.join(self.scratch, "service")
        ports_file = os.path.join(self.scratch, "service-ports.json")
        if os.path.exists(ports_file):
            os.remove(ports_file)
        command = [sys.executable, STANDIN, "--state", state, "--account", "demo:demo", "--ports-file", ports_file,
                   "--soap-port", str(self.soap_port), "--upload-port", str(self.upload_port)]
        for kind in ("http", "rtsp"):
            for role in ("tunnel", "data", "user"):
                command += ["--%s-%s-port" % (kind, role), "0"]
        if first:
            command += ["--write-core-config", os.path.join(self.folder, "Sentrel_RevUvorad_CORE_Config.ini"),
                        "--synthetic-camera", "--rtsp-port", str(self.rtsp_port)]
        log = open(os.path.join(self.scratch, "service.log"), "a")
        self.service = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        if not eventually(lambda: os.path.exists(ports_file), 60):
            raise SystemExit("soak: the service stand-in did not start; see %s/service.log" % self.scratch)
        self.service_journal = getattr(self, "service_journal", None) or JournalReader(
            os.path.join(state, "events.jsonl"))
        self.service_state = state
        self.service_up = True

    def start_program(self):
        env = dict(os.environ, SENTREL_KIVO_EVENT="SENTREL-SOAK-%d" % os.getpid())
        self.program_log = open(os.path.join(self.scratch, "program.log"), "w")
        self.program = subprocess.Popen([os.path.join(self.folder, "Sentrel_RevUvorad"), "--headless", "--login",
                                         "demo"], stdin=subprocess.PIPE, stdout=self.program_log,
                                        stderr=subprocess.STDOUT, env=env, cwd=self.folder)
        self.program.stdin.write(b"demo\n")
        self.program.stdin.close()

        def registered():
            try:
                with open(os.path.join(self.service_state, "cameras.json")) as f:
                    return json.load(f)["cameras"]
            except (OSError, ValueError, KeyError):
                return []

        if not eventually(lambda: registered() or self.program.poll() is not None, 90):
            raise SystemExit("soak: the camera did not register; see %s/program.log" % self.scratch)
        if self.program.poll() is not None:
            raise SystemExit("soak: the program ended (%d); see %s/program.log" % (self.program.returncode,
                                                                                  self.scratch))
        camera = registered()[-1]
        self.credentials = "%s:%s" % (camera["username"], camera["password"])
        with open(os.path.join(self.service_state, "service.json")) as f:
            self.token = json.load(f)["user_token"]

        def identified():
            kinds = {e.get("tunnel") for e in self.relay_journal.poll() if e.get("kind") == "tunnel"}
            return kinds >= {"HTTP", "RTSP"}

        if not eventually(identified, 60):
            raise SystemExit("soak: the tunnel clients did not identify at the relay; see %s" % self.scratch)
        say("program up: pid %d, RTSP port %d, tunnel clients %s" % (
            self.program.pid, self.rtsp_port, tunnel_clients(self.client_path)))

    # --- load

    def spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)

    def start_wrk(self):
        script = os.path.join(self.scratch, "wrk.lua")
        with open(script, "w") as f:
            f.write("""
local n = 0
local threads = {}
setup = function(thread) table.insert(threads, thread) end
init = function(args) ok = 0; unauthorised = 0; other = 0 end
delay = function() return %d end
request = function()
  n = n + 1
  if n %% 2 == 0 then
    return wrk.format("GET", "/axis-cgi/fetchReel.cgi", {["Connection"] = "close"})
  end
  return wrk.format("GET", "/index.html", {["Connection"] = "close"})
end
response = function(status, headers, body)
  if status == 200 then ok = ok + 1 elseif status == 401 then unauthorised = unauthorised + 1 else other = other + 1 end
end
done = function(summary, latency, requests)
  local a, b, c = 0, 0, 0
  for _, t in ipairs(threads) do a = a + t:get("ok"); b = b + t:get("unauthorised"); c = c + t:get("other") end
  io.write(string.format("statuses: 200=%%d 401=%%d other=%%d\\n", a, b, c))
end
""" % self.args.wrk_delay_ms)
        self.wrk = subprocess.Popen(["wrk", "-t1", "-c8", "-d%ds" % max(1, int(self.args.seconds + 5)),
                                     "--timeout", "30s", "-s", script, "http://127.0.0.1:%d/" % HTTP_PORT],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def rtsp_client(self, index):
        through_relay = index >= RTSP_CLIENTS - RTSP_THROUGH_RELAY
        port = self.relay_ports["rtsp_user"] if through_relay else self.rtsp_port
        route = "relay" if through_relay else "direct"
        url = "rtsp://%s@127.0.0.1:%d/" % (self.credentials, port)
        while not self.stop.is_set():
            try:
                out = subprocess.run(
                    ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                     "-read_intervals", "%%+%d" % RTSP_PLAY_SECONDS, "-select_streams", "v", "-count_packets",
                     "-show_entries", "stream=codec_name,width,height,nb_read_packets", "-of", "csv=p=0", url],
                    capture_output=True, text=True, timeout=60)
                result = out.stdout.strip()
            except subprocess.TimeoutExpired:
                result = "timed out"
            fields = result.split(",")
            played = len(fields) == 4 and fields[0] == "h264" and fields[3].isdigit() and int(fields[3]) > 0
            with self.lock:
                self.rtsp[route][0] += 1
                self.rtsp[route][1] += played
                if not played:
                    # Through the relay nothing can play while the RTSP tunnel client is being restarted.
                    if through_relay and self.restarting("RTSP"):
                        self.rtsp_during_restart += 1
                    else:
                        self.rtsp_failures.append((round(time.monotonic() - START, 1), route, result[:120]))
            self.stop.wait(1)

    def restarting(self, kind):
        """Whether that tunnel client was killed and is not back yet (or only
        just back): the relay has no camera for its user connections then."""
        now = time.monotonic()
        return any(r["kind"] == kind and r["killed"] <= now and (r["back"] is None or now <= r["killed"] + r["back"] + 2)
                   for r in list(self.restarts))

    def idle_pair(self, index):
        self.stop.wait(index * 0.1)  # spread the openings
        while not self.stop.is_set():
            try:
                sock = socket.create_connection(("127.0.0.1", self.relay_ports["http_user"]), timeout=10)
            except OSError:
                with self.lock:
                    self.pairs["connect_failed"] += 1
                self.stop.wait(2)
                continue
            with self.lock:
                self.pairs["opened"] += 1
            received = b""
            sock.settimeout(1)
            try:
                while not self.stop.is_set():
                    try:
                        chunk = sock.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    received += chunk
            except OSError:
                pass
            finally:
                sock.close()
            if self.stop.is_set():
                break
            refused = received.startswith(b"HTTP/1.0 503")
            with self.lock:
                if refused and self.restarting("HTTP"):
                    self.pairs["refused_in_restart"] += 1
                else:
                    self.pairs["refused" if refused else "idle_closed"] += 1
            self.stop.wait(1)

    def order_clip(self, order):
        request = ("GET /axis-cgi/fetchReel.cgi?length=%d&preOffset=%d&token=%s HTTP/1.1\r\n"
                   "Host: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n" % (
                       CLIP_LENGTH, CLIP_PRE_OFFSET, self.token,
                       base64.b64encode(self.credentials.encode()).decode())).encode()
        answer = b""
        try:
            with socket.create_connection(("127.0.0.1", self.relay_ports["http_user"]), timeout=10) as sock:
                sock.sendall(request)
                sock.settimeout(180)
                while True:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
        except OSError as error:
            order["error"] = str(error)
        order["answer"] = answer.split(b"\r\n\r\n", 1)[-1].split(b"\n\n", 1)[-1][:60].decode("latin-1")
        order["accepted"] = b"SUCCESS" in answer
        order["done"] = time.time()

    # --- scheduled events

    def kill_tunnel(self, kind):
        clients = tunnel_clients(self.client_path)
        old = clients.get(kind)
        if old is None:
            say("no %s tunnel client to kill" % kind)
            self.restarts.append({"kind": kind, "pid": None, "killed": time.monotonic(), "back": None})
            return
        with self.lock:
            self.killed_pids.add(old)
        kill_wall, kill_mono = time.time(), time.monotonic()
        os.kill(old, signal.SIGKILL)
        record = {"kind": kind, "pid": old, "killed": kill_mono, "process": None, "identified": None, "back": None}
        self.restarts.append(record)
        end = kill_mono + 60
        while time.monotonic() < end and not self.stop.is_set():
            now = time.monotonic()
            if record["process"] is None:
                new = tunnel_clients(self.client_path).get(kind)
                if new and new != old:
                    record["process"] = now - kill_mono
                    record["new_pid"] = new
            if record["identified"] is None:
                if any(e.get("kind") == "tunnel" and e.get("tunnel") == kind and e["_wall"] > kill_wall
                       for e in self.relay_journal.poll()):
                    record["identified"] = now - kill_mono
            if record["process"] is not None and record["identified"] is not None:
                record["back"] = max(record["process"], record["identified"])
                break
            time.sleep(0.1)
        say("killed the %s tunnel client %d: new process after %s s, identified after %s s" % (
            kind, old, fmt(record["process"]), fmt(record["identified"])))

    def outage(self, seconds):
        say("stopping the SOAP service and upload receiver for %d s" % seconds)
        with self.lock:
            self.service_up = False
            self.outages.append([time.time(), None])
        code = stop_process(self.service)
        if code not in (0, None):
            self.crashes.append("the service stand-in ended with %r on SIGTERM" % code)
        self.stop.wait(seconds)
        self.start_service()
        with self.lock:
            self.outages[-1][1] = time.time()
        say("the SOAP service and upload receiver are back")

    def receiver_down_between(self, start, end):
        with self.lock:
            for begin, finish in self.outages:
                if begin <= end and (finish is None or finish >= start):
                    return True
        return False

    # --- watching

    def watch(self):
        known = {}
        while not self.stop.wait(0.5):
            if self.program.poll() is not None:
                self.crashes.append("the program ended with %r during the run" % self.program.returncode)
                self.stop.set()
                return
            if self.relay.poll() is not None:
                self.crashes.append("the relay stand-in ended with %r" % self.relay.returncode)
            current = tunnel_clients(self.client_path)
            for kind, pid in known.items():
                if current.get(kind) != pid and not alive(pid):
                    with self.lock:
                        expected = pid in self.killed_pids
                    if not expected:
                        self.crashes.append("the %s tunnel client %d ended without being killed" % (kind, pid))
            known = current

    def processes(self):
        found = {"program": self.program.pid}
        for kind, pid in tunnel_clients(self.client_path).items():
            found["%s tunnel client" % kind] = pid
        found["stand-in relay"] = self.relay.pid
        if self.service is not None and self.service.poll() is None:
            found["stand-in service"] = self.service.pid
        return found

    def snapshot(self, count=5):
        """Median figures of each process over a few seconds: a single look
        catches one connection thread more or less."""
        seen = {}
        for i in range(count):
            for name, pid in self.processes().items():
                values = figures(pid)
                if values:
                    seen.setdefault(name, {"pid": pid, "rows": []})
                    if seen[name]["pid"] == pid:
                        seen[name]["rows"].append(values)
            if i + 1 < count:
                time.sleep(1)
        return {name: {"pid": v["pid"], "rss_kib": int(statistics.median(r[0] for r in v["rows"])),
                       "threads": int(statistics.median(r[1] for r in v["rows"])),
                       "fds": int(statistics.median(r[2] for r in v["rows"])), "cpu": cpu_seconds(v["pid"])}
                for name, v in seen.items() if v["rows"]}

    def sampler(self):
        path = os.path.join(self.scratch, "soak.csv")
        names = ["program", "HTTP tunnel client", "RTSP tunnel client", "stand-in relay", "stand-in service"]
        with open(path, "w", newline="") as f:
            writer = csv.writer(f)
            header = ["seconds", "load1"]
            for name in names:
                header += ["%s %s" % (name, k) for k in ("pid", "rss_kib", "threads", "fds", "cpu_s")]
            header += ["clips ordered", "clips received", "rtsp sessions", "rtsp played", "pairs opened",
                       "tunnel restarts", "program zombies"]
            writer.writerow(header)
            while True:
                row = [round(time.monotonic() - START), "%.2f" % os.getloadavg()[0]]
                for name in names:
                    pid = self.processes().get(name)
                    values = figures(pid) if pid else None
                    cpu = cpu_seconds(pid) if pid else None
                    row += [pid or ""] + (list(values) if values else ["", "", ""]) + [cpu if cpu is not None else ""]
                with self.lock:
                    row += [len(self.orders), len(self.uploads()), self.rtsp["direct"][0] + self.rtsp["relay"][0],
                            self.rtsp["direct"][1] + self.rtsp["relay"][1], self.pairs["opened"],
                            len(self.restarts), zombie_children(self.program.pid)]
                writer.writerow(row)
                f.flush()
                if self.stop.wait(SAMPLE_PERIOD):
                    return

    def uploads(self):
        return [e for e in self.service_journal.poll() if e.get("kind") == "upload"]

    # --- the run

    def run(self):
        args = self.args
        self.prepare()
        say("scratch folder %s" % self.scratch)
        self.start_relay()
        self.start_service(first=True)
        self.start_program()
        run_start = time.monotonic()
        end = run_start + args.seconds

        self.spawn(self.watch)
        self.start_wrk()
        for i in range(RTSP_CLIENTS):
            self.spawn(self.rtsp_client, i)
        for i in range(IDLE_PAIRS):
            self.spawn(self.idle_pair, i)
        self.spawn(self.sampler)

        # The timetable, in seconds from the start of the load.
        events = []
        t = 10
        while t <= args.seconds - 25:
            events.append((t, "clip"))
            t += CLIP_PERIOD
        t, kinds = 10 + KILL_OFFSET, ["HTTP", "RTSP"]
        kills = []
        # The end figures must not catch a tunnel client that is just coming back.
        while t <= args.seconds - QUIET_AFTER_KILL:
            kills.append(t)
            events.append((t, "kill " + kinds[0]))
            kinds.reverse()
            t += KILL_PERIOD
        # The start figures likewise: the first quiet moment after the warm-up.
        start_at = args.warmup
        while any(start_at - QUIET_AFTER_KILL <= k <= start_at + 6 for k in kills):
            start_at += 1
        outages = [(0.35, 20)] if args.seconds < 400 else [(0.3, 30), (0.7, 20)]
        for fraction, length in outages:
            at = max(start_at + 7, int(args.seconds * fraction))
            if at + length <= args.seconds - 30:
                events.append((at, "outage %d" % length))
        events.sort()
        say("timetable: %s" % ", ".join("%d %s" % e for e in events))

        start_figures = None
        pending = list(events)
        while time.monotonic() < end and not self.stop.is_set():
            elapsed = time.monotonic() - run_start
            if start_figures is None and elapsed >= start_at:
                start_figures = self.snapshot()
                self.report_figures("after the warm-up (%d s)" % start_at, start_figures)
                continue
            while pending and pending[0][0] <= elapsed:
                _, what = pending.pop(0)
                if what == "clip":
                    order = {"time": time.time(), "elapsed": round(elapsed, 1)}
                    self.orders.append(order)
                    say("ordering clip %d" % len(self.orders))
                    self.spawn(self.order_clip, order)
                elif what.startswith("kill "):
                    self.spawn(self.kill_tunnel, what.split()[1])
                elif what.startswith("outage "):
                    self.spawn(self.outage, int(what.split()[1]))
            time.sleep(0.2)
        if start_figures is None:
            start_figures = self.snapshot()
        end_figures = self.snapshot()
        self.report_figures("at the end (%d s)" % round(time.monotonic() - run_start), end_figures)
        return self.finish(start_figures, end_figures)

    def report_figures(self, when, table):
        say("figures %s: load %.2f" % (when, os.getloadavg()[0]))
        for name, v in table.items():
            say("  %-20s pid %-7d RSS %7d KiB  threads %4d  descriptors %4d  CPU %7.1f s" % (
                name, v["pid"], v["rss_kib"], v["threads"], v["fds"], v["cpu"] or 0))

    def finish(self, start_figures, end_figures):
        verdict = []
        # Outstanding clip orders and the outage thread finish first.
        eventually(lambda: all("done" in o for o in self.orders) and self.service_up, 240, 0.5)
        time.sleep(3)
        self.stop.set()
        if self.wrk:
            try:
                self.wrk_output, _ = self.wrk.communicate(timeout=1)
            except subprocess.TimeoutExpired:
                self.wrk.send_signal(signal.SIGINT)
                try:
                    self.wrk_output, _ = self.wrk.communicate(timeout=15)
                except subprocess.TimeoutExpired:
                    self.wrk.kill()
                    self.wrk_output, _ = self.wrk.communicate()

        # Processes: flat between the two looks.
        print()
        print("%-20s %-9s %12s %12s %7s" % ("process", "figure", "start", "end", "change"))
        for name in sorted(set(start_figures) | set(end_figures)):
            a, b = start_figures.get(name), end_figures.get(name)
            if not a or not b:
                verdict.append("%s: no figures at the %s" % (name, "start" if not a else "end"))
                continue
            note = " (pid %d -> %d)" % (a["pid"], b["pid"]) if a["pid"] != b["pid"] else ""
            for key in ("rss_kib", "threads", "fds"):
                change = b[key] - a[key]
                ratio = change / a[key] if a[key] else 0.0
                flat = change <= max(FLAT_RATIO * a[key], FLAT_SLACK[key])
                print("%-20s %-9s %12d %12d %+6.1f%%%s%s" % (name, key, a[key], b[key], 100 * ratio,
                                                             "" if flat else "  GREW", note))
                if not flat:
                    verdict.append("%s: %s grew from %d to %d" % (name, key, a[key], b[key]))

        # Clips.
        print()
        uploads = sorted(self.uploads(), key=lambda e: e["_wall"])
        orders = sorted(self.orders, key=lambda o: o["time"])
        # Orders are 30 s apart and a clip is up within seconds: an upload
        # belongs to the last order placed before it. (An order whose upload
        # failed in an outage leaves no upload; the next one is not its.)
        free = []
        for upload in uploads:
            before = [o for o in orders if o["time"] <= upload["_wall"]]
            if before and "clip" not in before[-1]:
                before[-1]["clip"] = upload["path"]
                before[-1]["valid"], before[-1]["why"] = validate_clip(upload["path"])
            else:
                free.append(upload)
        for order in orders:
            window_end = order.get("done", order["time"]) + 5
            order["receiver_down"] = self.receiver_down_between(order["time"], window_end)
        up = [o for o in orders if not o["receiver_down"]]
        down = [o for o in orders if o["receiver_down"]]
        valid_up = [o for o in up if o.get("valid")]
        print("clips ordered %d (receiver up %d, receiver down %d); received %d, valid for up-orders %d/%d; "
              "down-orders that arrived anyway %d" % (len(orders), len(up), len(down), len(uploads), len(valid_up),
                                                len(up), len([o for o in down if o.get("clip")])))
        for o in orders:
            if o["receiver_down"] or not o.get("valid"):
                print("  order at %5.1f s: answer %r, receiver %s, clip %s %s" % (
                    o["elapsed"], o.get("answer"), "down" if o["receiver_down"] else "up",
                    os.path.basename(o.get("clip", "-")), o.get("why", "")))
        for o in up:
            if not o.get("valid"):
                verdict.append("clip ordered at %.1f s (receiver up) not received valid: %s" % (
                    o["elapsed"], o.get("why") or ("answer %r" % o.get("answer"))))
        if free:
            print("  %d uploads matched no order" % len(free))
        if not up:
            verdict.append("no clip was ordered while the receiver was up")

        # RTSP.
        with self.lock:
            rtsp = {k: list(v) for k, v in self.rtsp.items()}
            failures = list(self.rtsp_failures)
            pairs = dict(self.pairs)
        print("RTSP sessions played: direct %d of %d, through the relay %d of %d (%d not played while the RTSP "
              "tunnel client was being restarted)" % (rtsp["direct"][1], rtsp["direct"][0], rtsp["relay"][1],
                                                     rtsp["relay"][0], self.rtsp_during_restart))
        for when, route, result in failures[:10]:
            print("  not played at %.1f s (%s): %r" % (when, route, result))
        if failures:
            verdict.append("%d RTSP sessions did not play outside a tunnel restart" % len(failures))
        if rtsp["direct"][1] == 0 or rtsp["relay"][1] == 0:
            verdict.append("no RTSP session played %s" % ("directly" if rtsp["direct"][1] == 0 else
                                                           "through the relay"))
        print("idle data pairs: opened %d, ended idle %d, refused by the relay %d while the HTTP tunnel client was "
              "being restarted and %d otherwise, connect failures %d" % (
                  pairs["opened"], pairs["idle_closed"], pairs["refused_in_restart"], pairs["refused"],
                  pairs["connect_failed"]))
        if pairs["refused"] or pairs["connect_failed"]:
            verdict.append("idle data pairs refused outside a tunnel restart (%d) or not connected (%d)" % (
                pairs["refused"], pairs["connect_failed"]))
        print("wrk: " + " | ".join(line.strip() for line in self.wrk_output.splitlines()
                                   if any(k in line for k in ("requests in", "Requests/sec", "Socket errors",
                                                              "Non-2xx", "statuses", "Latency"))))

        # Restarts.
        backs = [r["back"] for r in self.restarts if r.get("back") is not None]
        print("tunnel restarts %d; back after %s s" % (len(self.restarts), ", ".join(
            "%s %s" % (r["kind"], fmt(r.get("back"))) for r in self.restarts)))
        if backs:
            print("  back-up time: min %.1f s, median %.1f s, max %.1f s" % (
                min(backs), statistics.median(backs), max(backs)))
        for r in self.restarts:
            if r.get("back") is None or r["back"] > RESTART_LIMIT:
                verdict.append("the %s tunnel client (pid %s) was not back within %.0f s (%s)" % (
                    r["kind"], r.get("pid"), RESTART_LIMIT, fmt(r.get("back"))))

        # Crashes and the shutdown.
        zombies = zombie_children(self.program.pid) if self.program.poll() is None else 0
        if zombies:
            verdict.append("the program leaves %d zombie children" % zombies)
        code = stop_process(self.program, 60)
        if code != 0:
            verdict.append("the program ended with %r on SIGTERM (expected 0)" % code)
        if not eventually(lambda: not tunnel_clients(self.client_path), 20):
            verdict.append("tunnel clients are left after the program ended")
            for pid in tunnel_clients(self.client_path).values():
                os.kill(pid, signal.SIGKILL)
        for name, process in (("relay", self.relay), ("service", self.service)):
            code = stop_process(process)
            if code != 0:
                verdict.append("the %s stand-in ended with %r on SIGTERM" % (name, code))
        self.program_log.close()
        with open(os.path.join(self.scratch, "program.log"), errors="replace") as f:
            text = f.read()
        for marker in ("AddressSanitizer", "runtime error:", "ThreadSanitizer", "Segmentation", "terminate called"):
            if marker in text:
                verdict.append("the program log reports %r" % marker)
        verdict = list(dict.fromkeys(self.crashes)) + verdict

        if self.args.warmup < 130:
            print("note: the start figures came before the pre-buffer held its two minutes of frames, so part "
                  "of the program's memory growth is rightful (a run of 400 s or more waits for it)")
        print()
        print("load average at the end: %.2f %.2f %.2f (2 cores shared)" % os.getloadavg())
        print("samples every %d s: %s" % (SAMPLE_PERIOD, os.path.join(self.scratch, "soak.csv")))
        if verdict:
            print("VERDICT: FAIL")
            for line in verdict:
                print("  - " + line)
            return 1
        print("VERDICT: PASS (figures flat within %d %%, every clip ordered while the receiver was up received "
              "valid, no crash, every killed tunnel client back within %.0f s)" % (100 * FLAT_RATIO, RESTART_LIMIT))
        return 0

    def cleanup(self):
        self.stop.set()
        if self.wrk and self.wrk.poll() is None:
            self.wrk.kill()
        for process in (self.program, self.service, self.relay):
            if process is not None and process.poll() is None:
                stop_process(process, 20)
        for pid in tunnel_clients(self.client_path).values():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def fmt(value):
    return "-" if value is None else "%.1f" % value


def validate_clip(path):
    """(valid, why): H.264 at 320x240, frames, the ordered length within a second."""
    try:
        out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "format=duration,size:stream=codec_name,width,height,nb_read_frames", "-of", "json",
                              path], capture_output=True, text=True, timeout=60)
        data = json.loads(out.stdout)
        stream = data["streams"][0]
        duration = float(data["format"]["duration"])
        frames = int(stream.get("nb_read_frames", 0))
    except (OSError, ValueError, KeyError, IndexError, subprocess.TimeoutExpired) as error:
        return False, "unreadable: %s" % error
    if stream.get("codec_name") != "h264" or stream.get("width") != 320 or stream.get("height") != 240:
        return False, "not H.264 320x240: %r" % stream
    if frames <= 0:
        return False, "no frames"
    if not CLIP_LENGTH - 1 <= duration <= CLIP_LENGTH + 1:
        return False, "lasts %.2f s instead of %d s" % (duration, CLIP_LENGTH)
    return True, "%d frames, %.2f s, %s bytes" % (frames, duration, data["format"].get("size"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--seconds", type=int, default=600, help="length of the load, warm-up included (default 600)")
    parser.add_argument("--warmup", type=int,
                        help="seconds before the first figures (default 150, half the run when shorter than "
                             "400 s): the pre-buffer fills with two minutes of frames first, and memory rightly "
                             "grows until it is full")
    parser.add_argument("--build", default=os.path.join(TOP, "build"), help="build folder (default build/)")
    parser.add_argument("--scratch", help="scratch folder (default: a new one under $TMPDIR; kept)")
    parser.add_argument("--wrk-delay-ms", type=int, default=20,
                        help="pause of each wrk connection per request (default 20: about 400 requests/s at most)")
    args = parser.parse_args()
    if args.seconds < 60:
        parser.error("--seconds must be at least 60")
    if args.warmup is None:
        args.warmup = 150 if args.seconds >= 400 else args.seconds // 2
    args.warmup = min(args.warmup, args.seconds // 2)
    soak = Soak(args)
    try:
        code = soak.run()
    except KeyboardInterrupt:
        code = 130
    finally:
        soak.cleanup()
    say("scratch folder kept: %s" % soak.scratch)
    return code


if __name__ == "__main__":
    sys.exit(main())
