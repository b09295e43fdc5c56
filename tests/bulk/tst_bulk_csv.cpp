// The discount table's CSV as Brazilian spreadsheets write and read it.
#include "ctl/descontocsv.h"
#include "platform/data/cp1252.h"

#include <QtTest>

namespace {

// Turns read lines into one string that QCOMPARE can check and print: file line, group, product,
// presentation and percentage joined by bars. The three texts go into one arg() call, so a percent
// sign in one of them is not taken as a place for the next. arg() formats the number in the C
// locale, so a file's "12,5" shows as 12.5.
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

// The six-column header in UTF-8, without the byte order mark or a line end, so that a row of test
// data can add the mark, or leave it out, and choose its own line ends.
const QByteArray kHeader = "Grupo;Nome do grupo;Produto;Nome do produto;Apresentação;Desconto %";

} // namespace

// Checks ReadCsv, WriteCsv and LinesPacket directly, with no server and no file on disk. Qt Test
// runs a slot once for each row of the _data slot that shares its name.
class TstBulkCsv : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void writeThenRead();
    void formulaCellsAreText_data();
    void formulaCellsAreText();
    void textTheServerCannotTake_data();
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
    // Columns are found by name, not by position: case, accents and surrounding spaces in the
    // header do not matter, and the columns with names may be absent. The presentation "d" comes
    // back as "D".
    QTest::newRow("other order, plain header, point decimal")
        << QByteArray("desconto %;APRESENTACAO; produto ;grupo\n3.25;d;;0000000002\n")
        << QStringLiteral("2|0000000002||D|3.25");
    // The bytes E7 E3 are not valid UTF-8, and with no mark at the start the file is read as
    // Windows-1252. Otherwise the presentation column would not be found.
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
    // The byte position counts from 1 within the line: ten digits, the separator and "A" take 12
    // bytes, so E7 is byte 13. With the mark present there is no fallback to Windows-1252.
    QTest::newRow("utf-8 mark and a bad byte: its line and byte, not a missing column")
        << "\xEF\xBB\xBF" + kHeader + "\r\n0000000001;A\xe7ougue;;;P;1\r\n"
        << QStringLiteral("error: linha 2: o byte 13 da linha (0xE7) não é UTF-8 válido, e o arquivo "
                          "começa com a marca de UTF-8; salve-o de novo como UTF-8");
    QTest::newRow("utf-8 mark and a bad byte in the header")
        << QByteArray("\xEF\xBB\xBFGrupo;Produto;Apresenta\xe7\xe3o;Desconto %\r\n0000000001;;P;1\r\n")
        << QStringLiteral("error: linha 1: o byte 27 da linha (0xE7) não é UTF-8 válido, e o arquivo "
                          "começa com a marca de UTF-8; salve-o de novo como UTF-8");
    QTest::newRow("utf-8 mark and an overlong form")
        << "\xEF\xBB\xBF" + kHeader + "\r\n\r\n0000000001;x;;;P;1\r\n0000000002;\xc0\xaf;;;P;1\r\n"
        << QStringLiteral("error: linha 4: o byte 12 da linha (0xC0) não é UTF-8 válido, e o arquivo "
                          "começa com a marca de UTF-8; salve-o de novo como UTF-8");
    QTest::newRow("empty file") << QByteArray("\xEF\xBB\xBF\r\n")
                                << QStringLiteral(
                                       "error: linha 1: o arquivo está vazio; a primeira linha deve "
                                       "ser o cabeçalho (Grupo;Produto;Apresentação;Desconto %).");
}

void TstBulkCsv::read()
{
    // Both outcomes end in one string, so a row that should fail but is read, or the reverse,
    // shows up as a plain difference in the comparison.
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
    // Builds by hand a packet with the six fields that WriteCsv takes. The texts go in as
    // Windows-1252, while the file comes out as UTF-8 with the mark.
    kvl::Packet p;
    for (const char* name : {"CDSUBGRPROD", "NMSUBGRPROD", "CDARVPROD", "NMPRODUTO", "IDPADESCAPRE"}) {
        p.Fields.push_back({QString::fromLatin1(name), kvl::TFieldType::ftString, 50});
    }
    p.Fields.push_back({QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0});
    kvl::RecordBuilder b(6);
    // The last two would print with an exponent, which no reader takes.
    const double values[] = {0.1, 12.345, 100, 33.333333333333336, 1e-7, 5.777777777777778e+63};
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
    // The name holds a separator and quotes, so it is quoted and its inner quotes are doubled. The
    // number 12.345 is written with a decimal comma.
    QVERIFY(bytes.contains("\"Carnes; \"\"Açougue\"\"\";1.01.001.0001;Acém kg;C;12,345\r\n"));
    const std::vector<kvl::ctl::LinhaCsv> back = kvl::ctl::ReadCsv(bytes);
    QCOMPARE(back.size(), std::size_t(6));
    for (std::size_t i = 0; i < back.size(); ++i) {
        QCOMPARE(back[i].Desconto, values[i]); // exactly: an export imports as it was
        QCOMPARE(back[i].Produto, QStringLiteral("1.01.001.0001"));
        QCOMPARE(back[i].Line, int(i) + 2);
    }
}

