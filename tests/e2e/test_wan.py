"""The discount screen in the real desk window at a branch: the server behind a
link of 40 ms round trip and 20 Mbit/s (a network namespace, tests/support/wanlink.sh).
The desk opens the screen, loads a client, saves a row and reads it back.

Usage: test_wan.py BINDIR SHOTSDIR ENGINE
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deskdriver  # noqa: E402
from deskdriver import Failure  # noqa: E402
from test_paths import CLIENT, choose_by_number, insert_group_row, open_screen, rows_of  # noqa: E402


def path_wan(desk):
    open_screen(desk)
    started = time.monotonic()
    choose_by_number(desk, CLIENT)
    name = desk.text_of("Nome do cliente")
    if name != "Padaria Pão Dourado":
        raise Failure(f"name display shows {name!r}")
    before = rows_of(desk, CLIENT)
    desk.wait(lambda: len(desk.grid_rows()) == len(before), 15, "the client's rows in the grid")
    print(f"client loaded in {time.monotonic() - started:.2f} s (keys and checks included)")
    insert_group_row(desk, "Temperos", "Crú", "3")
    desk.wait(lambda: len(rows_of(desk, CLIENT)) == len(before) + 1, 20, "the new row in the database")
    new = [r for r in rows_of(desk, CLIENT) if r not in before][0]
    if new[:3] != ("0000000004", "*", "C") or float(new[3]) != 3:
        raise Failure(f"stored row is {new}")
    # Read back: the grid reloaded from the server shows the stored row.
    desk.wait(lambda: len(desk.grid_rows()) == len(before) + 1, 20, "the reloaded grid")
    desk.shot("inserted-over-wan")
    # Every call crossed the link: the server saw them from the near side's address.
    log = open(os.path.join(desk.work, "appserver.log")).read()
    calls = [line for line in log.splitlines() if " POST /rpc/" in line]
    if not calls or any(desk.link["near"] + ":" not in line for line in calls):
        raise Failure("calls that did not come over the link:\n" + "\n".join(calls))
    if not any("SetParamDesc 200" in line for line in calls):
        raise Failure("no save reached the server:\n" + "\n".join(calls))


if __name__ == "__main__":
    deskdriver.run(path_wan, wan=(40, 20))
