// kvl-ctl run as a process against the real kvl-appserver, with a token.
#include "ctlprocess.h"
#include "platform/db/session.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <utility>

namespace {

// Both sides use this one value: serve() writes it to the server's token file and ctl() passes it
// in the environment.
const char kToken[] = "bulk-test-token-0123456789";

using Run = kvl::test::CtlRun;

// Starts a server on the given engine and writes the ini file through which kvl-ctl finds it. The
// caller must check Ok() before using the server. The caller's dir holds the token file and the
// ini, so it is declared before the server and outlives it.
std::unique_ptr<kvl::test::TestServer> serve(const QString& engine, QTemporaryDir& dir, QString* config)
{
    QFile token(dir.filePath(QStringLiteral("token")));
    token.open(QIODevice::WriteOnly);
    token.write(kToken);
    // Closing flushes the token to the file before the server is started with its path.
    token.close();
    token.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    auto s = std::make_unique<kvl::test::TestServer>(
        engine, QStringList{QStringLiteral("--token-file"), token.fileName()});
    *config = dir.filePath(QStringLiteral("kvl.ini"));
    // Written after the start, because host and port are asked of the running server process.
    QFile ini(*config);
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[appserver]\nhost=%1\nport=%2\n")
                  .arg(s->Process().Host())
                  .arg(s->Process().Port())
                  .toUtf8());
    return s;
}

// Runs kvl-ctl to its end and returns its exit code and output. A null token removes the variable
// instead of setting it empty. A run that cannot start or takes longer than 60 seconds gives Exit
// -1, which no test here accepts.
Run ctl(const QString& config, const QStringList& args, const char* token = kToken)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The environment is inherited from whoever runs the tests, so a configuration or token set
    // there must not reach kvl-ctl.
    env.remove(QStringLiteral("KVL_CONFIG"));
    if (token) {
        env.insert(QStringLiteral("KVL_APPSERVER_TOKEN"), QString::fromLatin1(token));
    } else {
        env.remove(QStringLiteral("KVL_APPSERVER_TOKEN"));
    }
    p.setProcessEnvironment(env);
    p.start(kvl::test::CtlExecutable(), QStringList{QStringLiteral("--config"), config} + args);
    return kvl::test::FinishCtl(p, 60000);
}

// Counts a client's stored lines straight from the server's database, so the checks do not rest on
// what kvl-ctl reports about itself.
int rows(kvl::test::TestServer& s, const QString& client)
{
    auto session = s.Database().Open();
    kvl::db::TParams params;
    params.Add(QStringLiteral("P_C")).SetAsString(client);
    const kvl::Packet p =
        session->Query(QStringLiteral("SELECT COUNT(*) AS N FROM PADESCKVL WHERE CDCLIENTE = :P_C"), params);
    return int(kvl::test::Value(p, p.Rows.front(), 0).toDouble());
}

} // namespace

// Each test starts its own server in its own temporary directory, so no stored line passes from
// one to another. The first two tests run once for each row added by AddEngineRows; the other two
// use sqlite3 alone. Across them the exit codes are 0 for success, 1 for a refusal, 2 for an
// unknown command, 3 for a bad file and 4 for a missing or wrong token.
class TstBulkCtl : public QObject {
    Q_OBJECT

private slots:
    void exportImportCopy_data() { kvl::test::AddEngineRows(); }
    void exportImportCopy();
    void formulaNamesExportAsText_data() { kvl::test::AddEngineRows(); }
    void formulaNamesExportAsText();
    void malformedFileImportsNothing();
    void tokenAndHelp();
};

