#!/usr/bin/env python3
"""The whole system on loopback, headless: the program against the local
stand-in of the service. It signs in and registers the camera, both tunnel
clients identify to the relay, the stream plays directly and through the
relay, a clip ordered through the relay arrives as an MP4 of the ordered
length, and SIGTERM ends everything, leaving no process behind.

usage: system_e2e.py PROGRAM KIVO_CLIENT FETCH_REEL_MODULE STANDIN
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

FAILURES = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def eventually(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(url):
    out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", url],
                         capture_output=True, text=True, timeout=60)
    return out.stdout.strip()


def processes_of(program):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) == program:
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(pid))
        except OSError:
            pass
    return found


def main():
    program_src, client_src, module_src, standin = sys.argv[1:5]
    work = tempfile.mkdtemp(prefix="sentrel-e2e-")
    folder = os.path.join(work, "program")
    os.makedirs(folder)
    for src in (program_src, client_src, module_src):
        shutil.copy2(src, folder)
    program = os.path.join(folder, os.path.basename(program_src))
    client = os.path.join(folder, os.path.basename(client_src))
    state = os.path.join(work, "standin")
    ports_file = os.path.join(work, "ports.json")
    rtsp_port = free_port()
    env = dict(os.environ, SENTREL_KIVO_EVENT="SENTREL-E2E-%d" % os.getpid())

    # The tunnel clients reach the relay on its fixed ports 5000 and 5010.
    standin_log = open(os.path.join(work, "standin.log"), "w")
    service = subprocess.Popen(
        [sys.executable, standin, "--state", state, "--account", "demo:demo", "--ports-file", ports_file,
         "--soap-port", "0", "--upload-port", "0", "--http-data-port", "0", "--rtsp-data-port", "0",
         "--http-user-port", "0", "--rtsp-user-port", "0", "--rtsp-port", str(rtsp_port),
         "--write-core-config", os.path.join(folder, "Sentrel_RevUvorad_CORE_Config.ini"), "--synthetic-camera"],
        stdout=standin_log, stderr=subprocess.STDOUT)
    program_log = open(os.path.join(work, "program.log"), "w")
    camera = None
    try:
        if not check(eventually(lambda: os.path.exists(ports_file), 20), "the stand-in listens"):
            return
        with open(ports_file) as f:
            ports = json.load(f)
        camera = subprocess.Popen([program, "--headless", "--login", "demo"], stdin=subprocess.PIPE,
                                  stdout=program_log, stderr=subprocess.STDOUT, env=env)
        camera.stdin.write(b"demo\n")
        camera.stdin.close()

        def log():
            with open(os.path.join(work, "standin.log")) as f:
                return f.read()

        def cameras():
            try:
                with open(os.path.join(state, "cameras.json")) as f:
                    return json.load(f)["cameras"]
            except (OSError, ValueError, KeyError):
                return []

        calls = lambda: [line.split()[2] for line in log().splitlines()
                         if len(line.split()) > 2 and line.split()[1] == "soap"]
        check(eventually(lambda: "getUserToken" in calls(), 60), "sign-in, registration and token reach the service")
        check(calls()[:3] == ["authenticate", "addCamera", "getUserToken"],
              "authenticate, addCamera, getUserToken in that order: %r" % calls()[:3])
        registered = cameras()
        if not check(len(registered) == 1, "the stand-in keeps the registered camera"):
            return
        cam = registered[0]
        check(cam["name"] == "ORVI" and cam["type"] == "ORVI" and cam["description"] == "2.3.0"
              and cam["serial"] and cam["username"] and cam["password"], "the camera's fields: %r" % {
                  k: cam[k] for k in ("name", "type", "description", "serial", "username")})
        identified = lambda kind: ("%s tunnel: camera identified" % kind) in log() and \
            ("serial %s " % cam["serial"]) in log()
        check(eventually(lambda: identified("HTTP") and identified("RTSP"), 40),
              "both tunnel clients identify with the enciphered serial")

        credentials = "%s:%s" % (cam["username"], cam["password"])
        check(eventually(lambda: probe("rtsp://%s@127.0.0.1:%d/" % (credentials, rtsp_port)) == "h264,320,240", 30),
              "the stream plays directly")
        check(probe("rtsp://%s@127.0.0.1:%d/" % (credentials, ports["rtsp_user"])) == "h264,320,240",
              "the stream plays through the relay")

        with open(os.path.join(state, "service.json")) as f:
            token = json.load(f)["user_token"]
        # The pre-buffer fills from the camera's first frame on, which can
        # come seconds after the start on a loaded machine.
        live = lambda: "Camera live" in subprocess.run([program, "--status"], cwd=folder, capture_output=True,
                                                        text=True, timeout=20).stdout
        check(eventually(live, 40), "the camera is live")
        time.sleep(4)  # a few live seconds in the pre-buffer
        request = urllib.request.Request("http://127.0.0.1:%d/axis-cgi/fetchReel.cgi?length=3&preOffset=3&token=%s"
                                         % (ports["http_user"], token))
        request.add_header("Authorization", "Basic " + __import__("base64").b64encode(credentials.encode()).decode())
        with urllib.request.urlopen(request, timeout=30) as answer:
            check(answer.read() == b"SUCCESS", "the clip order through the relay is accepted")
        clips_dir = os.path.join(state, "clips")
        clips = lambda: [f for f in os.listdir(clips_dir) if f.endswith(".mp4")] if os.path.isdir(clips_dir) else []
        if check(eventually(lambda: len(clips()) == 1, 60), "the clip reaches the upload receiver"):
            info = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=width,height,codec_name",
                                   "-of", "json", os.path.join(clips_dir, clips()[0])],
                                  capture_output=True, text=True).stdout
            data = json.loads(info)
            duration = float(data["format"]["duration"])
            stream = data["streams"][0]
            check(stream["codec_name"] == "h264" and stream["width"] == 320 and stream["height"] == 240,
                  "the clip is H.264 at 320x240")
            check(3.0 <= duration <= 4.0, "the clip lasts the ordered 3 s within a second (%.2f s)" % duration)

        check(len(processes_of(client)) == 2, "two tunnel clients run")
        camera.send_signal(signal.SIGTERM)
        try:
            code = camera.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "SIGTERM ends the program with exit code 0 (%r)" % code)
        check(eventually(lambda: not processes_of(client), 15), "no tunnel client is left")
    finally:
        if camera and camera.poll() is None:
            camera.kill()
            camera.wait()
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(20)
            check(True, "the stand-in stops")
        except subprocess.TimeoutExpired:
            service.kill()
            check(False, "the stand-in stops")
        for pid in processes_of(client):
            os.kill(pid, signal.SIGKILL)
        if FAILURES:
            for name in ("program.log", "standin.log"):
                print("---- %s" % name)
                with open(os.path.join(work, name)) as f:
                    print(f.read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d passed, %d failed" % (0 if FAILURES else 1, len(FAILURES)))
    sys.exit(1 if FAILURES else 0)