// A cell that begins as a formula would (=, +, -, @, tab, CR) is written as
// text, after an apostrophe, and reads back to what it was.
void TstBulkCsv::formulaCellsAreText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cell"); // as written, unquoted
    // The quotes in the name force the cell to be quoted, and the apostrophe goes inside the
    // quotes. The start of the cell is enough here, since the test searches for it as a substring.
    QTest::newRow("equal") << QStringLiteral("=HYPERLINK(\"http://x\")")
                           << QStringLiteral("\"'=HYPERLINK(\"\"http");
    QTest::newRow("dde") << QStringLiteral("=cmd|' /C calc'!A0") << QStringLiteral("'=cmd|' /C calc'!A0");
    QTest::newRow("plus") << QStringLiteral("+1+1") << QStringLiteral("'+1+1");
    QTest::newRow("minus") << QStringLiteral("-2+3") << QStringLiteral("'-2+3");
    QTest::newRow("at") << QStringLiteral("@SUM(A1)") << QStringLiteral("'@SUM(A1)");
    QTest::newRow("tab") << QStringLiteral("\t=1") << QStringLiteral("'\t=1");
    QTest::newRow("carriage return") << QStringLiteral("\r=1") << QStringLiteral("\"'\r=1\"");
    // A name that really begins with an apostrophe gets a second one. Without it, reading back
    // would strip the name's own apostrophe.
    QTest::newRow("apostrophe") << QStringLiteral("'=já texto") << QStringLiteral("''=já texto");
    QTest::newRow("plain") << QStringLiteral("Carnes = boas") << QStringLiteral("Carnes = boas");
}

void TstBulkCsv::formulaCellsAreText()
{
    QFETCH(QString, name);
    QFETCH(QString, cell);
    kvl::Packet p;
    for (const char* f : {"CDSUBGRPROD", "NMSUBGRPROD", "CDARVPROD", "NMPRODUTO", "IDPADESCAPRE"}) {
        p.Fields.push_back({QString::fromLatin1(f), kvl::TFieldType::ftString, 50});
    }
    p.Fields.push_back({QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0});
    kvl::RecordBuilder b(6);
    // The name in every text column, the codes too: any of them may be edited.
    for (int i = 0; i < 5; ++i) {
        b.AddText(kvl::cp1252::FromUnicode(name));
    }
    // A negative percentage is a number, not a formula: it must come back as -0.5, and the loop
    // below leaves its column out.
    b.AddNumber(-0.5);
    p.Rows.push_back(b.Finish());
    const QString text = QString::fromUtf8(kvl::ctl::WriteCsv(p));
    // Piece 0 is the header, piece 1 the data row. The lone CR of one name does not split it, as
    // the separator is CR and LF together.
    const QString row = text.section(QStringLiteral("\r\n"), 1, 1, QString::SectionSkipEmpty);
    QVERIFY2(text.contains(QLatin1Char(';') + cell), qPrintable(text));
    // Splitting at every separator works because none of the names in the data holds one. Dropping
    // the opening quote is enough to see the first character of the text.
    for (const QString& field : row.split(QLatin1Char(';')).mid(0, 5)) {
        const QString unquoted = field.startsWith(u'"') ? field.mid(1) : field;
        QVERIFY2(!QStringLiteral("=+-@\t\r").contains(unquoted.front()), qPrintable(field));
    }
    const std::vector<kvl::ctl::LinhaCsv> back = kvl::ctl::ReadCsv(text.toUtf8());
    QCOMPARE(back.size(), std::size_t(1));
    // Codes are trimmed on reading, so "\t=1" comes back as "=1".
    QCOMPARE(back[0].Grupo, name.trimmed());
    QCOMPARE(back[0].Produto, name.trimmed());
    QCOMPARE(back[0].Desconto, -0.5);
}

void TstBulkCsv::textTheServerCannotTake_data()
{
    QTest::addColumn<QString>("grupo");
    QTest::addColumn<QString>("produto");
    QTest::addColumn<QString>("message");
    // The euro sign exists in Windows-1252, so the Chinese character after it is what gets the
    // text refused.
    QTest::newRow("outside windows-1252")
        << QStringLiteral("00000€\u4e2d") << QString()
        << QStringLiteral("linha 3: Grupo tem um caractere não aceito: \"00000€\u4e2d\".");
    QTest::newRow("product code: the protocol's size, once")
        << QStringLiteral("0000000001") << QString(41, u'1')
        << QStringLiteral("linha 3: Produto tem 41 caracteres; o máximo é 20");
}

void TstBulkCsv::textTheServerCannotTake()
{
    QFETCH(QString, grupo);
    QFETCH(QString, produto);
    QFETCH(QString, message);
    // The first line is valid, so the error must carry the number stored in the second, 3, in
    // Line() as well as in the message.
    const std::vector<kvl::ctl::LinhaCsv> lines{{2, QStringLiteral("0000000001"), {}, QStringLiteral("P"), 1},
                                                {3, grupo, produto, QStringLiteral("P"), 1}};
    try {
        kvl::ctl::LinesPacket(lines);
        QFAIL("a text the server cannot take went through");
    } catch (const kvl::ctl::ECsvError& e) {
        QCOMPARE(e.Line(), 3);
        QCOMPARE(e.Message(), message);
    }
}

QTEST_GUILESS_MAIN(TstBulkCsv)
#include "tst_bulk_csv.moc"
