// The library's user-facing routines: the error box and abort, the server
// result check as the user sees it, the search (scripted and as the real
// dialog driven by keys), the search button, the busy animation, the grid
// column lookup and the toolbar button.
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Buttonflat.h"
#include "host/crv/Consiste.h"
#include "host/crv/Pesquisa.h"
#include "host/crv/Showavi.h"
#include "platform/data/clientdataset.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/datasource.h"
#include "platform/data/editmask.h"
#include "platform/data/exceptions.h"
#include "platform/ui/application.h"
#include "platform/ui/busyindicator.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/edit.h"
#include "platform/ui/form.h"
#include "platform/ui/icons.h"
#include "platform/ui/interaction.h"
#include "tests/support/uiframe.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QtTest>
#include <functional>

using kvl::ui::ScriptedInteraction;
using Kind = kvl::ui::ScriptedInteraction::Kind;

namespace {

// The client list as the selected-client query shows it: the registration
// number formatted for each row's person type by a get-text handler.
struct ClientList {
    // The source is declared after the data set it points to, so it is destroyed first.
    kvl::TClientDataSet data;
    kvl::TDataSource source;
    // The order in which fields are added is the order of values in each row given to Load, and
    // the order of the visible ones is the order of the list's columns. The number's handler
    // captures this, so a ClientList must not be copied or moved.
    ClientList()
    {
        data.AddStringField(QStringLiteral("CDCLIENTE"), 21).Visible = false;
        auto& number = data.AddStringField(QStringLiteral("NRINSJURCLIE"), 20);
        number.DisplayLabel = QStringLiteral("Inscrição Jurídica");
        // The type is read from the same record as the number at the moment the text is asked for.
        // For client 2, type F turns 12345678909 into 123.456.789-09.
        number.OnGetText = [this](kvl::TField& field, QString& text, bool) {
            text = kvl::FormatMaskText(
                crv::PictPess(data.FieldByName(QStringLiteral("IDTPIJURCLIE")).AsString()), field.AsString());
        };
        data.AddStringField(QStringLiteral("NMFANTCLIE"), 50).DisplayLabel = QStringLiteral("Nome Fantasia");
        data.AddStringField(QStringLiteral("NMRAZSOCCLIE"), 50).DisplayLabel = QStringLiteral("Razão Social");
        data.AddStringField(QStringLiteral("IDTPIJURCLIE"), 1).Visible = false;
        source.SetDataSet(&data);
    }
    // Replaces all the rows. Each inner vector must hold one value per field, in field order,
    // since the record is built by position. An empty list of rows leaves the data set open with
    // nothing in it.
    void Load(const std::vector<std::vector<QString>>& rows)
    {
        kvl::Packet packet;
        packet.Fields = data.FieldDefs();
        for (const auto& row : rows) {
            kvl::RecordBuilder builder(int(packet.Fields.size()));
            // Records hold text in code page 1252, so the accented names are converted before they
            // go in.
            for (const QString& value : row)
                builder.AddText(kvl::cp1252::FromUnicode(value));
            packet.Rows.push_back(builder.Finish());
        }
        data.SetData(packet);
    }
    // Client n sits at row n - 1, which lets the tests go from row to client by adding 1. Clients
    // 3 and 4 share the start of their name and number, so a filter can match two rows and show
    // which one is taken.
    void LoadFixture()
    {
        Load({{"0000000001", "11222333000181", "Padaria Pão Dourado", "Panificadora Pão Dourado Ltda", "J"},
              {"0000000002", "12345678909", "Mercearia da Conceição", "Maria da Conceição Araújo", "F"},
              {"0000000003", "47125863000155", "Açougue D'Ávila", "D'Ávila & Filhos Ltda", "J"},
              {"0000000004", "47125863000155", "Açougue D'Ávila - Filial", "D'Ávila & Filhos Ltda", "J"},
              {"0000000005", "82630194000107", "Supermercado São João", "Comercial São João S.A.", "J"}});
    }
    // The code of the current record; the field is hidden, so the list itself does not show it.
    QString Code() const { return data.FieldByName(QStringLiteral("CDCLIENTE")).AsString(); }
};

// The answerer, keeping what the search asked it to show.
class CapturingInteraction : public ScriptedInteraction {
public:
    // Notes the request and then leaves the answer to the scripted base class, so AnswerPick works
    // as usual.
    std::optional<int> PickFromList(const kvl::ui::PickRequest& request) override
    {
        fields = request.Fields;
        initialRow = request.InitialRow;
        return ScriptedInteraction::PickFromList(request);
    }
    QStringList fields;
    // Starts at a value no list position has, so a request that never came cannot look like one
    // for row 0 or for no row.
    int initialRow = -2;
};

// Runs action on the modal search dialog once it shows.
void whenSearchShows(std::function<void(crv::TSearchDialog&)> action)
{
    // The function is kept behind a shared pointer so that it can queue itself again by name, and
    // it stays alive between the timer calls.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [action, attempt] {
        // The timer can fire before the dialog is up, so it looks again every 10 ms. Once the
        // action has run nothing is queued any more.
        if (auto* dialog = qobject_cast<crv::TSearchDialog*>(QApplication::activeModalWidget())) {
            action(*dialog);
            return;
        }
        QTimer::singleShot(10, *attempt);
    };
    // Call this before starting the search: a modal dialog does not return to its caller until it
    // closes, so the action has to run from the dialog's own event loop. Whatever the action
    // refers to must live until then.
    QTimer::singleShot(0, *attempt);
}

} // namespace

