// Bulk work on the discount rows through the real kvl-appserver, on SQLite
// and PostgreSQL: export, import and copy, simulated and applied.
#include "ctl/descontocsv.h"
#include "platform/data/codec.h"
#include "platform/db/session.h"
#include "tests/support/packets.h"
#include "tests/support/testserver.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kObject = QStringLiteral("KVL07313.rdmLoteDesc");

// "group|product|presentation|percent" per line, numbered from 2 as in a file.
kvl::Packet lines(const QStringList& texts)
{
    std::vector<kvl::ctl::LinhaCsv> out;
    int n = 2;
    for (const QString& s : texts) {
        const QStringList f = s.split(QLatin1Char('|'));
        out.push_back({n++, f[0], f[1], f[2], f[3].toDouble()});
    }
    return kvl::ctl::LinesPacket(out);
}

// The one-column list of targets that SetCopia takes. The codes go in as Windows-1252 bytes, the
// form in which records hold text.
kvl::Packet clients(const QStringList& codes)
{
    kvl::Packet p;
    p.Fields = {{QStringLiteral("CDCLIENTE"), kvl::TFieldType::ftString, 21}};
    kvl::RecordBuilder b(1);
    for (const QString& c : codes) {
        b.AddText(kvl::cp1252::FromUnicode(c));
        p.Rows.push_back(b.Finish());
    }
    return p;
}

// Takes the brackets off the parameter array, leaving one escaped JSON string to join with a
// packet and further parameters.
std::string quote(const QString& s)
{
    return kvl::test::TextParams({s}).substr(1, kvl::test::TextParams({s}).size() - 2);
}

// The client is escaped, while the mode goes into the JSON as it stands and must be a plain word:
// "mesclar" keeps the rows that the list lacks, "substituir" deletes them. "S" asks for a
// simulation, "N" stores.
kvl::test::RpcAnswer import(kvl::test::RpcClient& c, const QString& client, const kvl::Packet& p,
                            const char* mode, bool simulate)
{
    return c.Call(QStringLiteral("SetImporta"), "[" + quote(client) + "," + kvl::codec::EncodePacket(p) +
                                                    ",\"" + mode + "\",\"" + (simulate ? "S" : "N") + "\"]");
}

// The adjustment is free text such as "x0,95" and is escaped like the origin. The mode and the
// simulate flag work as in import().
kvl::test::RpcAnswer copy(kvl::test::RpcClient& c, const QString& from, const QStringList& to,
                          const QString& adjust, const char* mode, bool simulate)
{
    return c.Call(QStringLiteral("SetCopia"),
                  "[" + quote(from) + "," + kvl::codec::EncodePacket(clients(to)) + "," + quote(adjust) +
                      ",\"" + mode + "\",\"" + (simulate ? "S" : "N") + "\"]");
}

// A client's table as the screen shows it: "group|product|presentation|percent".
QString table(kvl::test::RpcClient& c, const QString& client)
{
    // A refusal comes back as text too, so a comparison that fails shows the server's reason, and
    // tests of refusals can look at how the text begins. A client without rows gives an empty
    // string.
    const kvl::test::RpcAnswer a = c.Call(QStringLiteral("GetExporta"), kvl::test::TextParams({client}));
    if (!a.Ok()) {
        return QStringLiteral("refused: ") + a.Message();
    }
    return kvl::test::Render(a.DataPacket(), {"CDSUBGRPROD", "CDARVPROD", "IDPADESCAPRE", "VRPEPADESKVL"});
}

QString diff(const kvl::test::RpcAnswer& a)
{
    if (!a.Ok()) {
        return QStringLiteral("refused: ") + a.Message();
    }
    return kvl::test::Render(a.DataPacket(),
                             {"CDCLIENTE", "IDACAO", "NRLINHA", "CDPADESCKVLV", "CDSUBGRPROD", "CDARVPROD",
                              "IDPADESCAPRE", "VRPEPADESKVLANT", "VRPEPADESKVLNOV", "DSMOTIVO"});
}

int count(kvl::test::TestServer& s, const char* table)
{
    // A session of its own for each count, so it sees what the server has committed and leaves no
    // transaction open in its way.
    auto session = s.Database().Open();
    const kvl::Packet p =
        session->Query(QStringLiteral("SELECT COUNT(*) AS N FROM %1").arg(QLatin1String(table)));
    return int(kvl::test::Value(p, p.Rows.front(), 0).toDouble());
}

