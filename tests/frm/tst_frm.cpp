// The standard grid form base on a small derived form: toolbar states per
// data set state, handlers bound by name, the delete confirmation from every
// place that deletes, close and release, and the form's keys.
#include "host/crv/Buttonflat.h"
#include "host/crv/Crv_msg.h"
#include "host/frm/Frmpadrgrid.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/data/settings.h"
#include "platform/db/query.h"
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbnavigator.h"
#include "platform/ui/edit.h"
#include "platform/ui/interaction.h"
#include "platform/ui/panel.h"
#include "tests/support/uiframe.h"

#include <QAction>
#include <QPointer>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

using namespace kvl;
using kvl::test::UiFrame;
using Kind = ui::ScriptedInteraction::Kind;

namespace {

// A screen in small: a field above the grid, a client data set of codes and
// names, and overrides that log and call the base, as screens do.
class TestForm : public TfrmPadraoGrid {
public:
    // Keeps a reference to the log, so the list has to outlive the form: FormClose still writes to
    // it while the form is going away.
    explicit TestForm(QStringList& log) : m_log(log)
    {
        SetCaption("Teste");
        panTopo = new TPanel(this);
        panTopo->SetName("panTopo");
        // Together with the toolbar's 28 this puts the page with the grid at 28 + 33 = 61, the
        // number layout() checks.
        panTopo->SetHeight(33);
        panTopo->SetAlign(TAlign::alTop);
        // A place for the focus outside the grid, to tell the form's keys from the grid's own.
        edtOutro = new TEdit(panTopo);
        edtOutro->SetName("edtOutro");
        edtOutro->SetBounds(8, 6, 150, 21);
        edtOutro->SetAccessibleName("Outro");

        // The form is its parent, so the data set goes when the form does. It has its fields from
        // here on, but stays closed until Load().
        cds = new TClientDataSet(this);
        cds->setObjectName("cds");
        cds->AddStringField("CODIGO", 10).DisplayLabel = "Código";
        cds->AddStringField("NOME", 30).DisplayLabel = "Nome";
        // From here on the base's data source follows cds, so changes of its state reach
        // dtsPadraoStateChange().
        dtsPadrao->SetDataSet(cds);
        dbtNome->SetDataField("NOME");
    }

    // Starts over with the given number of rows: Load(3) gives the codes 1 to 3 with the names
    // "Linha 1" to "Linha 3" and stands on row 1. It can be called again on an open set, as
    // apply() does, and Load(0) leaves it open and empty.
    void Load(int rows)
    {
        cds->CreateDataSet();
        for (int i = 1; i <= rows; ++i) {
            cds->Append();
            cds->FieldByName("CODIGO").SetAsString(QString::number(i));
            cds->FieldByName("NOME").SetAsString(QString("Linha %1").arg(i));
            cds->Post();
        }
        // Makes the appended rows the original data, so they do not count as changes still waiting
        // to be applied.
        cds->MergeChangeLog();
        cds->First();
    }

    void FormCreate(QObject* Sender) override
    {
        TfrmPadraoGrid::FormCreate(Sender);
        m_log << "create";
    }
    // Logged before the base runs. closeWithPendingRow() uses this: with no "close" in the log,
    // the form was held back before its close handler was reached.
    void FormClose(QObject* Sender, TCloseAction& Action) override
    {
        m_log << "close";
        TfrmPadraoGrid::FormClose(Sender, Action);
    }
    // The logged name shows who sent the event: the data source, "state:dtsPadrao", and not the
    // data set behind it.
    void dtsPadraoStateChange(QObject* Sender) override
    {
        TfrmPadraoGrid::dtsPadraoStateChange(Sender);
        m_log << "state:" + Sender->objectName();
    }
    // The one override that can leave the base out, by replaceIncluir, to show that a derived form
    // may replace a button's work entirely.
    void sbtIncluirClick(QObject* Sender) override
    {
        around("incluir", Sender, replaceIncluir, [&] { TfrmPadraoGrid::sbtIncluirClick(Sender); });
    }
    void sbtAlterarClick(QObject* Sender) override
    {
        around("alterar", Sender, false, [&] { TfrmPadraoGrid::sbtAlterarClick(Sender); });
    }
    void sbtExcluirClick(QObject* Sender) override
    {
        around("excluir", Sender, false, [&] { TfrmPadraoGrid::sbtExcluirClick(Sender); });
    }
    void sbtCancelarClick(QObject* Sender) override
    {
        around("cancelar", Sender, false, [&] { TfrmPadraoGrid::sbtCancelarClick(Sender); });
    }
    void sbtVerificarClick(QObject* Sender) override
    {
        around("verificar", Sender, false, [&] { TfrmPadraoGrid::sbtVerificarClick(Sender); });
    }