// The steps build on each other and must keep their order: the exported file is what gets
// imported, and the lines stored by that import decide which changes the later copy reports.
void TstBulkCtl::exportImportCopy()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    QTemporaryDir dir;
    QString config;
    auto s = serve(engine, dir, &config);
    QVERIFY2(s->Ok(), qPrintable(s->Error()));
    const QString file = dir.filePath(QStringLiteral("tabela.csv"));

    // The client is given here by a punctuated number, while the other calls use a ten-digit code.
    Run r = ctl(config, {QStringLiteral("exportar"), QStringLiteral("11.222.333/0001-81"),
                         QStringLiteral("-o"), file});
    QVERIFY2(r.Exit == 0, qPrintable(r.Err));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    QVERIFY(bytes.startsWith("\xEF\xBB\xBFGrupo;Nome do grupo;Produto;"));
    QVERIFY(bytes.contains("0000000001;Carnes Bovinas;1.01.001.0001;Acém Resfriado kg;C;12,5\r\n"));

    // Without --aplicar: the diff, nothing stored.
    r = ctl(config, {QStringLiteral("importar"), QStringLiteral("0000000005"), file});
    QVERIFY2(r.Exit == 0, qPrintable(r.Err));
    QVERIFY2(
        r.Out.contains(QStringLiteral("0000000005  incluir      3  0002    0000000001  1.01.001.0001  C   "
                                      "        -   12,50")),
        qPrintable(r.Out));
    QVERIFY(r.Out.contains(QStringLiteral("Simulação: nada foi gravado.")));
    // Exit code 0 and a full list of changes do not mean that anything was stored, so the table
    // itself is counted.
    QCOMPARE(rows(*s, QStringLiteral("0000000005")), 0);

    r = ctl(config,
            {QStringLiteral("importar"), QStringLiteral("0000000005"), file, QStringLiteral("--aplicar")});
    QVERIFY2(r.Exit == 0, qPrintable(r.Err));
    QVERIFY(r.Out.contains(QStringLiteral("Gravado.")));
    // The same file and client as in the simulation; --aplicar alone makes the difference between
    // 0 and 4 stored lines.
    QCOMPARE(rows(*s, QStringLiteral("0000000005")), 4);

    // A copy that clamps, as JSON.
    r = ctl(config, {QStringLiteral("copiar"), QStringLiteral("0000000001"), QStringLiteral("0000000002"),
                     QStringLiteral("0000000005"), QStringLiteral("--ajuste"), QStringLiteral("+1,5"),
                     QStringLiteral("--json")});
    QVERIFY2(r.Exit == 0, qPrintable(r.Err));
    const QJsonObject o = QJsonDocument::fromJson(r.Out.toUtf8()).object();
    // The default of true makes a missing key fail the check as well, since false is expected.
    QCOMPARE(o[QStringLiteral("aplicado")].toBool(true), false);
    const QJsonArray lines = o[QStringLiteral("linhas")].toArray();
    // Four inserts for 0000000002; three changes for 0000000005, whose 100 stays.
    QCOMPARE(lines.size(), 7);
    // Index 3 is the last of the four inserts for the first target. Its source percentage is 100,
    // and 100 + 1,5 = 101,5 is cut to 100.
    QCOMPARE(lines[3].toObject()[QStringLiteral("motivo")].toString(),
             QStringLiteral("ajustado de 101,5 para 100"));
    // Index 4 opens the second target. It already has its lines from the import, so they are
    // changed, not inserted.
    QCOMPARE(lines[4].toObject()[QStringLiteral("acao")].toString(), QStringLiteral("alterar"));

    r = ctl(config, {QStringLiteral("copiar"), QStringLiteral("0000000001"), QStringLiteral("0000000002"),
                     QStringLiteral("--ajuste"), QStringLiteral("x0,95"), QStringLiteral("--aplicar")});
    QVERIFY2(r.Exit == 0, qPrintable(r.Err));
    // The JSON run above was a simulation, so this client had no lines until now; the four come
    // from this copy.
    QCOMPARE(rows(*s, QStringLiteral("0000000002")), 4);

    // A refused copy: exit 1, nothing stored.
    r = ctl(config, {QStringLiteral("copiar"), QStringLiteral("0000000001"), QStringLiteral("0000000001"),
                     QStringLiteral("--aplicar")});
    // Source and target are the same client here, which is refused even with --aplicar.
    QCOMPARE(r.Exit, 1);
    QVERIFY2(r.Err.contains(QStringLiteral("origem da cópia")), qPrintable(r.Err));
}

