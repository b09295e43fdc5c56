/*
 * Checks how fields turn text into values and back. The first tests call the number functions
 * directly; the others define fields on a client data set, open or load it, and write in edit or
 * insert state. A refused write has to raise a database error and leave the old value. The later
 * tests cover how a field picks between handler, mask and plain text, and how a handler reads the
 * row being painted.
 */
#include "fixtures.h"
#include "platform/data/editmask.h"
#include "platform/data/exceptions.h"

#include <QtTest>

using namespace kvl;

class TestFields : public QObject {
    Q_OBJECT
private slots:
    void formatFloat_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("half") << 12.5 << "12,5";
        QTest::newRow("integer") << 100.0 << "100";
        QTest::newRow("hundredth") << 0.01 << "0,01";
        // Expects the shortest digits that read back to the same number, not the long expansion of
        // the binary value.
        QTest::newRow("tenth, shortest") << 0.1 << "0,1";
        QTest::newRow("negative") << -3.25 << "-3,25";
        // The sign of zero is dropped; reading "0" back still compares equal, since 0 and -0 are
        // equal.
        QTest::newRow("negative zero") << -0.0 << "0";
        QTest::newRow("no thousands separator") << 1234567.5 << "1234567,5";
        // The digits are written out in full because ParseFloat refuses an exponent, so the text
        // could not be read back otherwise.
        QTest::newRow("no exponent") << 1e21 << "1000000000000000000000";
    }
    // Checks both directions, so whatever FormatFloat writes for these values must be readable by
    // ParseFloat.
    void formatFloat()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(FormatFloat(value), text);
        QCOMPARE(ParseFloat(text), value);
    }

    // Comma and point both work as the decimal separator, outer blanks are ignored, and digits may
    // be absent on one side of the separator.
    void parseFloat_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("comma") << "12,5" << 12.5;
        QTest::newRow("point") << "12.5" << 12.5;
        QTest::newRow("padded") << " 12,5 " << 12.5;
        QTest::newRow("signed") << "-7" << -7.0;
        QTest::newRow("plus") << "+7,25" << 7.25;
        QTest::newRow("no integer part") << ",5" << 0.5;
        QTest::newRow("no decimals after comma") << "12," << 12.0;
    }
    void parseFloat()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(ParseFloat(text), value);
    }

    void parseFloatRefused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("letters") << "abc";
        QTest::newRow("two separators") << "1,2,3";
        // Both signs mean a decimal separator, so this text has two of them. It is refused rather
        // than guessed to be 1234.5.
        QTest::newRow("thousands separator") << "1.234,5";
        QTest::newRow("empty") << "";
        QTest::newRow("sign only") << "-";
        QTest::newRow("exponent") << "1e5";
        QTest::newRow("trailing letter") << "12a";
        QTest::newRow("inner blank") << "1 2";
        // 400 digits exceed the largest double, about 1.8e308. The result must be an error, not
        // infinity.
        QTest::newRow("out of range") << QString(400, u'9');
    }
    void parseFloatRefused()
    {
        QFETCH(QString, text);
        try {
            ParseFloat(text);
            QFAIL("not a number, yet parsed");
        } catch (const EDatabaseError& e) {
            // The message quotes the text as it was passed in, even when that is empty.
            QCOMPARE(e.Message(), QStringLiteral("'%1' não é um número válido.").arg(text));
        }
    }

    // Text goes in only whole: over-size and characters outside Windows-1252
    // are refused and the value stays as it was.
    void stringRefused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("messagePart");
        QTest::newRow("one over the size") << "ABCDE"
                                           << "no máximo 4 caracteres";
        // The message names the first character that cannot be stored, not the whole text.
        QTest::newRow("outside Windows-1252") << "日本"
                                              << "'日'";
        // The emoji takes two UTF-16 units, and the message must show the pair together. With
        // three units the text is within the size of four, so the refusal comes from the character
        // set.
        QTest::newRow("emoji") << "a😀"
                               << "'😀'";
    }
    void stringRefused()
    {
        QFETCH(QString, text);
        QFETCH(QString, messagePart);
        TClientDataSet ds;
        test::defineFields(ds);
        // The label differs from the field name so the test can tell that messages use the label.
        ds.FieldByName("CODE").DisplayLabel = "Código";
        ds.SetData(test::fiveRows());
        ds.Edit();
        try {
            ds.FieldByName("CODE").SetAsString(text);
            QFAIL("text taken that the field cannot hold");
        } catch (const EDatabaseError& e) {
            QVERIFY2(e.Message().contains(messagePart), qPrintable(e.Message()));
            QVERIFY(e.Message().contains("Código"));
        }
        QCOMPARE(ds.FieldByName("CODE").AsString(), QString("A"));
        ds.FieldByName("CODE").SetAsString("Ação"); // fits: four Windows-1252 characters
        QCOMPARE(ds.FieldByName("CODE").AsString(), QString("Ação"));
        // The euro sign, curly quotes and œ exist in Windows-1252 but not in Latin-1, so a Latin-1
        // check would wrongly refuse them.
        ds.FieldByName("NAME").SetAsString("€ “ok” œ");
        QCOMPARE(ds.FieldByName("NAME").AsString(), QString("€ “ok” œ"));
    }

    // Reads the same two fields while the data set is closed, open without rows, and on a new row.
    // Reading gives an empty text, null or 0 and raises no error, so controls can ask at any of
    // these moments.
    void readingWithoutRows()
    {
        TClientDataSet ds;
        test::defineFields(ds);
        TField& name = ds.FieldByName("NAME");
        TField& value = ds.FieldByName("VALUE");
        QCOMPARE(name.AsString(), QString()); // closed
        QVERIFY(name.IsNull());
        QCOMPARE(value.AsFloat(), 0.0);
        ds.CreateDataSet(); // open, no rows
        QCOMPARE(name.AsString(), QString());
        QCOMPARE(value.AsString(), QString());
        QCOMPARE(name.DisplayText(), QString());
        ds.Append(); // a new row: every value null
        QVERIFY(value.IsNull());
        QCOMPARE(value.AsString(), QString());
    }

    // Closed and browse state must give the same message; after the refused write the first row
    // still holds 1.
    void writingOutsideEdit()
    {
        TClientDataSet ds;
        test::defineFields(ds);
        const QString message = "O conjunto de dados não está em edição ou inclusão.";
        try {
            ds.FieldByName("NAME").SetAsString("x");
            QFAIL("written while closed");
        } catch (const EDatabaseError& e) {
            QCOMPARE(e.Message(), message);
        }
        ds.SetData(test::fiveRows());
        try {
            ds.FieldByName("VALUE").SetAsFloat(3);
            QFAIL("written in browse state");
        } catch (const EDatabaseError& e) {
            QCOMPARE(e.Message(), message);
        }
        QCOMPARE(ds.FieldByName("VALUE").AsFloat(), 1.0);
        ds.FieldByName("NAME").ReadOnly = true; // a hint for controls only
        ds.Edit();
        ds.FieldByName("NAME").SetAsString("changed");
        QVERIFY(ds.Modified());
        QCOMPARE(ds.FieldByName("NAME").AsString(), QString("changed"));
    }

    // Text(), DisplayText() and SetText() choose handler, mask or plain text.
    void textRouting()
    {
        TClientDataSet ds;
        test::defineFields(ds);
        // Eleven characters hold the digits alone. The formatted text has fourteen, so the mask
        // must strip the separators before the value is stored.
        ds.AddStringField("DOC", 11);
        ds.CreateDataSet();
        ds.Append();
        TField& doc = ds.FieldByName("DOC");
        TField& value = ds.FieldByName("VALUE");

        doc.EditMask = "000.000.000-00;0;_";
        doc.SetText("123.456.789-09");
        QCOMPARE(doc.AsString(), QString("12345678909"));
        // Text() gives the stored digits, while DisplayText() runs them through the mask.
        QCOMPARE(doc.Text(), QString("12345678909"));
        QCOMPARE(doc.DisplayText(), QString("123.456.789-09"));
        // An unfilled template stores null, not an empty string.
        doc.SetText("___.___.___-__");
        QVERIFY(doc.IsNull());

        QStringList calls;
        // Once set, this handler is used for both texts in place of the mask. The flag tells it
        // which one is wanted: 0 for Text(), 1 for DisplayText().
        doc.OnGetText = [&](TField& f, QString& text, bool display) {
            calls << QStringLiteral("get(%1)").arg(display);
            text = "<" + f.AsString() + ">";
        };
        doc.OnSetText = [&](TField& f, const QString& text) {
            calls << "set";
            // Stores through SetAsString, because SetText would call this handler again.
            f.SetAsString(text.left(3));
        };
        doc.SetText("98765");
        QCOMPARE(doc.AsString(), QString("987")); // the handler, not the mask
        QCOMPARE(doc.Text(), QString("<987>"));
        QCOMPARE(doc.DisplayText(), QString("<987>"));
        QCOMPARE(calls, QStringList({"set", "get(0)", "get(1)"}));

        value.SetText("12,5");
        QCOMPARE(value.AsFloat(), 12.5);
        value.SetText("12.5");
        QCOMPARE(value.AsFloat(), 12.5);
        QCOMPARE(value.Text(), QString("12,5"));
        QCOMPARE(value.DisplayText(), QString("12,5"));
        // A text that is not a number leaves the 12.5 in place.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, value.SetText("doze"));
        QCOMPARE(value.AsFloat(), 12.5);
        // Empty text means null for a number field, although ParseFloat refuses it, so it has to
        // be caught before parsing.
        value.SetText("");
        QVERIFY(value.IsNull());
    }

    // Writing the same value twice is reported twice: the handler follows writes, not differences.
    // Clear counts as a write and is seen as an empty text.
    void onChangeAfterEveryWrite()
    {
        TClientDataSet ds;
        test::defineFields(ds);
        ds.SetData(test::fiveRows());
        TField& name = ds.FieldByName("NAME");
        QStringList seen;
        name.OnChange = [&](TField& f) { seen << f.AsString(); };
        ds.Edit();
        name.SetAsString("one");
        name.SetAsString("one");
        name.SetText("two");
        name.Clear();
        QCOMPARE(seen, QStringList({"one", "one", "two", ""}));
    }

    void focusControl()
    {
        TClientDataSet ds;
        test::defineFields(ds);
        TField& code = ds.FieldByName("CODE");
        code.FocusControl(); // nothing bound: nothing happens
        TField* focused = nullptr;
        // The hook stores the address of the field it receives, so the comparison proves it is the
        // same object and not a copy.
        code.FocusControlHook = [&](TField& f) { focused = &f; };
        code.FocusControl();
        QCOMPARE(focused, &code);
    }

    // A grid paints every row through DisplayTextAt; a get-text handler that
    // reads another field must see the row being painted, not the current one.
    void displayTextOfOtherRows()
    {
        TClientDataSet ds;
        ds.AddStringField("NRINSJURCLIE", 20);
        ds.AddStringField("IDTPIJURCLIE", 1);
        // The two rows need different masks, eleven digits for F and fourteen for J, so picking
        // the wrong row shows up in the text.
        ds.SetData(codec::DecodePacket(R"({"fields":[{"name":"NRINSJURCLIE","type":"string","size":20},
            {"name":"IDTPIJURCLIE","type":"string","size":1}],
            "rows":[["12345678909","F"],["12345678000195","J"]]})"));
        TField& number = ds.FieldByName("NRINSJURCLIE");
        TField& kind = ds.FieldByName("IDTPIJURCLIE");
        // The handler gets no row number. It relies on kind answering for the row being painted
        // while the call lasts.
        number.OnGetText = [&](TField& f, QString& text, bool) {
            text = FormatMaskText(kind.AsString() == "F" ? "000.000.000-00;0;_" : "00.000.000/0000-00;0;_",
                                  f.AsString());
        };
        // Row index 1 is J while the cursor is on the first row, F. Reading the current row would
        // send fourteen digits through the eleven-digit mask.
        QCOMPARE(number.DisplayTextAt(1), QString("12.345.678/0001-95"));
        QCOMPARE(number.DisplayTextAt(0), QString("123.456.789-09"));
        // Painting another row must not move the cursor, and the display text of the current row
        // is right again afterwards.
        QCOMPARE(ds.RecNo(), 1);
        QCOMPARE(number.DisplayText(), QString("123.456.789-09"));
        QCOMPARE(number.TextAt(5), QString()); // no such row
    }
};

QTEST_APPLESS_MAIN(TestFields)
#include "tst_fields.moc"
