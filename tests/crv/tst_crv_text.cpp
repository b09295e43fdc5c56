// The library's text routines: codes, registration numbers and their masks,
// the message catalogue, code pictures and the server result form.
#include "host/crv/Consiste.h"
#include "host/crv/Crv_msg.h"
#include "host/crv/Picture.h"
#include "platform/data/codec.h"
#include "platform/data/editmask.h"
#include "platform/data/exceptions.h"

#include <QtTest>

// Qt Test runs each slot once per row of the _data slot with the same name. QFETCH finds a column
// by its name, and its type must be the one given to addColumn. A plain literal streamed into a
// row is stored as a QString.
class TestCrvText : public QObject {
    Q_OBJECT
private slots:
    void emptyString_data();
    void emptyString();
    void ajusta_data();
    void ajusta();
    void ajustaInscricao_data();
    void ajustaInscricao();
    void pictPess_data();
    void pictPess();
    void msg_data();
    void msg();
    void picture_data();
    void picture();
    void pictureFits_data();
    void pictureFits();
    void checkResultServ_data();
    void checkResultServ();
};

void TestCrvText::emptyString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("empty");
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("blanks") << QStringLiteral("   ") << true;
    QTest::newRow("tab and newline") << QStringLiteral(" \t\n") << true;
    // Blank here means Unicode white space, not just the ASCII blank, tab and newline.
    QTest::newRow("non-breaking space") << QStringLiteral("\u00A0") << true;
    QTest::newRow("zero") << QStringLiteral("0") << false;
    QTest::newRow("blank-padded value") << QStringLiteral("  1 ") << false;
    // The underscore is what an edit mask shows for an unfilled position, but EmptyString takes it
    // as an ordinary character. A mask's blanks must be removed before asking.
    QTest::newRow("mask blank char") << QStringLiteral("_") << false;
}

void TestCrvText::emptyString()
{
    QFETCH(QString, text);
    QFETCH(bool, empty);
    QCOMPARE(crv::EmptyString(text), empty);
}

// The rows fix the order of steps: outer blanks go first, then a code made of digits alone is
// filled with zeros on the left up to the length. With length 10, eight blanks and "12" become
// "12" and then eight zeros and "12". Anything else comes back just trimmed.
void TestCrvText::ajusta_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("stored");
    QTest::newRow("short digits padded") << "12" << 10 << "0000000012";
    QTest::newRow("leading blanks of the ! mask") << "        12" << 10 << "0000000012";
    QTest::newRow("trailing blanks") << "12  " << 10 << "0000000012";
    QTest::newRow("exact length kept") << "0000000012" << 10 << "0000000012";
    // The length is a minimum, not a limit: cutting the 12 digits to 10 would turn the code into a
    // different one.
    QTest::newRow("longer kept whole, not cut") << "123456789012" << 10 << "123456789012";
    QTest::newRow("letters not padded") << "A12" << 10 << "A12";
    QTest::newRow("inner blank not padded") << "1 2" << 10 << "1 2";
    QTest::newRow("sign not padded") << "-12" << 10 << "-12";
    // No digits means no padding; ten zeros here would turn an empty field into a code.
    QTest::newRow("empty stays empty") << "" << 10 << "";
    QTest::newRow("blanks give empty") << "   " << 10 << "";
    QTest::newRow("zero length") << " 7 " << 0 << "7";
}

void TestCrvText::ajusta()
{
    QFETCH(QString, code);
    QFETCH(int, length);
    QFETCH(QString, stored);
    QCOMPARE(crv::Ajusta(code, length), stored);
}

// Everything but digits is dropped, and the count of what is left chooses the type: 11 gives F, 14
// gives J, any other count gives O. The check digits play no part in the rows.
void TestCrvText::ajustaInscricao_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("type");
    QTest::newRow("CPF formatted") << "123.456.789-09"
                                   << "12345678909"
                                   << "F";
    QTest::newRow("CPF digits") << "12345678909"
                                << "12345678909"
                                << "F";
    QTest::newRow("CNPJ formatted") << "12.345.678/0001-95"
                                    << "12345678000195"
                                    << "J";
    QTest::newRow("CNPJ with mask blanks") << "12.345.678/0001-95__"
                                           << "12345678000195"
                                           << "J";
    QTest::newRow("CPF with leading zeros") << "001.002.003-04"
                                            << "00100200304"
                                            << "F";
    QTest::newRow("other length") << " 12345 "
                                  << "12345"
                                  << "O";
    // Twelve lies between the two known lengths and is neither cut to 11 nor filled to 14.
    QTest::newRow("twelve digits") << "123456789012"
                                   << "123456789012"
                                   << "O";
    QTest::newRow("empty") << ""
                           << ""
                           << "O";
    // A field left untouched still holds the mask's dots, dash and underscores; it must come out
    // the same as an empty one.
    QTest::newRow("mask only") << "___.___.___-__"
                               << ""
                               << "O";
    // The digits 1234567890 and 9 close up to 11 once the letters are gone, so the type is F.
    QTest::newRow("letters dropped") << "AB1234567890C9"
                                     << "12345678909"
                                     << "F";
    // Just 0 to 9 count as digits. Were the three Arabic-Indic ones kept, 3 + 11 would make 14 and
    // the number would pass for a J.
    QTest::newRow("non-ASCII digits dropped") << QStringLiteral("١٢٣12345678909") << "12345678909"
                                              << "F";
}