class TestCrvUi : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void mensErro();
    void checkResultServShown_data();
    void checkResultServShown();
    void indiceCol_data();
    void indiceCol();
    void pesquisarScripted_data();
    void pesquisarScripted();
    void pesquisarOpensClosed();
    void pesquisarRealDialog_data();
    void pesquisarRealDialog();
    void searchFilter_data();
    void searchFilter();
    void searchSort();
    void searchManyRows();
    void searchHandlerFails();
    void btnPesquisa();
    void btnPesquisaKeyAndFocus();
    void showAvi_data();
    void showAvi();
    void showAviNeverNested();
    void buttonFlat();

private:
    // One main window serves the whole run. The pointer shape and the busy animation are shared in
    // the same way, so a test that changes them puts them back before it ends.
    kvl::test::UiFrame m_frame;
};

void TestCrvUi::initTestCase()
{
    QVERIFY(m_frame.Open({800, 600}));
}

void TestCrvUi::cleanupTestCase()
{
    m_frame.Close();
}

void TestCrvUi::mensErro()
{
    ScriptedInteraction answers;
    kvl::Screen().SetCursor(kvl::crHourGlass);
    // Starts with the value that would fail the check, so a box that never showed cannot pass.
    kvl::TCursor cursorWhileShown = kvl::crHourGlass;
    // Runs while the box is up, the one moment when the changed pointer can be seen. It only
    // records; a failing QCOMPARE in here would leave the lambda and not the test.
    answers.WhileShown = [&](const ScriptedInteraction::Message&) {
        cursorWhileShown = kvl::Screen().Cursor();
    };

    bool cleanedUp = false;
    try {
        // Its destructor shows that the abort unwinds the stack like any exception, so the locals
        // of a routine stopped by MensErro are released.
        struct CleanUp {
            bool& done;
            ~CleanUp() { done = true; }
        } guard{cleanedUp};
        crv::MensErro(QStringLiteral("Cliente não cadastrado."), true);
        QFAIL("control came back after MensErro with true");
    } catch (const kvl::EAbort&) {
    }
    QVERIFY(cleanedUp);
    QCOMPARE(answers.Texts(Kind::Error), QStringList{QStringLiteral("Cliente não cadastrado.")});
    // The box is read with the normal pointer; the hourglass comes back after it.
    QCOMPARE(cursorWhileShown, kvl::crDefault);
    QCOMPARE(kvl::Screen().Cursor(), kvl::crHourGlass);
    // The screen's pointer outlasts this test, and later ones expect the default one.
    kvl::Screen().SetCursor(kvl::crDefault);

    // With false: the box, and control comes back.
    crv::MensErro(QStringLiteral("Aviso"), false);
    // The answerer keeps adding to its record, so the first box still counts.
    QCOMPARE(answers.Texts(Kind::Error).size(), 2);

    // A busy animation, which stays on top, steps aside while the box shows.
    crv::ActiveShowAvi(m_frame.Main(), crv::kAviServidor);
    // True is the failing value here, as with the pointer above.
    bool busyShownWithBox = true;
    answers.WhileShown = [&](const ScriptedInteraction::Message&) {
        // The indicator is still the current one while the box shows: it is hidden, not closed,
        // which is why it can come back afterwards.
        busyShownWithBox = kvl::TBusyIndicator::Current()->isVisible();
    };
    crv::MensErro(QStringLiteral("Já existe um desconto."), false);
    QVERIFY(!busyShownWithBox);
    QVERIFY(kvl::TBusyIndicator::Current()->isVisible());
    crv::DeactiveShowAvi();
}

// To the user a refusal by the server and a malformed reply end alike: one box with the reason,
// then a silent abort. The text tests cover the form without the box, where the two throw
// different errors.
void TestCrvUi::checkResultServShown_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("shown"); // empty: accepted, nothing shown
    QTest::newRow("success") << R"({"ok":true,"data":null})"
                             << "";
    QTest::newRow("failure") << R"({"ok":false,"message":"Desconto já existe."})"
                             << "Desconto já existe.";
    // The key is "okay", not "ok", so the reply has no verdict and must not count as a success.
    QTest::newRow("malformed") << R"({"okay":true})"
                               << "Resposta inválida do servidor de aplicação.";
    QTest::newRow("not an object") << R"("ok")"
                                   << "Resposta inválida do servidor de aplicação.";
}

void TestCrvUi::checkResultServShown()
{
    QFETCH(QString, json);
    QFETCH(QString, shown);
    ScriptedInteraction answers;
    bool aborted = false;
    try {
        crv::CheckResultServ(kvl::codec::DecodeVariant(json.toStdString()), true, 0);
    } catch (const kvl::EAbort&) {
        aborted = true;
    }
    // An abort and a box go together: neither may come without the other.
    QCOMPARE(aborted, !shown.isEmpty());
    QCOMPARE(answers.Texts(Kind::Error), shown.isEmpty() ? QStringList() : QStringList{shown});
}

