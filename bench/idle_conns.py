#!/usr/bin/env python3
"""Opens COUNT idle connections through a proxy and holds them until it is killed.

  idle_conns.py hold PORT                        accept on 127.0.0.2:PORT and keep every socket
  idle_conns.py connect PROXY_PORT DEST COUNT    CONNECT tunnels to DEST (host:port)
  idle_conns.py socks PROXY_PORT DEST COUNT      SOCKS5 tunnels to DEST
  idle_conns.py http PROXY_PORT DEST COUNT       keep-alive connections after one GET of DEST/
Prints "ready N" once all are open.
"""
import selectors
import socket
import struct
import sys
import threading


def hold(port):
    """Keeps every connection open until its peer closes it."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.2", port))
    listener.listen(4096)
    listener.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    print("ready 0", flush=True)
    while True:
        for key, _ in selector.select():
            if key.fileobj is listener:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                selector.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("proxy closed the connection")
        data += chunk
    return data


def open_one(mode, proxy_port, host, port):
    s = socket.create_connection(("127.0.0.1", proxy_port))
    if mode == "connect":
        s.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        if b" 200 " not in read_head(s).split(b"\r\n")[0] + b" ":
            raise SystemExit("CONNECT refused")
    elif mode == "socks":
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            raise SystemExit("SOCKS greeting refused")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
        reply = b""
        while len(reply) < 10:
            reply += s.recv(10 - len(reply))
        if reply[1] != 0:
            raise SystemExit("SOCKS connect refused")
    elif mode == "http":
        s.sendall(f"GET http://{host}:{port}/ HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        head = read_head(s)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        body = head.split(b"\r\n\r\n", 1)[1]
        while len(body) < length:
            body += s.recv(length - len(body))
    return s


def main():
    mode = sys.argv[1]
    if mode == "hold":
        return hold(int(sys.argv[2]))
    proxy_port = int(sys.argv[2])
    host, port = sys.argv[3].rsplit(":", 1)
    count = int(sys.argv[4])
    kept = [open_one(mode, proxy_port, host, int(port)) for _ in range(count)]
    print(f"ready {len(kept)}", flush=True)
    threading.Event().wait()


main()
