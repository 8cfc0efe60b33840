#!/usr/bin/env python3
"""The Debian package on a fresh Debian 12: build it with cpack, make a new
root with debootstrap, `apt-get install ./sentrel-revuvorad_*.deb` there
(which brings every runtime dependency from the archive), then, as an
ordinary user of that root, start the installed program headless against
the stand-in service running on this machine: it signs in, registers the
camera, both tunnel clients identify, the HTTP service answers with the
installed index page and takes a clip order whose clip reaches the upload
receiver -- all with the program folder read-only, so the user folder
~/.config/sentrel-revuvorad carries everything written. SIGTERM ends it.
Then `apt-get remove` leaves only the conffile in /etc, `apt-get purge`
leaves nothing but the user's own files (the user folder, library caches in
~/.cache).

Runs as root in a private mount namespace (the script re-executes itself
under unshare), so /proc, /sys and /dev mounted into the root vanish with it
on every exit path; it also unmounts them itself and removes the root only
when nothing is mounted in it any more. Exits 77 (skipped) without root,
debootstrap or unshare.

usage: package_install_test.py BUILD_DIR STANDIN [CACHE_DIR]
  CACHE_DIR keeps downloaded .deb files between runs (the root is made
  afresh every time). SENTREL_DEBIAN_MIRROR overrides the mirror.
"""
import ctypes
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
import base64

FAILURES = []
SKIP = 77
PACKAGE = "sentrel-revuvorad"
USER, UID = "camuser", 4711
MIRROR = os.environ.get("SENTREL_DEBIAN_MIRROR", "http://deb.debian.org/debian")
NAMESPACE_MARK = "SENTREL_PACKAGE_TEST_NAMESPACE"


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def note(text):
    print("....  " + text, flush=True)


def eventually(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.5)
    return condition()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # Children end when this script ends, however it ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run(words, timeout=1200, **kwargs):
    return subprocess.run(words, capture_output=True, text=True, timeout=timeout, preexec_fn=die_with_parent,
                          **kwargs)


class Root:
    """A debootstrapped root with /proc, /sys and /dev mounted while in use."""

    def __init__(self, path, cache):
        self.path = path
        self.cache = cache
        self.mounted = []

    def mount(self, *words):
        target = words[-1]
        result = run(["mount"] + list(words))
        if result.returncode != 0:
            raise RuntimeError("mount %s: %s" % (" ".join(words), result.stderr))
        self.mounted.append(target)

    def mount_all(self):
        self.mount("-t", "proc", "proc", os.path.join(self.path, "proc"))
        self.mount("-t", "sysfs", "sysfs", os.path.join(self.path, "sys"))
        # /dev with its submounts: /dev/shm holds the named events.
        self.mount("--rbind", "/dev", os.path.join(self.path, "dev"))
        run(["mount", "--make-rslave", os.path.join(self.path, "dev")])
        if self.cache:
            archives = os.path.join(self.cache, "apt")
            os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
            self.mount("--bind", archives, os.path.join(self.path, "var/cache/apt/archives"))

    def mounts_inside(self):
        inside = []
        with open("/proc/self/mounts") as f:
            for line in f:
                point = line.split()[1].replace("\\040", " ")
                if point == self.path or point.startswith(self.path + "/"):
                    inside.append(point)
        return inside

    def unmount_all(self):
        for target in reversed(self.mounted):
            if run(["umount", "-R", target]).returncode != 0:
                run(["umount", "-R", "-l", target])
        self.mounted = []
        return not self.mounts_inside()

    def chroot(self, words, user=None, **kwargs):
        prefix = ["chroot"] + (["--userspec=%d:%d" % (UID, UID)] if user else []) + [self.path]
        return run(prefix + words, **kwargs)

    def apt(self, *words, timeout=1200):
        return self.chroot(["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q"] + list(words),
                           timeout=timeout)


def snapshot(root):
    """Every path of the root but the virtual file systems, temporary
    folders and the package manager's own records and caches."""
    skipped = {"proc", "sys", "dev", "run", "tmp", "var/tmp", "var/cache", "var/log", "var/lib/apt", "var/lib/dpkg",
               "var/backups"}
    paths = set()
    for folder, dirs, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(relative, d)) not in skipped]
        for name in dirs + files:
            paths.add(os.path.normpath(os.path.join(relative, name)))
    return paths


def processes_under(root):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/root" % pid) == root:
                found.append(int(pid))
        except OSError:
            pass
    return found


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


