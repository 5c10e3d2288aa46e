#!/usr/bin/env python3
# A loopback relay for the keepalive case: forwards each connection made to it on
# 127.0.0.1 (a port it picks, printed as its first line) to the server's port, until
# the control file exists; from then on it keeps every connection open and passes no
# byte in either direction (a silent partition: both ends alive, nothing arrives).
# Usage: relay.py SERVER-PORT CONTROL-FILE
import os
import selectors
import socket
import sys

target, control = int(sys.argv[1]), sys.argv[2]
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
watch = selectors.DefaultSelector()
watch.register(listener, selectors.EVENT_READ)
peer = {}


def drop(sock):
    other = peer.pop(sock, None)
    for s in (sock, other):
        if s is None:
            continue
        peer.pop(s, None)
        try:
            watch.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()


while True:
    for key, _ in watch.select(timeout=0.2):
        sock = key.fileobj
        if sock is listener:
            client, _ = listener.accept()
            try:
                server = socket.create_connection(("127.0.0.1", target))
            except OSError:
                client.close()
                continue
            peer[client], peer[server] = server, client
            watch.register(client, selectors.EVENT_READ)
            watch.register(server, selectors.EVENT_READ)
            continue
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            drop(sock)
        elif not os.path.exists(control) and sock in peer:
            try:
                peer[sock].sendall(data)
            except OSError:
                drop(sock)