// The index counts the grid's columns, not the data set's fields. With own columns the order is
// CDSUBGRPROD 0, CDARVPROD 1, IDPADESCAPRE 2 and VRPEPADESKVL 3. -1 means there is no such column,
// so a caller has to test for it before using the index.
void TestCrvUi::indiceCol_data()
{
    QTest::addColumn<bool>("ownColumns");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("index");
    QTest::newRow("first column") << true << "CDSUBGRPROD" << 0;
    QTest::newRow("letter case ignored") << true << "cdarvprod" << 1;
    QTest::newRow("last column") << true << "VRPEPADESKVL" << 3;
    // The field exists in the data set, but no column was made for it.
    QTest::newRow("field without a column") << true << "NMSUBGRPROD" << -1;
    QTest::newRow("no such field") << true << "XYZ" << -1;
    QTest::newRow("empty name") << true << "" << -1;
    QTest::newRow("default columns: visible field") << false << "NMSUBGRPROD" << 0;
    // This field has index 0 when the columns are added by hand, although it is hidden. Columns
    // the grid makes by itself leave hidden fields out.
    QTest::newRow("default columns: hidden field") << false << "CDSUBGRPROD" << -1;
}

void TestCrvUi::indiceCol()
{
    QFETCH(bool, ownColumns);
    QFETCH(QString, field);
    QFETCH(int, index);
    // The fields are added in another order than the columns: CDSUBGRPROD is field 2 but column 0,
    // so an index taken from the data set would be noticed.
    kvl::TClientDataSet rows;
    rows.AddStringField(QStringLiteral("NMSUBGRPROD"), 40);
    rows.AddStringField(QStringLiteral("CDARVPROD"), 20);
    rows.AddStringField(QStringLiteral("CDSUBGRPROD"), 10).Visible = false;
    rows.AddStringField(QStringLiteral("IDPADESCAPRE"), 1).Visible = false;
    rows.AddFloatField(QStringLiteral("VRPEPADESKVL"));
    rows.CreateDataSet();
    kvl::TDataSource source;
    source.SetDataSet(&rows);
    kvl::TDBGrid grid;
    grid.SetDataSource(&source);
    if (ownColumns) {
        for (const char* name : {"CDSUBGRPROD", "CDARVPROD", "IDPADESCAPRE", "VRPEPADESKVL"})
            grid.Columns().Add(QString::fromLatin1(name));
    }
    QCOMPARE(crv::IndiceCol(grid, field), index);
}

// A caption may carry a second part after a bar: the first is the list's title, the second the
// text to show when there is nothing to list. The row columns are 0-based, and -1 in rowAfter
// stands for an empty data set.
void TestCrvUi::pesquisarScripted_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("startRow");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("pickSingle");
    QTest::addColumn<bool>("showEmpty");
    QTest::addColumn<int>("answer"); // -1: cancelled
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("rowAfter");      // 0-based
    QTest::addColumn<QString>("listTitle"); // empty: no list shown
    QTest::addColumn<QString>("error");
    QTest::newRow("pick") << 5 << 0 << "Cliente" << false << true << 3 << true << 3 << "Cliente"
                          << "";
    QTest::newRow("pick with empty text in caption")
        << 5 << 0 << "Produto|Não existem produtos." << false << true << 1 << true << 1 << "Produto"
        << "";
    // Starts on row 2 so that a cancel that jumped to the first row would show.
    QTest::newRow("cancel stays put") << 5 << 2 << "Cliente" << false << true << -1 << false << 2 << "Cliente"
                                      << "";
    QTest::newRow("empty list shows its text")
        << 0 << 0 << "Produto|Não existem produtos cadastrados para o grupo informado." << false << true << -1
        << false << -1 << ""
        << "Não existem produtos cadastrados para o grupo informado.";
    QTest::newRow("empty list, no text given")
        << 0 << 0 << "Grupo" << false << true << -1 << false << -1 << ""
        << "Não há registros para pesquisar.";
    // Blanks after the bar count as no text, so the general message is used rather than an empty
    // box.
    QTest::newRow("empty list, blank text")
        << 0 << 0 << "Grupo|  " << false << true << -1 << false << -1 << ""
        << "Não há registros para pesquisar.";
    // With showEmpty false the text is ignored too; the result false is all the caller gets.
    QTest::newRow("empty list, quiet") << 0 << 0 << "Grupo|Nada." << false << false << -1 << false << -1 << ""
                                       << "";
    QTest::newRow("single row listed") << 1 << 0 << "Cliente" << false << true << 0 << true << 0 << "Cliente"
                                       << "";
    // The scripted answer is a cancel, so the result can only be true if the list was never asked.
    QTest::newRow("single row picked at once") << 1 << 0 << "Cliente" << true << true << -1 << true << 0 << ""
                                               << "";
    QTest::newRow("pickSingle with more rows lists")
        << 5 << 0 << "Cliente" << true << true << 4 << true << 4 << "Cliente"
        << "";
}