// Names someone put a formula in open as text, and the export imports back
// to the table it came from.
void TstBulkCtl::formulaNamesExportAsText()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    QTemporaryDir dir;
    QString config;
    auto s = serve(engine, dir, &config);
    QVERIFY2(s->Ok(), qPrintable(s->Error()));
    {
        // The inner block ends this session before kvl-ctl is run against the same database.
        auto session = s->Database().Open();
        // Both statements use the same two parameter names, so one lambda can rename a product or
        // a subgroup.
        const auto name = [&](const char* sql, const QString& code, const QString& value) {
            kvl::db::TParams p;
            p.Add(QStringLiteral("P_NOME")).SetAsString(value);
            p.Add(QStringLiteral("P_CODIGO")).SetAsString(code);
            try {
                session->Execute(QString::fromLatin1(sql), p);
            } catch (const kvl::Exception& e) {
                QFAIL(qPrintable(e.Message()));
            }
        };
        const char* product = "UPDATE PRODUTO SET NMPRODUTO = :P_NOME WHERE CDARVPROD = :P_CODIGO";
        const char* subgroup = "UPDATE SUBGRUPPROD SET NMSUBGRPROD = :P_NOME WHERE CDSUBGRPROD = :P_CODIGO";
        // This name holds quotes and the CSV separator as well as the formula sign, so its cell
        // needs the apostrophe, the surrounding quotes and doubled inner quotes all at once.
        name(product, QStringLiteral("1.01.001.0001"), QStringLiteral("=HYPERLINK(\"http://x\";\"y\")"));
        name(subgroup, QStringLiteral("0000000001"), QStringLiteral("@SUM(1+1)"));
        name(subgroup, QStringLiteral("0000000002"), QStringLiteral("+1+1"));
        name(subgroup, QStringLiteral("0000000003"), QStringLiteral("-2+3"));
    }
    const QString file = dir.filePath(QStringLiteral("tabela.csv"));
    Run r =
        ctl(config, {QStringLiteral("exportar"), QStringLiteral("0000000001"), QStringLiteral("-o"), file});
    QVERIFY2(r.Exit == 0, qPrintable(r.Err));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    // The separators around each expected cell show that it is the whole cell and not part of a
    // longer one.
    for (const char* cell :
         {";\"'=HYPERLINK(\"\"http://x\"\";\"\"y\"\")\";", ";'@SUM(1+1);", ";'+1+1;", ";'-2+3;"}) {
        QVERIFY2(text.contains(QString::fromUtf8(cell)), qPrintable(text));
    }
    // The header is skipped. This split ignores quotes, so the HYPERLINK cell falls into two
    // pieces, and neither may begin with one of these characters. The minus sign is not among
    // them; its case is covered by the exact cell above.
    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts).mid(1)) {
        for (const QString& cell : line.split(QLatin1Char(';'))) {
            QVERIFY2(cell.isEmpty() || !QStringLiteral("=+@\t\r").contains(cell.front()), qPrintable(line));
        }
    }
    // The file goes back to the client it was exported from. An altered code or percentage would
    // show up as a change, so "Nada a mudar" proves the round trip.
    r = ctl(config,
            {QStringLiteral("importar"), QStringLiteral("0000000001"), file, QStringLiteral("--substituir")});
    QVERIFY2(r.Exit == 0, qPrintable(r.Err));
    QVERIFY2(r.Out.startsWith(QStringLiteral("Nada a mudar")), qPrintable(r.Out));
}