// The fixture's client 0000000001, as its export shows it.
const QString kClient1 = QStringLiteral("0000000001||P|10; 0000000001|1.01.001.0001|C|12.5; "
                                        "0000000002|1.02.001.0001|D|5; 0000000003|1.03.001.0001|P|100");

} // namespace

// Each test starts a server on a fresh fixture: four discount rows, all of client 0000000001, and
// no history. The absolute counts below rest on that. Most tests follow one pattern: send a
// request, compare the answer as rendered text, then read the tables or export again to see what
// was really stored.
class TstBulkServer : public QObject {
    Q_OBJECT

private slots:
    void exportImportExport_data() { kvl::test::AddEngineRows(); }
    void exportImportExport();
    void simulationStoresNothing_data() { kvl::test::AddEngineRows(); }
    void simulationStoresNothing();
    void refusedRowRefusesAll_data();
    void refusedRowRefusesAll();
    void copyWithAdjustment_data();
    void copyWithAdjustment();
    void replaceDeletesWhatTheListLacks_data() { kvl::test::AddEngineRows(); }
    void replaceDeletesWhatTheListLacks();
    void clientByDocument_data() { kvl::test::AddEngineRows(); }
    void clientByDocument();
    void readerMayExportOnly_data() { kvl::test::AddEngineRows(); }
    void readerMayExportOnly();
    void manyRowsStoredExactly_data();
    void manyRowsStoredExactly();
};

void TstBulkServer::exportImportExport()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // Confirms the starting point, as the later comparison with the same text would mean little
    // without it.
    QCOMPARE(table(c, QStringLiteral("0000000001")), kClient1);

    // Through the file form, as kvl-ctl moves it.
    const kvl::test::RpcAnswer exported =
        c.Call(QStringLiteral("GetExporta"), kvl::test::TextParams({QStringLiteral("0000000001")}));
    QVERIFY2(exported.Ok(), qPrintable(exported.Message()));
    // Writing and reading the file form in between shows that it loses nothing: the percentages,
    // the empty product and the order must survive for the last comparison to hold.
    const kvl::Packet file =
        kvl::ctl::LinesPacket(kvl::ctl::ReadCsv(kvl::ctl::WriteCsv(exported.DataPacket())));
    const int history = count(s, "HISTDESCKVL");
    // Client 0000000005 starts without rows, so each of the four lines becomes an insert.
    const kvl::test::RpcAnswer a = import(c, QStringLiteral("0000000005"), file, "mesclar", false);
    QVERIFY2(a.Ok(), qPrintable(diff(a)));
    QCOMPARE(table(c, QStringLiteral("0000000005")), kClient1);
    // Row codes are numbered within a client, so they start at 0001 here although 0000000001 uses
    // the same ones.
    QCOMPARE(diff(a), QStringLiteral("0000000005|I|2|0001|0000000001||P|null|10|; "
                                     "0000000005|I|3|0002|0000000001|1.01.001.0001|C|null|12.5|; "
                                     "0000000005|I|4|0003|0000000002|1.02.001.0001|D|null|5|; "
                                     "0000000005|I|5|0004|0000000003|1.03.001.0001|P|null|100|"));
    // One history record per row, by the same transaction.
    QCOMPARE(count(s, "HISTDESCKVL"), history + 4);
    // The same file again changes nothing.
    QCOMPARE(diff(import(c, QStringLiteral("0000000005"), file, "mesclar", true)), QString());
}

void TstBulkServer::simulationStoresNothing()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // Taken before the call: if the simulation were stored, one insert and three deletes would
    // turn 4 rows into 2.
    const int rows = count(s, "PADESCKVL");
    const kvl::test::RpcAnswer a = import(
        c, QStringLiteral("0000000001"),
        lines({QStringLiteral("0000000001||P|11"), QStringLiteral("0000000004||D|3")}), "substituir", true);
    // Changes the group row, adds one, deletes the three the list lacks.
    QCOMPARE(diff(a), QStringLiteral("0000000001|A|2|0001|0000000001||P|10|11|; "
                                     "0000000001|I|3|0005|0000000004||D|null|3|; "
                                     "0000000001|E|null|0002|0000000001|1.01.001.0001|C|12.5|null|; "
                                     "0000000001|E|null|0003|0000000002|1.02.001.0001|D|5|null|; "
                                     "0000000001|E|null|0004|0000000003|1.03.001.0001|P|100|null|"));
    // The count alone would miss an altered percentage, so the exported table is compared as well.
    // It would show 11 instead of 10 on the group row.
    QCOMPARE(count(s, "PADESCKVL"), rows);
    QCOMPARE(count(s, "HISTDESCKVL"), 0);
    QCOMPARE(table(c, QStringLiteral("0000000001")), kClient1);
}