void TestCrvText::ajustaInscricao()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    QFETCH(QString, type);
    // Ajusta_Inscricao rewrites its argument in place and returns the type, so it gets a copy. The
    // call has to come before the comparison of the number.
    QString number = typed;
    QCOMPARE(crv::Ajusta_Inscricao(number), type);
    QCOMPARE(number, stored);
}

void TestCrvText::pictPess_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("CPF") << "F"
                         << "12345678909"
                         << "123.456.789-09";
    QTest::newRow("CPF lower case type") << "f"
                                         << "12345678909"
                                         << "123.456.789-09";
    QTest::newRow("CNPJ") << "J"
                          << "12345678000195"
                          << "12.345.678/0001-95";
    // The trailing blank must not hide the J, and the leading zeros of the number must be shown:
    // it is text, not a value.
    QTest::newRow("CNPJ padded type") << "J "
                                      << "00345678000195"
                                      << "00.345.678/0001-95";
    QTest::newRow("other") << "O"
                           << "12345"
                           << "12345";
    // The mask for O has to leave room for 20 positions, so shorter numbers are shown with blanks
    // that the test trims.
    QTest::newRow("other, 20 digits") << "O"
                                      << "12345678901234567890"
                                      << "12345678901234567890";
    // A type that is not known falls back to plain digits, so the number stays readable instead of
    // being forced into a wrong picture.
    QTest::newRow("unknown type") << "X"
                                  << "987654"
                                  << "987654";
    QTest::newRow("no client selected") << ""
                                        << ""
                                        << "";
}

void TestCrvText::pictPess()
{
    QFETCH(QString, type);
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    const QString mask = crv::PictPess(type);
    // Blanks the mask shows for empty optional positions are not part of the number.
    QCOMPARE(kvl::FormatMaskText(mask, stored).trimmed(), shown);
    // The way back is tried from both texts, the one an editor holds and the one a grid shows.
    // Neither is trimmed here, so ValueFromText itself has to drop the mask's literals and blanks
    // to return the stored digits.
    const kvl::TEditMask parsed(mask);
    QCOMPARE(parsed.ValueFromText(parsed.EditText(stored)), stored);
    QCOMPARE(parsed.ValueFromText(kvl::FormatMaskText(mask, stored)), stored);
}

void TestCrvText::msg_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("held");
    QTest::newRow("asked in other case") << "Desc_Ja_Cad"
                                         << "Já existe um desconto." << true;
    QTest::newRow("upper asked, mixed held") << "PROD_N_CAD"
                                             << "Produto não cadastrado." << true;
    QTest::newRow("exact") << "C"
                           << "Crú" << true;
    QTest::newRow("lower one-letter key") << "p"
                                          << "Preparado" << true;
    // The line is split at its first bar only: "Produto|Produto|Nenhum" gives the key "Produto"
    // and the text "Produto|Nenhum".
    QTest::newRow("text with a bar") << "Produto"
                                     << "Produto|Nenhum" << true;
    // "Dup" and "DUP" are one key when case is ignored, and the earlier line wins, so the order of
    // Lines matters.
    QTest::newRow("first of equal keys") << "Dup"
                                         << "primeiro" << true;
    // An empty text is still an entry: the answer is empty, not the key.
    QTest::newRow("empty text") << "Vazio"
                                << "" << true;
    QTest::newRow("missing key gives itself") << "Cli_N_Cad"
                                              << "Cli_N_Cad" << false;
    // The whole key up to the bar must match; "Prod" starts both "Prod_N_Cad" and "Produto" and
    // still finds neither.
    QTest::newRow("prefix is not the key") << "Prod"
                                           << "Prod" << false;
    QTest::newRow("empty stored code") << ""
                                       << "" << false;
    // The line is in the catalogue, but without a bar it has no key, so the answer is the same as
    // for a missing one.
    QTest::newRow("line without bar is no entry") << "Comentario"
                                                  << "Comentario" << false;
}

