"""The discount look-up in the real desk window: opened from the menu, a
client chosen by number, two order lines typed, the answers read back.

Usage: test_consulta.py BINDIR SHOTSDIR ENGINE
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deskdriver  # noqa: E402
from deskdriver import Failure  # noqa: E402

TITLE = "Consulta de Desconto"
GRID = "Linhas do pedido"
# Columns of the grid: line, code, presentation, name, percentage, reason, row.
LINHA, CODIGO, APRESENTACAO, NOME, DESCONTO, MOTIVO, REGRA = range(7)


def discount_rows(desk):
    return desk.sql("SELECT CDCLIENTE, CDPADESCKVLV, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL "
                    "FROM PADESCKVL ORDER BY CDCLIENTE, CDPADESCKVLV")


def type_line(desk, digits, presentation, lines):
    """Types a line's code (the mask adds the dots) and presentation; Enter
    past the presentation prices it."""
    desk.type(digits)
    desk.key("Return")
    if presentation:
        desk.type(presentation)
    desk.key("Return")
    desk.wait(lambda: len(desk.grid_rows(GRID)) == lines and desk.grid_rows(GRID)[-1][MOTIVO], 15,
              f"line {lines} priced")


def path_consulta(desk):
    before = discount_rows(desk)
    desk.open_desk()
    desk.settle(1.5)
    desk.activate()
    menu = desk.find("menu item", "Telas")
    if menu is None:
        raise Failure("the desk has no Telas menu")
    desk.click_node(menu)
    desk.wait(lambda: desk.find("menu item", "KVL07312 - Consulta de Desconto") is not None, 10,
              "the look-up in the menu")
    desk.click("menu item", "KVL07312 - Consulta de Desconto")
    desk.wait(lambda: desk.has_frame(TITLE), 15, "the look-up opened from the menu")
    desk.settle(1)
    desk.shot("opened")

    number = desk.sql("SELECT NRINSJURCLIE FROM CLIENTE WHERE CDCLIENTE = '0000000001'")[0][0]
    desk.click("text", "Cliente")
    desk.key("ctrl+a", "BackSpace")
    desk.type(number)
    desk.key("Tab")
    desk.wait(lambda: desk.text_of("Nome do cliente") == "Padaria Pão Dourado", 10, "the client's name")

    desk.key("Insert")
    type_line(desk, "1010010002", "", 1)
    desk.key("Down")  # on the last line: the next one
    type_line(desk, "1010010001", "C", 2)
    desk.settle(0.5)

    rows = desk.grid_rows(GRID)
    got = [(r[CODIGO], r[APRESENTACAO], r[DESCONTO], r[MOTIVO], r[REGRA]) for r in rows]
    want = [("1.01.001.0002", "Preparado", "10,00", "desconto do grupo", "0001"),
            ("1.01.001.0001", "Crú", "12,50", "desconto do produto", "0002")]
    if got != want:
        raise Failure(f"the grid shows {got!r}, expected {want!r}")
    if desk.alert_text() is not None:
        raise Failure(f"a message box is open: {desk.alert_text()!r}")
    shot = desk.shot("two-lines")
    if os.environ.get("KVL_E2E_SCREENSHOT"):
        shutil.copyfile(shot, os.environ["KVL_E2E_SCREENSHOT"])

    if discount_rows(desk) != before:
        raise Failure("the look-up changed the discount table")


if __name__ == "__main__":
    deskdriver.run(path_consulta)
