// The programs' command lines, run as processes from the build's bin folder.
#include <QCoreApplication>
#include <QProcess>
#include <QTest>

class TstCli : public QObject {
    Q_OBJECT

private slots:
    void refusalsAndHelp_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QStringList>("says");
        // English text of Qt that must not appear. It may not be left empty, since every output
        // contains the empty text and the row would fail.
        QTest::addColumn<QString>("never");

        // Qt's help text of QCommandLineParser, translated.
        QTest::newRow("kvl-ctl --help") << "kvl-ctl" << QStringList{"--help"} << 0
                                        << QStringList{"Uso:", "Opções:", "Mostra a ajuda"} << "Usage:";
        // Refused options end with code 2 in all four programs. kvl-appserver is missing from the
        // loop over unknown commands below.
        for (const char* program : {"kvl-ctl", "kvl-db", "kvl-users", "kvl-appserver"}) {
            QTest::addRow("%s unknown option", program)
                << program << QStringList{"--frobnicar"} << 2 << QStringList{"--frobnicar"} << "Unknown";
            QTest::addRow("%s value to a flag", program)
                << program << QStringList{"--help=sim"} << 2 << QStringList{"--help", "não aceita valor"}
                << "Unexpected";
        }
        for (const char* program : {"kvl-ctl", "kvl-db", "kvl-users"})
            QTest::addRow("%s unknown command", program)
                << program << QStringList{"frobnicar"} << 2 << QStringList{"comando desconhecido: frobnicar"}
                << "Unknown";
        QTest::newRow("kvl-db missing value")
            << "kvl-db" << QStringList{"--database"} << 2
            << QStringList{"a opção --database precisa de um valor"} << "Missing";
    }
    void refusalsAndHelp()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exit);
        QFETCH(QStringList, says);
        QFETCH(QString, never);
        QProcess p;
        // Help and refusals may go to either output stream, so both are read as one.
        p.setProcessChannelMode(QProcess::MergedChannels);
        // The machine's language does not decide: the programs speak Portuguese.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set explicitly, so that the language of the machine running the test has no part in the
        // result.
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        // A path that does not exist keeps a configuration present on the machine out of the test.
        env.insert(QStringLiteral("KVL_CONFIG"), QStringLiteral("/nonexistent/kvl.ini"));
        p.setProcessEnvironment(env);
        // The programs are looked up beside the test's own executable, not in PATH.
        p.start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + program, arguments);
        // Also false when the program could not be started, for instance because it was not built.
        QVERIFY(p.waitForFinished(20000));
        const QString output = QString::fromUtf8(p.readAll());
        // A crash can leave any exit code, so a normal end is required as well.
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == exit,
                 qPrintable(QString("exit %1: %2").arg(p.exitCode()).arg(output)));
        for (const QString& text : says)
            QVERIFY2(output.contains(text), qPrintable(output));
        QVERIFY2(!output.contains(never), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
