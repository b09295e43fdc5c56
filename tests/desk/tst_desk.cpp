// The desk: its command line, the module catalogue over a folder of good,
// failing, broken and entry-less modules, the window's title, status bar and
// menus, opening screens (a failure is one clear box and the desk goes on),
// and the program itself started offscreen.
#include "host/crv/Dbgeral.h"
#include "host/desk/deskoptions.h"
#include "host/desk/deskstart.h"
#include "host/desk/deskwindow.h"
#include "host/desk/modulecatalog.h"
#include "platform/data/commandline.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "platform/ui/icons.h"
#include "platform/ui/interaction.h"
#include "tests/support/appserverprocess.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace kvl;
using namespace kvl::desk;
using Kind = ui::ScriptedInteraction::Kind;

namespace {

// Has to agree with the host and port written by writeConfig(), since programOpensScreenAtStart()
// looks for this text in the title of a desk started from that file.
const QString kServer = "127.0.0.1:7399";

// Takes a plain QWidget so that menu bars and menus both fit. Separators are left out, so the
// expected lists hold just the entries that carry a text.
QStringList ActionTexts(const QWidget* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            texts << action->text();
    return texts;
}

} // namespace

// initTestCase() builds one database, one modules folder and one catalogue that the tests share,
// so a test that changes them has to put them back. The first tests call the desk's parts in this
// process; the last three start the real program and judge it by its exit code, its output streams
// and the marker file the test module writes.
class TstDesk : public QObject {
    Q_OBJECT

    std::unique_ptr<TApplication> m_app;
    // Declared before the data module, so it is destroyed after it: the database file in this
    // folder is still there while the data module lives.
    QTemporaryDir m_dir;
    DatabaseSettings m_database;
    QString m_modules;
    std::unique_ptr<crv::TdtmDBGeral> m_dtm;
    // Built once over m_modules and lent to each DeskWindow made from it. The modules' own state
    // therefore carries over from one row of openScreen() to the next.
    std::unique_ptr<ModuleCatalog> m_catalog;

    // Returns the path of the written file, or an empty string when it cannot be opened for
    // writing. The QFile closes as the function returns, so the text is on disk before a desk is
    // started with it.
    QString writeConfig()
    {
        const QString path = m_dir.filePath("kvl.ini");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        // The two-argument arg() fills %1 and %2 in one pass, so a percent sign inside the
        // database path is not taken for a place to fill.
        file.write(QStringLiteral("[database]\ndriver = sqlite3\nname = %1\n"
                                  "[appserver]\nhost = 127.0.0.1\nport = 7399\n"
                                  "[desk]\nmodules = %2\n")
                       .arg(m_database.Name, m_modules)
                       .toUtf8());
        return path;
    }