void TstBulkCtl::malformedFileImportsNothing()
{
    QTemporaryDir dir;
    QString config;
    auto s = serve(QStringLiteral("sqlite3"), dir, &config);
    QVERIFY2(s->Ok(), qPrintable(s->Error()));
    const QString file = dir.filePath(QStringLiteral("ruim.csv"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(
        "Grupo;Produto;Apresentação;Desconto %\r\n0000000001;;P;1\r\n0000000001;;C;2\r\n0000000001;;D;3\r\n"
        "0000000002;;P;4\r\n0000000002;;C;5\r\n0000000002;;D;cinco\r\n");
    f.close();
    const Run r = ctl(config, {QStringLiteral("importar"), QStringLiteral("0000000005"), file,
                               QStringLiteral("--aplicar")});
    // 3 means that the file itself was at fault, unlike the 1 of a refusal by the server below.
    QCOMPARE(r.Exit, 3);
    QVERIFY2(r.Err.contains(QStringLiteral("linha 7: Desconto % não é um número: \"cinco\".")),
             qPrintable(r.Err));
    QCOMPARE(rows(*s, QStringLiteral("0000000005")), 0);

    // A row the server refuses: exit 1, the refusal listed, nothing stored.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("Grupo;Produto;Apresentação;Desconto %\n0000000001;;P;1\n0000000001;;X;2\n");
    f.close();
    const Run refused = ctl(config, {QStringLiteral("importar"), QStringLiteral("0000000005"), file,
                                     QStringLiteral("--aplicar")});
    QCOMPARE(refused.Exit, 1);
    QVERIFY2(refused.Err.contains(QStringLiteral("linha 3: Apresentação inválida")), qPrintable(refused.Err));
    QCOMPARE(rows(*s, QStringLiteral("0000000005")), 0);

    // The file's own faults, each said once and plainly.
    const std::pair<QByteArray, QString> files[] = {
        {"\xEF\xBB\xBFGrupo;Produto;Apresenta\xc3\xa7\xc3\xa3o;Desconto %\r\n0000000001;\xe7;P;1\r\n",
         QStringLiteral(
             "linha 2: o byte 12 da linha (0xE7) não é UTF-8 válido, e o arquivo começa com a marca de "
             "UTF-8; salve-o de novo como UTF-8. Nada foi importado.")},
        {"Grupo;Produto;Apresentação;Desconto %\n0000000001;" + QByteArray(45, '1') + ";P;1\n",
         QStringLiteral("linha 2: Produto tem 45 caracteres; o máximo é 20. Nada foi importado.")}};
    for (const auto& [bytes, message] : files) {
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        const Run bad = ctl(config, {QStringLiteral("importar"), QStringLiteral("0000000005"), file,
                                     QStringLiteral("--aplicar")});
        QCOMPARE(bad.Exit, 3);
        // The message must be the end of the output, so nothing may follow "Nada foi importado.";
        // a prefix before it is allowed.
        QVERIFY2(bad.Err.trimmed().endsWith(message), qPrintable(bad.Err));
    }
    // One count after the loop covers both files, since lines stored by either run would still be
    // there.
    QCOMPARE(rows(*s, QStringLiteral("0000000005")), 0);
}

void TstBulkCtl::tokenAndHelp()
{
    QTemporaryDir dir;
    QString config;
    auto s = serve(QStringLiteral("sqlite3"), dir, &config);
    QVERIFY2(s->Ok(), qPrintable(s->Error()));
    const QStringList exportArgs{QStringLiteral("exportar"), QStringLiteral("0000000001")};
    // No token at all and a wrong token end with the same exit code, 4.
    QCOMPARE(ctl(config, exportArgs, nullptr).Exit, 4);
    const Run wrong = ctl(config, exportArgs, "not-the-token");
    QCOMPARE(wrong.Exit, 4);
    // Error output may end up in logs or on a screen, so the token that was tried must not be
    // repeated in it.
    QVERIFY(!wrong.Err.contains(QStringLiteral("not-the-token")));
    // The same arguments with the right token succeed, which shows that the two failures above
    // came from the token and not from the command or the connection.
    QCOMPARE(ctl(config, exportArgs).Exit, 0);
    // "apagar" is not a command of kvl-ctl, and the valid token does not change that: the result
    // is the usage error 2, not 4.
    QCOMPARE(ctl(config, {QStringLiteral("apagar")}).Exit, 2);
    const Run help = ctl(config, {QStringLiteral("--help")});
    QCOMPARE(help.Exit, 0);
    // Help is expected on standard output, with the table of exit codes that scripts calling
    // kvl-ctl depend on.
    QVERIFY(help.Out.contains(QStringLiteral("Códigos de saída")));
    QVERIFY(help.Out.contains(QStringLiteral("4  sem conexão")));
}

QTEST_GUILESS_MAIN(TstBulkCtl)
#include "tst_bulk_ctl.moc"
