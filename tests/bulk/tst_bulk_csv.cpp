// The discount table's CSV as Brazilian spreadsheets write and read it.
#include "ctl/descontocsv.h"
#include "platform/data/cp1252.h"

#include <QtTest>

namespace {

QString render(const std::vector<kvl::ctl::LinhaCsv>& lines)
{
    QStringList out;
    for (const kvl::ctl::LinhaCsv& l : lines) {
        out << QStringLiteral("%1|%2|%3|%4|%5")
                   .arg(l.Line)
                   .arg(l.Grupo, l.Produto, l.Apresentacao)
                   .arg(l.Desconto);
    }
    return out.join(QStringLiteral("; "));
}

const QByteArray kHeader = "Grupo;Nome do grupo;Produto;Nome do produto;Apresentação;Desconto %";

} // namespace

class TstBulkCsv : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void writeThenRead();
    void textTheServerCannotTake();
};

void TstBulkCsv::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected"); // the lines, or "error: ..."

    QTest::newRow("bom and crlf") << "\xEF\xBB\xBF" + kHeader +
                                         "\r\n0000000001;Carnes;;;P;10\r\n"
                                         "0000000001;Carnes;1.01.001.0001;Acém;C;12,5\r\n"
                                  << QStringLiteral("2|0000000001||P|10; 3|0000000001|1.01.001.0001|C|12.5");
    QTest::newRow("no bom, lf, comma decimal in quotes")
        << QByteArray("Grupo;Produto;Apresentação;Desconto %\n0000000001;;P;\"7,5\"\n")
        << QStringLiteral("2|0000000001||P|7.5");
    QTest::newRow("other order, plain header, point decimal")
        << QByteArray("desconto %;APRESENTACAO; produto ;grupo\n3.25;d;;0000000002\n")
        << QStringLiteral("2|0000000002||D|3.25");
    QTest::newRow("windows-1252 without bom")
        << QByteArray(
               "Grupo;Nome do grupo;Produto;Apresenta\xe7\xe3o;Desconto %\r\n0000000001;A\xe7ougue;;P;1\r\n")
        << QStringLiteral("2|0000000001||P|1");
    QTest::newRow("quoted name with separator, quotes and a line break")
        << kHeader + "\r\n0000000001;\"Carnes; \"\"boas\"\"\r\nfrescas\";;;P;1\r\n0000000002;x;;;P;2\r\n"
        << QStringLiteral("2|0000000001||P|1; 4|0000000002||P|2");
    QTest::newRow("blank lines and an empty spreadsheet row")
        << kHeader + "\r\n\r\n0000000001;;;;C;0\r\n;;;;;\r\n"
        << QStringLiteral("3|0000000001||C|0");
    QTest::newRow("bad number on line 7")
        << kHeader +
               "\r\n0000000001;;;;P;1\r\n0000000001;;;;C;2\r\n0000000001;;;;D;3\r\n"
               "0000000002;;;;P;4\r\n0000000002;;;;C;5\r\n0000000002;;;;D;12,5x\r\n0000000003;;;;P;6\r\n"
        << QStringLiteral("error: linha 7: Desconto % não é um número: \"12,5x\".");
    QTest::newRow("thousands separator is no percentage")
        << kHeader + "\r\n0000000001;;;;P;1.000,5\r\n"
        << QStringLiteral("error: linha 2: Desconto % não é um número: \"1.000,5\".");
    QTest::newRow("missing percentage") << kHeader + "\r\n0000000001;;;;P;\r\n"
                                        << QStringLiteral("error: linha 2: Desconto % não informado.");
    QTest::newRow("field count") << kHeader + "\r\n0000000001;;;P;1\r\n"
                                 << QStringLiteral(
                                        "error: linha 2: a linha tem 5 campo(s); o cabeçalho tem 6.");
    QTest::newRow("header without a column")
        << QByteArray("Grupo;Apresentação;Desconto %\r\n0000000001;P;1\r\n")
        << QStringLiteral("error: linha 1: o cabeçalho não tem a coluna \"Produto\".");
    QTest::newRow("quote left open") << kHeader + "\r\n0000000001;\"Carnes;;;P;1\r\n"
                                     << QStringLiteral("error: linha 2: aspas abertas e não fechadas.");
    QTest::newRow("empty file") << QByteArray("\xEF\xBB\xBF\r\n")
                                << QStringLiteral(
                                       "error: linha 1: o arquivo está vazio; a primeira linha deve "
                                       "ser o cabeçalho (Grupo;Produto;Apresentação;Desconto %).");
}

void TstBulkCsv::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QString got;
    try {
        got = render(kvl::ctl::ReadCsv(bytes));
    } catch (const kvl::ctl::ECsvError& e) {
        got = QStringLiteral("error: ") + e.Message();
    }
    QCOMPARE(got, expected);
}

void TstBulkCsv::writeThenRead()
{
    kvl::Packet p;
    for (const char* name : {"CDSUBGRPROD", "NMSUBGRPROD", "CDARVPROD", "NMPRODUTO", "IDPADESCAPRE"}) {
        p.Fields.push_back({QString::fromLatin1(name), kvl::TFieldType::ftString, 50});
    }
    p.Fields.push_back({QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0});
    kvl::RecordBuilder b(6);
    const double values[] = {0.1, 12.345, 100, 33.333333333333336};
    for (double v : values) {
        b.AddText("0000000001");
        b.AddText(kvl::cp1252::FromUnicode(QStringLiteral("Carnes; \"Açougue\"")));
        b.AddText("1.01.001.0001");
        b.AddText(kvl::cp1252::FromUnicode(QStringLiteral("Acém kg")));
        b.AddText("C");
        b.AddNumber(v);
        p.Rows.push_back(b.Finish());
    }
    const QByteArray bytes = kvl::ctl::WriteCsv(p);
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF" + kHeader + "\r\n"));
    QVERIFY(bytes.contains("\"Carnes; \"\"Açougue\"\"\";1.01.001.0001;Acém kg;C;12,345\r\n"));
    const std::vector<kvl::ctl::LinhaCsv> back = kvl::ctl::ReadCsv(bytes);
    QCOMPARE(back.size(), std::size_t(4));
    for (std::size_t i = 0; i < back.size(); ++i) {
        QCOMPARE(back[i].Desconto, values[i]); // exactly: an export imports as it was
        QCOMPARE(back[i].Produto, QStringLiteral("1.01.001.0001"));
        QCOMPARE(back[i].Line, int(i) + 2);
    }
}

void TstBulkCsv::textTheServerCannotTake()
{
    const std::vector<kvl::ctl::LinhaCsv> lines{
        {2, QStringLiteral("0000000001"), {}, QStringLiteral("P"), 1},
        {3, QStringLiteral("00000€\u4e2d"), {}, QStringLiteral("P"), 1}};
    try {
        kvl::ctl::LinesPacket(lines);
        QFAIL("a character outside Windows-1252 went through");
    } catch (const kvl::ctl::ECsvError& e) {
        QCOMPARE(e.Line(), 3);
    }
}

QTEST_GUILESS_MAIN(TstBulkCsv)
#include "tst_bulk_csv.moc"