void TestCrvText::msg()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(bool, held);
    crv::TMessages messages;
    messages.Lines = {
        QStringLiteral("DESC_JA_CAD|Já existe um desconto."),
        QStringLiteral("Prod_N_Cad|Produto não cadastrado."),
        QStringLiteral("C|Crú"),
        QStringLiteral("P|Preparado"),
        QStringLiteral("Produto|Produto|Nenhum"),
        QStringLiteral("Dup|primeiro"),
        QStringLiteral("DUP|segundo"),
        QStringLiteral("Vazio|"),
        QStringLiteral("Comentario"),
    };
    QCOMPARE(messages.Msg(key), text);
    // Msg gives the key itself when nothing is found, which looks like any other text. Contains is
    // what tells the two cases apart.
    QCOMPARE(messages.Contains(key), held);
}

// A picture is split at its dots into levels. Each 9 becomes a 0 in the mask and the dots stay, so
// "9.99.999.9999" has 4 levels and the mask "0.00.000.0000;1;_". Typing 1010010001 then gives
// 1.01.001.0001.
void TestCrvText::picture_data()
{
    QTest::addColumn<QString>("picture");
    QTest::addColumn<int>("levels");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("product codes") << "9.99.999.9999" << 4 << "0.00.000.0000;1;_"
                                   << "1010010001"
                                   << "1.01.001.0001";
    QTest::newRow("blank-padded column") << " 9.99.999.9999   " << 4 << "0.00.000.0000;1;_"
                                         << "1.01.001.0001"
                                         << "1.01.001.0001";
    QTest::newRow("one level") << "9999" << 1 << "0000;1;_"
                               << "1234"
                               << "1234";
    QTest::newRow("empty") << "" << 0 << ""
                           << ""
                           << "";
    // One empty level spoils the whole picture: the count is 0, not the 2 levels that do hold
    // digits, and there is no mask. A dot at either end has the same effect.
    QTest::newRow("empty level") << "9..99" << 0 << ""
                                 << ""
                                 << "";
    QTest::newRow("leading dot") << ".99" << 0 << ""
                                 << ""
                                 << "";
    QTest::newRow("trailing dot") << "99." << 0 << ""
                                  << ""
                                  << "";
}

void TestCrvText::picture()
{
    QFETCH(QString, picture);
    QFETCH(int, levels);
    QFETCH(QString, mask);
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    const crv::TDBPicture pict(picture);
    QCOMPARE(pict.GetTtNiveis(), levels);
    QCOMPARE(pict.EditMask(), mask);
    QCOMPARE(pict.IsValid(), levels > 0);
    // A refused picture has an empty mask, so there is nothing to type through.
    if (!mask.isEmpty()) {
        // Codes are stored with their dots, as the rows hold them, and fit the picture.
        QCOMPARE(kvl::TEditMask(mask).ValueFromText(typed), stored);
        QVERIFY(pict.Fits(stored));
    }
}

// The picture is fixed in pictureFits with levels of 1, 2, 3 and 4 digits. A code fits when it has
// the same number of levels and each has exactly that many digits; only blanks around it are
// forgiven.
void TestCrvText::pictureFits_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("fits");
    QTest::newRow("whole code") << "1.01.001.0001" << true;
    QTest::newRow("blanks around") << " 1.01.001.0001 " << true;
    QTest::newRow("too few levels") << "1.1" << false;
    QTest::newRow("too many levels") << "1.01.001.0001.1" << false;
    QTest::newRow("short level") << "1.1.001.0001" << false;
    // The last level has 5 digits where the picture has 4; a longer level is refused, not cut.
    QTest::newRow("long level") << "1.01.001.00011" << false;
    QTest::newRow("letter") << "1.0A.001.0001" << false;
    // A code left half typed still carries the mask's underscores, and they do not count as
    // digits.
    QTest::newRow("mask blanks left") << "1.01.0__.____" << false;
    // These are the right ten digits, but Fits wants the stored form, dots included.
    QTest::newRow("no dots") << "1010010001" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCrvText::pictureFits()
{
    QFETCH(QString, code);
    QFETCH(bool, fits);
    QCOMPARE(crv::TDBPicture(QStringLiteral("9.99.999.9999")).Fits(code), fits);
}

