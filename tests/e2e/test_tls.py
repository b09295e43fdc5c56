"""The discount screen in the real desk window over TLS: the server holds a
certificate made for the run and the desk checks it against the run's CA.

Usage: test_tls.py BINDIR SHOTSDIR ENGINE
"""

import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deskdriver  # noqa: E402
from deskdriver import Failure  # noqa: E402
from test_paths import CLIENT, choose_by_number, insert_group_row, open_screen, rows_of  # noqa: E402


def serves_plain_http(port):
    """True when the port serves a clear HTTP request rather than refusing it."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            return s.recv(64).startswith(b"HTTP/1.1 2")
        except (socket.timeout, ConnectionError):
            return False


def path_tls(desk):
    # The port speaks only TLS: whatever the desk reads below came encrypted.
    if serves_plain_http(desk.port):
        raise Failure("the TLS server served clear HTTP")
    open_screen(desk)
    choose_by_number(desk, CLIENT)
    name = desk.text_of("Nome do cliente")
    if name != "Padaria Pão Dourado":
        raise Failure(f"name display shows {name!r}")
    before = rows_of(desk, CLIENT)
    insert_group_row(desk, "Temperos", "Crú", "3")
    desk.wait(lambda: len(rows_of(desk, CLIENT)) == len(before) + 1, 15, "the new row in the database")
    new = [r for r in rows_of(desk, CLIENT) if r not in before][0]
    if new[:3] != ("0000000004", "*", "C") or float(new[3]) != 3:
        raise Failure(f"stored row is {new}")
    desk.wait(lambda: len(desk.grid_rows()) == len(before) + 1, 10, "the reloaded grid")
    desk.shot("inserted-over-tls")


if __name__ == "__main__":
    deskdriver.run(path_tls, tls=True)
