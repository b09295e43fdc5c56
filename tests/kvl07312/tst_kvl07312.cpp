// "Consulta de Desconto" driven by keys against the real server: choosing the
// client, typing order lines, what each line shows, the keys of the grid, and
// that nothing the user does here changes the discount table.
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Buttonflat.h"
#include "modules/kvl07312/Cli_kvl07312.h"
#include "platform/data/clientdataset.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/edit.h"
#include "platform/ui/maskedit.h"
#include "tests/kvl07312/consultafixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <optional>

using namespace kvl;
using kvl::test::ConsultaFixture;
using Kind = kvl::ui::ScriptedInteraction::Kind;

namespace {

const QString kPadaria = QStringLiteral("11222333000181"); // client 1, the fixture's four rows
const QString kMercearia = QStringLiteral("12345678909");  // client 2, a person, no rows
const QString kPadariaNome = QStringLiteral("Padaria Pão Dourado");

enum Col { Linha, Codigo, Apresentacao, Nome, Desconto, Motivo, Regra, Grupo, ProdutoRegra };

const QString kDiscountRows =
    QStringLiteral("SELECT CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE, "
                   "VRPEPADESKVL FROM PADESCKVL ORDER BY CDCLIENTE, CDPADESCKVLV");

} // namespace

class TstKvl07312 : public QObject {
    Q_OBJECT
    std::unique_ptr<ConsultaFixture> f;
    TfrmConsultaDesc* form = nullptr;

    TDBGrid& Grid() const { return *form->dbgPadrao; }
    TDataSetState State() const { return form->cdsConsulta->State(); }
    QWidget* KeyTarget() const
    {
        QWidget* target = Grid().Editor() ? Grid().Editor() : reinterpret_cast<QWidget*>(Grid().View());
        if (auto* combo = qobject_cast<QComboBox*>(target); combo && combo->lineEdit())
            target = combo->lineEdit();
        return target;
    }
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(KeyTarget(), Qt::Key(key), mods);
        f->ProcessEvents();
    }
    void Type(const QString& text)
    {
        for (const QChar c : text) {
            if (c.unicode() < 0x80)
                QTest::keyClick(KeyTarget(), char(c.unicode()));
            else // Latin-1 letters have the key code of their capital letter
                QTest::sendKeyEvent(QTest::Click, KeyTarget(), Qt::Key(c.toUpper().unicode()), QString(c),
                                    Qt::NoModifier);
        }
        f->ProcessEvents();
    }
    QString Focus() const
    {
        if (form->medCdCliente->hasFocus())
            return "client";
        if (Grid().Focused())
            return "grid";
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName() : QStringLiteral("none");
    }
    // Types the number into the client field and leaves it with Tab.
    void ChooseClient(const QString& number)
    {
        form->medCdCliente->SetFocus();
        form->medCdCliente->selectAll();
        QTest::keyClick(form->medCdCliente, Qt::Key_Delete);
        QTest::keyClick(form->medCdCliente, Qt::Key_Home);
        QTest::keyClicks(form->medCdCliente, number);
        QTest::keyClick(form->medCdCliente, Qt::Key_Tab);
        f->ProcessEvents();
    }
    // A new line by keys only: Ins, the code (digits: the mask adds the
    // dots), Enter, the presentation, Enter.
    void TypeLine(const QString& digits, const QString& presentation)
    {
        Grid().SetFocus();
        Key(Qt::Key_Insert);
        QCOMPARE(State(), TDataSetState::dsInsert);
        QCOMPARE(Grid().SelectedIndex(), int(Codigo));
        Type(digits);
        Key(Qt::Key_Return);
        QCOMPARE(Grid().SelectedIndex(), int(Apresentacao));
        if (!presentation.isEmpty())
            Type(presentation);
        Key(Qt::Key_Return);
    }
    int Row(const QString& code) const
    {
        for (int r = 0; r < form->cdsConsulta->RecordCount(); ++r)
            if (Grid().CellText(r, Codigo) == code)
                return r;
        return -1;
    }
    QStringList Shown(int row) const
    {
        QStringList cells;
        for (int c = Linha; c <= ProdutoRegra; ++c)
            cells << Grid().CellText(row, c);
        return cells;
    }
    std::vector<QStringList> Stored() const { return f->Rows(kDiscountRows); }