    TPanel* panTopo;
    TEdit* edtOutro;
    TClientDataSet* cds;
    bool replaceIncluir = false; // the override alone, without the base

private:
    // Wraps a base handler between two log entries, such as "excluir:antes:sbtExcluir" and
    // "excluir:depois". The second is written only if the base returns normally; when it aborts
    // with an exception the entry is missing, and deleteAsks() relies on that.
    template <class Base> void around(const QString& name, QObject* Sender, bool replace, Base base)
    {
        m_log << name + ":antes:" + (Sender ? Sender->objectName() : QString());
        if (!replace)
            base();
        m_log << name + ":depois";
    }

    QStringList& m_log;
};

// The situations apply() can bring the form into. Each starts from what init() leaves: three rows,
// the first one current, nothing being edited.
enum class Setup { NoDataSet, Closed, BrowseEmpty, BrowseRows, Edit, Insert, DeletedLast, EditorOpen };

struct Enabled {
    bool incluir, alterar, excluir, cancelar, verificar;
};

} // namespace

// Lets Setup be a column type in the data tables. The macro specializes a Qt template, so it has
// to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Setup)

class TstFrm : public QObject {
    Q_OBJECT

    UiFrame m_frame;
    // Made anew for each test, so questions, errors and prepared answers do not carry over to the
    // next.
    std::unique_ptr<ui::ScriptedInteraction> m_answers;
    QStringList m_log;
    // Null once a test has let the form release itself; cleanup() then leaves it alone.
    TestForm* m_form = nullptr;

    // The log is handed on to the constructor by reference. A test that opens a second form gives
    // it a list of its own, to tell the two apart.
    TestForm* openForm(QStringList& log)
    {
        auto* form = Application().CreateForm<TestForm>(log);
        form->Show();
        return form;
    }

    void apply(Setup setup)
    {
        switch (setup) {
        case Setup::NoDataSet:
            m_form->dtsPadrao->SetDataSet(nullptr);
            break;
        case Setup::Closed:
            m_form->cds->Close();
            break;
        case Setup::BrowseEmpty:
            m_form->Load(0);
            break;
        // Nothing to do: init() has already loaded three rows.
        case Setup::BrowseRows:
            break;
        case Setup::Edit:
            m_form->cds->Edit();
            break;
        case Setup::Insert:
            m_form->cds->Insert();
            break;
        // Ends as empty as BrowseEmpty, but by way of a deletion: the set returns to browsing with
        // no row left, and the buttons have to notice that too. Delete() is called on the data set
        // itself, so no question is asked.
        case Setup::DeletedLast:
            m_form->Load(1);
            m_form->cds->Delete();
            break;
        case Setup::EditorOpen:
            m_form->cds->Edit(); // as typing into a cell does
            m_form->dbgPadrao->SetFocus();
            // The grid needs the focus and a data set in edit state before its cell editor is
            // opened. Editor() is checked because later steps send keys straight to it.
            m_form->dbgPadrao->SetEditorMode(true);
            QVERIFY(m_form->dbgPadrao->Editor());
            break;
        }
    }

    // The form's keys are actions on the form itself, so they are found by their shortcut. Gives
    // null when no action has that key.
    QAction* keyAction(const QKeySequence& key) const
    {
        for (QAction* action : m_form->actions())
            if (action->shortcut() == key)
                return action;
        return nullptr;
    }

private slots:
    void initTestCase() { QVERIFY(m_frame.Open({1000, 700})); }

    void cleanupTestCase() { m_frame.Close(); }

    // Each test gets its own form with three rows. The log is emptied again at the end, because
    // creating the form and loading it write entries that the tests do not want to see.
    void init()
    {
        m_answers = std::make_unique<ui::ScriptedInteraction>();
        m_log.clear();
        m_form = openForm(m_log);
        m_form->Load(3);
        m_log.clear();
    }