void TestCrvUi::pesquisarScripted()
{
    QFETCH(int, rows);
    QFETCH(int, startRow);
    QFETCH(QString, caption);
    QFETCH(bool, pickSingle);
    QFETCH(bool, showEmpty);
    QFETCH(int, answer);
    QFETCH(bool, result);
    QFETCH(int, rowAfter);
    QFETCH(QString, listTitle);
    QFETCH(QString, error);

    ClientList list;
    list.LoadFixture();
    // Rows are taken off the end, so those left keep their codes and positions.
    while (list.data.RecordCount() > rows) {
        list.data.Last();
        list.data.Delete();
    }
    // Settles the deletions into the data, so the list starts without pending changes.
    list.data.MergeChangeLog();
    // Record numbers start at 1 while startRow starts at 0. An empty data set has no record to go
    // to.
    if (rows > 0)
        list.data.SetRecNo(startRow + 1);

    CapturingInteraction answers;
    answers.AnswerPick(answer < 0 ? std::nullopt : std::optional<int>(answer));
    QCOMPARE(crv::Pesquisar(&list.source, caption, pickSingle, showEmpty), result);
    QCOMPARE(list.data.CurrentRow(), rowAfter);
    QCOMPARE(answers.Texts(Kind::Pick), listTitle.isEmpty() ? QStringList() : QStringList{listTitle});
    QCOMPARE(answers.Texts(Kind::Error), error.isEmpty() ? QStringList() : QStringList{error});
    if (!listTitle.isEmpty()) {
        // The visible fields, in their order; the list starts on the current row.
        QCOMPARE(answers.fields, (QStringList{"NRINSJURCLIE", "NMFANTCLIE", "NMRAZSOCCLIE"}));
        QCOMPARE(answers.initialRow, startRow);
    }
}

void TestCrvUi::pesquisarOpensClosed()
{
    // A data set that fills itself when opened, as a query does.
    class Opening : public kvl::TClientDataSet {
    public:
        // Counts real openings, which is how the test tells a list read again from one shown as it
        // stands.
        int opens = 0;

    protected:
        // The base class opens first; the rows can only be set on a data set that is already open.
        void InternalOpen() override
        {
            ++opens;
            kvl::TClientDataSet::InternalOpen();
            SetRows(kvl::codec::DecodePacket(
                        R"({"fields":[{"name":"CODE","type":"string","size":4}],"rows":[["A"],["B"],["C"]]})")
                        .Rows);
        }
    } data;
    data.AddStringField(QStringLiteral("CODE"), 4);
    kvl::TDataSource source;
    source.SetDataSet(&data);
    QVERIFY(!data.Active());

    ScriptedInteraction answers;
    answers.AnswerPick(2);
    QVERIFY(crv::Pesquisar(&source, QStringLiteral("Códigos"), false, true));
    // Pesquisar found the data set closed and opened it itself, once. Answer 2 is then the third
    // row, "C".
    QCOMPARE(data.opens, 1);
    QCOMPARE(data.FieldByName(QStringLiteral("CODE")).AsString(), QStringLiteral("C"));

    // An open data set is listed as it stands: not read again.
    answers.AnswerPick(0);
    QVERIFY(crv::Pesquisar(&source, QStringLiteral("Códigos"), false, true));
    QCOMPARE(data.opens, 1);
    QCOMPARE(data.FieldByName(QStringLiteral("CODE")).AsString(), QStringLiteral("A"));

    // An answer outside the list is refused, not taken as some row.
    answers.AnswerPick(3);
    QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError,
                             crv::Pesquisar(&source, QStringLiteral("Códigos"), false, true));
    // Without a source the search throws as well; returning false would look like a cancel by the
    // user.
    QVERIFY_THROWS_EXCEPTION(kvl::EDatabaseError, crv::Pesquisar(nullptr, QStringLiteral("x"), false, true));
}

// The keys go in one by one after the text, and the last one is meant to close the dialog. The
// client is the one current after Pesquisar returns, so a cancel must leave the first, where the
// fixture starts.
void TestCrvUi::pesquisarRealDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<bool>("picked");
    QTest::addColumn<QString>("client"); // current after the search
    QTest::addColumn<QString>("count");  // the count label before the last key
    const QList<int> enter{Qt::Key_Return};
    QTest::newRow("filter by name, Enter") << "sao joao" << enter << true << "0000000005"
                                           << "1 de 5 registros";
    QTest::newRow("filter upper case, accents typed") << "CONCEIÇÃO" << enter << true << "0000000002"
                                                      << "1 de 5 registros";
    QTest::newRow("filter by stored digits") << "12345678909" << enter << true << "0000000002"
                                             << "1 de 5 registros";
    // Dots occur only in the formatted number, so this matches what is shown, not what is stored.
    // Clients 3 and 4 both fit and Enter takes the first of them.
    QTest::newRow("filter by shown number") << "47.125" << enter << true << "0000000003"
                                            << "2 de 5 registros";
    // The filter leaves clients 3 and 4 with the first one current. Down moves to the second
    // although the focus is in the filter line.
    QTest::newRow("Down moves from the filter line")
        << "acougue" << QList<int>{Qt::Key_Down, Qt::Key_Return} << true << "0000000004"
        << "2 de 5 registros";
    QTest::newRow("no filter, Down twice")
        << "" << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Return} << true << "0000000003"
        << "5 registros";
    // The filter had left client 5 alone on screen; moving about in the dialog must not move the
    // data set itself.
    QTest::newRow("Esc cancels") << "sao" << QList<int>{Qt::Key_Escape} << false << "0000000001"
                                 << "1 de 5 registros";
    // Return finds no row to take and leaves the dialog open, so Escape is needed to end it.
    QTest::newRow("Enter with nothing shown does nothing")
        << "xyz" << QList<int>{Qt::Key_Return, Qt::Key_Escape} << false << "0000000001"
        << "0 de 5 registros";
}

