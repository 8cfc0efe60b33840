#!/usr/bin/env python3
"""Footprint of the whole program while it monitors, against Motion.

Both watch the same camera side by side in one run: a stock GStreamer RTSP
server on loopback (build/bench/stock_rtsp_server: videotestsrc, 320x240,
10 fps, x264enc). Ours runs headless from a temporary program folder
against the local stand-in of the service (tools/standin), with the RTSP
URL in CAMERA_SOURCES; Motion (Debian's `motion`, tools/install-deps.sh)
gets a generated motion.conf with the same URL as netcam_url, no web
control or stream port, no pictures or movies. Nobody views either.

Once both get frames and a settling time has passed, both are sampled over
the window: CPU ticks (utime+stime of every thread, /proc/PID/stat), then
at its end resident memory (VmRSS), its peak (VmHWM) and the number of
distinct shared objects mapped (/proc/PID/maps). Prints ours, Motion and
ours/Motion; ours is the main process, and again with its two tunnel
clients added.

Build first, then run by hand (takes about 90 s; the whole run ends within
5 minutes and every process it started ends with it):
    nice ninja -C build -j2 Sentrel_RevUvorad stock_rtsp_server
    python3 bench/footprint_bench.py [--seconds 60] [--source url|pipeline]
        [--env NAME=VALUE ...]   (for ours only, e.g. MALLOC_ARENA_MAX=2)
The program binds port 62000 and takes the single-instance lock: run it
while no other copy of the program runs.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_LIMIT_SEC = 300
SETTLE_SEC = 5
TICKS_PER_SEC = os.sysconf("SC_CLK_TCK")


class TimeLimit(Exception):
    pass


def on_signal(signum, _frame):
    raise TimeLimit("time limit reached" if signum == signal.SIGALRM else "interrupted")


def cpu_ticks(pid):
    # Fields after the command name, which may hold spaces: utime, stime
    # are the 14th and 15th of the whole line.
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def shared_objects(pid):
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6:
                path = parts[5].strip()
                base = os.path.basename(path)
                if path.startswith("/") and (base.endswith(".so") or ".so." in base):
                    names.add(path)
    return len(names)


def children_named(parent, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == parent and name.startswith(comm):
            found.append(int(entry))
    return found


def unused_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise RuntimeError("%s within %d s" % (what, seconds))


class Processes:
    """Every process the bench starts, each in a session of its own; all
    end in stop_all, whatever happened."""

    def __init__(self):
        self.started = []

    def start(self, name, args, **kwargs):
        process = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.started.append((name, process))
        return process

    def stop_all(self):
        for _, process in reversed(self.started):
            if process.poll() is None:
                try:
                    os.kill(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        # The program needs a few seconds for its orderly shutdown.
        deadline = time.monotonic() + 15
        for _, process in self.started:
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for _, process in self.started:
            # The whole session: the program's tunnel clients too.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            process.wait()


def start_camera(processes, build):
    server = processes.start("stock_rtsp_server", [os.path.join(build, "bench", "stock_rtsp_server"),
                                                   str(RUN_LIMIT_SEC)], stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    if not url.startswith("rtsp://127.0.0.1:"):
        raise RuntimeError("the stock RTSP server gave no URL")
    return url


def start_ours(processes, build, folder, url, source, extra_env):
    program_folder = os.path.join(folder, "program")
    os.makedirs(os.path.join(program_folder, "public_html"))
    binaries = os.path.join(build, "bin")
    for name in os.listdir(binaries):
        path = os.path.join(binaries, name)
        if os.path.isfile(path) and (name.endswith(".so") or os.access(path, os.X_OK)):
            shutil.copy2(path, program_folder)
    state = os.path.join(folder, "standin")
    ports_file = os.path.join(state, "ports.json")
    core_file = os.path.join(program_folder, "Sentrel_RevUvorad_CORE_Config.ini")
    port_options = []
    for option in ("--soap-port", "--upload-port", "--http-tunnel-port", "--http-data-port", "--http-user-port",
                   "--rtsp-tunnel-port", "--rtsp-data-port", "--rtsp-user-port"):
        port_options += [option, "0"]
    with open(os.path.join(folder, "standin.log"), "w") as log:
        processes.start("stand-in", [sys.executable, os.path.join(TOP, "tools", "standin", "sentrel_standin.py"),
                                     "--state", state, "--account", "demo:demo", "--write-core-config", core_file,
                                     "--ports-file", ports_file, "--rtsp-port", str(unused_loopback_port())] + port_options,
                        stdout=log, stderr=subprocess.STDOUT)
    wait_for("the stand-in listening", lambda: os.path.exists(ports_file) and os.path.getsize(ports_file) > 0, 20)

    if source == "pipeline":
        camera = ("rtspsrc location=%s latency=0 ! rtph264depay ! avdec_h264 ! videoconvert ! appsink" % url)
    else:
        camera = url
    with open(core_file, "ab") as f:
        f.write(("CAMERA_SOURCES=%s\r\n" % camera).encode())

    env = dict(os.environ)
    env.update(extra_env)
    program = os.path.join(program_folder, "Sentrel_RevUvorad")
    log = open(os.path.join(folder, "program.log"), "w")
    ours = processes.start("ours", [program, "--headless", "--login", "demo"], cwd=program_folder, env=env,
                           stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True)
    ours.stdin.write("demo\n")
    ours.stdin.close()

    def camera_live():
        if ours.poll() is not None:
            raise RuntimeError("our program ended; see %s" % log.name)
        status = subprocess.run([program, "--status"], cwd=program_folder, capture_output=True, text=True,
                                timeout=20)
        return "Camera live" in status.stdout
    wait_for("our program showing its camera live", camera_live, 60)
    return ours, program


def start_motion(processes, folder, url):
    motion_folder = os.path.join(folder, "motion")
    os.makedirs(motion_folder)
    config = os.path.join(motion_folder, "motion.conf")
    log_file = os.path.join(motion_folder, "motion.log")
    with open(config, "w") as f:
        f.write("\n".join([
            "daemon off",
            "setup_mode off",
            "log_file %s" % log_file,
            "log_level 6",
            "target_dir %s" % motion_folder,
            "pid_file %s" % os.path.join(motion_folder, "motion.pid"),
            "netcam_url %s" % url,
            "width 320",
            "height 240",
            "framerate 10",
            "picture_output off",
            "movie_output off",
            "webcontrol_port 0",
            "stream_port 0",
            ""]))
    motion = processes.start("motion", ["motion", "-n", "-c", config], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)

    def frames_arrive():
        if motion.poll() is not None:
            raise RuntimeError("motion ended; see %s" % log_file)
        # Motion's ticks keep rising once it decodes frames: wait for both
        # its log to report the camera and a second of work.
        try:
            with open(log_file, errors="replace") as f:
                text = f.read()
        except OSError:
            return False
        return "Netcam has finished connecting" in text or "connected" in text.lower()
    wait_for("Motion connecting to the camera", frames_arrive, 60)
    return motion


def thread_ticks(pid):
    # Ticks of each thread of a process, summed by thread name.
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        ticks[name] = ticks.get(name, 0) + int(fields[11]) + int(fields[12])
    return ticks


def sample(pids, seconds, threads_of=()):
    start = {name: sum(cpu_ticks(p) for p in group) for name, group in pids.items()}
    start_threads = {name: thread_ticks(pids[name][0]) for name in threads_of}
    time.sleep(seconds)
    for name in threads_of:
        now = thread_ticks(pids[name][0])
        spent = {t: now[t] - start_threads[name].get(t, 0) for t in now}
        print("%s by thread: %s" % (name, ", ".join(
            "%s %d" % (t, n) for t, n in sorted(spent.items(), key=lambda kv: -kv[1]) if n > 0)))
    figures = {}
    for name, group in pids.items():
        figures[name] = {
            "ticks": sum(cpu_ticks(p) for p in group) - start[name],
            "rss": sum(status_kib(p, "VmRSS") for p in group) / 1024.0,
            "hwm": sum(status_kib(p, "VmHWM") for p in group) / 1024.0,
            "objects": shared_objects(group[0]),
        }
    return figures


def print_table(figures, seconds):
    motion = figures["motion"]
    print("footprint bench: %d s, 320x240 at 10 fps from one stock RTSP server, no viewer, %d ticks/s"
          % (seconds, TICKS_PER_SEC))
    print("%-22s %10s %10s %10s %8s" % ("", "CPU ticks", "RSS MiB", "peak MiB", "objects"))
    rows = [("ours", figures["ours"]), ("ours + tunnel clients", figures["ours+clients"]), ("motion", motion)]
    for label, f in rows:
        print("%-22s %10d %10.1f %10.1f %8d" % (label, f["ticks"], f["rss"], f["hwm"], f["objects"]))
    for label, f in rows[:2]:
        print("%-22s %10.2f %10.2f %10.2f %8.2f" % (
            label + " / motion", f["ticks"] / max(motion["ticks"], 1), f["rss"] / motion["rss"],
            f["hwm"] / motion["hwm"], f["objects"] / motion["objects"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=60, help="sampling window (default: %(default)s)")
    parser.add_argument("--build", default=os.path.join(TOP, "build"), help="build folder (default: %(default)s)")
    parser.add_argument("--source", choices=("url", "pipeline"), default="url",
                        help="CAMERA_SOURCES as the RTSP URL or as a GStreamer pipeline (default: %(default)s)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="environment of our program only (repeatable)")
    parser.add_argument("--threads", action="store_true", help="also print the ticks of each thread, by name")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (with pmap -x of both) and print its path")
    args = parser.parse_args()
    if not 5 <= args.seconds <= 180:
        parser.error("--seconds must be within 5..180")
    extra_env = dict(item.split("=", 1) for item in args.env)
    if not shutil.which("motion"):
        sys.exit("footprint_bench: `motion` is missing; tools/install-deps.sh installs it")
    for needed in (os.path.join(args.build, "bin", "Sentrel_RevUvorad"),
                   os.path.join(args.build, "bench", "stock_rtsp_server")):
        if not os.access(needed, os.X_OK):
            sys.exit("footprint_bench: %s is missing; build it first" % needed)

    signal.signal(signal.SIGALRM, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.alarm(RUN_LIMIT_SEC)
    folder = tempfile.mkdtemp(prefix="footprint-bench-")
    processes = Processes()
    failed = False
    try:
        url = start_camera(processes, args.build)
        motion = start_motion(processes, folder, url)
        ours, _ = start_ours(processes, args.build, folder, url, args.source, extra_env)
        time.sleep(SETTLE_SEC)
        clients = children_named(ours.pid, "Sentrel_RevUvorad_kivo_client")
        figures = sample({"ours": [ours.pid], "ours+clients": [ours.pid] + clients, "motion": [motion.pid]},
                         args.seconds, ("ours", "motion") if args.threads else ())
        if ours.poll() is not None or motion.poll() is not None:
            raise RuntimeError("a program ended during the window")
        print_table(figures, args.seconds)
        if args.keep:
            # Where the memory goes, for a look by hand.
            for name, pid in (("ours", ours.pid), ("motion", motion.pid)):
                with open(os.path.join(folder, name + ".pmap"), "w") as out:
                    subprocess.run(["pmap", "-x", str(pid)], stdout=out, stderr=subprocess.DEVNULL)
        print(json.dumps({"source": args.source, "env": extra_env, "tunnel_clients": len(clients)}))
    except (RuntimeError, TimeLimit, OSError, subprocess.SubprocessError) as error:
        print("footprint_bench: %s (files in %s)" % (error, folder), file=sys.stderr)
        failed = True
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        processes.stop_all()
        if args.keep or failed:
            print("footprint_bench: files kept in %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