void TstBulkServer::refusedRowRefusesAll_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reason");
    const struct {
        const char* name;
        const char* line;
        const char* reason;
    } cases[] = {
        {"unknown group", "0000000009||P|5",
         "Grupo não cadastrado no grupo de produtos do orçamento: 0000000009."},
        {"group of another group", "0000000005||P|5",
         "Grupo não cadastrado no grupo de produtos do orçamento: 0000000005."},
        {"unknown product", "0000000001|9.99.999.9999|P|5", "Produto não cadastrado: 9.99.999.9999."},
        {"product outside the group", "0000000002|1.01.001.0002|P|5",
         "Produto 1.01.001.0002 não pertence ao grupo 0000000002."},
        {"presentation", "0000000001||X|5", "Apresentação inválida: \"X\"."},
        {"over 100", "0000000001||C|100.5", "O desconto não pode ser superior a 100."},
        {"below 0", "0000000001||C|-1", "Desconto deve ser maior ou igual a zero."},
        {"duplicate line", "0000000002||P|4", "Linha repetida: igual à linha 2."},
    };
    for (const QString& engine : kvl::test::EngineList()) {
        // Each case runs on each engine, with both in the name of the row so that a failure tells
        // which one it was.
        for (const auto& c : cases) {
            QTest::newRow(qPrintable(engine + QLatin1Char(' ') + QLatin1String(c.name)))
                << engine << QString::fromUtf8(c.line) << QString::fromUtf8(c.reason);
        }
    }
}

void TstBulkServer::refusedRowRefusesAll()
{
    QFETCH(QString, engine);
    QFETCH(QString, line);
    QFETCH(QString, reason);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // A sound line before and after the bad one (line 3).
    const kvl::Packet p = lines({QStringLiteral("0000000002||P|4"), line, QStringLiteral("0000000003||D|2")});
    // In a simulation a refused line is a result and not a failure: the call succeeds and reports
    // the line with action R.
    const kvl::test::RpcAnswer simulated = import(c, QStringLiteral("0000000005"), p, "mesclar", true);
    QVERIFY2(simulated.Ok(), qPrintable(simulated.Message()));
    const kvl::Packet& d = simulated.DataPacket();
    // The lines around the bad one are still judged, so one run reports on the whole list. For the
    // repeated line it is the second occurrence that is refused, not the first.
    QCOMPARE(kvl::test::Render(d, {"IDACAO", "NRLINHA"}), QStringLiteral("I|2; R|3; I|4"));
    const QString why = kvl::test::Value(d, d.Rows[1], d.IndexOf(QStringLiteral("DSMOTIVO")));
    QVERIFY2(why.startsWith(reason), qPrintable(why));

    const kvl::test::RpcAnswer applied = import(c, QStringLiteral("0000000005"), p, "mesclar", false);
    // A refusal is neither a success nor a protocol error: the call was understood, and the answer
    // carries a message for the user.
    QVERIFY(!applied.IsError());
    QVERIFY(!applied.Ok());
    QVERIFY2(applied.Message().startsWith(QStringLiteral("Nada foi gravado: 1 linha(s) recusada(s).")),
             qPrintable(applied.Message()));
    QVERIFY2(applied.Message().contains(QStringLiteral("linha 3: ") + reason), qPrintable(applied.Message()));
    QCOMPARE(table(c, QStringLiteral("0000000005")), QString());
    QCOMPARE(count(s, "HISTDESCKVL"), 0);
}

void TstBulkServer::copyWithAdjustment_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("adjust");
    QTest::addColumn<QString>("expected"); // the new percentages of the four rows, and notes
    // The origin's percentages are 10, 12.5, 5 and 100. The adjustment is written with a decimal
    // comma. Results are rounded to two places: 12.5 times 0.95 is 11.875 and becomes 11.88.
    // Results outside 0 to 100 are moved to the limit with a note: 100 plus 1.5 gives 100, and 5
    // minus 6 gives 0. An empty adjustment copies the values as they are.
    const struct {
        const char* name;
        const char* adjust;
        const char* expected;
    } cases[] = {
        {"minus 2 points", "-2", "8|; 10.5|; 3|; 98|"},
        {"factor", "x0,95", "9.5|; 11.88|; 4.75|; 95|"},
        {"clamped up", "+1,5", "11.5|; 14|; 6.5|; 100|ajustado de 101,5 para 100"},
        {"clamped down", "-6", "4|; 6.5|; 0|ajustado de -1 para 0; 94|"},
        {"none", "", "10|; 12.5|; 5|; 100|"},
    };
    for (const QString& engine : kvl::test::EngineList()) {
        for (const auto& c : cases) {
            QTest::newRow(qPrintable(engine + QLatin1Char(' ') + QLatin1String(c.name)))
                << engine << QString::fromUtf8(c.adjust) << QString::fromUtf8(c.expected);
        }
    }
}