def main():
    build, standin = sys.argv[1], sys.argv[2]
    cache = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="sentrel-package-")
    root = Root(os.path.join(work, "root"), cache)
    service = camera = None
    try:
        # --- the package ---
        result = run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                      "-B", os.path.join(work, "package")])
        debs = [f for f in os.listdir(os.path.join(work, "package")) if f.endswith(".deb")] \
            if os.path.isdir(os.path.join(work, "package")) else []
        if not check(result.returncode == 0 and len(debs) == 1, "cpack -G DEB builds the package"):
            print(result.stdout[-3000:], result.stderr[-3000:])
            return
        deb = os.path.join(work, "package", debs[0])
        fields = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        check("-dev" not in fields, "no -dev package among the dependencies")

        # --- a fresh Debian 12 ---
        words = ["debootstrap", "--variant=minbase"]
        if cache:
            os.makedirs(os.path.join(cache, "debootstrap"), exist_ok=True)
            words.append("--cache-dir=" + os.path.join(cache, "debootstrap"))
        result = run(words + ["bookworm", root.path, MIRROR])
        if not check(result.returncode == 0, "debootstrap makes a Debian 12 root"):
            print(result.stdout[-3000:], result.stderr[-3000:])
            return
        note("root ready after %.0f s" % (time.monotonic() - started))
        root.mount_all()
        shutil.copy2("/etc/resolv.conf", os.path.join(root.path, "etc/resolv.conf"))
        shutil.copy2(deb, os.path.join(root.path, "tmp"))
        inside_deb = "/tmp/" + os.path.basename(deb)
        if not check(root.apt("update").returncode == 0, "apt-get update in the root"):
            return
        before = time.monotonic()
        result = root.apt("install", inside_deb)
        if not check(result.returncode == 0, "apt-get install ./%s brings the dependencies" % os.path.basename(deb)):
            print(result.stdout[-4000:], result.stderr[-4000:])
            return
        note("dependencies installed in %.0f s" % (time.monotonic() - before))

        # The state before our package, with its dependencies and our user:
        # purge, then install again.
        check(root.chroot(["useradd", "--create-home", "--uid", str(UID), "--user-group", USER]).returncode == 0,
              "an ordinary user in the root")
        check(root.apt("purge", PACKAGE).returncode == 0, "apt-get purge right after the install")
        clean = snapshot(root.path)
        result = root.apt("install", inside_deb)
        if not check(result.returncode == 0, "apt-get install again"):
            print(result.stdout[-4000:], result.stderr[-4000:])
            return
        listed = root.chroot(["dpkg", "-L", PACKAGE]).stdout.split()
        folder = os.path.join(root.path, "opt", PACKAGE)
        installed_listing = sorted(os.listdir(folder))
        check("Sentrel_RevUvorad_window.so" in installed_listing, "the window module lies beside the program")

        # --- the installed program against the stand-in ---
        home = os.path.join(root.path, "home", USER)
        user_folder = os.path.join(home, ".config", PACKAGE)
        os.makedirs(user_folder)
        state = os.path.join(work, "standin")
        ports_file = os.path.join(work, "ports.json")
        rtsp_port = free_port()
        standin_log = open(os.path.join(work, "standin.log"), "w")
        # The user's own CORE file points this user's program at the stand-in.
        service = subprocess.Popen(
            [sys.executable, standin, "--state", state, "--account", "demo:demo", "--ports-file", ports_file,
             "--soap-port", "0", "--upload-port", "0", "--http-data-port", "0", "--rtsp-data-port", "0",
             "--http-user-port", "0", "--rtsp-user-port", "0", "--rtsp-port", str(rtsp_port),
             "--write-core-config", os.path.join(user_folder, "Sentrel_RevUvorad_CORE_Config.ini"),
             "--synthetic-camera"],
            stdout=standin_log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        if not check(eventually(lambda: os.path.exists(ports_file), 30), "the stand-in listens"):
            return
        with open(ports_file) as f:
            ports = json.load(f)
        for path in (os.path.join(home, ".config"), user_folder):
            os.chown(path, UID, UID)
        os.chown(os.path.join(user_folder, "Sentrel_RevUvorad_CORE_Config.ini"), UID, UID)

        def log():
            with open(os.path.join(work, "standin.log")) as f:
                return f.read()

        program_log = open(os.path.join(work, "program.log"), "w")
        # In a PID namespace of its own, the program and its tunnel clients
        # end with this script whatever happens.
        camera = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "chroot", "--userspec=%d:%d" % (UID, UID), root.path,
             "env", "-i", "HOME=/home/" + USER, "USER=" + USER, "PATH=/usr/bin:/bin",
             "SENTREL_KIVO_EVENT=SENTREL-PACKAGE-%d" % os.getpid(),
             PACKAGE, "--headless", "--login", "demo"],
            stdin=subprocess.PIPE, stdout=program_log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        camera.stdin.write(b"demo\n")
        camera.stdin.close()

        program_path = os.path.join(root.path, "opt", PACKAGE, "Sentrel_RevUvorad")
        client_path = os.path.join(root.path, "opt", PACKAGE, "Sentrel_RevUvorad_kivo_client")
        signed_in = check(eventually(lambda: "getUserToken" in log(), 90),
                          "the installed program signs in and registers (%.0f s into the test)"
                          % (time.monotonic() - started))
        if signed_in:
            with open(os.path.join(state, "cameras.json")) as f:
                cam = json.load(f)["cameras"][0]
            check(eventually(lambda: "HTTP tunnel: camera identified" in log()
                             and "RTSP tunnel: camera identified" in log(), 60),
                  "both tunnel clients, started through the user folder's link, identify")
            try:
                with urllib.request.urlopen("http://127.0.0.1:62000/index.html", timeout=20) as answer:
                    page = answer.read()
            except OSError as error:
                page = repr(error).encode()
            with open(os.path.join(folder, "public_html", "index.html"), "rb") as f:
                check(page == f.read(), "the HTTP service serves the installed index page")

            with open(os.path.join(state, "service.json")) as f:
                token = json.load(f)["user_token"]
            time.sleep(4)  # a few seconds of pictures in the pre-buffer
            request = urllib.request.Request(
                "http://127.0.0.1:62000/axis-cgi/fetchReel.cgi?length=2&preOffset=2&token=%s" % token)
            request.add_header("Authorization", "Basic " + base64.b64encode(
                ("%s:%s" % (cam["username"], cam["password"])).encode()).decode())
            try:
                with urllib.request.urlopen(request, timeout=30) as answer:
                    body = answer.read()
            except OSError as error:
                body = repr(error).encode()
            check(body == b"SUCCESS", "the installed module takes a clip order (%r)" % body[:80])
            clips_dir = os.path.join(state, "clips")
            check(eventually(lambda: os.path.isdir(clips_dir) and any(f.endswith(".mp4") for f in os.listdir(clips_dir)),
                             60), "the clip, written in the user folder, reaches the upload receiver")
        check(len([p for p in processes_under(root.path) if exe_of(p) == client_path]) == 2,
              "two tunnel clients run")

        for pid in processes_under(root.path):
            if exe_of(pid) == program_path:
                os.kill(pid, signal.SIGTERM)
        try:
            code = camera.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "SIGTERM ends the program with exit code 0 (%r)" % code)
        check(eventually(lambda: not processes_under(root.path), 20), "no process is left in the root")

        check(sorted(os.listdir(folder)) == installed_listing, "nothing was written into the program folder")
        user_config = os.path.join(user_folder, "Sentrel_RevUvorad_User_Config.ini")
        with open(user_config) as f:
            check("REGISTERED=1" in f.read(), "the account is kept in ~/.config/sentrel-revuvorad")
        check(os.path.isfile(os.path.join(user_folder, "log_", "LOG.txt")), "the tunnel logs are in the user folder")

        # --- removal ---
        check(root.apt("remove", PACKAGE).returncode == 0, "apt-get remove")
        left = [p for p in listed if os.path.lexists(root.path + p) and not os.path.isdir(root.path + p)]
        check(left == ["/etc/sentrel-revuvorad/Sentrel_RevUvorad_CORE_Config.ini"],
              "remove leaves only the conffile: %s" % left)
        check(root.apt("purge", PACKAGE).returncode == 0, "apt-get purge")
        after = snapshot(root.path)
        user_files = os.path.join("home", USER)
        allowed = (os.path.join(user_files, ".config", PACKAGE), os.path.join(user_files, ".cache"))
        added = sorted(p for p in after - clean
                       if not any(p == a or p.startswith(a + "/") for a in allowed)
                       and p not in (os.path.join(user_files, ".config"),))
        check(not added, "purge leaves nothing but the user's files: %s" % added[:20])
        check(not (clean - after), "nothing that was there before is gone: %s" % sorted(clean - after)[:20])
        note("left to the user: %s" % sorted(p for p in after - clean if p.startswith(user_files))[:12])
    finally:
        if camera and camera.poll() is None:
            camera.kill()
            camera.wait()
        if service:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(20)
            except subprocess.TimeoutExpired:
                service.kill()
        unmounted = root.unmount_all()
        check(unmounted, "nothing stays mounted in the root")
        if FAILURES:
            for name in ("program.log", "standin.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    with open(path) as f:
                        print("---- %s\n%s" % (name, f.read()[-4000:]))
        if unmounted:
            # --one-file-system: never into anything still mounted.
            subprocess.run(["rm", "-rf", "--one-file-system", work])
        note("the package test took %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    if os.geteuid() != 0 or not shutil.which("debootstrap") or not shutil.which("unshare"):
        print("skipped: needs root, debootstrap and unshare")
        sys.exit(SKIP)
    if os.environ.get(NAMESPACE_MARK) != "1":
        # A private mount namespace: whatever is mounted in it goes with it.
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv,
                   dict(os.environ, **{NAMESPACE_MARK: "1"}))
    main()
    print("%d failed" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)
