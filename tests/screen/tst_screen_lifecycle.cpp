// Opening, activating and closing the screen against the real server.
#include "host/crv/Buttonflat.h"
#include "host/crv/Netconnection.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "modules/kvl07310/Pkg_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"
#include "platform/ui/maskedit.h"
#include "tests/screen/screenfixture.h"

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>

using namespace kvl;
using kvl::test::ScreenFixture;

// Runs the screen through opening, second entry, closing and failed loads, with init() building a
// new fixture for each test and data row so that no test inherits another's windows or data. A
// test opens the form through the fixture, changes the database or the window behind it, lets
// pending events run, and then compares the form's fields, focus and activation flag with the
// errors the fixture recorded. The metatype declaration is what lets a TWindowState travel in a
// QTest data column.
Q_DECLARE_METATYPE(kvl::TWindowState)

class TstScreenLifecycle : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;

private slots:
    void init()
    {
        f = std::make_unique<ScreenFixture>();
        QVERIFY2(f->Ok(), qPrintable(f->Error()));
    }
    void cleanup() { f.reset(); }

    void openingLoadsBudgetAndFocusesClient()
    {
        // The hourglass is set beforehand so that the default cursor afterwards proves the opening
        // put it back.
        Screen().SetCursor(crHourGlass);
        TfrmParamDesc& form = f->Open();
        QCOMPARE(Screen().Cursor(), crDefault);
        QCOMPARE(form.Caption(), QString("Desconto por Cliente"));
        QVERIFY(form.Active());
        QVERIFY(!form.boPrimeiraAtivacao);
        QCOMPARE(form.cdsParamOrcaCDGRPRODRELORCA->AsString(), QString("0000000001"));
        QCOMPARE(form.cdsProdutoCDARVPROD->EditMask, QString("0.00.000.0000;1;_"));
        QCOMPARE(form.cdsParamDescCDARVPROD->EditMask, QString("0.00.000.0000;1;_"));
        QVERIFY(form.medCdCliente->hasFocus());
        // No client is chosen yet, so the discount rows stay closed although the connection is
        // already up.
        QVERIFY(!form.cdsParamDesc->Active());
        QVERIFY(form.netParamDesc->Connected());
        QVERIFY(f->Errors().isEmpty());
    }

    void secondEntryBringsTheSameWindowForward_data()
    {
        QTest::addColumn<TWindowState>("state");
        QTest::newRow("minimised") << TWindowState::wsMinimized;
        QTest::newRow("maximised") << TWindowState::wsMaximized;
        QTest::newRow("normal") << TWindowState::wsNormal;
    }
    void secondEntryBringsTheSameWindowForward()
    {
        QFETCH(TWindowState, state);
        TfrmParamDesc& form = f->Open();
        form.SetWindowState(state);
        f->ProcessEvents(20);
        // This is the second entry while the form still exists: it must restore and activate that
        // form, which the pointer and the single child window confirm.
        IniProc();
        f->ProcessEvents(20);
        QCOMPARE(frmParamDesc, &form);
        QCOMPARE(Application().MainForm()->MDIChildren().size(), std::size_t(1));
        QCOMPARE(form.WindowState(), TWindowState::wsNormal);
        QVERIFY(form.Active());
    }

    void reopeningAfterCloseStartsAfresh()
    {
        f->Open();
        f->CloseScreen();
        QVERIFY(!boStCriado);
        QVERIFY(Application().MainForm()->MDIChildren().empty());

        // The next opening reads the budget parameters anew.
        f->Execute("UPDATE PARAMORCA SET CDGRPRODRELORCA = '0000000002'");
        TfrmParamDesc& again = f->Open();
        QVERIFY(boStCriado);
        // The first opening read 0000000001 as this code, so seeing 0000000002 rules out values
        // kept from the closed form.
        QCOMPARE(again.cdsParamOrcaCDGRPRODRELORCA->AsString(), QString("0000000002"));
        QVERIFY(again.medCdCliente->Text().isEmpty());
    }

    void refusedFirstLoadIsTriedAgainAtNextActivation()
    {
        // The server answers with a failure result while its table is missing.
        f->Execute("ALTER TABLE PARAMORCA RENAME TO PARAMORCA_FORA");
        TfrmParamDesc& form = f->Open();
        QCOMPARE(f->Errors().size(), 1);
        // The flag stays set when the load fails, and that makes the next activation run the whole
        // first load again.
        QVERIFY(form.boPrimeiraAtivacao);
        QVERIFY(form.cdsParamDescCDARVPROD->EditMask.isEmpty()); // the steps after the load did not run

        f->Execute("ALTER TABLE PARAMORCA_FORA RENAME TO PARAMORCA");
        // Another child window, then back: a new activation.
        auto* other = Application().CreateForm<TForm>();
        other->Show();
        f->ProcessEvents(20);
        form.Show();
        f->ProcessEvents(20);
        QVERIFY(!form.boPrimeiraAtivacao);
        QCOMPARE(form.cdsParamOrcaCDGRPRODRELORCA->AsString(), QString("0000000001"));
        QCOMPARE(form.cdsParamDescCDARVPROD->EditMask, QString("0.00.000.0000;1;_"));
        // Still the one error from the failed load: the repeated load added none.
        QCOMPARE(f->Errors().size(), 1);
    }

    void refusedResultLeavesTheTargetAsItWas()
    {
        TfrmParamDesc& form = f->Open();
        f->Execute("ALTER TABLE PARAMORCA RENAME TO PARAMORCA_FORA");
        // The button reads the tables again. The failed answer must be reported without emptying
        // the data set that was loaded before.
        form.sbtVerificar->click();
        QCOMPARE(f->Errors().size(), 1);
        QCOMPARE(form.cdsParamOrcaCDGRPRODRELORCA->AsString(), QString("0000000001"));
        f->Execute("ALTER TABLE PARAMORCA_FORA RENAME TO PARAMORCA");
    }
};

QTEST_MAIN(TstScreenLifecycle)
#include "tst_screen_lifecycle.moc"