void TstBulkServer::copyWithAdjustment()
{
    QFETCH(QString, engine);
    QFETCH(QString, adjust);
    QFETCH(QString, expected);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // Neither target has rows, so each copy inserts four and both targets must show the same
    // percentages.
    const QStringList to{QStringLiteral("0000000002"), QStringLiteral("0000000005")};
    const kvl::test::RpcAnswer simulated = copy(c, QStringLiteral("0000000001"), to, adjust, "mesclar", true);
    QVERIFY2(simulated.Ok(), qPrintable(simulated.Message()));
    // Still the origin's four rows: the simulation has stored nothing.
    QCOMPARE(count(s, "PADESCKVL"), 4);
    const kvl::test::RpcAnswer a = copy(c, QStringLiteral("0000000001"), to, adjust, "mesclar", false);
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
    // What was stored is what the simulation had announced, down to the row codes and the notes.
    QCOMPARE(diff(a), diff(simulated));
    for (const QString& client : to) {
        // A copy of the answer, cut down to one client, because the expected text describes a
        // single target. Column 0 holds the client in Windows-1252 and is converted before the
        // comparison.
        kvl::Packet only = a.DataPacket();
        only.Rows.erase(
            std::remove_if(only.Rows.begin(), only.Rows.end(),
                           [&](const kvl::Record& r) { return kvl::cp1252::ToUnicode(r.Text(0)) != client; }),
            only.Rows.end());
        QCOMPARE(kvl::test::Render(only, {"VRPEPADESKVLNOV", "DSMOTIVO"}), expected);
    }
    // Two targets with four rows each give 8 history records. With the origin's 4 rows the table
    // then holds 12.
    QCOMPARE(count(s, "HISTDESCKVL"), 8);
    QCOMPARE(count(s, "PADESCKVL"), 12);
}

void TstBulkServer::replaceDeletesWhatTheListLacks()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // The line equals a row the client already has, so the only difference between the two modes
    // is what happens to the other three rows.
    const kvl::Packet p = lines({QStringLiteral("0000000001|1.01.001.0001|C|12.5")});
    QVERIFY(import(c, QStringLiteral("0000000001"), p, "mesclar", false).Ok());
    // Merging left the rows that the list does not mention.
    QCOMPARE(table(c, QStringLiteral("0000000001")), kClient1);
    const kvl::test::RpcAnswer a = import(c, QStringLiteral("0000000001"), p, "substituir", false);
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
    QCOMPARE(table(c, QStringLiteral("0000000001")), QStringLiteral("0000000001|1.01.001.0001|C|12.5"));
    auto session = s.Database().Open();
    const kvl::Packet h = session->Query(QStringLiteral(
        "SELECT IDOPERHIST, CDPADESCKVLV, VRPEPADESKVLANT FROM HISTDESCKVL ORDER BY IDHISTDESC"));
    // Three deletes and nothing else: neither the merge nor the row that stayed the same wrote
    // history. Each record keeps the percentage that was lost, and 0002 is missing because it is
    // the row that stayed.
    QCOMPARE(kvl::test::Render(h, {"IDOPERHIST", "CDPADESCKVLV", "VRPEPADESKVLANT"}),
             QStringLiteral("E|0001|10; E|0003|5; E|0004|100"));
}

void TstBulkServer::clientByDocument()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // A client can be named by its registration number instead of its code, with or without the
    // punctuation.
    QCOMPARE(table(c, QStringLiteral("11.222.333/0001-81")), kClient1);
    QCOMPARE(table(c, QStringLiteral("11222333000181")), kClient1);
    // The CPF of 0000000002, who has no rows.
    QCOMPARE(table(c, QStringLiteral("123.456.789-09")), QString());
    // A number cut short is not taken as a prefix, although the complete one, used next, is
    // registered.
    QVERIFY(table(c, QStringLiteral("47.125.863/0001-"))
                .startsWith(QStringLiteral("refused: Cliente não cadastrado")));
    // Two clients share this number. The server refuses to choose between them, since a wrong
    // guess would show or change another client's discounts.
    const QString shared = table(c, QStringLiteral("47.125.863/0001-59"));
    QVERIFY2(shared.startsWith(QStringLiteral("refused: Há 2 clientes com a inscrição")), qPrintable(shared));
}

