"""A loopback TCP forwarder that gives a local server a network's latency: every chunk it
relays, either way, is held for a set one-way delay before it goes on (a round trip then
costs twice the delay), in the order it came. A benchmark puts it between a client and a
server on this machine to see what a call costs where each statement crosses a network.

It runs in a process of its own, so that its work takes nothing from the interpreter it
measures. Each direction of a connection has a thread that reads; with delay 0 it writes
what it read at once, otherwise it hands each chunk, stamped with the time it is due, to
the direction's writing thread, which sleeps until then (a first-in first-out queue keeps
the order). The process asks the kernel for the least timer slack, so that a sleep ends
when it is due. Nagle's algorithm is off on both sides, as libpq has it.
What is held is not bounded: the forwarder is for a client that reads what it asked for.

From a benchmark:

    with LatencyDoor(target_port, one_way_seconds=0.0005) as door:
        ...connect to 127.0.0.1:door.port...

or by hand: `python bench/latency_door.py TARGET_PORT ONE_WAY_MS` prints the port it
listens on and forwards until it is stopped.
"""
from __future__ import annotations

import ctypes
import functools
import queue
import socket
import subprocess
import sys
import threading
import time

CHUNK = 256 * 1024
PR_SET_TIMERSLACK = 29


def _no_timer_slack() -> None:
    """The least timer slack for this thread and the threads it makes after: with the
    kernel's default a sleep may end up to 50 microseconds late. Where it cannot be asked
    for, each chunk is only held a little longer."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _shut_writing(sink: socket.socket) -> None:
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def _relay_at_once(source: socket.socket, sink: socket.socket) -> None:
    try:
        while data := source.recv(CHUNK):
            sink.sendall(data)
    except OSError:
        pass
    _shut_writing(sink)


def _relay_held(source: socket.socket, sink: socket.socket, delay: float) -> None:
    held: queue.SimpleQueue[tuple[float, bytes]] = queue.SimpleQueue()
    writer = threading.Thread(target=_send_when_due, args=(held, sink), daemon=True)
    writer.start()
    try:
        while data := source.recv(CHUNK):
            held.put((time.monotonic() + delay, data))
    except OSError:
        pass
    held.put((time.monotonic() + delay, b""))  # the end of stream, after everything before it
    writer.join()


def _send_when_due(held: queue.SimpleQueue[tuple[float, bytes]], sink: socket.socket) -> None:
    while True:
        due, data = held.get()
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if not data:
            break
        try:
            sink.sendall(data)
        except OSError:
            break  # the peer is gone: what is left has nowhere to go
    _shut_writing(sink)


def _connect(client: socket.socket, target_port: int, delay: float) -> None:
    try:
        server = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    for end in (client, server):
        end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    relay = functools.partial(_relay_held, delay=delay) if delay > 0 else _relay_at_once
    upstream = threading.Thread(target=relay, args=(client, server), daemon=True)
    upstream.start()
    relay(server, client)
    upstream.join()
    client.close()
    server.close()


def serve(target_port: int, one_way_seconds: float) -> None:
    _no_timer_slack()
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=_connect, args=(client, target_port, one_way_seconds), daemon=True).start()


class LatencyDoor:
    """The forwarder in a child process, in front of 127.0.0.1:`target_port`; `port` is where
    it listens. Stopped by `close()` or at the end of a `with` block."""

    def __init__(self, target_port: int, one_way_seconds: float):
        self.one_way_seconds = one_way_seconds
        command = [sys.executable, __file__, str(target_port), repr(one_way_seconds * 1000)]
        self._process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self._process.stdout.readline()
        if not line:
            self._process.wait()
            raise RuntimeError(f"the latency door did not start (exit status {self._process.returncode})")
        self.port = int(line)

    def close(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
            self._process.wait()
        self._process.stdout.close()

    def __enter__(self) -> LatencyDoor:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: latency_door.py TARGET_PORT ONE_WAY_MS")
    try:
        serve(int(sys.argv[1]), float(sys.argv[2]) / 1000)
    except KeyboardInterrupt:
        pass
