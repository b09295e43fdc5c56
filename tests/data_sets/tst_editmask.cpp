/*
 * Checks how an edit mask turns a stored value into text for editing and for display, and how
 * typed text becomes the stored value again. A mask has three parts split by semicolons: the
 * pattern, 1 or 0 for whether separators are stored with the value, and the character shown for an
 * unfilled position. The tables feed masks and texts to the conversions; text that does not fit
 * has to raise a database error. The last test asks a mask about single positions, as an editing
 * control would.
 */
#include "platform/data/editmask.h"
#include "platform/data/exceptions.h"

#include <QtTest>

using kvl::TEditMask;

namespace {
// The leading ! pads on the left, and 9 marks an optional digit. The blank character is a space,
// so a short value looks right-aligned.
const QString kReg20 = "!99999999999999999999;1; ";
const QString kSub10 = "!9999999999;1; ";
// The 1 keeps the dots in the stored value, unlike the two masks below, whose 0 stores digits
// alone.
const QString kProduct = "0.00.000.0000;1;_";
const QString kCpf = "000.000.000-00;0;_";
const QString kCnpj = "00.000.000/0000-00;0;_";
} // namespace

class TestEditMask : public QObject {
    Q_OBJECT
private slots:
    // A stored value: the edit's text, the shown text, and both read back unchanged.
    void storedValue_data()
    {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("editText");
        QTest::addColumn<QString>("shown");
        // Eleven digits in twenty positions leave nine blanks in front, and reading back must
        // remove them again.
        QTest::newRow("registration, short") << kReg20 << "12345678909"
                                             << "         12345678909"
                                             << "         12345678909";
        QTest::newRow("registration, full") << kReg20 << "12345678901234567890"
                                            << "12345678901234567890"
                                            << "12345678901234567890";
        QTest::newRow("subgroup") << kSub10 << "42"
                                  << "        42"
                                  << "        42";
        QTest::newRow("product, full") << kProduct << "1.01.001.0001"
                                       << "1.01.001.0001"
                                       << "1.01.001.0001";
        // The stored value ends inside the mask. Editing shows the open positions as _, display
        // shows them as spaces, and in both the dots stay. Reading either back must also drop the
        // dots after the last digit, giving "1.01".
        QTest::newRow("product, two levels") << kProduct << "1.01"
                                             << "1.01.___.____"
                                             << "1.01.   .    ";
        QTest::newRow("cpf") << kCpf << "12345678909"
                             << "123.456.789-09"
                             << "123.456.789-09";
        QTest::newRow("cpf, incomplete") << kCpf << "123456"
                                         << "123.456.___-__"
                                         << "123.456.   -  ";
        QTest::newRow("cnpj") << kCnpj << "12345678000195"
                              << "12.345.678/0001-95"
                              << "12.345.678/0001-95";
        // An empty value still offers the full template for editing but displays as nothing, not
        // as bare separators.
        QTest::newRow("cnpj, empty") << kCnpj << ""
                                     << "__.___.___/____-__"
                                     << "";
        QTest::newRow("date separators") << "00/00/0000;0;_"
                                         << "25122026"
                                         << "25/12/2026"
                                         << "25/12/2026";
        // The backslash turns 0 and 9 into plain characters, so the digit positions are the two
        // after the dash.
        QTest::newRow("escaped mask characters") << "\\0\\9-00;1;_"
                                                 << "09-12"
                                                 << "09-12"
                                                 << "09-12";
        // Inside the pattern _ stands for a fixed space. The character for unfilled positions is
        // set separately in the third part, here *.
        QTest::newRow("blank inserted by _") << "00_00;1;*"
                                             << "12 34"
                                             << "12 34"
                                             << "12 34";
        // Only the padding outside the value is removed. "12 34" takes five of ten positions, and
        // the blank in the middle is part of the value.
        QTest::newRow("inner blank kept") << kSub10 << "12 34"
                                          << "     12 34"
                                          << "     12 34";
    }
    // Converts in both directions. The edit text and the shown text may differ in their blanks,
    // yet both must give the same stored value.
    void storedValue()
    {
        QFETCH(QString, mask);
        QFETCH(QString, value);
        QFETCH(QString, editText);
        QFETCH(QString, shown);
        const TEditMask m(mask);
        QCOMPARE(m.EditText(value), editText);
        QCOMPARE(kvl::FormatMaskText(mask, value), shown);
        QCOMPARE(m.ValueFromText(editText), value);
        QCOMPARE(m.ValueFromText(shown), value);
    }