void TstBulkServer::readerMayExportOnly()
{
    QFETCH(QString, engine);
    KVL_REQUIRE_ENGINE(engine);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("users"));
    // The tool is looked for in the directory of the server's executable.
    const QString tool = QFileInfo(kvl::test::AppServerProcess::Executable()).absolutePath() + "/kvl-users";
    QProcess p;
    // Adds a user with no further option, which gives one who may read but not change discounts.
    // The tool prints the user's token on its standard output.
    p.start(tool, {QStringLiteral("--arquivo"), file, QStringLiteral("adicionar"), QStringLiteral("leo")});
    // The tool must have ended before its output is read and before the server is started on the
    // file it writes.
    QVERIFY(p.waitForFinished(20000));
    const std::string token = p.readAllStandardOutput().trimmed().toStdString();
    QVERIFY(!token.empty());
    kvl::test::TestServer s(engine, {QStringLiteral("--users-file"), file});
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);
    // From here on the calls are made as that user.
    c.Token = token;
    QCOMPARE(table(c, QStringLiteral("0000000001")), kClient1);
    // Both calls are made before the loop begins. Either would be valid for a user allowed to
    // change discounts, so the permission is the one reason left to refuse them.
    for (const kvl::test::RpcAnswer& a :
         {import(c, QStringLiteral("0000000005"), lines({QStringLiteral("0000000001||P|1")}), "mesclar",
                 false),
          copy(c, QStringLiteral("0000000001"), {QStringLiteral("0000000005")}, QString(), "mesclar",
               false)}) {
        QVERIFY(!a.Ok());
        QCOMPARE(a.Message(), QStringLiteral("Usuário sem permissão para alterar descontos."));
    }
    // The fixture's four rows, so neither call stored anything before it was refused.
    QCOMPARE(count(s, "PADESCKVL"), 4);
}

void TstBulkServer::manyRowsStoredExactly_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("rows");
    // Rows written many per statement: one, and counts on either side of
    // where the writes split them.
    for (const QString& engine : kvl::test::EngineList()) {
        // The second half of the test works with rows / 2, which gives 0, 19, 36 and 150. The
        // count of 1 thus also covers replacing by an empty list.
        for (const int rows : {1, 39, 72, 300}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(engine).arg(rows))) << engine << rows;
        }
    }
}