void TestCrvUi::pesquisarRealDialog()
{
    QFETCH(QString, typed);
    QFETCH(QList<int>, keys);
    QFETCH(bool, picked);
    QFETCH(QString, client);
    QFETCH(QString, count);
    ClientList list;
    list.LoadFixture();

    QString countShown;
    QString title;
    QStringList headings;
    // All that is wanted from the dialog is copied out here, because it is gone once Pesquisar
    // returns.
    whenSearchShows([&](crv::TSearchDialog& dialog) {
        title = dialog.windowTitle();
        for (int c = 0; c < dialog.View()->model()->columnCount(); ++c)
            headings << dialog.View()->model()->headerData(c, Qt::Horizontal).toString();
        QTest::keyClicks(dialog.FilterEdit(), typed);
        countShown = dialog.CountLabel()->text();
        for (int key : keys) {
            // Looked up again for each key, since a key may move the focus. When the application
            // has no focus, as with a window that is not active, the filter line gets the key.
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : dialog.FilterEdit();
            QTest::keyClick(target, Qt::Key(key));
        }
        if (dialog.isVisible())
            dialog.reject(); // a row that did not close it must not hang the test
    });
    // No answerer installed: the real dialog.
    const bool result =
        crv::Pesquisar(&list.source, QStringLiteral("Cliente|Não há cliente cadastrado."), false, true);
    QCOMPARE(title, QStringLiteral("Cliente"));
    QCOMPARE(headings, (QStringList{"Inscrição Jurídica", "Nome Fantasia", "Razão Social"}));
    QCOMPARE(countShown, count);
    // The answer and the current record are separate promises: false must also mean that the
    // record did not move.
    QCOMPARE(result, picked);
    QCOMPARE(list.Code(), client);
}

void TestCrvUi::searchFilter_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("clients");
    QTest::newRow("none") << "" << QStringList{"1", "2", "3", "4", "5"};
    QTest::newRow("accents ignored") << "acougue" << QStringList{"3", "4"};
    QTest::newRow("case ignored") << "PADARIA" << QStringList{"1"};
    // One word is in the trade name and the other in the legal name of client 2, so each word is
    // looked for in every visible field.
    QTest::newRow("words in any field, any order") << "araujo mercearia" << QStringList{"2"};
    // Client 1 has the first word and client 2 the second; nobody has both.
    QTest::newRow("every word must match") << "padaria araujo" << QStringList{};
    QTest::newRow("shown form of a CPF") << "123.456.789-09" << QStringList{"2"};
    QTest::newRow("stored form of a CNPJ") << "11222333000181" << QStringList{"1"};
    // This is client 5's code, but CDCLIENTE is hidden. A match the user cannot see would be
    // puzzling.
    QTest::newRow("hidden fields not searched") << "0000000005" << QStringList{};
    QTest::newRow("blanks only") << "   " << QStringList{"1", "2", "3", "4", "5"};
}

void TestCrvUi::searchFilter()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, clients);
    ClientList list;
    list.LoadFixture();
    crv::TSearchModel model(list.data, crv::SearchFields(list.data));
    // Typed one character at a time, as the dialog filters, and set whole:
    // narrowing must give what a fresh filter gives.
    for (int n = 1; n <= filter.size(); ++n)
        model.SetFilter(filter.left(n));
    crv::TSearchModel fresh(list.data, crv::SearchFields(list.data));
    fresh.SetFilter(filter);
    QStringList shown;
    // Shown rows are mapped back to data set rows, and adding 1 gives the client's number in the
    // fixture.
    for (int r = 0; r < model.rowCount(); ++r)
        shown << QString::number(model.DataSetRow(r) + 1);
    QCOMPARE(shown, clients);
    QCOMPARE(fresh.rowCount(), model.rowCount());
    // Widening again (a character erased) shows the rows that fit again.
    model.SetFilter(QString());
    QCOMPARE(model.rowCount(), 5);
}