    // What the user typed (edit text or a plain run) to the stored value.
    void typed_data()
    {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("value");
        QTest::newRow("cpf with separators") << kCpf << "123.456.789-09"
                                             << "12345678909";
        // A run without separators is accepted too and fills the digit positions in order.
        QTest::newRow("cpf digits only") << kCpf << "12345678909"
                                         << "12345678909";
        QTest::newRow("cpf half typed") << kCpf << "123.456.___-__"
                                        << "123456";
        // A template with nothing filled in counts as empty, so its separators are not taken for a
        // value.
        QTest::newRow("cpf nothing typed") << kCpf << "___.___.___-__"
                                           << "";
        QTest::newRow("cnpj with separators") << kCnpj << "12.345.678/0001-95"
                                              << "12345678000195";
        QTest::newRow("cnpj digits only") << kCnpj << "12345678000195"
                                          << "12345678000195";
        // The separators are put in on the way: 1, 01, 001 and 0001 are cut from the ten digits
        // and joined by dots, because this mask stores them.
        QTest::newRow("product digits only") << kProduct << "1010010001"
                                             << "1.01.001.0001";
        QTest::newRow("product with dots") << kProduct << "1.01.001.0001"
                                           << "1.01.001.0001";
        // Blanks behind the digits are dropped like those in front, so the stored value does not
        // depend on where typing began.
        QTest::newRow("registration typed from the left") << kReg20 << "12345678909         "
                                                          << "12345678909";
        QTest::newRow("registration right-aligned") << kReg20 << "         12345678909"
                                                    << "12345678909";
        QTest::newRow("registration plain") << kReg20 << "12345678909"
                                            << "12345678909";
        QTest::newRow("subgroup padded") << kSub10 << " 42 "
                                         << "42";
        QTest::newRow("subgroup empty") << kSub10 << ""
                                        << "";
        QTest::newRow("upper case") << ">LLL;1;_"
                                    << "abc"
                                    << "ABC";
        // < lowers what follows and <> ends that, so "AB" becomes "ab" while "CD" stays as typed.
        QTest::newRow("lower then off") << "<ll<>ll;1;_"
                                        << "ABCD"
                                        << "abCD";
        // # takes a sign as well as a digit.
        QTest::newRow("sign") << "#99;1;_"
                              << "-12"
                              << "-12";
        QTest::newRow("letters or digits") << "aaaa;1;_"
                                           << "a1B2"
                                           << "a1B2";
    }
    // Checks one direction only, since several typed forms lead to the same value.
    void typed()
    {
        QFETCH(QString, mask);
        QFETCH(QString, text);
        QFETCH(QString, value);
        QCOMPARE(TEditMask(mask).ValueFromText(text), value);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("text");
        QTest::newRow("letters for digits") << kCpf << "abc";
        // Twelve digits for eleven positions are refused whole rather than cut off.
        QTest::newRow("one digit too many") << kCpf << "123456789012";
        QTest::newRow("subgroup of 11 digits") << kSub10 << "12345678901";
        QTest::newRow("digit for a letter") << "LL;1;_"
                                            << "1a";
        // A dash where the mask has a dot is an error; separators may be left out altogether but
        // not exchanged.
        QTest::newRow("wrong separator") << kCnpj << "12-345.678/0001-95";
    }
    void refused()
    {
        QFETCH(QString, mask);
        QFETCH(QString, text);
        try {
            TEditMask(mask).ValueFromText(text);
            // QFAIL records the failure and returns, so the catch below does not take it for the
            // expected error. The message must quote the refused text so the user can recognise
            // it.
            QFAIL("text that does not fit the mask was taken");
        } catch (const kvl::EDatabaseError& e) {
            QVERIFY(e.Message().contains(text));
        }
    }

    // What a mask edit control builds on.
    void positions()
    {
        const TEditMask cpf(kCpf);
        // Separators count as positions: eleven digits plus three separators make 14, and the
        // first dot has index 3.
        QCOMPARE(int(cpf.Positions().size()), 14);
        QVERIFY(!cpf.SaveLiterals());
        QCOMPARE(cpf.Blank(), QChar(u'_'));
        QCOMPARE(cpf.Positions()[3].Kind, TEditMask::Slot::Literal);
        QCOMPARE(cpf.Positions()[3].Literal, QChar(u'.'));
        QVERIFY(cpf.Positions()[0].Required);
        QVERIFY(cpf.Accepts(0, u'7'));
        QVERIFY(!cpf.Accepts(0, u'x'));
        // A fixed position accepts its own character. Index 14 lies just past the last position
        // and is answered with false, not with an error.
        QVERIFY(cpf.Accepts(3, u'.'));
        QVERIFY(!cpf.Accepts(14, u'1'));
        QVERIFY(cpf.IsComplete("123.456.789-09"));
        // One unfilled required position is enough to make the text incomplete.
        QVERIFY(!cpf.IsComplete("123.456.789-0_"));

        const TEditMask sub(kSub10);
        QVERIFY(sub.LeadingBlanks());
        QVERIFY(sub.SaveLiterals());
        QCOMPARE(sub.Blank(), QChar(u' '));
        QCOMPARE(int(sub.Positions().size()), 10);
        QVERIFY(!sub.Positions()[0].Required);
        QVERIFY(sub.IsComplete("          ")); // every position optional

        // The case marks take up no position: seven pattern characters give three positions,
        // upper, lower and unchanged.
        const TEditMask cased(">L<L<>L;1;_");
        QCOMPARE(cased.Cased(0, u'a'), QChar(u'A'));
        QCOMPARE(cased.Cased(1, u'B'), QChar(u'b'));
        QCOMPARE(cased.Cased(2, u'c'), QChar(u'c'));
        QVERIFY(TEditMask("").IsEmpty());
        // Without a mask the text passes through untouched, trailing blank included.
        QCOMPARE(TEditMask("").ValueFromText("as typed "), QString("as typed "));
    }
};

QTEST_APPLESS_MAIN(TestEditMask)
#include "tst_editmask.moc"