// Percentages with every digit a double holds, as a spreadsheet may compute
// them, must come back bit for bit, in the table and in the history.
void TstBulkServer::manyRowsStoredExactly()
{
    QFETCH(QString, engine);
    QFETCH(int, rows);
    KVL_REQUIRE_ENGINE(engine);
    kvl::test::TestServer s(engine);
    QVERIFY2(s.Ok(), qPrintable(s.Error()));
    auto session = s.Database().Open();
    {
        // An import refuses unknown products and repeated lines, so each row needs a product of
        // its own. They are inserted in one transaction, which is much quicker than a commit for
        // each.
        kvl::db::Transaction tx(*session);
        for (int i = 0; i < rows; ++i) {
            kvl::db::TParams p;
            p.Add(QStringLiteral("P_CDPRODUTO"))
                .SetAsString(QStringLiteral("T%1").arg(i, 5, 10, QLatin1Char('0')));
            p.Add(QStringLiteral("P_CDARVPROD"))
                .SetAsString(QStringLiteral("9.01.%1").arg(i, 4, 10, QLatin1Char('0')));
            // Copies the groups of an existing product of group 0000000001, because the lines
            // below name that group and a product outside it would be refused.
            session->Execute(
                QStringLiteral("INSERT INTO PRODUTO (CDPRODUTO, CDARVPROD, NMPRODUTO, CDGRUPPROD,"
                               " CDSUBGRPROD) SELECT :P_CDPRODUTO, :P_CDARVPROD, 'Teste', CDGRUPPROD,"
                               " CDSUBGRPROD FROM PRODUTO WHERE CDARVPROD = '1.01.001.0001'"),
                p);
        }
        // The server works through another connection and sees the products only once they are
        // committed. On SQLite this also frees the write lock that the import needs.
        tx.Commit();
    }
    // Builds the import list for the first count products. The divisor uses the captured rows and
    // not count, so the same line differs between two lists just by the scale.
    const auto file = [rows](double scale, int count) {
        kvl::Packet p;
        p.Fields = {{QStringLiteral("NRLINHA"), kvl::TFieldType::ftFloat, 0},
                    {QStringLiteral("CDSUBGRPROD"), kvl::TFieldType::ftString, 10},
                    {QStringLiteral("CDARVPROD"), kvl::TFieldType::ftString, 20},
                    {QStringLiteral("IDPADESCAPRE"), kvl::TFieldType::ftString, 1},
                    {QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0}};
        kvl::RecordBuilder b(5);
        for (int i = 0; i < count; ++i) {
            b.AddNumber(i + 2);
            b.AddText("0000000001");
            b.AddText(QStringLiteral("9.01.%1").arg(i, 4, 10, QLatin1Char('0')).toStdString());
            b.AddText("C");
            // Stays between 0 and 100, since (i + 1) / (rows + 7) is below 1 and the scale is
            // below 100. With one row and scale 99.9 it is 99.9 / 8, about 12.4875. The tiny
            // addend fills the last digits, so rounding or a short text form on the way would
            // show.
            b.AddNumber(scale * (i + 1) / (rows + 7) + 1e-9 / 3);
            p.Rows.push_back(b.Finish());
        }
        return p;
    };
    const QString client = QStringLiteral("0000000005");
    // Seventeen significant digits are enough to tell any two doubles apart, so equal texts mean
    // equal values.
    const auto bits = [](double v) { return QString::number(v, 'g', 17); };
    // Reads the first column of a query for this client. The query has to fix the order, since the
    // result is compared position by position.
    const auto stored = [&](const char* sql) {
        kvl::db::TParams p;
        p.Add(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
        QStringList out;
        const kvl::Packet t = session->Query(QString::fromLatin1(sql), p);
        for (const kvl::Record& r : t.Rows) {
            out << bits(r.Number(0));
        }
        return out;
    };
    // Column 4 is the percentage in the packets that file() builds.
    const auto sent = [&](const kvl::Packet& p) {
        QStringList out;
        for (const kvl::Record& r : p.Rows) {
            out << bits(r.Number(4));
        }
        return out;
    };
    kvl::test::RpcClient c(s.Process().Host(), s.Process().Port(), kObject);

    const kvl::Packet first = file(99.9, rows);
    kvl::test::RpcAnswer a = import(c, client, first, "mesclar", false);
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
    // The client starts empty and row codes are given out in the order of the lines, so sorting by
    // code returns the order in which they were sent.
    QCOMPARE(
        stored("SELECT VRPEPADESKVL FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE ORDER BY CDPADESCKVLV"),
        sent(first));
    QCOMPARE(stored("SELECT VRPEPADESKVLNOV FROM HISTDESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"
                    " AND IDOPERHIST = 'I' ORDER BY CDPADESCKVLV"),
             sent(first));

    // The first half changed, the rest dropped.
    const kvl::Packet second = file(77.7, rows / 2);
    a = import(c, client, second, "substituir", false);
    QVERIFY2(a.Ok(), qPrintable(a.Message()));
    QCOMPARE(
        stored("SELECT VRPEPADESKVL FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE ORDER BY CDPADESCKVLV"),
        sent(second));
    // Altered rows keep their code, so the order by code still matches the lines.
    QCOMPARE(stored("SELECT VRPEPADESKVLNOV FROM HISTDESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"
                    " AND IDOPERHIST = 'A' ORDER BY CDPADESCKVLV"),
             sent(second));
    // Altered and deleted rows together are all those of the first import. Their old percentages
    // must be the first list again, read back from the table without losing a digit.
    QCOMPARE(stored("SELECT VRPEPADESKVLANT FROM HISTDESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"
                    " AND IDOPERHIST IN ('A', 'E') ORDER BY CDPADESCKVLV"),
             sent(first));
    // For 39 rows, 19 are altered and 20 deleted. The count passes through the same formatting as
    // the percentages, and a whole number comes out without decimals.
    QCOMPARE(stored("SELECT COUNT(*) FROM HISTDESCKVL WHERE CDCLIENTE = :P_CDCLIENTE AND IDOPERHIST = 'E'"),
             QStringList{QString::number(rows - rows / 2)});
}

QTEST_GUILESS_MAIN(TstBulkServer)
#include "tst_bulk_server.moc"