void TestCrvUi::searchSort()
{
    ClientList list;
    list.LoadFixture();
    crv::TSearchModel model(list.data, crv::SearchFields(list.data));
    // Watches the model from here on and fails the test when its signals or indexes contradict
    // each other during the sorts and filters below.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Column 1 is the trade name, as the hidden code takes no column. Six letters are enough to
    // tell the names apart, except for the two that start alike.
    const auto names = [&] {
        QStringList out;
        for (int r = 0; r < model.rowCount(); ++r)
            out << model.data(model.index(r, 1), Qt::DisplayRole).toString().left(6);
        return out;
    };
    QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Inscrição Jurídica"));
    model.sort(1, Qt::AscendingOrder); // accents fold: "Açougue" sorts with the a's
    QCOMPARE(names(), (QStringList{"Açougu", "Açougu", "Mercea", "Padari", "Superm"}));
    QCOMPARE(model.DataSetRow(0), 2); // equal keys keep the data set's order
    model.sort(1, Qt::DescendingOrder);
    QCOMPARE(names(), (QStringList{"Superm", "Padari", "Mercea", "Açougu", "Açougu"}));
    model.SetFilter(QStringLiteral("acougue"));
    QCOMPARE(names(), (QStringList{"Açougu", "Açougu"}));
    model.SetFilter(QString());
    // Column -1 means no sorting, which brings back the data set's order.
    model.sort(-1);
    QCOMPARE(names(), (QStringList{"Padari", "Mercea", "Açougu", "Açougu", "Superm"}));
    // ViewRow is the way back from DataSetRow: it takes a data set row and gives the shown one.
    // Without a sort or filter the two numbers are equal.
    QCOMPARE(model.ViewRow(4), 4);
}

void TestCrvUi::searchManyRows()
{
    // The whole client table of a big company: the list reads rows in place.
    constexpr int kRows = 100000;
    ClientList list;
    kvl::Packet packet;
    packet.Fields = list.data.FieldDefs();
    packet.Rows.reserve(kRows);
    // The records are built directly rather than through Load. The text is plain ASCII, so its
    // UTF-8 bytes are the same in code page 1252.
    for (int i = 1; i <= kRows; ++i) {
        kvl::RecordBuilder builder(int(packet.Fields.size()));
        builder.AddText(QStringLiteral("%1").arg(i, 10, 10, QLatin1Char('0')).toStdString());
        builder.AddText(QStringLiteral("%1").arg(i, 11, 10, QLatin1Char('0')).toStdString());
        builder.AddText(QStringLiteral("Cliente %1").arg(i).toStdString());
        builder.AddText(QStringLiteral("Razao %1").arg(i).toStdString());
        builder.AddText("F");
        packet.Rows.push_back(builder.Finish());
    }
    list.data.SetData(packet);
    list.data.SetRecNo(50000);

    ScriptedInteraction answers;
    // Row 99998 counted from 0 is client 99999.
    answers.AnswerPick(99998);
    QVERIFY(crv::Pesquisar(&list.source, QStringLiteral("Cliente"), false, true));
    QCOMPARE(list.Code(), QStringLiteral("0000099999"));

    // Built directly and never run, so its parts can be examined without an event loop. Record
    // 50000 is row 49999.
    crv::TSearchDialog dialog(list.data, crv::SearchFields(list.data), QStringLiteral("Cliente"), 49999);
    QCOMPARE(dialog.Model()->rowCount(), kRows);
    QCOMPARE(dialog.View()->currentIndex().row(), 49999);
    // Both words have to match, and only client 99999 has those five nines in a row among numbers
    // up to 100000.
    dialog.FilterEdit()->setText(QStringLiteral("cliente 99999"));
    QCOMPARE(dialog.Model()->rowCount(), 1);
    QCOMPARE(dialog.CountLabel()->text(), QStringLiteral("1 de 100.000 registros"));
    // Client 1234 has the number 00000001234, shown as 000.000.012-34, and stands at row 1233. The
    // formatted text exists nowhere in the data, so it has to be produced to be found.
    dialog.FilterEdit()->setText(QStringLiteral("000.000.012-34"));
    QCOMPARE(dialog.Model()->rowCount(), 1);
    QCOMPARE(dialog.Model()->DataSetRow(0), 1233);
}

void TestCrvUi::searchHandlerFails()
{
    // A get-text handler that fails on one row: that cell shows nothing, and
    // painting, filtering and sorting go on (no failure may reach Qt).
    ClientList list;
    list.LoadFixture();
    // Replaces the plain text of the trade name by a handler that throws for client 2 alone, so
    // the other rows show that the failure stays in its own cell.
    list.data.FieldByName(QStringLiteral("NMFANTCLIE")).OnGetText = [&](kvl::TField& field, QString& text,
                                                                        bool) {
        if (field.DataSet().FieldByName(QStringLiteral("CDCLIENTE")).AsString() ==
            QStringLiteral("0000000002"))
            throw kvl::EDatabaseError(QStringLiteral("falha"));
        text = field.AsString();
    };
    crv::TSearchDialog dialog(list.data, crv::SearchFields(list.data), QStringLiteral("Cliente"), 0);
    dialog.show();
    QCOMPARE(dialog.Model()->data(dialog.Model()->index(1, 1), Qt::DisplayRole).toString(), QString());
    dialog.FilterEdit()->setText(QStringLiteral("mercearia")); // the stored text still matches
    QCOMPARE(dialog.Model()->rowCount(), 1);
    // All the rows have to be back before the sort, or the one that fails would have nothing to be
    // compared with.
    dialog.FilterEdit()->clear();
    dialog.Model()->sort(1, Qt::AscendingOrder);
    QCOMPARE(dialog.Model()->DataSetRow(0), 1); // its empty shown text sorts first
}