    // The desk program offscreen with --open KVL99900; the test module writes
    // what it saw into marker.
    static void startDesk(QProcess& desk, const QString& config, const QString& marker)
    {
        // Starts from the test's own environment, so library paths and the like still hold, and
        // replaces just two variables. It has to be set before start(), because a running process
        // keeps the environment it was given.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KVL_TEST_MARKER", marker);
        desk.setProcessEnvironment(env);
        desk.start(KVL_DESK_PROGRAM, {"--config", config, "--open", "KVL99900"});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_app = std::make_unique<TApplication>();
        m_database.Driver = "sqlite3";
        m_database.Name = m_dir.filePath("empresa.db");
        // A temporary session: it creates the database file and is gone at the end of the
        // statement. The file must exist first, because OpenCompanyDatabase() below refuses a
        // missing one, as databaseThatCannotOpen() checks.
        db::Session(m_database, db::Session::OpenMode::Create);

        // The modules folder: three built modules, a file that is not a
        // library at all, and files that are not screen modules.
        m_modules = m_dir.filePath("modulos");
        QVERIFY(QDir().mkpath(m_modules));
        // 99902 is absent on purpose: its file is written below as plain text, to stand for a
        // damaged module.
        for (const char* code : {"99900", "99901", "99903"}) {
            const QString name = QStringLiteral("libPkg_kvl%1.so").arg(code);
            QVERIFY2(QFile::copy(QStringLiteral(KVL_TEST_MODULES_DIR "/") + name, m_modules + "/" + name),
                     qPrintable(name));
        }
        // Only the first of these has a name that yields a code, so the catalogue lists it as
        // KVL99902 with a problem. The other three must not show up at all, and catalogue() checks
        // that by comparing the whole list of codes.
        const QStringList others{"libPkg_kvl99902.so", "libqualquer.so", "leiame.txt", "libPkg_a-b.so"};
        for (const QString& name : others) {
            QFile file(m_modules + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("isto não é uma biblioteca\n");
        }
        // The folder is complete by now, each file closed at the end of its loop turn, before the
        // catalogue is built over it.
        m_dtm = OpenCompanyDatabase(m_database);
        m_catalog = std::make_unique<ModuleCatalog>(m_modules);
    }

    void cleanupTestCase()
    {
        m_app.reset();
        m_catalog.reset();
        m_dtm.reset();
    }

    // One row per command line. Rows with a text in "error" expect an exception whose message
    // contains it; their open, config and help columns are not compared, since the parser returns
    // nothing then.
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("help");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << QStringList{} << ""
                                 << "" << false << "";
        QTest::newRow("open") << QStringList{"--open", "KVL07310"} << "KVL07310"
                              << "" << false << "";
        // The code comes back as typed, in lower case. The parser does not fold it; the
        // catalogue's Find() is what ignores case.
        QTest::newRow("open=") << QStringList{"--open=kvl07310"} << "kvl07310"
                               << "" << false << "";
        QTest::newRow("both") << QStringList{"--config", "/tmp/a.ini", "--open", "X"} << "X"
                              << "/tmp/a.ini" << false << "";
        QTest::newRow("help") << QStringList{"--help"} << ""
                              << "" << true << "";
        // Help does not end the parsing: the --open after -h is still read, so the result holds
        // both Help and the code X.
        QTest::newRow("-h") << QStringList{"-h", "--open", "X"} << "X"
                            << "" << true << "";
        QTest::newRow("open without value") << QStringList{"--open"} << ""
                                            << "" << false << "--open precisa";
        // The word after --open is itself an option, so it is not swallowed as the value.
        // Otherwise the code would become "--config" and "a" a stray argument.
        QTest::newRow("open followed by option") << QStringList{"--open", "--config", "a"} << ""
                                                 << "" << false << "--open precisa";
        QTest::newRow("empty config") << QStringList{"--config="} << ""
                                      << "" << false << "--config precisa";
        QTest::newRow("unknown option") << QStringList{"--abrir", "X"} << ""
                                        << "" << false << "desconhecida: --abrir";
        QTest::newRow("stray argument") << QStringList{"KVL07310"} << ""
                                        << "" << false << "inesperado: KVL07310";
        // After "--" the words are plain arguments, so "--open" is reported as unexpected and not
        // as an option lacking its value.
        QTest::newRow("stray after end of options") << QStringList{"--", "--open"} << ""
                                                    << "" << false << "inesperado: --open";
        QTest::newRow("single dash word") << QStringList{"-open", "X"} << "X"
                                          << "" << false << "";
        // Values are trimmed, and before the check for emptiness: " KVL07310 " gives "KVL07310",
        // while the two blanks of the "blank open" row count as no value.
        QTest::newRow("open padded") << QStringList{"--open", " KVL07310 "} << "KVL07310"
                                     << "" << false << "";
        // Both spellings set the same value, so the later one replaces the earlier: A, then B,
        // gives B.
        QTest::newRow("last value wins") << QStringList{"--open=A", "--open", "B"} << "B"
                                         << "" << false << "";
        QTest::newRow("blank open") << QStringList{"--open=  "} << ""
                                    << "" << false << "--open precisa";
        QTest::newRow("config without value") << QStringList{"--open", "X", "--config"} << ""
                                              << "" << false << "--config precisa";
        QTest::newRow("single dash without value") << QStringList{"-config"} << ""
                                                   << "" << false << "--config precisa";
        QTest::newRow("unknown short option") << QStringList{"-x"} << ""
                                              << "" << false << "desconhecida: -x.";
        // The full stop right after the name in the expected text shows that "=KVL07310" was cut
        // off before the option was named in the message.
        QTest::newRow("unknown option with value") << QStringList{"--abrir=KVL07310"} << ""
                                                   << "" << false << "desconhecida: --abrir.";
        QTest::newRow("unknown after good ones") << QStringList{"--open", "X", "--zzz"} << ""
                                                 << "" << false << "desconhecida: --zzz.";
        QTest::newRow("help with value") << QStringList{"--help=sim"} << ""
                                         << "" << false << "--help não aceita valor";
    }