    void cleanup()
    {
        if (m_form) {
            if (m_form->cds->State() != TDataSetState::dsInactive)
                m_form->cds->Close(); // no question at close
            // Deletes the window around the form, and the form with it. The answers go after it,
            // so that a question raised on the way out would still be caught.
            delete m_form->Window();
        }
        m_form = nullptr;
        m_answers.reset();
    }

    // The layout a screen builds on: toolbar on top, its own panel below it,
    // the page with the grid in the rest, the navigator at the bottom.
    void layout()
    {
        const int width = m_form->width();
        QCOMPARE(m_form->panMenu->geometry(), QRect(0, 0, width, Scaled(28)));
        QCOMPARE(m_form->panTopo->y(), Scaled(28));
        // 28 for the toolbar plus 33 for the derived form's panel, scaled as one number.
        QCOMPARE(m_form->pgcPadrao->y(), Scaled(61));
        QCOMPARE(m_form->pgcPadrao->width(), width);
        // QRect's bottom() is the last row inside the rectangle, so 1 is added to get where the
        // neighbour starts: a panel at 0 with height 28 has its bottom at 27.
        QCOMPARE(m_form->pgcPadrao->geometry().bottom() + 1, m_form->panNavigator->y());
        QCOMPARE(m_form->panNavigator->geometry().bottom() + 1, m_form->height());
        QCOMPARE(m_form->panNavigator->height(), Scaled(37));
        QCOMPARE(m_form->sbtIncluir->size(), QSize(Scaled(25), Scaled(25)));
        QVERIFY(m_form->sbtSair->geometry().right() < m_form->lblCodTela->x());
        // Both sides are last columns inside their rectangles, so here they are compared without
        // adding 1.
        QCOMPARE(m_form->lblCodTela->geometry().right(), m_form->panMenu->contentsRect().right());
        // The grid fills its page; the navigator ends inside its panel.
        QVERIFY(m_form->dbgPadrao->isVisible());
        // The 16 leaves room for the frame and margins of the page around the grid.
        QVERIFY(m_form->dbgPadrao->width() >= width - Scaled(16));
        QVERIFY(m_form->dbgPadrao->height() >= m_form->pgcPadrao->height() - Scaled(16));
        QVERIFY(m_form->dbnPadrao->geometry().right() < m_form->panNavigator->width());
        QVERIFY(m_form->dbtNome->geometry().right() < m_form->dbnPadrao->x());
        QCOMPARE(m_form->sbtIncluir->accessibleName(), QString("Incluir"));
        QCOMPARE(m_form->sbtExcluir->toolTip(), QString("Excluir (Ctrl+Del)"));
    }

