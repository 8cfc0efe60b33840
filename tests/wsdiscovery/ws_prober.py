#!/usr/bin/env python3
"""An ONVIF recorder's side of WS-Discovery, written apart from the camera's
code: starts the responder (argv[1]) and prints one line per finding:
HELLO/BYE as heard on the group, PROBE/RESOLVE <name> <XAddrs> for answers,
NONE <name> when nothing came, CHILD <exit code>. argv[2], when given, is
the address of a second interface to probe through as well. Run it only
inside a network namespace of its own: it sends to 239.255.255.250:3702."""

import socket
import struct
import subprocess
import sys
import time
import uuid
import xml.etree.ElementTree as ET

GROUP = "239.255.255.250"
PORT = 3702
CAMERA = "urn:uuid:5e2d8a10-0000-4000-8000-0000000000aa"
WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
ANSWER_WAIT = 1.5  # the camera may wait up to 0.5 s before answering


def envelope(action, message_id, body):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"'
        f' xmlns:w="{WSA}" xmlns:d="{WSD}"'
        ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl"'
        ' xmlns:ds="http://www.onvif.org/ver10/device/wsdl"'
        ' xmlns:x="http://example.com/not-onvif">'
        f"<e:Header><w:MessageID>{message_id}</w:MessageID>"
        "<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
        f"<w:Action>{WSD}/{action}</w:Action></e:Header>"
        f"<e:Body>{body}</e:Body></e:Envelope>"
    ).encode()


def probe(types=None, scopes=None):
    body = "<d:Probe>"
    if types is not None:
        body += f"<d:Types>{types}</d:Types>"
    if scopes is not None:
        body += f"<d:Scopes>{scopes}</d:Scopes>"
    return "Probe", body + "</d:Probe>"


def resolve(address):
    return "Resolve", (
        f"<d:Resolve><w:EndpointReference><w:Address>{address}</w:Address>"
        "</w:EndpointReference></d:Resolve>"
    )


def find(root, name, ns=WSD):
    node = root.find(f".//{{{ns}}}{name}")
    return node.text.strip() if node is not None and node.text else ""


def listen_group():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return s


def wait_announcement(sock, kind, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            break
        try:
            root = ET.fromstring(data)
        except ET.ParseError:
            continue
        if root.find(f".//{{{WSD}}}{kind}") is not None:
            return root
    return None


def ask(name, action_body, expect, via="127.0.0.1"):
    action, body = action_body
    message_id = f"urn:uuid:{uuid.uuid4()}"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(via))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.sendto(envelope(action, message_id, body), (GROUP, PORT))
    end = time.monotonic() + ANSWER_WAIT
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            break
        root = ET.fromstring(data)
        if find(root, "RelatesTo", WSA) != message_id or root.find(f".//{{{WSD}}}{expect}") is None:
            continue
        if expect == "ProbeMatches":
            print(f"PROBE {name} {find(root, 'XAddrs')}", flush=True)
        else:
            print(f"RESOLVE {find(root, 'XAddrs')}", flush=True)
        return
    print(f"NONE {name}", flush=True)


def junk():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    for data in [b"", b"\x00\xff" * 100, b"<" * 5000, b"x" * 60000,
                 envelope("Probe", "urn:uuid:j", "<d:Probe><d:Types>dn:Network")[:-40],
                 envelope("Probe", "urn:uuid:j", "<d:Probe>" * 300)]:
        s.sendto(data, (GROUP, PORT))


def flood():
    """Matching Probes, more than the camera keeps answers for, right
    before the stop: the Bye must not wait for them."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    for i in range(300):
        action, body = probe("dn:NetworkVideoTransmitter")
        s.sendto(envelope(action, f"urn:uuid:flood-{i}", body), (GROUP, PORT))


def main():
    group = listen_group()
    child = subprocess.Popen([sys.argv[1], CAMERA, "8899",
                              "onvif://www.onvif.org/type/video_encoder",
                              "onvif://www.onvif.org/Profile/Streaming",
                              "onvif://www.onvif.org/name/Sentrel",
                              "onvif://www.onvif.org/hardware/Webcam"],
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        hello = wait_announcement(group, "Hello", 10)
        print(f"HELLO {find(hello, 'XAddrs')}" if hello is not None else "NONE hello", flush=True)
        ask("typed", probe("dn:NetworkVideoTransmitter"), "ProbeMatches")
        if len(sys.argv) > 2:
            ask("second-interface", probe("dn:NetworkVideoTransmitter"), "ProbeMatches", via=sys.argv[2])
        ask("untyped", probe(), "ProbeMatches")
        ask("device", probe("ds:Device"), "ProbeMatches")
        ask("scoped", probe("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/Profile"), "ProbeMatches")
        ask("other-type", probe("x:NetworkVideoTransmitter"), "ProbeMatches")
        ask("other-scope", probe(None, "onvif://www.onvif.org/location/moon"), "ProbeMatches")
        ask("resolve", resolve(CAMERA), "ResolveMatches")
        ask("resolve-other", resolve("urn:uuid:someone-else"), "ResolveMatches")
        junk()
        ask("after-junk", probe("dn:NetworkVideoTransmitter"), "ProbeMatches")
        flood()
        child.stdin.close()
        stopping = time.monotonic()
        bye = wait_announcement(group, "Bye", 5)
        print(f"BYE_MS {int((time.monotonic() - stopping) * 1000)}", flush=True)
        if bye is not None:
            print(f"BYE {find(bye.find(f'.//{{{WSD}}}Bye'), 'Address', WSA)}", flush=True)
        else:
            print("NONE bye", flush=True)
        code = child.wait(timeout=5)
        for line in child.stderr.read().decode(errors="replace").splitlines():
            print(f"child says: {line}", flush=True)
        print(f"CHILD {code}", flush=True)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


if __name__ == "__main__":
    main()