    // Both outcomes pass through here: a returned result belongs to rows without an error text, an
    // Exception to rows with one.
    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, open);
        QFETCH(QString, config);
        QFETCH(bool, help);
        QFETCH(QString, error);
        try {
            const DeskOptions options = ParseDeskOptions(arguments);
            QVERIFY2(error.isEmpty(), "a wrong command line was taken");
            QCOMPARE(options.OpenCode, open);
            QCOMPARE(options.ConfigFile, config);
            QCOMPARE(options.Help, help);
        } catch (const Exception& e) {
            // Must come before the contains() check: every string contains the empty one, so a
            // good command line that was refused would otherwise pass.
            QVERIFY2(!error.isEmpty(), qPrintable(e.Message()));
            QVERIFY2(e.Message().contains(error), qPrintable(e.Message()));
        }
    }

    // A code needs the prefix "libPkg_", a plain name after it and ".so" at the very end. Anything
    // else gives an empty code, and the letters of a good one are raised to upper case.
    void codeOf_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("code");
        QTest::newRow("screen") << "libPkg_kvl07310.so"
                                << "KVL07310";
        QTest::newRow("host library") << "lib_crv.so"
                                      << "";
        QTest::newRow("no code") << "libPkg_.so"
                                 << "";
        QTest::newRow("odd characters") << "libPkg_a-b.so"
                                        << "";
        QTest::newRow("other suffix") << "libPkg_kvl07310.so.1"
                                      << "";
    }

    void codeOf()
    {
        QFETCH(QString, file);
        QFETCH(QString, code);
        QCOMPARE(ModuleCatalog::CodeOf(file), code);
    }

    void catalogue_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("problem");
        QTest::newRow("good") << "KVL99900"
                              << "KVL99900 - Tela de teste"
                              << "";
        // The module returns "Tela que falha" without a code, so the catalogue adds it in front.
        // Its problem stays empty although IniProc throws: reading the catalogue does not run the
        // entry, so the failure shows only on opening.
        QTest::newRow("caption without code") << "KVL99901"
                                              << "KVL99901 - Tela que falha"
                                              << "";
        // The file cannot be loaded, so there is no caption to ask for and one is made from the
        // code in its file name.
        QTest::newRow("not a library") << "KVL99902"
                                       << "KVL99902 (módulo com defeito)"
                                       << "Não foi possível carregar";
        // Here the library loads and gives its caption. The missing IniProc is noted as the
        // problem, and the caption is kept.
        QTest::newRow("no entry") << "KVL99903"
                                  << "KVL99903 - Tela sem entrada"
                                  << "não exporta a entrada IniProc";
    }

    void catalogue()
    {
        QFETCH(QString, code);
        QFETCH(QString, caption);
        QFETCH(QString, problem);
        QStringList codes;
        for (const ScreenModule& module : m_catalog->Modules())
            codes << module.Code;
        // Compared in order, so the catalogue has to list the codes ascending and keep the two
        // defective modules among them.
        QCOMPARE(codes, (QStringList{"KVL99900", "KVL99901", "KVL99902", "KVL99903"}));
        // Asking in lower case shows that the lookup ignores case. The pointer belongs to the
        // catalogue and is checked for null before it is used.
        const ScreenModule* module = m_catalog->Find(code.toLower());
        QVERIFY(module);
        QCOMPARE(module->Caption, caption);
        if (problem.isEmpty())
            QVERIFY2(module->Problem.isEmpty(), qPrintable(module->Problem));
        else
            QVERIFY2(module->Problem.contains(problem), qPrintable(module->Problem));
    }

    void windowShowsWhereItWorks()
    {
        DeskWindow window(*m_catalog, m_dtm->Describe(), kServer);
        const QString title = "KVL — SQLite " + m_database.Name + " — servidor " + kServer;
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(window.accessibleName(), title);
        QCOMPARE(window.DatabaseLabel()->text(), "Banco de dados: SQLite " + m_database.Name);
        QCOMPARE(window.ServerLabel()->text(), "Servidor de aplicação: " + kServer);
        QCOMPARE(ActionTexts(window.menuBar()), (QStringList{"&Telas", "&Janela", "&Sair"}));
        // Defective modules stay in the menu; choosing one explains the problem, as openScreen()
        // checks.
        QCOMPARE(ActionTexts(window.ScreensMenu()),
                 (QStringList{"KVL99900 - Tela de teste", "KVL99901 - Tela que falha",
                              "KVL99902 (módulo com defeito)", "KVL99903 - Tela sem entrada"}));
        QCOMPARE(ActionTexts(window.WindowMenu()),
                 (QStringList{"&Cascata", "&Lado a lado", "&Próxima janela"}));
    }

    void emptyFolderSaysSo()
    {
        QTemporaryDir empty;
        ModuleCatalog catalog(empty.path());
        DeskWindow window(catalog, "SQLite x", kServer);
        // An empty catalogue still gives one entry, disabled, whose text names the folder
        // searched, so the menu does not drop down blank.
        const QList<QAction*> entries = window.ScreensMenu()->actions();
        QCOMPARE(entries.size(), 1);
        QVERIFY(!entries.first()->isEnabled());
        QVERIFY(entries.first()->text().startsWith("Nenhuma tela em "));
    }

    void openScreen_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("fromMenu");
        QTest::addColumn<QString>("error");
        QTest::newRow("good, from the menu") << "KVL99900" << true << "";
        QTest::newRow("good, by code in lower case") << "kvl99900" << false << "";
        // The box joins the desk's own sentence, with the screen's code, and the message of the
        // exception thrown by IniProc.
        QTest::newRow("entry fails")
            << "KVL99901" << true
            << "A tela KVL99901 não pôde ser aberta: Falha ao preparar a tela de teste.";
        QTest::newRow("not a library") << "KVL99902" << true << "Não foi possível carregar o módulo";
        QTest::newRow("no entry") << "KVL99903" << true << "não exporta a entrada IniProc";
        // There is no menu entry for a code outside the catalogue, so this row must go through
        // OpenScreen(); from the menu the test would stop at QVERIFY(entry).
        QTest::newRow("no such module")
            << "KVL12345" << false << "A tela KVL12345 não foi encontrada na pasta de módulos";
    }

    void openScreen()
    {
        QFETCH(QString, code);
        QFETCH(bool, fromMenu);
        QFETCH(QString, error);
        // Has to exist before a screen is opened: the desk's error boxes are counted and read
        // here, so none waits for a user.
        ui::ScriptedInteraction answers;
        DeskWindow window(*m_catalog, m_dtm->Describe(), kServer);
        // IniProc is handed no window and reaches the desk through Application(), so the window
        // has to be the main form before a screen opens.
        m_app->SetMainForm(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Screen().SetCursor(crHourGlass); // as a screen leaves it while it opens

        if (fromMenu) {
            QAction* entry = nullptr;
            // The entry is found by the code kept in its data and not by its text, since a caption
            // need not begin with the code.
            for (QAction* action : window.ScreensMenu()->actions())
                if (action->data().toString() == code)
                    entry = action;
            QVERIFY(entry);
            entry->trigger();
        } else {
            window.OpenScreen(code);
        }

        if (error.isEmpty()) {
            QCOMPARE(answers.Count(Kind::Error), 0);
            QCOMPARE(window.MDIChildren().size(), std::size_t(1));
            QCOMPARE(window.MDIChildren().front()->Caption(), QString("Tela de teste"));
            // The desk's icon on the screen's frame, not the toolkit's logo.
            const QImage desk = ui::AppIcon(QStringLiteral("desk")).pixmap(16, 16).toImage();
            // Two null images compare equal, so without this check a missing icon would let both
            // comparisons below pass.
            QVERIFY(!desk.isNull());
            // QIcon has no comparison of its own, so the icons are drawn at 16 by 16 and their
            // pixels compared.
            QCOMPARE(window.windowIcon().pixmap(16, 16).toImage(), desk);
            QCOMPARE(window.MDIChildren().front()->SubWindow()->windowIcon().pixmap(16, 16).toImage(), desk);
        } else {
            QCOMPARE(answers.Count(Kind::Error), 1);
            QVERIFY2(answers.Texts(Kind::Error).front().contains(error),
                     qPrintable(answers.Texts(Kind::Error).front()));
            QCOMPARE(window.MDIChildren().size(), std::size_t(0));
            // The hourglass set above has to be undone by the desk, because a screen that failed
            // never gets to restore the cursor itself.
            QCOMPARE(Screen().Cursor(), crDefault);
            // The desk goes on: the next screen opens.
            window.OpenScreen("KVL99900");
            // Still one: the count includes the first failure, so a second error from the good
            // screen would make it 2.
            QCOMPARE(answers.Count(Kind::Error), 1);
            QCOMPARE(window.MDIChildren().size(), std::size_t(1));
        }
        Screen().SetCursor(crDefault);
        for (TForm* form : window.MDIChildren())
            form->Close();
        // Runs the deletions posted by the closes now, while the window still exists. The module
        // keeps its form in a QPointer, which turns null only when the form is gone; otherwise the
        // next row's IniProc would show the old form instead of making a new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The window is a local of this test, so the application must let go of it before it is
        // destroyed.
        m_app->SetMainForm(nullptr);
    }

    void databaseThatCannotOpen()
    {
        m_dtm.reset(); // one data module at a time
        DatabaseSettings missing = m_database;
        missing.Name = m_dir.filePath("nao-existe.db");
        try {
            OpenCompanyDatabase(missing);
            QFAIL("a missing database opened");
        } catch (const Exception& e) {
            QVERIFY2(e.Message().startsWith("Não foi possível abrir o banco de dados da empresa (SQLite " +
                                            missing.Name),
                     qPrintable(e.Message()));
        }
        // The failed opening must not leave an empty database behind, which SQLite would do if it
        // were allowed to create the file.
        QVERIFY(!QFile::exists(missing.Name));
        // Puts back the shared data module that other tests describe in their window titles.
        m_dtm = OpenCompanyDatabase(m_database);
        QVERIFY(m_dtm);
    }

    void qtTextsInPortuguese()
    {
        // Installed before the button box is made, so that its standard buttons take their texts
        // from the translation.
        QVERIFY2(kvl::commandline::InstallQtTranslations(),
                 "qtbase_pt_BR.qm not found (qt6-translations-l10n)");
        QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No);
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancelar"));
        // The translated text may carry an ampersand for the keyboard mnemonic, so it is removed
        // before comparing.
        QCOMPARE(box.button(QDialogButtonBox::Yes)->text().remove(u'&'), QStringLiteral("Sim"));
        QCOMPARE(box.button(QDialogButtonBox::No)->text().remove(u'&'), QStringLiteral("Não"));
    }

    // In the build tree the modules lie beside the desk; the installed folder
    // is the package test's.
    void modulesFolderDefault()
    {
        Settings settings;
        QCOMPARE(ModulesFolder(settings), QCoreApplication::applicationDirPath());
        // A folder named in the settings wins over the program's own folder and is returned as
        // written.
        settings.Desk.ModulesFolder = m_dir.path();
        QCOMPARE(ModulesFolder(settings), m_dir.path());
    }

    // The program itself.

    void programHelp_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // Help is a success: code 0, text on standard output. A wrong command line ends with 2 and
        // its message on standard error, and programHelp() picks the stream to read by that code.
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "--open CÓDIGO";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "Opção desconhecida: --bogus.";
        QTest::newRow("missing value") << QStringList{"--open"} << 2 << "A opção --open precisa de um valor.";
    }

    // No display is needed to ask for help or to be told off.
    void programHelp()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess desk;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With these gone a graphical application finds no display to connect to, so the run
        // succeeds only if the options are dealt with before one is needed. QT_QPA_PLATFORM goes
        // too, or an "offscreen" inherited from the test run would hide a failure.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        desk.setProcessEnvironment(env);
        desk.start(KVL_DESK_PROGRAM, arguments);
        QVERIFY(desk.waitForFinished(20000));
        // Checked before the exit code, which means nothing for a process that crashed.
        QCOMPARE(desk.exitStatus(), QProcess::NormalExit);
        QCOMPARE(desk.exitCode(), exitCode);
        const QString text = QString::fromLocal8Bit(exitCode == 0 ? desk.readAllStandardOutput()
                                                                  : desk.readAllStandardError());
        QVERIFY2(text.contains(output), qPrintable(text));
    }

    // Started with a configuration and --open: the window with its title and
    // menus is there, with the company database open, when the screen's
    // entry runs.
    void programOpensScreenAtStart()
    {
        const QString config = writeConfig();
        QVERIFY(!config.isEmpty());
        const QString marker = m_dir.filePath("marcador.txt");
        QProcess desk;
        // What the desk writes to standard error appears in the test's own output, which helps
        // when it ends too early.
        desk.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startDesk(desk, config, marker);
        QVERIFY(desk.waitForStarted(10000));
        // Waits for either outcome, so a desk that ends at once fails the test right away instead
        // of after 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) || desk.state() == QProcess::NotRunning, 20000);
        // Taken before kill(), after which the state would say nothing about whether the desk had
        // been running by itself.
        const bool running = desk.state() == QProcess::Running;
        desk.kill(); // by its own process id
        desk.waitForFinished(10000);
        QVERIFY2(running, "the desk ended before the screen opened");
        QFile file(marker);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // WriteMarker() ends its text with a line break; trimmed() drops it, as split() would
        // otherwise add an empty last line.
        const QStringList lines = QString::fromUtf8(file.readAll()).trimmed().split('\n');
        QCOMPARE(lines, (QStringList{"IniProc", "KVL — SQLite " + m_database.Name + " — servidor " + kServer,
                                     "&Telas", "&Janela", "&Sair"}));
    }

    // A server that refuses the desk's token: the start ends with the
    // message that says so (the refusal is known by its type), before any
    // window or screen.
    void programStopsWhenTokenRefused()
    {
        // The two files hold different tokens: the server is started with the first, the desk's
        // configuration names the second.
        const QString token = m_dir.filePath("token-servidor"), mine = m_dir.filePath("token-desk");
        for (const auto& [file, text] :
             {std::pair{token, "s3gredo-do-servidor\n"}, std::pair{mine, "outro\n"}}) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        kvl::test::AppServerProcess server;
        // Port 0 lets the system choose a free port, so the configuration can be written only
        // after the start, when server.Port() knows the real number.
        QVERIFY2(server.Start({"--database", m_database.Name, "--port", "0", "--token-file", token}),
                 qPrintable(server.Error()));
        const QString config = m_dir.filePath("recusado.ini");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[database]\ndriver = sqlite3\nname = %1\n"
                                  "[appserver]\nhost = %2\nport = %3\ntoken_file = %4\n"
                                  "[desk]\nmodules = %5\n")
                       .arg(m_database.Name, server.Host())
                       .arg(server.Port())
                       .arg(mine, m_modules)
                       .toUtf8());
        // Closed by hand because the desk reads the file while this function is still running, and
        // buffered text would not have reached it.
        file.close();
        const QString marker = m_dir.filePath("recusado.txt");
        QProcess desk;
        startDesk(desk, config, marker);
        QVERIFY(desk.waitForStarted(10000));
        QString err;
        // The message goes to standard error before its box waits for the user.
        QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(desk.readAllStandardError()))
                                         .contains(QStringLiteral("recusou o acesso")) ||
                                     desk.state() == QProcess::NotRunning,
                                 20000);
        desk.kill(); // by its own process id
        desk.waitForFinished(10000);
        // Collects what arrived between the last poll and the end of the process, before the full
        // sentence is looked for.
        err += QString::fromUtf8(desk.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("o token deste usuário está ausente, errado ou desativado")),
                 qPrintable(err));
        // The message may say that the token is wrong but must not show it; "outro" is the token
        // in the desk's file.
        QVERIFY2(!err.contains(QStringLiteral("outro")), qPrintable(err));
        // The module writes the marker when its entry runs, so no file means that no screen was
        // opened.
        QVERIFY(!QFile::exists(marker));
    }
};

QTEST_MAIN(TstDesk)
#include "tst_desk.moc"