private slots:
    void init()
    {
        QFETCH_GLOBAL(QString, engine);
        KVL_REQUIRE_ENGINE(engine);
        f = std::make_unique<ConsultaFixture>(engine);
        QVERIFY2(f->Ok(), qPrintable(f->Error()));
        form = &f->Open();
        QVERIFY(f->Errors().isEmpty());
    }
    void cleanup()
    {
        form = nullptr;
        f.reset();
    }
    void initTestCase_data() { kvl::test::AddEngineRows(); }

    // The client by registration number, or by the search on F4.
    void clientChosen_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::optional<int>>("pick"); // F4 in the field, that row picked
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("CNPJ") << kPadaria << std::optional<int>{} << kPadariaNome << "grid" << QStringList{};
        QTest::newRow("CPF") << kMercearia << std::optional<int>{} << "Mercearia da Conceição"
                             << "grid" << QStringList{};
        QTest::newRow("unknown number") << "99999999999" << std::optional<int>{} << ""
                                        << "client" << QStringList{"Cliente não cadastrado."};
        QTest::newRow("field left empty") << "" << std::optional<int>{} << ""
                                          << "client" << QStringList{"Cliente deve ser informado."};
        QTest::newRow("F4, second client picked") << "" << std::optional<int>{1} << "Mercearia da Conceição"
                                                  << "grid" << QStringList{};
    }
    void clientChosen()
    {
        QFETCH(QString, typed);
        QFETCH(std::optional<int>, pick);
        QFETCH(QString, name);
        QFETCH(QString, focus);
        QFETCH(QStringList, errors);
        QCOMPARE(Focus(), QString("client"));
        if (pick) {
            f->Answers().AnswerPick(pick);
            QTest::keyClick(form->medCdCliente, Qt::Key_F4);
            f->ProcessEvents();
            QCOMPARE(f->Answers().Texts(Kind::Pick), QStringList{"Cliente"});
            QCOMPARE(form->edtNmCliente->Text(), name);
            QTest::keyClick(form->medCdCliente, Qt::Key_Tab);
            f->ProcessEvents();
        } else {
            ChooseClient(typed);
        }
        QCOMPARE(f->Errors(), errors);
        QCOMPARE(form->edtNmCliente->Text(), name);
        QCOMPARE(Focus(), focus);
    }

    // Each line shows what the rule gives for client 1 (the fixture's rows,
    // and a product row for Acém "P" where the case adds it).
    void linePricedByTheRule_data()
    {
        QTest::addColumn<bool>("productRow");
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QString>("presentation"); // as typed; empty: the default
        QTest::addColumn<QStringList>("shown");    // from Código on
        const QString grupo = "0000000001";
        QTest::newRow("group row")
            << false << "1010010002"
            << ""
            << QStringList{
                   "1.01.001.0002", "Preparado", "Paleta Bovina kg", "10,00", "desconto do grupo", "0001",
                   grupo,           "*"};
        QTest::newRow("product row beats group row")
            << true << "1010010001"
            << ""
            << QStringList{"1.01.001.0001", "Preparado", "Acém Resfriado kg", "15,00", "desconto do produto",
                           "0005",          grupo,       "0000000003"};
        QTest::newRow("product row in its presentation")
            << false << "1010010001"
            << "C" << QStringList{"1.01.001.0001", "Crú", "Acém Resfriado kg", "12,50", "desconto do produto",
                                  "0002",          grupo, "0000000003"};
        QTest::newRow("no row in this presentation")
            << false << "1010010001"
            << "Desmontado"
            << QStringList{
                   "1.01.001.0001", "Desmontado", "Acém Resfriado kg", "0,00", "sem desconto", "", "", ""};
        QTest::newRow("outside the budget group") << false << "2010010001"
                                                  << "P" << QStringList{"2.01.001.0001",
                                                                        "Preparado",
                                                                        "Guaraná 2 L",
                                                                        "0,00",
                                                                        "fora do grupo do orçamento",
                                                                        "",
                                                                        "",
                                                                        ""};
        QTest::newRow("unknown product")
            << false << "9999999999"
            << "" << QStringList{"9.99.999.9999", "Preparado", "", "", "Produto não cadastrado.", "", "", ""};
    }
    void linePricedByTheRule()
    {
        QFETCH(bool, productRow);
        QFETCH(QString, digits);
        QFETCH(QString, presentation);
        QFETCH(QStringList, shown);
        if (productRow)
            f->Execute("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, "
                       "IDPADESCAPRE, VRPEPADESKVL) VALUES ('0000000001', '0005', '0000000001', "
                       "'0000000001', '0000000003', 'P', 15)");
        const auto before = Stored();
        ChooseClient(kPadaria);
        QCOMPARE(form->edtNmCliente->Text(), kPadariaNome);
        kvl::test::BusyWatch busy;
        TypeLine(digits, presentation);
        QCOMPARE(f->Errors(), QStringList{});
        QCOMPARE(State(), TDataSetState::dsBrowse);
        QCOMPARE(busy.Shown(), 1);
        QCOMPARE(form->cdsConsulta->RecordCount(), 1);
        QCOMPARE(Shown(0), QStringList{"1"} + shown);
        QCOMPARE(Stored(), before);
    }
};

QTEST_MAIN(TstKvl07312)
#include "tst_kvl07312.moc"
