#!/usr/bin/env python3
"""The install rules staged into a temporary root: the program folder with
RUNPATH $ORIGIN (the staged program finds its libraries beside it, not in
the build tree), the links, the icon, desktop-file-validate on the menu and
autostart entries, systemd-analyze verify on the unit (its ExecStart is the
staged program, seen at /opt/sentrel-revuvorad in a private mount namespace)
and the unit's start-up and watchdog settings.

usage: check_install_files.py BUILD_DIR
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

FAILURES = []
FOLDER = "opt/sentrel-revuvorad"


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def unit_section(path, name):
    """The key=value lines of one section of a unit file, each key's values in order."""
    keys, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip("[]")
            elif section == name and "=" in line:
                key, value = line.split("=", 1)
                keys.setdefault(key.strip(), []).append(value.strip())
    return keys


def watchdog_seconds(text):
    """A time span of the forms the unit uses ("30s", "1min", "30"), in seconds; 0 when unknown."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60}
    number = text.rstrip("abcdefghijklmnopqrstuvwxyz")
    try:
        return float(number) * units[text[len(number):]]
    except (ValueError, KeyError):
        return 0


def run(words, **kwargs):
    return subprocess.run(words, capture_output=True, text=True, timeout=120, **kwargs)


def elf_files(folder):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_keys(path):
    keys = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                keys[key] = value
    return keys


def main():
    build = sys.argv[1]
    stage = tempfile.mkdtemp(prefix="sentrel-stage-")
    try:
        out = run(["cmake", "--install", build, "--prefix", stage])
        if not check(out.returncode == 0, "cmake --install stages the tree"):
            print(out.stdout, out.stderr)
            return
        folder = os.path.join(stage, FOLDER)

        expected = ["Sentrel_RevUvorad", "Sentrel_RevUvorad_window.so", "Sentrel_RevUvorad_kivo_client",
                    "fetchReel.cgi.so", "image.cgi.so", "video.cgi.so", "libx264orvi.so",
                    "libsentrel_platform.so", "sentrel-service", "Sentrel_RevUvorad_CORE_Config.ini",
                    "public_html/index.html", "public_html/live.html", "public_html/axis-cgi", "public_html/scripts"]
        missing = [name for name in expected if not os.path.exists(os.path.join(folder, name))]
        check(not missing, "the program folder holds the program files (missing: %s)" % missing)

        core = os.path.join(folder, "Sentrel_RevUvorad_CORE_Config.ini")
        check(os.path.islink(core) and not os.path.isabs(os.readlink(core))
              and os.path.realpath(core) == os.path.join(stage, "etc/sentrel-revuvorad/Sentrel_RevUvorad_CORE_Config.ini"),
              "the folder's CORE file is a relative link to the one in /etc")
        link = os.path.join(stage, "usr/bin/sentrel-revuvorad")
        check(os.path.islink(link) and os.path.realpath(link) == os.path.join(folder, "Sentrel_RevUvorad"),
              "sentrel-revuvorad on the PATH leads to the program")

        for path in elf_files(folder):
            dynamic = run(["readelf", "-d", path]).stdout
            paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
                     if "(RUNPATH)" in line or "(RPATH)" in line]
            check(paths == ["$ORIGIN"], "%s: RUNPATH $ORIGIN (%s)" % (os.path.basename(path), paths))
        for program in ("Sentrel_RevUvorad", "fetchReel.cgi.so"):
            resolved = run(["ldd", os.path.join(folder, program)]).stdout
            ours = [line.split("=>")[1].split("(")[0].strip() for line in resolved.splitlines()
                    if "libsentrel_platform.so" in line or "libx264orvi.so" in line]
            check(len(ours) == 2 and all(p.startswith(folder + "/") for p in ours),
                  "%s finds our libraries beside it: %s" % (program, ours))
        # Qt comes only with the window module, which a headless run never loads.
        needed = run(["readelf", "-d", os.path.join(folder, "Sentrel_RevUvorad")]).stdout
        check("(NEEDED)" in needed and "libQt" not in needed, "the program itself links no Qt library")
        resolved = run(["ldd", os.path.join(folder, "Sentrel_RevUvorad_window.so")]).stdout
        ours = [line.split("=>")[1].split("(")[0].strip() for line in resolved.splitlines()
                if "libsentrel_platform.so" in line]
        check(len(ours) == 1 and ours[0].startswith(folder + "/") and "libQt6Widgets" in resolved,
              "the window module finds our library beside it and Qt in the system: %s" % ours)
        version = run([os.path.join(folder, "Sentrel_RevUvorad"), "--version"])
        check(version.returncode == 0 and version.stdout.startswith("Sentrel_RevUvorad "),
              "the staged program runs: %r" % version.stdout)

        icon = os.path.join(stage, "usr/share/icons/hicolor/64x64/apps/sentrel-revuvorad.png")
        check(os.path.exists(icon) and png_size(icon) == (64, 64), "the icon is a 64x64 PNG in the hicolor theme")
        for entry in ("usr/share/applications/sentrel-revuvorad.desktop", "etc/xdg/autostart/sentrel-revuvorad.desktop"):
            path = os.path.join(stage, entry)
            result = run(["desktop-file-validate", path])
            check(result.returncode == 0 and not result.stdout.strip() and not result.stderr.strip(),
                  "desktop-file-validate accepts %s %s" % (entry, (result.stdout + result.stderr).strip()))
            keys = desktop_keys(path)
            check(keys.get("Exec") == "sentrel-revuvorad" and keys.get("Icon") == "sentrel-revuvorad",
                  "%s starts the program and shows our icon" % entry)

        unit = os.path.join(stage, "lib/systemd/system/sentrel-revuvorad@.service")
        # ExecStart must name an existing program: the staged folder is
        # mounted at its installed place where only this command sees it.
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace.append("--map-root-user")
        script = ('mount -t tmpfs none /opt && mkdir /opt/sentrel-revuvorad && '
                  'mount --bind "$1" /opt/sentrel-revuvorad && systemd-analyze verify "$2"')
        result = run(namespace + ["sh", "-c", script, "sh", folder, unit])
        check(result.returncode == 0 and not result.stdout.strip() and not result.stderr.strip(),
              "systemd-analyze verify accepts the unit %s" % (result.stdout + result.stderr).strip())
        service = unit_section(unit, "Service")
        shown = {key: service.get(key) for key in ("Type", "NotifyAccess", "WatchdogSec", "Restart")}
        # The program reports READY=1 itself and pings the watchdog; a
        # watchdog kill counts as a failure and is restarted.
        check(service.get("Type") == ["notify"] and service.get("NotifyAccess") == ["main"],
              "the unit waits for the program's READY=1, from the main process only: %r" % shown)
        check(watchdog_seconds(service.get("WatchdogSec", [""])[-1]) >= 10
              and service.get("Restart") == ["on-failure"],
              "the unit keeps a watchdog of at least 10 s and restarts on failure: %r" % shown)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d failed" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)