    void toolbarStates_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<bool>("incluir");
        QTest::addColumn<bool>("alterar");
        QTest::addColumn<bool>("excluir");
        QTest::addColumn<bool>("cancelar");
        QTest::addColumn<bool>("verificar");
        // Only the check button stays on without a data set; the state test for it is whether
        // something is being edited, not whether there are rows.
        QTest::newRow("no data set") << Setup::NoDataSet << false << false << false << false << true;
        QTest::newRow("closed") << Setup::Closed << false << false << false << false << true;
        QTest::newRow("browse, empty") << Setup::BrowseEmpty << true << false << false << false << true;
        // Changing and deleting need a current row, so these two separate this row of the table
        // from the empty one, where only inserting is possible.
        QTest::newRow("browse, rows") << Setup::BrowseRows << true << true << true << false << true;
        // While a row is being edited or inserted, cancel is the one button of the five left on.
        QTest::newRow("edit") << Setup::Edit << false << false << false << true << false;
        QTest::newRow("insert") << Setup::Insert << false << false << false << true << false;
        QTest::newRow("last row deleted") << Setup::DeletedLast << true << false << false << false << true;
    }

    void toolbarStates()
    {
        QFETCH(Setup, setup);
        apply(setup);
        QFETCH(bool, incluir);
        QFETCH(bool, alterar);
        QFETCH(bool, excluir);
        QFETCH(bool, cancelar);
        QFETCH(bool, verificar);
        QCOMPARE(m_form->sbtIncluir->isEnabled(), incluir);
        QCOMPARE(m_form->sbtAlterar->isEnabled(), alterar);
        QCOMPARE(m_form->sbtExcluir->isEnabled(), excluir);
        QCOMPARE(m_form->sbtCancelar->isEnabled(), cancelar);
        QCOMPARE(m_form->sbtVerificar->isEnabled(), verificar);
        // The form's keys follow their buttons.
        QCOMPARE(keyAction(QKeySequence(Qt::Key_Insert))->isEnabled(), incluir);
        QCOMPARE(keyAction(QKeySequence(Qt::Key_F2))->isEnabled(), alterar);
        QCOMPARE(keyAction(QKeySequence(Qt::CTRL | Qt::Key_Delete))->isEnabled(), excluir);
        QCOMPARE(keyAction(QKeySequence(Qt::Key_Escape))->isEnabled(), cancelar);
        QCOMPARE(keyAction(QKeySequence(Qt::Key_F5))->isEnabled(), verificar);
    }

    // A print button the derived form disabled stays disabled through every state.
    void printButtonKeepsDerivedState()
    {
        // The steps below go through edit, browse, closed and browse with rows again. Each change
        // runs the base's state handler, which must leave this button alone.
        m_form->sbtImprimir->SetEnabled(false);
        m_form->cds->Edit();
        m_form->cds->Cancel();
        m_form->cds->Close();
        m_form->Load(2);
        QVERIFY(!m_form->sbtImprimir->isEnabled());
    }

    void handlersByName_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<TDataSetState>("state");
        QTest::addColumn<int>("rows");
        const QStringList stateChange{"state:dtsPadrao"};
        // The state entry stands between the two others, so the change happens inside the base's
        // handler. The row count is 4 because the row being inserted is counted before it is
        // posted.
        QTest::newRow("incluir") << "sbtIncluir" << Setup::BrowseRows << false
                                 << QStringList{"incluir:antes:sbtIncluir", "state:dtsPadrao",
                                                "incluir:depois"}
                                 << TDataSetState::dsInsert << 4;
        // Without the base there is no state entry, the set keeps browsing and the three rows stay
        // three.
        QTest::newRow("incluir replaced")
            << "sbtIncluir" << Setup::BrowseRows << true
            << QStringList{"incluir:antes:sbtIncluir", "incluir:depois"} << TDataSetState::dsBrowse << 3;
        QTest::newRow("alterar") << "sbtAlterar" << Setup::BrowseRows << false
                                 << QStringList{"alterar:antes:sbtAlterar", "state:dtsPadrao",
                                                "alterar:depois"}
                                 << TDataSetState::dsEdit << 3;
        QTest::newRow("cancelar") << "sbtCancelar" << Setup::Edit << false
                                  << QStringList{"cancelar:antes:sbtCancelar", "state:dtsPadrao",
                                                 "cancelar:depois"}
                                  << TDataSetState::dsBrowse << 3;
        // The rows of a client data set are its form's: the base keeps them.
        QTest::newRow("verificar, client data set")
            << "sbtVerificar" << Setup::BrowseRows << false
            << QStringList{"verificar:antes:sbtVerificar", "verificar:depois"} << TDataSetState::dsBrowse
            << 3;
    }

    void handlersByName()
    {
        QFETCH(QString, button);
        QFETCH(Setup, setup);
        QFETCH(bool, replace);
        QFETCH(QStringList, log);
        QFETCH(TDataSetState, state);
        QFETCH(int, rows);
        apply(setup);
        // Gives cancel something to undo: the name has to be "Linha 1" again at the end.
        if (setup == Setup::Edit)
            m_form->cds->FieldByName("NOME").SetAsString("mudado");
        m_form->replaceIncluir = replace;
        // Cleared after the setup, since Edit() has already logged a state change of its own.
        m_log.clear();
        // Looked up by object name, the same name that ties the button to its handler.
        auto* target = m_form->findChild<crv::TButtonFlat*>(button);
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton);
        QCOMPARE(m_log, log);
        QCOMPARE(m_form->cds->State(), state);
        QCOMPARE(m_form->cds->RecordCount(), rows);
        QCOMPARE(m_answers->Count(Kind::Error), 0);
        // After an insert or edit the user can type at once: the handler moves the focus from the
        // button to the grid.
        if (state == TDataSetState::dsInsert || state == TDataSetState::dsEdit)
            QVERIFY(m_form->dbgPadrao->Focused());
        if (button == "sbtCancelar")
            QCOMPARE(m_form->cds->FieldByName("NOME").AsString(), QString("Linha 1"));
    }

    // Uses a form and a log of its own. The list is declared first, so it is still there when the
    // form writes to it.
    void createAndClose()
    {
        QStringList log;
        QPointer<TestForm> form = openForm(log);
        QCOMPARE(log, QStringList{"create"});
        form->Close();
        QCOMPARE(log, (QStringList{"create", "close"}));
        // The release happens later, from the event loop, so the test has to let events run before
        // the pointer turns null.
        QTRY_VERIFY(form.isNull()); // released
    }

    void closeWithPendingRow_data()
    {
        QTest::addColumn<bool>("modified");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("closed");
        // An edit without a changed field loses nothing, so there is no question and the prepared
        // answer stays unused.
        QTest::newRow("untouched edit closes") << false << false << 0 << true;
        QTest::newRow("changed, no: stays with the change") << true << false << 1 << false;
        QTest::newRow("changed, yes: closes") << true << true << 1 << true;
    }

    void closeWithPendingRow()
    {
        QFETCH(bool, modified);
        QFETCH(bool, answer);
        QFETCH(int, questions);
        QFETCH(bool, closed);
        m_form->cds->Edit();
        if (modified)
            m_form->cds->FieldByName("NOME").SetAsString("mudado");
        // Given in advance, because the question is asked and answered inside Close().
        m_answers->AnswerConfirm(answer);
        // Watches the form without owning it. After a release m_form would point to freed memory,
        // so the checks go through this pointer and m_form is cleared for cleanup().
        QPointer<TestForm> form = m_form;
        form->Close();
        QCOMPARE(m_answers->Count(Kind::Confirm), questions);
        if (closed) {
            QTRY_VERIFY(form.isNull());
            m_form = nullptr;
        } else {
            // Lets pending events run first: a release that was wrongly posted would otherwise
            // take place only after the check below.
            QTest::qWait(10);
            QVERIFY(!form.isNull());
            QCOMPARE(form->cds->State(), TDataSetState::dsEdit);
            QCOMPARE(form->cds->FieldByName("NOME").AsString(), QString("mudado"));
            QVERIFY(!m_log.contains("close"));
        }
    }

    // The same deletion from six places. "button" separates the ways that run sbtExcluirClick()
    // from those where the grid or the navigator deletes by itself; the question is the same for
    // both.
    void deleteAsks_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("catalogue");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("button"); // the derived form's delete button steps run
        const QString standard = "Confirma exclusão?";
        QTest::newRow("button, no") << "button"
                                    << "" << false << standard << true;
        QTest::newRow("button, yes") << "button"
                                     << "" << true << standard << true;
        // A catalogue line is a key, a bar and a text. The text under EXCL takes the place of the
        // standard question.
        QTest::newRow("button, catalogue text")
            << "button"
            << "EXCL|Apagar esta linha?" << true << "Apagar esta linha?" << true;
        QTest::newRow("Ctrl+Del in the grid, no") << "grid key"
                                                  << "" << false << standard << false;
        QTest::newRow("Ctrl+Del in the grid, yes") << "grid key"
                                                   << "" << true << standard << false;
        QTest::newRow("Ctrl+Del in the cell editor, yes") << "editor key"
                                                          << "" << true << standard << false;
        // Outside the grid Ctrl+Del is the delete button's key.
        QTest::newRow("Ctrl+Del in another field, yes") << "field key"
                                                        << "" << true << standard << true;
        QTest::newRow("navigator, no") << "navigator"
                                       << "" << false << standard << false;
        QTest::newRow("navigator, yes") << "navigator"
                                        << "Excl|Confirma exclusão?" << true << standard << false;
    }

    void deleteAsks()
    {
        QFETCH(QString, from);
        QFETCH(QString, catalogue);
        QFETCH(bool, answer);
        QFETCH(QString, question);
        QFETCH(bool, button);
        // The first line has a different key, so the text has to be found by its key and not by
        // its position.
        if (!catalogue.isEmpty())
            m_form->msgPadrao->Lines = QStringList{"Outra|texto", catalogue};
        // Standing on the middle row shows that the current row is the one deleted: codes 1 and 3
        // are left, while deleting the first would leave 2 and 3.
        m_form->cds->Next(); // row 2
        if (from == "editor key")
            apply(Setup::EditorOpen);
        m_log.clear();
        m_answers->AnswerConfirm(answer);
        if (from == "button") {
            QTest::mouseClick(m_form->sbtExcluir, Qt::LeftButton);
        } else if (from == "grid key") {
            m_form->dbgPadrao->SetFocus();
            // Sent to the view inside the grid, the widget that really gets the keys, and not to
            // the grid around it.
            QTest::keyClick(m_form->dbgPadrao->View(), Qt::Key_Delete, Qt::ControlModifier);
        } else if (from == "editor key") {
            QTest::keyClick(m_form->dbgPadrao->Editor(), Qt::Key_Delete, Qt::ControlModifier);
        } else if (from == "field key") {
            m_form->edtOutro->SetFocus();
            QTest::keyClick(m_form->edtOutro, Qt::Key_Delete, Qt::ControlModifier);
        } else {
            QTest::mouseClick(m_form->dbnPadrao->Button(TNavigateBtn::nbDelete), Qt::LeftButton);
        }
        // Compares the whole list, so it also fails when the question is asked twice, once by the
        // key and once by the button.
        QCOMPARE(m_answers->Texts(Kind::Confirm), QStringList{question});
        QCOMPARE(m_answers->Count(Kind::Error), 0);
        QCOMPARE(m_form->cds->RecordCount(), answer ? 2 : 3);
        // "Não" is the silent abort: the derived form's later steps do not run.
        QCOMPARE(m_log.contains("excluir:depois"), button && answer);
        // Counts the start of the button's handler: once for the button and its key in another
        // field, whatever the answer, and not at all for the grid and the navigator.
        QCOMPARE(m_log.filter("excluir:antes").size(), button ? 1 : 0);
        QStringList codes;
        for (m_form->cds->First(); !m_form->cds->Eof(); m_form->cds->Next())
            codes << m_form->cds->FieldByName("CODIGO").AsString();
        QCOMPARE(codes, answer ? QStringList({"1", "3"}) : QStringList({"1", "2", "3"}));
    }

    void keys_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<int>("runs");
        QTest::addColumn<TDataSetState>("state");
        QTest::addColumn<int>("rows");
        const int none = Qt::NoModifier;
        using S = TDataSetState;
        QTest::newRow("F5 in the grid")
            << Setup::BrowseRows << "grid" << int(Qt::Key_F5) << none << "verificar" << 1 << S::dsBrowse << 3;
        QTest::newRow("F5 in another field") << Setup::BrowseRows << "field" << int(Qt::Key_F5) << none
                                             << "verificar" << 1 << S::dsBrowse << 3;
        // The check button is off during an edit and its key with it, so the handler does not run
        // and the edit stays open.
        QTest::newRow("F5 while editing")
            << Setup::Edit << "grid" << int(Qt::Key_F5) << none << "verificar" << 0 << S::dsEdit << 3;
        // The grid's own Ins does not insert a second row.
        QTest::newRow("Ins in the grid") << Setup::BrowseRows << "grid" << int(Qt::Key_Insert) << none
                                         << "incluir" << 1 << S::dsInsert << 4;
        QTest::newRow("Ins in another field") << Setup::BrowseRows << "field" << int(Qt::Key_Insert) << none
                                              << "incluir" << 1 << S::dsInsert << 4;
        QTest::newRow("F2 in the grid")
            << Setup::BrowseRows << "grid" << int(Qt::Key_F2) << none << "alterar" << 1 << S::dsEdit << 3;
        // Enter does the work of F2 while browsing. In an edit it must not start the handler
        // again, as the next row checks.
        QTest::newRow("Enter in the grid")
            << Setup::BrowseRows << "grid" << int(Qt::Key_Return) << none << "alterar" << 1 << S::dsEdit << 3;
        QTest::newRow("Enter in the grid while editing")
            << Setup::Edit << "grid" << int(Qt::Key_Return) << none << "alterar" << 0 << S::dsEdit << 3;
        QTest::newRow("Esc while editing")
            << Setup::Edit << "grid" << int(Qt::Key_Escape) << none << "cancelar" << 1 << S::dsBrowse << 3;
        // Cancelling the insert drops the new row, so the count goes from 4 back to 3.
        QTest::newRow("Esc while inserting")
            << Setup::Insert << "field" << int(Qt::Key_Escape) << none << "cancelar" << 1 << S::dsBrowse << 3;
        // An open cell editor keeps its Esc: it drops the typing, not the row.
        QTest::newRow("Esc in the cell editor") << Setup::EditorOpen << "editor" << int(Qt::Key_Escape)
                                                << none << "cancelar" << 0 << S::dsEdit << 3;
        // The grid's delete: nothing to delete, nothing asked, no button steps.
        QTest::newRow("Ctrl+Del, no row") << Setup::BrowseEmpty << "grid" << int(Qt::Key_Delete)
                                          << int(Qt::ControlModifier) << "excluir" << 0 << S::dsBrowse << 0;
    }

    void keys()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, handler);
        QFETCH(int, runs);
        QFETCH(TDataSetState, state);
        QFETCH(int, rows);
        // Set before the setup, because EditorOpen moves the focus itself; its rows use "editor",
        // which neither branch handles.
        if (focus == "grid")
            m_form->dbgPadrao->SetFocus();
        else if (focus == "field")
            m_form->edtOutro->SetFocus();
        apply(setup);
        m_log.clear();
        // The branches give pointers to different widget classes; the cast gives the expression
        // QWidget* as its common type.
        QWidget* target = focus == "grid"    ? m_form->dbgPadrao->View()
                          : focus == "field" ? static_cast<QWidget*>(m_form->edtOutro)
                                             : m_form->dbgPadrao->Editor();
        QVERIFY(target);
        // keyClick() sends to the widget it is given, focused or not, while shortcuts go by the
        // focus. Without this check a result could come from a situation no user can be in.
        QVERIFY(target->hasFocus());
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(m_log.filter(handler + ":antes").size(), runs);
        QCOMPARE(m_form->cds->State(), state);
        QCOMPARE(m_form->cds->RecordCount(), rows);
        QCOMPARE(m_answers->Count(Kind::Error), 0);
        // Holds for every row, also the delete without a row: there must be no question when there
        // is nothing to delete.
        QCOMPARE(m_answers->Count(Kind::Confirm), 0);
    }

    // Two forms open: a key reaches only the form that has the focus.
    void keysStayInTheirForm()
    {
        QStringList otherLog;
        TestForm* other = openForm(otherLog);
        other->Load(2);
        otherLog.clear();
        other->dbgPadrao->SetFocus();
        // The focus may arrive only after some events have run, so this waits for it instead of
        // asking once.
        QTRY_VERIFY(other->dbgPadrao->View()->hasFocus());
        QTest::keyClick(other->dbgPadrao->View(), Qt::Key_F5);
        QCOMPARE(otherLog.filter("verificar:antes").size(), 1);
        QCOMPARE(m_log.filter("verificar:antes").size(), 0);
        other->cds->Close();
        // Deleted before the function ends, because the form writes to otherLog, which is a local
        // here.
        delete other->Window();
    }

    // The base's refresh of a query: read again, on the same row number.
    void refreshReadsQueryAgain()
    {
        QTemporaryDir dir;
        DatabaseSettings settings;
        settings.Driver = "sqlite3";
        settings.Name = dir.filePath("frm.db");
        db::Session session(settings, db::Session::OpenMode::Create);
        session.Execute("CREATE TABLE ITEM (CODIGO varchar(10), NOME varchar(30))");
        // Code 2 is left out, so a row added later falls in the middle of the order and not at its
        // end.
        session.Execute("INSERT INTO ITEM VALUES ('1', 'um'), ('3', 'tres'), ('4', 'quatro')");
        db::TQuery query(session);
        query.SQL = QStringList{"SELECT CODIGO, NOME FROM ITEM ORDER BY CODIGO"};
        m_form->dtsPadrao->SetDataSet(&query);
        query.Open();
        query.Next();
        QCOMPARE(query.RecNo(), 2);
        // Inserted behind the query's back: it goes on showing three rows until it is read again.
        session.Execute("INSERT INTO ITEM VALUES ('2', 'dois')");
        m_form->dbgPadrao->SetFocus();
        QTest::keyClick(m_form->dbgPadrao->View(), Qt::Key_F5);
        QCOMPARE(query.RecordCount(), 4);
        // The place is kept by number, not by key. Before F5 row 2 was code 3; with code 2 added,
        // row 2 is now "dois".
        QCOMPARE(query.RecNo(), 2);
        QCOMPARE(query.FieldByName("NOME").AsString(), QString("dois"));
        // Gives the form its own data set back before the query, a local, is destroyed; the data
        // source must not be left pointing to it.
        m_form->dtsPadrao->SetDataSet(m_form->cds);
    }
};

// Creates the Qt application before the test object, so init() can open forms. The moc include
// below is needed because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TstFrm)
#include "tst_frm.moc"
