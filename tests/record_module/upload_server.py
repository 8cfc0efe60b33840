#!/usr/bin/env python3
"""A fake media-upload service for the tests: an HTTPS server on a free port
of 127.0.0.1 that records every request it receives, byte for byte, and
answers with a chosen status.

usage: upload_server.py CERT KEY RECORD_DIR PORT_FILE [STATUS]

Each request (request line, headers and body exactly as received) goes to
RECORD_DIR/request-N.bin before the answer is sent. The port is written to
PORT_FILE once the server listens.
"""
import os
import socket
import ssl
import sys


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    if b"content-length" in headers:
        length = int(headers[b"content-length"])
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
    elif headers.get(b"transfer-encoding", b"").lower() == b"chunked":
        while not body.endswith(b"0\r\n\r\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
    return head + b"\r\n\r\n" + body


def main():
    cert, key, record_dir, port_file = sys.argv[1:5]
    status = int(sys.argv[5]) if len(sys.argv) > 5 else 200
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)

    count = 0
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        try:
            request = read_request(conn)
            if request is None:
                continue
            count += 1
            path = os.path.join(record_dir, "request-%d.bin" % count)
            with open(path + ".tmp", "wb") as f:
                f.write(request)
            os.rename(path + ".tmp", path)
            body = b"OK"
            conn.sendall(b"HTTP/1.1 %d Status\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % (status, len(body)) + body)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
