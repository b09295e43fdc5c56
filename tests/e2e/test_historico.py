"""The history screen in the real desk window: a known history made through
the server, the screen opened from the menu, the client chosen, the rows and
a row's detail read back through the accessibility bus.

Usage: test_historico.py BINDIR SHOTSDIR ENGINE
Set KVL_DOC_SCREENSHOTS to a folder to keep the screen's picture there as
historico_descontos.png.
"""

import json
import os
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deskdriver  # noqa: E402
from deskdriver import Failure  # noqa: E402

CLIENT = "0000000001"
MENU_ENTRY = "KVL07311 - Histórico de Descontos"
FIELDS = [{"name": "CDCLIENTE", "type": "string", "size": 21}, {"name": "CDGRUPPROD", "type": "string", "size": 10},
          {"name": "CDSUBGRPROD", "type": "string", "size": 10}, {"name": "CDPRODUTO", "type": "string", "size": 10},
          {"name": "IDPADESCAPRE", "type": "string", "size": 1}, {"name": "VRPEPADESKVL", "type": "float"},
          {"name": "CDPADESCKVLV", "type": "string", "size": 4}]


def save(desk, change):
    """One delta through the server, as a desk would send it."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "SetParamDesc",
                       "params": [{"fields": FIELDS, "changes": [change]}]}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{desk.port}/rpc/KVL07310.rdmParamDesc", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        answer = json.load(r)
    if not answer.get("result", {}).get("ok"):
        raise Failure(f"the server refused the save: {answer}")


def path_history(desk):
    # Row 0005 of the bakery: made on "Temperos e Condimentos", then changed.
    save(desk, {"op": "insert", "new": [CLIENT, "0000000001", "0000000004", "*", "", 7.5, "*"]})
    save(desk, {"op": "update", "old": [CLIENT, "0000000001", "0000000004", "*", "", 7.5, "0005"],
                "new": [CLIENT, "0000000001", "0000000004", "*", "D", 8, "0005"]})
    stored = desk.sql(f"SELECT IDOPERHIST FROM HISTDESCKVL WHERE CDCLIENTE = '{CLIENT}' ORDER BY IDHISTDESC")
    if [r[0] for r in stored] != ["I", "A"]:
        raise Failure(f"history stored: {stored}")

    desk.open_desk()
    desk.settle(1.5)
    desk.activate()
    desk.click("menu item", "Telas")
    desk.wait(lambda: desk.find("menu item", MENU_ENTRY) is not None, 10, "the history screen in the menu")
    desk.click("menu item", MENU_ENTRY)
    desk.wait(lambda: desk.has_frame("Histórico de Descontos"), 15, "the history screen opened from the menu")
    desk.activate()
    desk.settle(1)
    desk.shot("opened")

    # The focus starts in the client field: type the number, Tab through the
    # two empty dates to the grid, which loads.
    number = desk.sql(f"SELECT NRINSJURCLIE FROM CLIENTE WHERE CDCLIENTE = '{CLIENT}'")[0][0]
    desk.type(number)
    desk.key("Tab", "Tab", "Tab")
    desk.wait(lambda: len(desk.grid_rows("Histórico")) == 2, 15, "two changes in the grid")
    rows = desk.grid_rows("Histórico")
    desk.shot("rows")
    name = desk.text_of("Nome do cliente")
    if name != "Padaria Pão Dourado":
        raise Failure(f"name display shows {name!r}")
    # Newest first: user "-" (the server has no users file), then the texts.
    got = [r[1:] for r in rows]
    want = [["-", "Alteração", "Temperos e Condimentos", "", "", "Desmontado", "7,50 → 8,00"],
            ["-", "Inclusão", "Temperos e Condimentos", "", "", "", "— → 7,50"]]
    if got != want:
        raise Failure(f"grid shows {got}, expected {want}")
    if not all(len(r[0]) == 19 and r[0][2] == "/" for r in rows):
        raise Failure(f"when column: {[r[0] for r in rows]}")
    shots = os.environ.get("KVL_DOC_SCREENSHOTS")
    if shots:
        # The desk's window alone.
        x, y, w, h = deskdriver._extents(desk.app().getChildAtIndex(0))
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                        os.path.join(shots, "historico_descontos.png")], env=desk.env, check=True)

    # Enter on the newest row: every field's old and new value.
    desk.key("Return")
    text = desk.dismiss_alert("Desconto %: 7,50 → 8,00")
    for line in ("Alteração em", "Apresentação: (nenhuma) → Desmontado", "Grupo: 0000000004 → 0000000004"):
        if line not in text:
            raise Failure(f"detail lacks {line!r}: {text!r}")
    # Reading stored nothing.
    if len(desk.sql("SELECT IDHISTDESC FROM HISTDESCKVL")) != 2:
        raise Failure("the history changed while it was read")


if __name__ == "__main__":
    deskdriver.run(path_history)
