// Row checks and saving, driven as the user drives them, against the real
// server and a fixture database that is read back after every save.
#include "tests/screen/screenfixture.h"

#include "host/crv/Showavi.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbnavigator.h"
#include "screen/Cli_kvl07310.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <algorithm>

using namespace kvl;
using kvl::test::AviWatch;
using kvl::test::ScreenFixture;
using Kind = kvl::ui::ScriptedInteraction::Kind;

namespace {

const QString kCliente = "0000000001";
const QString kSubGrNaoCad = "Grupo não cadastrado.";
const QString kProdNaoCadGr = "Grupo não pode ser alterado pois o produto não pertence ao grupo informado.";
const QString kProdNaoCad = "Produto não cadastrado.";
const QString kVrNaoInf = "Percentual do desconto deve ser informado.";
const QString kVrNegat = "Desconto deve ser maior ou igual a zero.";
const QString kVrMax = "O desconto não pode ser superior a 100.";
const QString kJaCad = "Já existe um desconto cadastrado para o cliente, grupo , produto e apresentação informados.";
const QString kSubTemProd = "Grupo não pode ser apagado. Existe produto cadastrado.";
const QString kAlterado = "O desconto foi alterado ou excluído por outro usuário. Recarregue a lista.";

// What the calls of one step cost the server: method -> count.
struct Calls {
    QStringList before;
    int operator()(const QStringList& now, const QString& method) const
    {
        return int(now.count(method) - before.count(method));
    }
};

} // namespace