void TestCrvUi::btnPesquisa()
{
    ClientList list;
    list.LoadFixture();
    // Owns the edit and the button. It is never shown: the clicks are sent straight to the button.
    QWidget window;
    auto* edit = new kvl::TEdit(&window);
    auto* button = new crv::TBtnPesquisa(&window);
    button->DataSource = &list.source;
    button->Title = QStringLiteral("Cliente");
    button->EmptyError = QStringLiteral("Não há cliente cadastrado.");
    button->SetAssociate(edit);
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    QCOMPARE(button->Associate(), edit);

    bool flagCameIn = false;
    bool stop = false;
    int befores = 0;
    QStringList afterCodes;
    // The flag comes in as true and is passed by reference, so a handler that does nothing lets
    // the search go on and setting it to false stops it.
    button->OnBeforePesq = [&](QObject* sender, bool& goOn) {
        QCOMPARE(sender, button);
        flagCameIn = goOn;
        ++befores;
        if (stop)
            goOn = false;
    };
    // Runs only after a pick, once the record has moved, so it can read the chosen row from the
    // data set.
    button->OnAfterPesq = [&](QObject* sender) {
        QCOMPARE(sender, button);
        afterCodes << list.Code(); // the picked row is current here
    };

    ScriptedInteraction answers;
    answers.AnswerPick(4);
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(flagCameIn);
    QCOMPARE(answers.Texts(Kind::Pick), QStringList{"Cliente"});
    QCOMPARE(afterCodes, QStringList{"0000000005"});

    // Cancelled: no after-handler.
    answers.AnswerPick(std::nullopt);
    // Execute is the same search without the mouse; its result says whether a row was picked.
    QVERIFY(!button->Execute());
    QCOMPARE(afterCodes.size(), 1);

    // The before-handler says no: no list at all.
    stop = true;
    answers.Clear();
    QVERIFY(!button->Execute());
    QCOMPARE(answers.Count(Kind::Pick), 0);
    // The click, the cancelled search and this refused one: the handler is asked each time, before
    // anything is shown.
    QCOMPARE(befores, 3);
    stop = false;

    // Nothing to list: the button's empty-list text.
    list.Load({});
    QVERIFY(!button->Execute());
    // The record was cleared above, so this is the one box of the empty search. The button passes
    // on its own text instead of the general one.
    QCOMPARE(answers.Texts(Kind::Error), QStringList{"Não há cliente cadastrado."});
    QCOMPARE(afterCodes.size(), 1);

    // A disabled button does nothing on a click.
    list.LoadFixture();
    // The rows are loaded again first, so a click that did get through would have a list to show
    // and be noticed.
    button->setEnabled(false);
    answers.Clear();
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(answers.Messages().size(), std::size_t(0));
}

void TestCrvUi::btnPesquisaKeyAndFocus()
{
    ClientList list;
    list.LoadFixture();
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* other = new kvl::TEdit(&window);
    auto* edit = new kvl::TEdit(&window);
    auto* button = new crv::TBtnPesquisa(&window);
    layout->addWidget(other);
    layout->addWidget(edit);
    layout->addWidget(button);
    button->DataSource = &list.source;
    button->Title = QStringLiteral("Cliente");
    button->SetAssociate(edit);
    QWidget* focusAtList = nullptr;
    // Notes where the focus is just before the list opens; by the end of the click it could have
    // moved again.
    button->OnBeforePesq = [&](QObject*, bool&) { focusAtList = QApplication::focusWidget(); };
    window.show();
    window.activateWindow();
    // Only an active window can have a focus widget, so the focus checks below would mean nothing
    // before this.
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // F4 in the field runs the search; the focus stays in the field.
    edit->setFocus();
    // A focus change can arrive a little later, so the comparison is repeated until it holds or
    // times out.
    QTRY_COMPARE(QApplication::focusWidget(), edit);
    ScriptedInteraction answers;
    answers.AnswerPick(1);
    int afters = 0;
    button->OnAfterPesq = [&](QObject*) { ++afters; };
    // The key is sent to the edit, not to the button: SetAssociate is what ties F4 in that field
    // to the search.
    QTest::keyClick(edit, Qt::Key_F4);
    QCOMPARE(afters, 1);
    QCOMPARE(list.Code(), QStringLiteral("0000000002"));
    QCOMPARE(QApplication::focusWidget(), edit);

    // Clicked while the focus is elsewhere: it goes to the field first.
    other->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), other);
    answers.AnswerPick(0);
    QTest::mouseClick(button, Qt::LeftButton);
    // The button takes no focus itself, so a click alone would leave it in the other field. The
    // button has to move it to its own field, and does so before the list opens.
    QCOMPARE(focusAtList, edit);
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(afters, 2);

    // F4 elsewhere is not the button's.
    other->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), other);
    // Same window, same key, but a field that is not associated: the count must stay at 2.
    QTest::keyClick(other, Qt::Key_F4);
    QCOMPARE(afters, 2);
}