void TestCrvText::checkResultServ_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("expected");
    // The outcome names what must happen: a packet, an array or null is returned, "server" is a
    // refusal by the server, and "shape" is a reply that does not have the agreed form.
    QTest::addColumn<QString>("outcome"); // packet, array, null, server, shape
    QTest::addColumn<QString>("message");
    const QString packet =
        QStringLiteral(R"({"fields":[{"name":"A","type":"string","size":2}],"rows":[["x"]]})");
    const QString bad = QStringLiteral("Resposta inválida do servidor de aplicação.");
    QTest::newRow("packet") << QStringLiteral(R"({"ok":true,"data":%1})").arg(packet) << 0 << "packet"
                            << "";
    // A single arg call fills both places, because it replaces every occurrence of the same
    // marker. An expected count of 0 accepts any length.
    QTest::newRow("array of packets")
        << QStringLiteral(R"({"ok":true,"data":[%1,%1]})").arg(packet) << 0 << "array"
        << "";
    QTest::newRow("array of two expected")
        << QStringLiteral(R"({"ok":true,"data":[%1,%1]})").arg(packet) << 2 << "array"
        << "";
    QTest::newRow("array too short for expected")
        << QStringLiteral(R"({"ok":true,"data":[%1]})").arg(packet) << 2 << "shape" << bad;
    QTest::newRow("null data") << R"({"ok":true,"data":null})" << 0 << "null"
                               << "";
    // Leaving data out means the same as sending null: success with nothing to return.
    QTest::newRow("data absent") << R"({"ok":true})" << 0 << "null"
                                 << "";
    QTest::newRow("failure") << R"({"ok":false,"message":"Cliente bloqueado."})" << 0 << "server"
                             << "Cliente bloqueado.";
    // A blank message is still a proper refusal and gets a general text, so the user never sees an
    // empty box. A missing message, in the next row, breaks the form instead.
    QTest::newRow("failure without text") << R"({"ok":false,"message":"  "})" << 0 << "server"
                                          << "O servidor de aplicação recusou a operação sem dar o motivo.";
    QTest::newRow("failure, message absent") << R"({"ok":false})" << 0 << "shape" << bad;
    // The text "true" is not taken for the boolean; a loose reading could accept a reply of the
    // wrong form as a success.
    QTest::newRow("ok not boolean") << R"({"ok":"true","data":null})" << 0 << "shape" << bad;
    QTest::newRow("ok absent") << R"({"data":null})" << 0 << "shape" << bad;
    QTest::newRow("not an object") << R"([1,2])" << 0 << "shape" << bad;
    QTest::newRow("bare packet") << packet << 0 << "shape" << bad;
    QTest::newRow("data a number") << R"({"ok":true,"data":7})" << 0 << "shape" << bad;
    // Each element has to be a packet: the good first one does not save the array.
    QTest::newRow("array holding a string")
        << QStringLiteral(R"({"ok":true,"data":[%1,"x"]})").arg(packet) << 0 << "shape" << bad;
}

void TestCrvText::checkResultServ()
{
    QFETCH(QString, json);
    QFETCH(int, expected);
    QFETCH(QString, outcome);
    QFETCH(QString, message);
    // Decoded outside the try on purpose: bad JSON in a row could throw a decode error as well,
    // and inside it that would pass for the "shape" outcome.
    const kvl::Variant result = kvl::codec::DecodeVariant(json.toStdString());
    // Without the error box the refusal is thrown for the caller; the box and
    // abort path is covered by the widget tests.
    try {
        const kvl::Variant data = crv::CheckResultServ(result, false, expected);
        if (outcome == "packet")
            QCOMPARE(data.AsPacket().Rows.size(), std::size_t(1));
        else if (outcome == "array")
            QCOMPARE(data.AsArray().size(), std::size_t(2));
        else if (outcome == "null")
            QVERIFY(data.IsNull());
        else
            QFAIL("accepted a result that must be refused");
    } catch (const kvl::EServerError& e) {
        // Comparing the outcome first also fails the rows that should have been accepted, as
        // theirs is "packet", "array" or "null".
        QCOMPARE(outcome, QStringLiteral("server"));
        QCOMPARE(e.Message(), message);
    } catch (const kvl::EDecodeError& e) {
        QCOMPARE(outcome, QStringLiteral("shape"));
        QCOMPARE(e.Message(), message);
    }
}

// None of these routines needs a widget, so the guiless main with its QCoreApplication is enough
// and no display is required.
QTEST_GUILESS_MAIN(TestCrvText)
#include "tst_crv_text.moc"