class TstScreenRows : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    TfrmParamDesc* form = nullptr;

    // The screen on client 1 and its four rows, the server logging its calls.
    bool start(const QString& engine = QStringLiteral("sqlite3"), const QString& client = "11222333000181")
    {
        f = std::make_unique<ScreenFixture>(engine, QStringList{"--verbose"});
        if (!f->Ok())
            return false;
        form = &f->Open();
        return f->SelectClient(client);
    }

    TDBGrid& grid() const { return *form->dbgPadrao; }
    TClientDataSet& rows() const { return *form->cdsParamDesc; }
    QString selected() const { return grid().SelectedField() ? grid().SelectedField()->FieldName() : QString(); }

    // Keys go where the focus is, as the user's do.
    static void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        QVERIFY(target);
        QTest::keyClick(target, k, mods);
    }
    static void type(const QString& text)
    {
        QWidget* target = QApplication::focusWidget();
        QVERIFY(target);
        QTest::keyClicks(target, text);
    }

    // Goes to the row with the discount code, as the grid does.
    void goToRow(const QString& code)
    {
        for (int r = 0; r < rows().RecordCount(); ++r) {
            TDataSet::ActiveRowScope scope(rows(), r);
            if (form->cdsParamDescCDPADESCKVLV->AsString() == code) {
                rows().SetRecNo(r + 1);
                return;
            }
        }
        QFAIL(qPrintable("no row " + code));
    }

    // Puts the cell of field on the current row, replaces what it shows with
    // text by typing, and leaves the editor open. The column is selected the
    // way a click on its cell selects it, but without leaving the column the
    // grid was in: only the post's checks run.
    void typeCell(TField& field, const QString& text)
    {
        grid().SetFocus();
        grid().SetSelectedField(&field);
        QCOMPARE(selected(), field.FieldName());
        key(Qt::Key_F2);
        QWidget* editor = grid().Editor();
        QVERIFY2(editor, qPrintable(field.FieldName()));
        QVERIFY(editor->hasFocus() || editor->isAncestorOf(QApplication::focusWidget()));
        key(Qt::Key_A, Qt::ControlModifier);
        key(Qt::Key_Delete);
        key(Qt::Key_Home);
        type(text);
    }

    // The user's ways of posting the open row.
    void postByNavigator() { form->dbnPadrao->Button(TNavigateBtn::nbPost)->click(); }

    // Client 1's rows as the database holds them: code, subgroup, product id,
    // presentation, percentage; by code.
    std::vector<QStringList> stored(const QString& client = kCliente) const
    {
        return f->Rows("SELECT CDPADESCKVLV, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL FROM PADESCKVL"
                       " WHERE CDCLIENTE = '" +
                       client + "' ORDER BY CDPADESCKVLV");
    }
    // The grid's rows in the same form and order.
    std::vector<QStringList> shown() const
    {
        std::vector<QStringList> out;
        for (int r = 0; r < rows().RecordCount(); ++r) {
            TDataSet::ActiveRowScope scope(rows(), r);
            out.push_back({form->cdsParamDescCDPADESCKVLV->AsString(), form->cdsParamDescCDSUBGRPROD->AsString(),
                           form->cdsParamDescCDPRODUTO->AsString(), form->cdsParamDescIDPADESCAPRE->AsString(),
                           QString::number(form->cdsParamDescVRPEPADESKVL->AsFloat())});
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<QStringList> fixtureRows() const
    {
        return {{"0001", "0000000001", "*", "P", "10"},
                {"0002", "0000000001", "0000000003", "C", "12.5"},
                {"0003", "0000000002", "0000000005", "D", "5"},
                {"0004", "0000000003", "0000000007", "P", "100"}};
    }
    static std::vector<QStringList> asShown(std::vector<QStringList> db)
    {
        for (QStringList& r : db)
            r[4] = QString::number(r[4].toDouble());
        return db;
    }

    // A new row, begun from the toolbar as the user begins it: the group
    // column takes the focus.
    void insertRow()
    {
        form->sbtIncluir->click();
        QCOMPARE(rows().State(), TDataSetState::dsInsert);
        QCOMPARE(selected(), QString("CDSUBGRPROD"));
        QVERIFY(grid().View()->hasFocus());
    }

private slots:
    void cleanup()
    {
        form = nullptr;
        f.reset();
    }

    void percentageBounds_data()
    {
        QTest::addColumn<bool>("inGrid");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<double>("storedValue");
        const struct {
            const char* name;
            const char* typed;
            QString refusal;
            double value;
        } cases[] = {{"0", "0", {}, 0.0},           {"100", "100", {}, 100.0},      {"-0,01", "-0,01", kVrNegat, 0},
                     {"100,01", "100,01", kVrMax, 0}, {"12,5", "12,5", {}, 12.5}, {"empty", "", kVrNaoInf, 0}};
        for (const auto& c : cases) {
            QTest::addRow("grid, %s", c.name) << true << QString(c.typed) << c.refusal << c.value;
            QTest::addRow("field text, %s", c.name) << false << QString(c.typed) << c.refusal << c.value;
        }
    }
    void percentageBounds()
    {
        QFETCH(bool, inGrid);
        QFETCH(QString, typed);
        QFETCH(QString, refusal);
        QFETCH(double, storedValue);
        QVERIFY2(start(), qPrintable(f->Error()));
        insertRow();
        type("4"); // "Temperos e Condimentos": no row of the client has it
        key(Qt::Key_Tab);
        QCOMPARE(form->cdsParamDescNMSUBGRPROD->AsString(), QString("Temperos e Condimentos"));
        QCOMPARE(selected(), QString("CDARVPROD"));

        QString focusedWhileShown;
        f->Answers().WhileShown = [&](const ui::ScriptedInteraction::Message&) { focusedWhileShown = selected(); };
        AviWatch avi;
        if (inGrid) {
            typeCell(*form->cdsParamDescVRPEPADESKVL, typed);
            key(Qt::Key_Return); // the last column: posts
        } else {
            // Typed into the field from elsewhere: the check moves the focus itself.
            form->cdsParamDescVRPEPADESKVL->SetText(typed);
            QCOMPARE(selected(), QString("CDARVPROD"));
            postByNavigator();
        }
        QVERIFY(!crv::ShowAviActive());
        if (refusal.isEmpty()) {
            QVERIFY2(f->Errors().isEmpty(), qPrintable(f->Errors().join('\n')));
            QCOMPARE(rows().State(), TDataSetState::dsBrowse);
            const auto db = stored();
            QCOMPARE(int(db.size()), 5);
            QCOMPARE(db.back(), (QStringList{"0005", "0000000004", "*", "", QString::number(storedValue)}));
            QCOMPARE(shown(), asShown(db));
        } else {
            QCOMPARE(f->Errors(), QStringList{refusal});
            QCOMPARE(focusedWhileShown, QString("VRPEPADESKVL")); // focused before the message
            QCOMPARE(selected(), QString("VRPEPADESKVL"));
            QVERIFY(grid().isAncestorOf(QApplication::focusWidget()));
            QCOMPARE(rows().State(), TDataSetState::dsInsert);
            QCOMPARE(form->cdsParamDescCDSUBGRPROD->AsString(), QString("0000000004"));
            QCOMPARE(stored(), fixtureRows());
            QCOMPARE(avi.Shown(), 0); // no check reached the server
        }
    }
};

QTEST_MAIN(TstScreenRows)
#include "tst_screen_rows.moc"
