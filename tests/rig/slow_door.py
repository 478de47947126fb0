"""A loopback TCP forwarder in front of a local server whose new connections can be made to wait:
while `hold` is above 0, each connection it accepts waits that many seconds before it reaches the
server. Connections already through are not touched. psqlODBC sends a cancel over a connection
of its own, so holding the door makes its SQLCancel block as on a slow network."""
from __future__ import annotations

import socket
import threading
import time


class SlowDoor:
    def __init__(self, target_port: int):
        self.target_port = target_port
        self.hold = 0.0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self) -> SlowDoor:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                s.close()
            self._sockets.clear()

    def _keep(self, s: socket.socket) -> socket.socket:
        with self._lock:
            self._sockets.append(s)
        return s

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self._serve, args=(self._keep(client), self.hold), daemon=True).start()

    def _serve(self, client: socket.socket, hold: float) -> None:
        time.sleep(hold)
        try:
            server = self._keep(socket.create_connection(("127.0.0.1", self.target_port)))
        except OSError:
            client.close()
            return
        threading.Thread(target=self._pump, args=(server, client), daemon=True).start()
        self._pump(client, server)

    @staticmethod
    def _pump(source: socket.socket, sink: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
