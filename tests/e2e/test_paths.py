"""The user's paths through the discount screen, in the real desk window.

Usage: test_paths.py BINDIR SHOTSDIR ENGINE PATH
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deskdriver  # noqa: E402
import pyatspi  # noqa: E402
from deskdriver import Failure  # noqa: E402

CLIENT = "0000000001"


def number_of(desk, code):
    return desk.sql(f"SELECT NRINSJURCLIE FROM CLIENTE WHERE CDCLIENTE = '{code}'")[0][0]


def rows_of(desk, code):
    return desk.sql("SELECT CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL, CDPADESCKVLV FROM PADESCKVL "
                    f"WHERE CDCLIENTE = '{code}' ORDER BY CDPADESCKVLV")


def click_in(desk, container, role, name):
    """Clicks the control named name inside the control named container."""
    outer = next((n for n in desk.walk() if n.name == container), None)
    if outer is None:
        raise Failure(f"no {container!r}")
    node = next((n for n in desk.walk(outer) if n.getRoleName() == role and n.name == name), None)
    if node is None:
        raise Failure(f"nothing to click in {container!r}: {role} {name!r}")
    desk.click_node(node)


def open_screen(desk):
    desk.open_desk("--open", "KVL07310")
    desk.wait(lambda: desk.has_frame("Desconto por Cliente"), 20, "the screen")
    desk.activate()
    desk.settle(1)


def choose_by_number(desk, code):
    number = number_of(desk, code)
    desk.click("text", "Cliente")
    desk.key("ctrl+a", "BackSpace")
    desk.type(number)
    desk.key("Tab")
    expected = len(rows_of(desk, code))
    desk.wait(lambda: len(desk.grid_rows()) == expected, 15, f"{expected} rows in the grid")
    desk.shot(f"client-{code}")


def insert_group_row(desk, group, presentation, percent):
    """Inserts a row with no product: the group from its pick list (filtered by
    what is typed), a presentation and a percentage, and posts it with Enter."""
    desk.key("Insert")
    desk.key("ctrl+Return")
    desk.settle(1)
    desk.type(group)
    desk.key("Return")
    desk.key("Tab", "Tab", "Tab")
    desk.type(presentation)
    desk.key("Tab")
    desk.type(percent)
    desk.key("Return")


def path_open_from_menu(desk):
    desk.open_desk()
    desk.settle(1.5)
    desk.activate()
    desk.shot("desk")
    # A click on the menu, as a user would with no window focused yet.
    menu = desk.find("menu item", "Telas")
    if menu is None:
        raise Failure("the desk has no Telas menu")
    desk.click_node(menu)
    desk.key("Down", "Return")
    desk.wait(lambda: desk.has_frame("Desconto por Cliente"), 15, "the screen opened from the menu")
    desk.shot("screen-from-menu")


def path_choose_clients(desk):
    open_screen(desk)
    choose_by_number(desk, CLIENT)
    name = desk.text_of("Nome do cliente")
    if name != "Padaria Pão Dourado":
        raise Failure(f"name display shows {name!r}")
    # Another client through the search list: F4 in the client field.
    desk.click("text", "Cliente")
    desk.wait(lambda: len(desk.grid_rows()) == 0, 10, "the grid emptied on entering the client panel")
    desk.key("F4")
    desk.wait(lambda: desk.find("dialog") is not None or desk.find("frame", "Cliente") is not None, 10,
              "the search list")
    desk.shot("search")
    desk.type("Mercearia")
    desk.key("Return")
    desk.settle(0.5)
    name = desk.text_of("Nome do cliente")
    if name != "Mercearia da Conceição":
        raise Failure(f"after the search the name display shows {name!r}")
    desk.key("Tab")
    desk.settle(1)
    desk.shot("searched-client")


def path_insert_change_delete(desk):
    open_screen(desk)
    choose_by_number(desk, CLIENT)
    before = rows_of(desk, CLIENT)
    # Insert with the group picker, the product picker, a presentation and 12,5.
    desk.key("Insert")
    desk.key("ctrl+Return")
    desk.settle(1)
    desk.type("Laticinios")
    desk.key("Return")
    desk.key("Tab")
    desk.key("ctrl+Return")
    desk.settle(1.5)
    desk.type("Queijo")
    desk.key("Return")
    desk.key("Tab", "Tab")
    desk.type("Desmontado")
    desk.key("Tab")
    desk.type("12,5")
    desk.shot("row-typed")
    desk.key("Return")
    desk.wait(lambda: len(rows_of(desk, CLIENT)) == len(before) + 1, 15, "the new row in the database")
    new = [r for r in rows_of(desk, CLIENT) if r not in before][0]
    if new[:3] != ("0000000003", "0000000007", "D") or float(new[3]) != 12.5:
        raise Failure(f"stored row is {new}")
    code = new[4]
    desk.wait(lambda: len(desk.grid_rows()) == len(before) + 1, 10, "the reloaded grid")
    desk.shot("inserted")

    # Change its percentage: the new row is current after the reload only if
    # we move to it; go to the last row (the new code sorts last).
    desk.key("ctrl+End")
    rows = desk.grid_rows()
    target = next(i for i, r in enumerate(rows) if r[1] == "1.03.001.0001" and r[3] == "Desmontado")
    desk.key("ctrl+Home")
    for _ in range(target):
        desk.key("Down")
    desk.key("F2")
    desk.key("Tab", "Tab", "Tab", "Tab")
    desk.type("15")
    desk.key("Return")
    desk.wait(lambda: float(dict((r[4], r[3]) for r in rows_of(desk, CLIENT)).get(code, "0")) == 15, 15,
              "the changed percentage in the database")
    desk.shot("changed")

    # Delete it with Ctrl+Del in the grid, confirming. Another desk changed
    # row 0001 meanwhile: only a reload would show that.
    desk.sql("UPDATE PADESCKVL SET VRPEPADESKVL = 50 WHERE CDPADESCKVLV = '0001'")
    shown_before = desk.grid_rows()
    desk.key("ctrl+Home")
    for _ in range(target):
        desk.key("Down")
    desk.key("ctrl+Delete")
    desk.dismiss_alert("Confirma exclusão?")
    desk.wait(lambda: code not in [r[4] for r in rows_of(desk, CLIENT)], 15, "the row deleted")
    desk.wait(lambda: len(desk.grid_rows()) == len(before), 10, "the row gone from the grid")
    expected = [r for i, r in enumerate(shown_before) if i != target]
    if desk.grid_rows() != expected:
        raise Failure(f"the grid changed beyond the deleted row (reloaded?): {desk.grid_rows()}")
    desk.shot("deleted-by-ctrl-del")

    # The navigator's delete of a row another desk changed: refused, and the
    # row comes back.
    desk.sql("UPDATE PADESCKVL SET VRPEPADESKVL = 60 WHERE CDPADESCKVLV = '0004'")
    desk.key("ctrl+End")
    click_in(desk, "Navegador", "push button", "Excluir")
    desk.dismiss_alert("Confirma exclusão?", another_follows=True)
    desk.dismiss_alert("alterado ou excluído por outro usuário")
    if desk.grid_rows() != expected:
        raise Failure(f"the refused delete did not come back: {desk.grid_rows()}")
    if len(rows_of(desk, CLIENT)) != len(before):
        raise Failure("the refused delete reached the database")

    # The toolbar's delete button reloads after the delete: the other desk's
    # changes show. The second row is one nobody else changed.
    desk.key("ctrl+Home", "Down")
    click_in(desk, "Barra de ferramentas", "push button", "Excluir")
    desk.dismiss_alert("Confirma exclusão?")
    desk.wait(lambda: len(rows_of(desk, CLIENT)) == len(before) - 1, 15, "the second row deleted")
    desk.wait(lambda: len(desk.grid_rows()) == len(before) - 1 and desk.grid_rows()[0][4] == "50"
              and desk.grid_rows()[-1][4] == "60", 10, "the list reloaded after the delete button")
    desk.shot("deleted-by-button")


def path_duplicate_refused(desk):
    open_screen(desk)
    choose_by_number(desk, CLIENT)
    before = rows_of(desk, CLIENT)
    # The fixture's row 0001: subgroup 1, no product, "Preparado".
    insert_group_row(desk, "Carnes Bovinas", "Preparado", "7")
    desk.dismiss_alert("Já existe um desconto cadastrado")
    if rows_of(desk, CLIENT) != before:
        raise Failure("a duplicate reached the database")
    desk.key("Escape", "Escape")
    desk.shot("duplicate-cancelled")


def path_server_stopped_during_post(desk):
    # The server dies inside the save, before its commit: no answer comes.
    desk.stop_server()
    os.environ["KVL_CRASH_AT"] = "before_commit"
    desk.env["KVL_CRASH_AT"] = "before_commit"
    desk.start_server()
    del desk.env["KVL_CRASH_AT"]
    del os.environ["KVL_CRASH_AT"]
    open_screen(desk)
    choose_by_number(desk, CLIENT)
    before = rows_of(desk, CLIENT)
    insert_group_row(desk, "Temperos", "Crú", "3")
    text = desk.dismiss_alert()
    if "servidor" not in text.lower():
        raise Failure(f"unclear message: {text!r}")
    if rows_of(desk, CLIENT) != before:
        raise Failure("a half-saved row reached the database")
    pending = len(desk.grid_rows())
    if pending != len(before) + 1:
        raise Failure(f"the posted row is not kept in the grid ({pending} rows)")
    desk.shot("pending")
    # Back up: the next post sends both changes.
    desk.start_server()
    desk.key("ctrl+Home")
    insert_group_row(desk, "Temperos", "Desmontado", "4")
    desk.wait(lambda: len(rows_of(desk, CLIENT)) == len(before) + 2, 15, "both rows in the database")
    desk.shot("both-saved")


def path_close_and_reopen(desk):
    open_screen(desk)
    choose_by_number(desk, CLIENT)
    desk.click("push button", "Sair")
    desk.wait(lambda: not desk.has_frame("Desconto por Cliente"), 10, "the screen closed")
    desk.shot("closed")
    desk.click("menu item", "Telas")
    desk.key("Down", "Return")
    desk.wait(lambda: desk.has_frame("Desconto por Cliente"), 15, "the screen reopened")
    if desk.grid_rows():
        raise Failure("the reopened screen kept rows")
    desk.shot("reopened")


def states_of(node):
    return {pyatspi.stateToString(s) for s in node.getState().getStates()}


def path_screen_readers(desk):
    open_screen(desk)
    desk.click("text", "Cliente")
    field = desk.find("text", "Cliente")
    desk.wait(lambda: "focused" in states_of(field), 10, "the focus in the client field")
    # The one page's tab is hidden: it must not claim the focus.
    tab = desk.find("page tab", "Dados")
    if tab is None or "focused" in states_of(tab):
        raise Failure(f"the hidden page tab says it has the focus: {tab and states_of(tab)}")
    choose_by_number(desk, CLIENT)
    # The group name display under the grid reads as its text, not only "Nome".
    nome = desk.find("label", "Nome")
    if nome is None:
        raise Failure("no name display")
    desk.wait(lambda: nome.queryText().getText(0, -1) == "Carnes Bovinas", 10, "the first row's group read")
    desk.key("Down", "Down")
    desk.wait(lambda: nome.queryText().getText(0, -1) == "Aves e Suínos", 10, "the third row's group read")
    if "focused" in states_of(desk.find("page tab", "Dados")):
        raise Failure("the hidden page tab says it has the focus while the grid has it")
    desk.shot("screen-readers")


def path_grid_columns_whole(desk):
    open_screen(desk)
    choose_by_number(desk, CLIENT)
    shown = {r[3] for r in desk.grid_rows()}
    if shown != {"Preparado", "Crú", "Desmontado"}:
        raise Failure(f"not a row of each presentation: {shown}")
    # The percentage column current: the group column stays in sight and no
    # horizontal scroll bar shows.
    desk.key("Tab", "Tab", "Tab", "Tab")
    table = desk.find("table", "Descontos")
    tx, _, tw, _ = deskdriver._extents(table)
    bars = [n for n in desk.walk(table) if n.getRoleName() == "scroll bar" and "showing" in states_of(n)]
    wide = [deskdriver._extents(b) for b in bars if deskdriver._extents(b)[2] > deskdriver._extents(b)[3]]
    if wide:
        raise Failure(f"a horizontal scroll bar shows: {wide}")
    t = table.queryTable()
    gx, _, gw, _ = deskdriver._extents(t.getAccessibleAt(0, 0))
    px, _, pw, _ = deskdriver._extents(t.getAccessibleAt(0, 4))
    if gx < tx or px + pw > tx + tw:
        raise Failure(f"columns out of sight: group at {gx}, percentage ends at {px + pw}, table {tx}..{tx + tw}")
    desk.shot("grid-columns-whole")
    # The presentation editor on "Desmontado": one arrow, the label whole.
    desk.key("ctrl+Home", "Down", "Down", "F2")
    desk.key("Tab", "Tab", "Tab", "F2")
    desk.settle(0.5)
    desk.shot("presentation-editor")
    desk.key("Escape", "Escape")


PATHS = {name[5:]: fn for name, fn in globals().items() if name.startswith("path_")}

if __name__ == "__main__":
    path = sys.argv.pop(4)
    deskdriver.run(PATHS[path])