void TestCrvUi::showAvi_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("0 client discounts") << 0 << "Carregando descontos do cliente...";
    QTest::newRow("1 server") << 1 << "Consultando o servidor...";
    QTest::newRow("6 products") << 6 << "Buscando produtos...";
    // Kind 3 has no text of its own and gets the general one, so an unexpected number still shows
    // something sensible.
    QTest::newRow("other kinds") << 3 << "Aguarde...";
}

void TestCrvUi::showAvi()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    // Fails at once if an earlier test or row left an animation open, instead of confusing the
    // checks that follow.
    QVERIFY(!crv::ShowAviActive());
    crv::ActiveShowAvi(m_frame.Main(), kind);
    kvl::TBusyIndicator* shown = kvl::TBusyIndicator::Current();
    QVERIFY(shown);
    QVERIFY(shown->isVisible());
    QCOMPARE(shown->Text(), text);
    QCOMPARE(shown->Kind(), kind);
    // The animation's window belongs to the main form, so it stays above that form.
    QCOMPARE(shown->window()->parentWidget(), m_frame.Main());
    // The kind is kept as it was given, also for one that only has the general text.
    QCOMPARE(crv::ShowAviKind(), kind);
    QCOMPARE(kvl::Screen().Cursor(), kvl::crHourGlass);
    crv::DeactiveShowAvi();
    QVERIFY(!kvl::TBusyIndicator::Current());
    QVERIFY(!crv::ShowAviActive());
    QCOMPARE(kvl::Screen().Cursor(), kvl::crDefault);
    // A second close is harmless, so clean-up code may call it without asking first.
    crv::DeactiveShowAvi(); // nothing shows: nothing happens
}

void TestCrvUi::showAviNeverNested()
{
    // A second call replaces the one showing; one close closes it.
    crv::ActiveShowAvi(nullptr, 0);
    crv::ActiveShowAvi(nullptr, 6);
    // Neither call named an owner, yet the animation is found under the main form: that is the
    // fallback for nullptr. There is one of them, so the first was removed and not just covered.
    QCOMPARE(m_frame.Main()->findChildren<kvl::TBusyIndicator*>().size(), 1);
    QCOMPARE(kvl::TBusyIndicator::Current()->Text(), QStringLiteral("Buscando produtos..."));
    // Calls are not counted: two openings need one close, and the pointer goes back to the default
    // rather than to the hourglass of the first.
    crv::DeactiveShowAvi();
    QVERIFY(!kvl::TBusyIndicator::Current());
    QCOMPARE(kvl::Screen().Cursor(), kvl::crDefault);

    // A scope inside someone else's animation leaves it alone, on every path.
    crv::ActiveShowAvi(nullptr, 1);
    try {
        // An animation is already showing, so the scope takes no ownership. Its end, here through
        // the exception, must leave kind 1 in place and not kind 6.
        crv::TShowAviScope inner(6);
        throw kvl::EAbort();
    } catch (const kvl::EAbort&) {
    }
    QVERIFY(kvl::TBusyIndicator::Current());
    QCOMPARE(crv::ShowAviKind(), 1);
    crv::DeactiveShowAvi();

    // A scope of its own closes what it showed, also on a failure.
    try {
        // Nothing was showing, so this scope opened the animation and has to close it. Leaving by
        // an exception runs its destructor just as a normal exit does.
        crv::TShowAviScope own(0);
        QVERIFY(crv::ShowAviActive());
        throw kvl::EAbort();
    } catch (const kvl::EAbort&) {
    }
    QVERIFY(!crv::ShowAviActive());
    QVERIFY(!kvl::TBusyIndicator::Current());
    QCOMPARE(kvl::Screen().Cursor(), kvl::crDefault);
}

// The style follows what the button has to show: text only until there is an icon, icon only while
// there is no caption, and text under the icon once it has both.
void TestCrvUi::buttonFlat()
{
    crv::TButtonFlat button;
    QVERIFY(button.Flat());
    QCOMPARE(button.focusPolicy(), Qt::NoFocus);
    button.SetHint(QStringLiteral("Incluir"));
    QCOMPARE(button.toolTip(), QStringLiteral("Incluir"));
    // A button with just an icon has no text for a screen reader, so the hint serves as its name
    // until a caption is set. The caption then takes over, ampersand included.
    QCOMPARE(button.accessibleName(), QStringLiteral("Incluir"));
    QCOMPARE(button.toolButtonStyle(), Qt::ToolButtonTextOnly);
    button.SetIcon(kvl::ui::AppIcon(QStringLiteral("add")));
    QCOMPARE(button.toolButtonStyle(), Qt::ToolButtonIconOnly);
    button.SetCaption(QStringLiteral("&Incluir"));
    QCOMPARE(button.toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    QCOMPARE(button.accessibleName(), QStringLiteral("&Incluir"));

    int clicks = 0;
    button.OnClick = [&](QObject*) { ++clicks; };
    QTest::mouseClick(&button, Qt::LeftButton);
    // The second click meets a disabled button, so the count stays at 1.
    button.setEnabled(false);
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(clicks, 1);
}

// The widgets need a full QApplication, which this main creates. The moc include after it is
// required because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(TestCrvUi)
#include "tst_crv_ui.moc"
