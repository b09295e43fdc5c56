/*
 * Tests the data layer: Windows-1252 conversion, records, the JSON codec, the streaming reader
 * beside it, and settings. Text starts as UTF-8 literals, becomes Windows-1252 bytes inside
 * records, leaves as UTF-8 JSON and is compared after decoding. Refusals are driven by data tables
 * whose rows pair a bad input with a fragment the Portuguese error message must contain; one table
 * of bad JSON serves both codec and reader. The settings tests write INI files to a temporary
 * folder and change environment variables, which a guard restores when the test ends.
 */
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/packetreader.h"
#include "platform/data/settings.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>
#include <cfloat>
#include <cmath>
#include <limits>

using namespace kvl;

namespace {

// Records hold Windows-1252, so accented literals pass through here before they go into one. The
// conversion throws on a character outside the code page, so a wrong literal fails the test
// instead of storing something else.
std::string bytes(const char* utf8)
{
    return cp1252::FromUtf8(utf8);
}

// Builds a record from the texts in order, with the number in the last place; std::nullopt becomes
// a null. For example row({"2", std::nullopt}, 1.0) holds three values: a text, a null and a
// number.
Record row(std::initializer_list<std::optional<std::string>> texts, std::optional<double> number)
{
    // The extra place is the number's. The count must match exactly, because the builder refuses
    // both a missing value at Finish() and a surplus one.
    RecordBuilder b(int(texts.size()) + 1);
    for (const auto& t : texts) {
        t ? b.AddText(*t) : b.AddNull();
    }
    number ? b.AddNumber(*number) : b.AddNull();
    return b.Finish();
}

// Two text fields and a number, the shape most cases need.
std::vector<FieldDef> smallFields()
{
    // Sizes count characters, and a float carries size 0, which is also what decoding a float
    // without a "size" member must give. Several cases rely on the limit of 5 for the second
    // field.
    return {{"CDCLIENTE", TFieldType::ftString, 10},
            {"NMPRODUTO", TFieldType::ftString, 5},
            {"VRPEPADESKVL", TFieldType::ftFloat, 0}};
}

// Sets or clears environment variables for one test and puts them back after it.
class EnvGuard {
public:
    // The old value has to be saved before the change; the other way round the destructor would
    // restore the test's own value.
    void set(const char* name, const QByteArray& value)
    {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char* name)
    {
        remember(name);
        qunsetenv(name);
    }
    ~EnvGuard()
    {
        // A variable that did not exist before is removed again, not left behind as an empty one.
        for (const auto& [name, old] : m_saved) {
            old ? qputenv(name, *old) : qunsetenv(name);
        }
    }

private:
    // Keeps the value from before the first change. When a test sets a variable and later unsets
    // it, the second call finds the name here and returns, so the test's own value is not saved as
    // the original.
    void remember(const char* name)
    {
        for (const auto& s : m_saved) {
            // Compares the characters, since equal literals need not share one address.
            if (!std::strcmp(s.first, name)) {
                return;
            }
        }
        // qgetenv() gives an empty array both for an unset variable and for an empty one, so the
        // two are told apart here and kept as nullopt and as an empty value.
        m_saved.emplace_back(name,
                             qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    // The names are kept as bare pointers, so they must outlive the guard; string literals do.
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

// Truncating lets a test write several configurations to one path in turn. The file is closed when
// f goes out of scope, so its content is complete before the caller loads it.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

} // namespace

class TestDataCore : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order of declaration. A slot with the _data suffix
    // fills a table, and the slot of the same name without it runs once per row.
    void cp1252EveryByteRoundTrips();
    void cp1252MatchesQtCodec();
    void cp1252Refusal_data();
    void cp1252Refusal();
    void invalidUtf8_data();
    void invalidUtf8();

    void recordValues();
    void recordCopyIsDeep();
    void recordLargePayload();
    void recordMisuse();

    void packetRoundTrip();
    void packetFromForeignJson();
    void deltaRoundTrip();
    void variantRoundTrip();
    void malformed_data();
    void malformed();
    // Shares the whole table with malformed(), so a row added there is also checked against the
    // streaming reader.
    void readerRefusesAlike_data() { malformed_data(); }
    void readerRefusesAlike();
    void encodeRefusal_data();
    void encodeRefusal();

    void settingsFromIni();
    void settingsChoice();
    void settingsDefaults();
    void settingsSecrets();
    void settingsRefusal_data();
    void settingsRefusal();
};

// Sends the 256 byte values through both routes, by way of QString and directly to UTF-8, and
// expects the same bytes back from each.
void TestDataCore::cp1252EveryByteRoundTrips()
{
    std::string all;
    for (int b = 0; b < 256; ++b) {
        // Values from 128 up turn negative where char is signed, but the bit pattern, which is
        // what the conversion reads, stays the same.
        all.push_back(char(b));
    }
    const QString text = cp1252::ToUnicode(all);
    // One UTF-16 unit per byte. The first byte is zero, so this also shows that the text is
    // handled by its length and not cut at a terminator.
    QCOMPARE(text.size(), 256);
    QVERIFY(cp1252::IsRepresentable(text));
    QVERIFY(cp1252::FromUnicode(text) == all);

    std::string utf8;
    cp1252::AppendUtf8(utf8, all);
    // Ties the two routes together: the UTF-8 written directly must spell the same text that
    // ToUnicode() produced.
    QCOMPARE(QString::fromStdString(utf8), text);
    QVERIFY(cp1252::FromUtf8(utf8) == all);
}

// Qt's own windows-1252 codec (ICU's mapping) is the reference: every byte
// decodes to the same character, and every character of the Basic
// Multilingual Plane has a byte in ours exactly when Qt encodes it without
// error, to the same byte.
void TestDataCore::cp1252MatchesQtCodec()
{
    // Stateless keeps nothing between calls, so one byte's result cannot depend on the byte before
    // it.
    QStringDecoder decoder("windows-1252", QStringConverter::Flag::Stateless);
    QStringEncoder encoder("windows-1252", QStringConverter::Flag::Stateless);
    QVERIFY2(decoder.isValid() && encoder.isValid(), "Qt has no windows-1252 codec (built without ICU)");

    for (int b = 0; b < 256; ++b) {
        const std::string one(1, char(b));
        const QString theirs = decoder.decode(QByteArrayView(one.data(), 1));
        QVERIFY2(!decoder.hasError(), qPrintable(QString::number(b, 16)));
        const QString ours = cp1252::ToUnicode(one);
        QVERIFY2(ours == theirs,
                 qPrintable(QStringLiteral("byte %1: ours U+%2, Qt U+%3")
                                .arg(b, 2, 16, QChar('0'))
                                .arg(ours.isEmpty() ? 0 : ours[0].unicode(), 4, 16, QChar('0'))
                                .arg(theirs.isEmpty() ? 0 : theirs[0].unicode(), 4, 16, QChar('0'))));
        // The single-character lookup must agree with the string conversion. The cast to uchar
        // keeps the argument in the range 0 to 255.
        QCOMPARE(cp1252::CodePointOf(uchar(b)), char32_t(theirs[0].unicode()));
    }

    // Counts the characters that Qt and ours both map, for the total checked after the loop.
    int mapped = 0;
    for (char32_t u = 0; u <= 0xFFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF)
            continue; // halves of pairs, no characters
        const QChar c{char16_t(u)};
        // A fresh encoder each time: resetState() leaves ICU's error flag set.
        QStringEncoder one("windows-1252", QStringConverter::Flag::Stateless);
        const QByteArray theirs = one.encode(QStringView(&c, 1));
        // Absence of an error is not enough; the result must also be a single byte, as this is a
        // single-byte code page.
        const bool qtMaps = !one.hasError() && theirs.size() == 1;
        const QString where = QStringLiteral("U+%1").arg(uint(u), 4, 16, QChar('0'));
        // Compares in both directions at once: a character ours lacks and a character ours accepts
        // beyond Qt's set both fail, with different messages.
        QVERIFY2(cp1252::IsRepresentable(QStringView(&c, 1)) == qtMaps,
                 qPrintable(where +
                            (qtMaps ? " Qt maps it, ours not" : " ours maps it, Qt not: " + theirs.toHex())));
        if (qtMaps) {
            ++mapped;
            QVERIFY2(cp1252::ByteOf(u) == uchar(theirs[0]), qPrintable(where));
            QVERIFY2(cp1252::FromUnicode(QStringView(&c, 1)) == theirs.toStdString(), qPrintable(where));
        } else {
            // ByteOf() reports a character without a byte as -1, which lies outside the range of
            // byte values and so cannot be mistaken for one.
            QVERIFY2(cp1252::ByteOf(u) == -1, qPrintable(where));
        }
    }
    // There are 256 byte values. Fewer mapped characters would leave some byte out of reach; more
    // would mean that two characters share one.
    QCOMPARE(mapped, 256);
}

// The index counts UTF-16 units from 0, while the position in the message counts from 1: in "abΩd"
// the Ω has index 2 and is reported as position 3.
void TestDataCore::cp1252Refusal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("greek") << QString::fromUtf8("abΩd") << 2 << QString::fromUtf8("'Ω' (U+03A9, posição 3)");
    // U+0080 is a control whose byte stands for the euro sign.
    QTest::newRow("C1 control behind a mapped byte") << QString(QChar(0x80)) << 0 << "U+0080 (posição 1)";
    // The emoji takes two UTF-16 units. The index is that of the first half, but the message must
    // give the whole code point U+1F600, not a surrogate.
    QTest::newRow("emoji after accents")
        << QString::fromUtf8("ção😀") << 3 << QString::fromUtf8("(U+1F600, posição 4)");
    // The "x" that follows is no low surrogate, so the first unit stays unpaired and is reported
    // by its own value.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x" << 0 << "U+D800";
    QTest::newRow("zero width space") << QString::fromUtf8("a\u200B") << 1 << "U+200B (posição 2)";
}

// Checks one text against the search, the yes-or-no test and the converter, which must agree, and
// then against the UTF-8 route.
void TestDataCore::cp1252Refusal()
{
    QFETCH(QString, text);
    QFETCH(int, index);
    QFETCH(QString, mentions);
    QCOMPARE(cp1252::FirstUnrepresentable(text), qsizetype(index));
    QVERIFY(!cp1252::IsRepresentable(text));
    try {
        cp1252::FromUnicode(text);
        QFAIL("accepted");
    } catch (const EDatabaseError& e) {
        QVERIFY2(e.Message().contains(mentions), qPrintable(e.Message()));
        QVERIFY(e.Message().contains("alfabeto latino"));
    }
    // A lone surrogate has no valid UTF-8 form, so toStdString() cannot carry it over unchanged,
    // and the UTF-8 route would be tested on a different text.
    if (!text.contains(QChar(0xD800))) {
        QVERIFY_THROWS_EXCEPTION(EDecodeError, cp1252::FromUtf8(text.toStdString()));
    }
}

// Byte sequences that break the rules of UTF-8 itself, whether or not the code page could hold the
// character they seem to mean.
void TestDataCore::invalidUtf8_data()
{
    QTest::addColumn<QByteArray>("utf8");
    // The two bytes C0 AF would decode to 0x2F, the slash, which must be written as one byte.
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF");
    QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF");
    // ED A0 80 would decode to U+D800, half of a surrogate pair and not a character.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80");
    // The first two bytes of the euro sign, E2 82 AC, with the text ending before the third.
    QTest::newRow("truncated") << QByteArray("ab\xE2\x82");
    QTest::newRow("stray continuation") << QByteArray("\x80");
    // Would decode to U+110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80");
    // C3 announces one continuation byte, but "(" is plain ASCII.
    QTest::newRow("bad continuation") << QByteArray("\xC3(");
    QTest::newRow("FF byte") << QByteArray("\xFF");
}

void TestDataCore::invalidUtf8()
{
    QFETCH(QByteArray, utf8);
    try {
        cp1252::FromUtf8(utf8.toStdString());
        QFAIL("accepted");
    } catch (const EDecodeError& e) {
        QVERIFY2(e.Message().contains("UTF-8"), qPrintable(e.Message()));
    }
    // A refusal leaves what was already there untouched.
    std::string out = "keep";
    QVERIFY_THROWS_EXCEPTION(EDecodeError, cp1252::AppendFromUtf8(out, utf8.toStdString()));
    QCOMPARE(out, std::string("keep"));
}

// A record's views of all its values say what its accessors say, value by value.
static void checkViews(const Record& r)
{
    // Starts with a leftover entry, so the size check that follows fails if Views() appends to the
    // vector instead of replacing its content.
    std::vector<std::string_view> views{"stale"};
    r.Views(views);
    QCOMPARE(int(views.size()), r.Count());
    for (int i = 0; i < r.Count(); ++i) {
        // Null and empty text both have length zero; the data pointer tells them apart, being null
        // for a null value alone.
        QCOMPARE(views[std::size_t(i)].data() == nullptr, r.IsNull(i));
        // string_view compares content, so this does not see the difference between null and
        // empty; the pointer check above does.
        QCOMPARE(views[std::size_t(i)], r.Text(i));
    }
}

void TestDataCore::recordValues()
{
    // A new record has its full count of values from the start, and they are null until set.
    Record r(4);
    QCOMPARE(r.Count(), 4);
    for (int i = 0; i < 4; ++i) {
        QVERIFY(r.IsNull(i));
    }
    r.SetText(0, "0000000001");
    r.SetText(1, "");
    r.SetNumber(2, 12.5);
    QCOMPARE(r.Text(0), std::string_view("0000000001"));
    QVERIFY(!r.IsNull(1));
    QCOMPARE(r.Text(1), std::string_view(""));
    QCOMPARE(r.Number(2), 12.5);
    QVERIFY(r.IsNull(3));
    // Number() answers 0.0 for a null without throwing, so a caller that must tell null from zero
    // has to ask IsNull().
    QCOMPARE(r.Number(3), 0.0);
    checkViews(r); // the empty text is not a null

    // Empty text is a value, not a null.
    Record n(4);
    n.SetText(0, "0000000001");
    n.SetNumber(2, 12.5);
    QVERIFY(!(r == n));
    // In r the value is an empty text, in n it was not set. Once n gets the empty text too, the
    // records are equal.
    QVERIFY(!r.SameValue(1, n, 1));
    QVERIFY(r.SameValue(0, n, 0));
    n.SetText(1, "");
    QVERIFY(r == n);

    // Changing a length rebuilds the record and keeps the neighbours.
    r.SetText(0, "12");
    r.SetText(1, "a much longer text than before");
    QCOMPARE(r.Text(0), std::string_view("12"));
    QCOMPARE(r.Text(1), std::string_view("a much longer text than before"));
    QCOMPARE(r.Number(2), 12.5);
    r.SetNull(1);
    QVERIFY(r.IsNull(1));
    QCOMPARE(r.Number(2), 12.5);
    r.SetNumber(2, -0.0);
    // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was stored.
    QVERIFY(std::signbit(r.Number(2)));
    QVERIFY(!r.SameValue(2, n, 2));

    // A value taken from the record itself.
    r.SetText(3, r.Text(0));
    // The argument was a view into r's own storage, and filling a null changes a length, which
    // rebuilds the record. The source bytes must therefore survive until they have been copied.
    QCOMPARE(r.Text(3), std::string_view("12"));

    // A default record is one with no values. Deltas rely on this for the side that a change does
    // not have.
    QVERIFY(Record() == Record(0));
    QCOMPARE(Record().Count(), 0);
    checkViews(Record());
    checkViews(Record(3));
}

void TestDataCore::recordCopyIsDeep()
{
    // In Windows-1252 "Açaí" is 4 bytes, though 6 in UTF-8. That makes "Acai" a replacement of
    // equal length.
    const Record original = row({bytes("Açaí"), std::nullopt}, 1.5);
    Record copy = original;
    QVERIFY(copy == original);
    copy.SetText(0, "Acai"); // same length: written in place
    // Null to one byte changes the length, so this takes the rebuilding path, where the line above
    // writes in place. Neither may reach the original through shared storage.
    copy.SetText(1, "x");
    QCOMPARE(original.Text(0), std::string_view(bytes("Açaí")));
    QVERIFY(original.IsNull(1));
    QVERIFY(!(copy == original));

    Record assigned;
    assigned = original;
    QVERIFY(assigned == original);
    Record moved = std::move(assigned);
    QVERIFY(moved == original);
}

void TestDataCore::recordLargePayload()
{
    // More than 65535 bytes, so offsets of 16 bits cannot reach the values that lie behind this
    // text.
    const std::string big(70000, 'x');
    Record r = row({"a", big, "b"}, 2.0);
    QCOMPARE(r.Text(1).size(), big.size());
    QCOMPARE(r.Text(2), std::string_view("b"));
    QCOMPARE(r.Number(3), 2.0);
    checkViews(r); // wide offsets
    r.SetText(1, "small");
    QCOMPARE(r.Text(0), std::string_view("a"));
    QCOMPARE(r.Text(1), std::string_view("small"));
    QCOMPARE(r.Text(2), std::string_view("b"));
    QCOMPARE(r.Number(3), 2.0);
    // The left record was shrunk from a large one, the right one built small; equality must depend
    // on the values and not on how the record came to its present size.
    QVERIFY(r == row({"a", "small", "b"}, 2.0));
}

void TestDataCore::recordMisuse()
{
    Record r = row({"abc"}, 1.0);
    // The record has two values, so 2 is the first index past the end.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, r.IsNull(2));
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, r.Text(-1));
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, r.SetText(5, "x"));
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, r.Number(0)); // three bytes of text

    RecordBuilder b(2);
    b.AddText("x");
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, b.Finish());
    // The builder starts over after a refusal.
    b.AddText("y");
    b.AddNull();
    // Refuses a third value for two places. The two already added are kept, as the Finish() below
    // still returns them, whereas a refused Finish() empties the builder.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, b.AddNull());
    const Record done = b.Finish();
    QCOMPARE(done.Text(0), std::string_view("y"));
    QVERIFY(done.IsNull(1));
}

// Encodes and decodes values that are easily damaged on the way: accents, characters JSON must
// escape, nulls beside empty texts, and doubles at the limits of their range and precision.
void TestDataCore::packetRoundTrip()
{
    Packet p;
    p.Fields = smallFields();
    // Fills the second field exactly: 5 characters, although they take 9 bytes in UTF-8. A limit
    // counted in UTF-8 bytes would refuse it.
    p.Rows.push_back(row({"0000000001", bytes("Açúc€")}, 12.5));
    p.Rows.push_back(row({bytes("\"q\\\n\t\x01"), ""}, -0.0));
    p.Rows.push_back(row({std::nullopt, std::nullopt}, std::nullopt));
    p.Rows.push_back(row({"a", "b"}, 0.1));
    p.Rows.push_back(row({"a", "b"}, 1e300));
    // The smallest positive double; a writer with too few digits or a reader that flushes tiny
    // values would return 0.
    p.Rows.push_back(row({"a", "b"}, 5e-324));
    p.Rows.push_back(row({"a", "b"}, -DBL_MAX));
    // This is 2^53 + 1, which a double cannot hold; the literal itself becomes 9007199254740992,
    // and that value must return unchanged.
    p.Rows.push_back(row({"a", "b"}, 9007199254740993.0));
    p.Rows.push_back(row({"a", "b"}, 100.0));
    const std::string json = codec::EncodePacket(p);
    // Record bytes copied into the JSON without conversion would fail here: "ç" is the single byte
    // E7, which is not valid UTF-8 in that place.
    QVERIFY(QByteArray::fromStdString(json).isValidUtf8());

    const Packet back = codec::DecodePacket(json);
    QVERIFY(back.Fields == p.Fields);
    QCOMPARE(back.Rows.size(), p.Rows.size());
    for (std::size_t i = 0; i < p.Rows.size(); ++i) {
        QVERIFY2(back.Rows[i] == p.Rows[i], qPrintable(QString("row %1 in %2").arg(i).arg(json.c_str())));
    }
    QCOMPARE(back.IndexOf("NMPRODUTO"), 1);
    // Lookup is case-sensitive, even though the decoder refuses two fields whose names differ in
    // case alone.
    QCOMPARE(back.IndexOf("nmproduto"), -1);

    // Fields without rows are a valid packet, not an error.
    Packet empty;
    empty.Fields = smallFields();
    QVERIFY(codec::DecodePacket(codec::EncodePacket(empty)).Rows.empty());
}

// "rows" stands before "fields", so the decoder may not depend on knowing the fields when it meets
// the rows. The members of the field definitions are shuffled as well.
void TestDataCore::packetFromForeignJson()
{
    // Escapes, integers and spacing another writer may use; size counts characters.
    const Packet p =
        codec::DecodePacket(R"( { "rows" : [ ["\u0041\u00e7\u00e3o", "\u20ac\u00e9\u00e7\u00ea\u00e1", 7],
        [null, "abc", 18446744073709551615], ["", null, -3] ],
        "fields": [{"type":"string","size":10,"name":"CDCLIENTE"},{"name":"NMPRODUTO","size":5,"type":"string"},
                   {"name":"VRPEPADESKVL","type":"float"}] } )");
    QVERIFY(p.Fields == smallFields());
    QCOMPARE(p.Rows.size(), std::size_t(3));
    QCOMPARE(cp1252::ToUnicode(p.Rows[0].Text(0)), QString::fromUtf8("Ação"));
    // Five escapes make five characters and fit size 5, whatever the length of their written form.
    QCOMPARE(cp1252::ToUnicode(p.Rows[0].Text(1)), QString::fromUtf8("€éçêá"));
    QCOMPARE(p.Rows[0].Number(2), 7.0);
    QVERIFY(p.Rows[1].IsNull(0));
    // 2^64 - 1 does not fit a signed 64-bit integer and is no exact double either; it must become
    // the nearest double, as the literal does.
    QCOMPARE(p.Rows[1].Number(2), 18446744073709551615.0);
    QCOMPARE(p.Rows[2].Number(2), -3.0);
}

// Covers the three kinds of change. An update carries both rows, an insert just the new one and a
// delete just the old one.
void TestDataCore::deltaRoundTrip()
{
    Delta d;
    d.Fields = smallFields();
    d.Changes.push_back({ChangeOp::Update, row({"1", "old"}, 1.0), row({"1", bytes("nõvo")}, 2.0)});
    d.Changes.push_back({ChangeOp::Insert, {}, row({"2", std::nullopt}, std::nullopt)});
    d.Changes.push_back({ChangeOp::Delete, row({"3", ""}, 0.0), {}});
    const Delta back = codec::DecodeDelta(codec::EncodeDelta(d));
    QVERIFY(back.Fields == d.Fields);
    QCOMPARE(back.Changes.size(), d.Changes.size());
    for (std::size_t i = 0; i < d.Changes.size(); ++i) {
        QVERIFY(back.Changes[i].Op == d.Changes[i].Op);
        // For the insert, Old is an empty record on both sides. A decoder that filled the missing
        // side with three nulls would fail, because the count differs.
        QVERIFY(back.Changes[i].Old == d.Changes[i].Old);
        QVERIFY(back.Changes[i].New == d.Changes[i].New);
    }
    QCOMPARE(back.IndexOf("VRPEPADESKVL"), 2);
}

void TestDataCore::variantRoundTrip()
{
    // Nests a packet and a delta in a list inside an object, to check that the decoder recognises
    // them at depth and not just at the top.
    auto packet = std::make_shared<Packet>();
    packet->Fields = smallFields();
    packet->Rows.push_back(row({"1", "x"}, 3.25));
    auto delta = std::make_shared<Delta>();
    delta->Fields = smallFields();
    delta->Changes.push_back({ChangeOp::Delete, row({"1", "x"}, 3.25), {}});

    const Variant v(Variant::ObjectType{
        {"ok", true},
        {"data", Variant::ArrayType{Variant(std::shared_ptr<const Packet>(packet)), Variant(),
                                    Variant(std::shared_ptr<const Delta>(delta))}},
        {"message", QString::fromUtf8("Olá \"mundo\" Ω😀\n")},
        {"n", -0.5},
        {"i", 42},
        {"plain", Variant::ObjectType{{"fields", 1}}}, // no rows or changes: stays an object
    });
    const Variant back = codec::DecodeVariant(codec::EncodeVariant(v));
    QCOMPARE(back.GetType(), Variant::Type::Object);
    QVERIFY(back["ok"].AsBool());
    // Variant text is not bound to Windows-1252: the Ω and the emoji pass here, while a record
    // field refuses them.
    QCOMPARE(back["message"].AsString(), QString::fromUtf8("Olá \"mundo\" Ω😀\n"));
    QCOMPARE(back["n"].AsNumber(), -0.5);
    QCOMPARE(back["i"].AsNumber(), 42.0);
    // A missing key reads as null, but an index past the end of a list throws, as data[3] shows
    // below.
    QVERIFY(back["absent"].IsNull());
    QCOMPARE(back["plain"].GetType(), Variant::Type::Object);
    QCOMPARE(back["plain"]["fields"].AsNumber(), 1.0);
    const Variant& data = back["data"];
    QCOMPARE(data.AsArray().size(), std::size_t(3));
    QVERIFY(data[0].AsPacket().Rows[0] == packet->Rows[0]);
    QVERIFY(data[1].IsNull());
    QVERIFY(data[2].AsDelta().Changes[0].Old == delta->Changes[0].Old);
    QVERIFY_THROWS_EXCEPTION(EDecodeError, data[3]);
    // Accessors do not convert: a boolean is not turned into text, and a null is not an empty
    // packet.
    QVERIFY_THROWS_EXCEPTION(EDecodeError, back["ok"].AsString());
    QVERIFY_THROWS_EXCEPTION(EDecodeError, data[1].AsPacket());

    // Pins the exact output: no spaces, whole numbers without a decimal part, and text made of
    // digits still quoted, so its leading zeros survive.
    QCOMPARE(codec::EncodeVariant(Variant(Variant::ArrayType{"0000000001", 12, false, Variant()})),
             std::string(R"(["0000000001",12,false,null])"));
}

// Rows give the decoder to use, the document, and a fragment of the expected message. The helpers
// wrap a broken part in an otherwise valid document, so that the part under test is what gets
// refused.
void TestDataCore::malformed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("mentions");
    // The fields shared by the packet and delta cases: text A of at most 3 characters and number
    // V. Rows therefore need two values.
    const QByteArray f = R"("fields":[{"name":"A","type":"string","size":3},{"name":"V","type":"float"}])";
    auto packet = [&](const QByteArray& rows) { return "{" + f + R"(,"rows":)" + rows + "}"; };
    auto delta = [&](const QByteArray& changes) { return "{" + f + R"(,"changes":)" + changes + "}"; };
    // Tests the definitions themselves, so the rows stay empty and cannot cause the refusal.
    auto fields = [](const QByteArray& defs) { return R"({"fields":)" + defs + R"(,"rows":[]})"; };

    QTest::newRow("not JSON") << "packet" << QByteArray(R"({"fields":[)") << "JSON";
    QTest::newRow("trailing text") << "packet" << packet("[]") + " x"
                                   << "JSON";
    QTest::newRow("not an object") << "packet" << QByteArray("[]") << "objeto";
    QTest::newRow("no rows") << "packet"
                             << "{" + f + "}"
                             << "\"rows\"";
    QTest::newRow("no fields") << "packet" << QByteArray(R"({"rows":[]})") << "\"fields\"";
    QTest::newRow("unknown member") << "packet"
                                    << "{" + f + R"(,"rows":[],"x":1})"
                                    << "\"x\"";
    QTest::newRow("fields not a list") << "packet" << fields("{}") << "\"fields\"";
    // Fields, rows and changes are numbered from 1 in the messages.
    QTest::newRow("field not an object") << "packet" << fields("[1]") << "campo 1";
    QTest::newRow("field without name") << "packet" << fields(R"([{"type":"float"}])") << "nome";
    QTest::newRow("empty name") << "packet" << fields(R"([{"name":"","type":"float"}])") << "nome";
    QTest::newRow("unknown type") << "packet" << fields(R"([{"name":"A","type":"integer"}])")
                                  << "\"integer\"";
    QTest::newRow("no type") << "packet" << fields(R"([{"name":"A"}])") << "tipo";
    QTest::newRow("string without size")
        << "packet" << fields(R"([{"name":"A","type":"string"}])") << "tamanho";
    QTest::newRow("fractional size") << "packet" << fields(R"([{"name":"A","type":"string","size":2.5}])")
                                     << "tamanho";
    QTest::newRow("size as text") << "packet" << fields(R"([{"name":"A","type":"string","size":"3"}])")
                                  << "tamanho";
    QTest::newRow("size zero") << "packet" << fields(R"([{"name":"A","type":"string","size":0}])")
                               << "tamanho 0";
    QTest::newRow("size negative") << "packet" << fields(R"([{"name":"A","type":"string","size":-4}])")
                                   << "tamanho -4";
    // The number is valid JSON but too large even for an unsigned 64-bit integer, so it must be
    // refused and not wrapped to some smaller size.
    QTest::newRow("size huge") << "packet"
                               << fields(R"([{"name":"A","type":"string","size":99999999999999999999}])")
                               << "tamanho";
    QTest::newRow("float with size") << "packet" << fields(R"([{"name":"V","type":"float","size":8}])")
                                     << "\"V\"";
    QTest::newRow("unknown field member")
        << "packet" << fields(R"([{"name":"V","type":"float","scale":2}])") << "\"scale\"";
    // Names are compared without regard to case, and the message gives the second spelling, "v".
    QTest::newRow("duplicate name") << "packet"
                                    << fields(R"([{"name":"V","type":"float"},{"name":"v","type":"float"}])")
                                    << "\"v\" aparece";
    QTest::newRow("rows not a list") << "packet" << packet("{}") << "\"rows\"";
    QTest::newRow("row not a list") << "packet" << packet(R"([["a",1],{}])") << "linha 2";
    QTest::newRow("short row") << "packet" << packet(R"([["a",1],["a",2],["a"]])")
                               << "a linha 3 tem 1 valores, esperados 2";
    // A surplus null still counts as a value, so the row has 3 where 2 are expected.
    QTest::newRow("long row") << "packet" << packet(R"([["a",1,null]])")
                              << "a linha 1 tem 3 valores, esperados 2";
    QTest::newRow("number for text") << "packet" << packet(R"([[1,1]])") << "campo A: esperado texto";
    QTest::newRow("bool for text") << "packet" << packet(R"([[true,1]])") << "campo A: esperado texto";
    QTest::newRow("text for number") << "packet" << packet(R"([["a","1"]])") << "campo V: esperado número";
    QTest::newRow("list for number") << "packet" << packet(R"([["a",[1]]])") << "campo V: esperado número";
    // Well-formed JSON, but beyond the largest double, which is about 1.8e308; it may not become
    // infinity.
    QTest::newRow("infinite number") << "packet" << packet(R"([["a",1e999]])") << "finito";
    QTest::newRow("text over size") << "packet" << packet(R"([["abcd",1]])") << "4 caracteres, o máximo é 3";
    // Four characters in 7 bytes of UTF-8; the message must count characters.
    QTest::newRow("accented text over size")
        << "packet" << packet(QByteArray(R"([["çãoé",1]])")) << "4 caracteres";
    QTest::newRow("character outside the code page")
        << "packet" << packet(QByteArray(R"([["aΩ",1]])")) << "'Ω'";
    // The raw string passes the backslash on, so the decoder sees the escape itself and must
    // refuse it as it does the literal Ω.
    QTest::newRow("escaped character outside") << "packet" << packet(R"([["\u03a9",1]])") << "'Ω'";
    QTest::newRow("invalid UTF-8") << "packet" << packet("[[\"a\xff\",1]]") << "JSON";

    QTest::newRow("changes not a list") << "delta" << delta("{}") << "\"changes\"";
    QTest::newRow("change not an object") << "delta" << delta("[[]]") << "alteração 1";
    QTest::newRow("no op") << "delta" << delta(R"([{"new":["a",1]}])") << "\"op\"";
    QTest::newRow("unknown op") << "delta" << delta(R"([{"op":"upsert","new":["a",1]}])") << "\"upsert\"";
    QTest::newRow("update without old")
        << "delta" << delta(R"([{"op":"update","new":["a",1]}])") << "\"old\"";
    QTest::newRow("update without new")
        << "delta" << delta(R"([{"op":"update","old":["a",1]}])") << "\"new\"";
    QTest::newRow("insert without new") << "delta" << delta(R"([{"op":"insert"}])") << "\"new\"";
    QTest::newRow("delete without old") << "delta" << delta(R"([{"op":"delete"}])") << "\"old\"";
    QTest::newRow("insert with old") << "delta" << delta(R"([{"op":"insert","old":["a",1],"new":["a",1]}])")
                                     << "\"old\"";
    QTest::newRow("delete with new") << "delta" << delta(R"([{"op":"delete","old":["a",1],"new":["a",1]}])")
                                     << "\"new\"";
    // The first change is valid, so the message has to point at the second, its operation and the
    // side that is too short.
    QTest::newRow("old of wrong arity")
        << "delta" << delta(R"([{"op":"insert","new":["a",1]},{"op":"delete","old":["a"]}])")
        << "alteração 2 (delete) em \"old\" tem 1 valores";
    QTest::newRow("new over size") << "delta" << delta(R"([{"op":"update","old":["a",1],"new":["abcd",1]}])")
                                   << "\"new\", campo A";

    // A packet found inside a value is held to the same rules as one decoded directly: one value
    // in a row for two fields is refused.
    QTest::newRow("packet inside a value")
        << "variant" << QByteArray(R"({"ok":true,"data":[)") + packet(R"([["a"]])") + "]}"
        << "esperados 2";
    QTest::newRow("delta inside a value") << "variant" << delta(R"([{"op":"x"}])") << "\"x\"";
    QTest::newRow("value not JSON") << "variant" << QByteArray("[1,") << "JSON";
    QTest::newRow("infinite value") << "variant" << QByteArray("[-1e400]") << "finito";
}

// Accepts a refusal only as EDecodeError, with both the row's own fragment and the stem "inválid",
// which covers the masculine and the feminine form.
void TestDataCore::malformed()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, json);
    QFETCH(QString, mentions);
    const std::string text = json.toStdString();
    try {
        if (kind == "packet") {
            codec::DecodePacket(text);
        } else if (kind == "delta") {
            codec::DecodeDelta(text);
        } else {
            codec::DecodeVariant(text);
        }
        QFAIL("accepted");
    } catch (const EDecodeError& e) {
        QVERIFY2(e.Message().contains(mentions), qPrintable(e.Message()));
        QVERIFY2(e.Message().contains("inválid"), qPrintable(e.Message()));
    }
}

// The desk's streaming reader refuses each of them with the codec's words.
void TestDataCore::readerRefusesAlike()
{
    // The kind of document is not fetched: each row goes through both the value and the packet
    // decoder, so a delta is also offered as a packet.
    QFETCH(QByteArray, json);
    const std::string text = json.toStdString();
    // Reduces a decoder's outcome to one string, the message or "accepted". Two acceptances thus
    // compare equal, which is right for rows that are wrong for just one of the decoders. Another
    // type of exception is not caught and fails the test.
    auto refusal = [&](auto decode) {
        try {
            decode(text);
        } catch (const EDecodeError& e) {
            return e.Message();
        }
        return QStringLiteral("accepted");
    };
    QCOMPARE(refusal([](const std::string& t) { packetreader::DecodeVariant(t); }),
             refusal([](const std::string& t) { codec::DecodeVariant(t); }));
    QCOMPARE(refusal([](const std::string& t) { packetreader::DecodePacket(t); }),
             refusal([](const std::string& t) { codec::DecodePacket(t); }));
}

// The number selects the damage done in encodeRefusal(), which also decides which encoder runs.
void TestDataCore::encodeRefusal_data()
{
    QTest::addColumn<int>("what");
    QTest::addColumn<QString>("mentions");
    // The bad row is added after a good one, so the message must name row 2.
    QTest::newRow("NaN") << 0 << "linha 2, campo VRPEPADESKVL";
    QTest::newRow("infinity") << 1 << "finito";
    QTest::newRow("text over size") << 2 << "6 caracteres, o máximo é 5";
    QTest::newRow("row of wrong arity") << 3 << "esperados 3";
    QTest::newRow("text field without size") << 4 << "tamanho";
    QTest::newRow("NaN in a delta") << 5 << "alteração 1 (\"new\")";
    QTest::newRow("NaN as a value") << 6 << "finito";
}

// JSON has no NaN or infinity, and the decoders refuse rows that do not fit their fields, so the
// encoders must refuse such data before writing it. They throw EDatabaseError, where decoding
// throws EDecodeError.
void TestDataCore::encodeRefusal()
{
    QFETCH(int, what);
    QFETCH(QString, mentions);
    Packet p;
    p.Fields = smallFields();
    p.Rows.push_back(row({"1", "x"}, 1.0));
    Delta d;
    d.Fields = p.Fields;
    Variant v;
    switch (what) {
    case 0:
        p.Rows.push_back(row({"1", "x"}, std::nan("")));
        break;
    case 1:
        p.Rows.push_back(row({"1", "x"}, -std::numeric_limits<double>::infinity()));
        break;
    case 2:
        p.Rows.push_back(row({"1", "sixsix"}, 1.0));
        break;
    case 3:
        // One text and the number make two values for three fields.
        p.Rows.push_back(row({"1"}, 1.0));
        break;
    case 4:
        p.Fields[0].Size = 0;
        break;
    case 5:
        d.Changes.push_back({ChangeOp::Insert, {}, row({"1", "x"}, std::nan(""))});
        break;
    case 6:
        v = Variant(Variant::ArrayType{Variant(std::nan(""))});
        break;
    }
    try {
        // Cases 0 to 4 damage the packet, 5 the delta and 6 the variant; the objects left alone
        // are not encoded.
        what == 5 ? codec::EncodeDelta(d) : what == 6 ? codec::EncodeVariant(v) : codec::EncodePacket(p);
        QFAIL("encoded");
    } catch (const EDatabaseError& e) {
        QVERIFY2(e.Message().contains(mentions), qPrintable(e.Message()));
    }
}

void TestDataCore::settingsFromIni()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ini = dir.filePath("kvl.ini");
    // Mixes the forms the parser must take: both comment signs, an empty line, capitals in a group
    // and in a key, and a quoted value with a space.
    writeFile(ini, "; company settings\n"
                   "[Database]\n"
                   "driver = postgresql\n"
                   "name = company\n"
                   "host = db.example\n"
                   "port = 5433\n"
                   "user = kvl\n"
                   "password_file = secrets/db\n"
                   "\n"
                   "[appserver]\n"
                   "host = 10.1.2.3\n"
                   "Port = 7400\n"
                   "listen = 0.0.0.0\n"
                   "threads = 8\n"
                   "token_file = \"/run/kvl token\"\n"
                   "connect_timeout_ms = 1500\n"
                   "read_timeout_ms = 60000\n"
                   "# the desk\n"
                   "[desk]\n"
                   "modules = ../modules\n");
    // No password file is created here, yet loading succeeds: the path is resolved now, and the
    // file is not needed until Password() is called.
    const Settings s = Settings::Load(ini);
    QCOMPARE(s.File, QFileInfo(ini).absoluteFilePath());
    QCOMPARE(s.Database.Driver, QString("postgresql"));
    QCOMPARE(s.Database.Name, QString("company"));
    QCOMPARE(s.Database.Host, QString("db.example"));
    QCOMPARE(s.Database.Port, 5433);
    QCOMPARE(s.Database.User, QString("kvl"));
    // Relative paths count from the folder of the INI file, not from the current directory of the
    // process.
    QCOMPARE(s.Database.PasswordFile, QDir(dir.path()).filePath("secrets/db"));
    QCOMPARE(s.AppServer.Host, QString("10.1.2.3"));
    QCOMPARE(s.AppServer.Port, 7400);
    QCOMPARE(s.AppServer.Listen, QString("0.0.0.0"));
    QCOMPARE(s.AppServer.Threads, 8);
    // The quotes are removed, the space inside stays, and an absolute path is left as it is.
    QCOMPARE(s.AppServer.TokenFile, QString("/run/kvl token"));
    QCOMPARE(s.AppServer.ConnectTimeoutMs, 1500);
    QCOMPARE(s.AppServer.ReadTimeoutMs, 60000);
    QCOMPARE(s.Desk.ModulesFolder, QDir::cleanPath(dir.path() + "/../modules"));
    QCOMPARE(s.Database.Describe(), QString("PostgreSQL kvl@db.example:5433/company"));

    // An SQLite file named relative to the INI lies beside it.
    writeFile(ini, "[database]\nname = data/company.db\n");
    // No driver is given, so the default SQLite applies and the name is taken as a file path.
    QCOMPARE(Settings::Load(ini).Database.Name, QDir(dir.path()).filePath("data/company.db"));

    // Firebird: an embedded file lies beside the INI too; on a server the name is the server's, as written.
    writeFile(ini, "[database]\ndriver = firebird\nname = data/company.fdb\nuser = kvl\n");
    QCOMPARE(Settings::Load(ini).Database.Name, QDir(dir.path()).filePath("data/company.fdb"));
    writeFile(ini,
              "[database]\ndriver = firebird\nhost = db.example\nport = 3051\nname = company\nuser = kvl\n"
              "password_file = secrets/db\n");
    const Settings fb = Settings::Load(ini);
    // With a host set, the name is not turned into a local path, unlike the embedded case before
    // it.
    QCOMPARE(fb.Database.Name, QString("company"));
    QCOMPARE(fb.Database.Describe(), QString("Firebird kvl@db.example/3051:company"));
}

// Each file has a port of its own, so the port that comes back tells which file was read. The
// order is the argument, then KVL_CONFIG, then the standard folder.
void TestDataCore::settingsChoice()
{
    QTemporaryDir dir;
    // Declared after the folder and so destroyed before it: the environment is restored while the
    // files it points to still exist.
    EnvGuard env;
    const QString viaEnv = dir.filePath("env.ini");
    const QString viaArg = dir.filePath("arg.ini");
    const QString standard = dir.filePath("xdg/kvl/kvl.ini");
    QVERIFY(QDir().mkpath(dir.filePath("xdg/kvl")));
    writeFile(viaEnv, "[appserver]\nport = 1001\n");
    writeFile(viaArg, "[appserver]\nport = 1002\n");
    writeFile(standard, "[appserver]\nport = 1003\n");
    env.set("XDG_CONFIG_HOME", dir.filePath("xdg").toUtf8());
    // KVL_CONFIG outranks the standard folder, so one set on the machine running the test would
    // hide the file expected here.
    env.unset("KVL_CONFIG");
    QCOMPARE(Settings::Load().AppServer.Port, 1003);
    QCOMPARE(Settings::Locate(), standard);
    env.set("KVL_CONFIG", viaEnv.toUtf8());
    QCOMPARE(Settings::Load().AppServer.Port, 1001);
    QCOMPARE(Settings::Load(viaArg).AppServer.Port, 1002);

    // A file named on purpose must exist.
    env.set("KVL_CONFIG", dir.filePath("missing.ini").toUtf8());
    QVERIFY_THROWS_EXCEPTION(Exception, Settings::Load());
    // Locate() returns an empty path without throwing, and it does not fall back to the standard
    // file, although that one exists.
    QVERIFY(Settings::Locate().isEmpty());
    QVERIFY_THROWS_EXCEPTION(Exception, Settings::Load(dir.filePath("typo.ini")));
}

void TestDataCore::settingsDefaults()
{
    QTemporaryDir dir;
    EnvGuard env;
    env.unset("KVL_CONFIG");
    // Points at a folder that does not exist, so the settings of whoever runs the test cannot be
    // picked up.
    env.set("XDG_CONFIG_HOME", dir.filePath("none").toUtf8());
    env.set("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    // Finding no file in the standard place is no error, unlike a missing file that was named; the
    // defaults apply and File stays empty.
    const Settings s = Settings::Load();
    QVERIFY(s.File.isEmpty());
    QCOMPARE(s.Database.Driver, QString("sqlite3"));
    QCOMPARE(s.Database.Name, dir.filePath("data") + "/kvl/company.db");
    QCOMPARE(s.AppServer.Host, QString("127.0.0.1"));
    QCOMPARE(s.AppServer.Port, 7310);
    QCOMPARE(s.AppServer.Listen, QString("127.0.0.1"));
    QVERIFY(s.Desk.ModulesFolder.isEmpty());
    QVERIFY(s.Database.Describe().contains(s.Database.Name));

    env.unset("XDG_DATA_HOME");
    // Without XDG_DATA_HOME the path falls back to .local/share in the home folder.
    QCOMPARE(Settings::Load().Database.Name, QDir::homePath() + "/.local/share/kvl/company.db");
}

void TestDataCore::settingsSecrets()
{
    QTemporaryDir dir;
    EnvGuard env;
    env.unset("KVL_DB_PASSWORD");
    env.unset("KVL_APPSERVER_TOKEN");
    const QString ini = dir.filePath("kvl.ini");
    writeFile(ini, "[database]\ndriver = postgresql\nconnection = host=db dbname=company user=kvl\n");
    Settings s = Settings::Load(ini);
    // With neither a file nor a variable, both secrets are empty and nothing is thrown.
    QVERIFY(s.Database.Password().isEmpty());
    QVERIFY(s.AppServer.Token().isEmpty());
    env.set("KVL_DB_PASSWORD", "s3cr3t-from-env");
    env.set("KVL_APPSERVER_TOKEN", " tok-env \n");
    // The variable was set after loading, so the secret is looked up when asked for and not kept
    // from Load().
    QCOMPARE(s.Database.Password(), QString("s3cr3t-from-env"));
    // The token loses white space at both ends, here a space before it and a space and line break
    // after it.
    QCOMPARE(s.AppServer.Token(), QString("tok-env"));
    QCOMPARE(s.Database.Describe(), QString("PostgreSQL host=db dbname=company user=kvl"));

    // Files come before the environment; a trailing line break is no part of the secret.
    writeFile(dir.filePath("pw"), "p@ss word\n");
    writeFile(dir.filePath("token"), "tok-file\n");
    writeFile(ini, "[database]\ndriver = postgresql\nname = company\nuser = kvl\npassword_file = pw\n"
                   "[appserver]\ntoken_file = token\n");
    s = Settings::Load(ini);
    // The variable is still set, so this shows that the file wins. The space inside the password
    // stays.
    QCOMPARE(s.Database.Password(), QString("p@ss word"));
    QCOMPARE(s.AppServer.Token(), QString("tok-file"));
    QVERIFY(!s.Database.Describe().contains("p@ss"));
    QVERIFY(!s.Database.Describe().contains("s3cr3t"));

    // A connection string that slipped through with a password still never shows it.
    s.Database.Connection = "host=db password=hunter2 dbname=company";
    QVERIFY(!s.Database.Describe().contains("hunter2"));
    // Masking may not swallow the rest: the other parts stay readable.
    QVERIFY(s.Database.Describe().contains("dbname=company"));
    s.Database.Connection = "postgresql://kvl:hunter2@db/company?password=hunter2";
    // The password stands both before the host and in the query part, and both places must be
    // masked.
    QVERIFY(!s.Database.Describe().contains("hunter2"));

    // An unreadable secret file is an error, not an empty password.
    s.Database.PasswordFile = dir.filePath("absent");
    // The environment variable still holds a password, so the error also shows that a broken file
    // does not fall back to it.
    QVERIFY_THROWS_EXCEPTION(Exception, s.Database.Password());
}

// Secrets written into the INI itself are refused, as are misspelled or doubled entries, which
// might otherwise go unnoticed.
void TestDataCore::settingsRefusal_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("password in the file") << QByteArray("[database]\npassword = x\n") << "linha 2";
    QTest::newRow("password in the connection")
        << QByteArray("[database]\n\nconnection = host=a password=x\n") << "linha 3";
    QTest::newRow("password in a URI")
        << QByteArray("[database]\nconnection = postgresql://u:x@h/db\n") << "senha";
    QTest::newRow("token in the file") << QByteArray("[appserver]\ntoken = x\n") << "token";
    // The misspelling must appear in the message; ignoring the unknown key would leave the
    // password file unset without a word.
    QTest::newRow("unknown key") << QByteArray("[database]\npasword_file = x\n") << "pasword_file";
    QTest::newRow("unknown group") << QByteArray("[server]\nport = 1\n") << "[server]";
    QTest::newRow("key outside a group") << QByteArray("port = 1\n") << "linha 1";
    // One valid number beyond the highest TCP port, 65535; the next row covers text that is no
    // number.
    QTest::newRow("bad port") << QByteArray("[appserver]\nport = 70000\n") << "port";
    QTest::newRow("port not a number") << QByteArray("[appserver]\nport = abc\n") << "'abc'";
    QTest::newRow("negative threads")
        << QByteArray("[appserver]\nthreads = -1\n") << "threads"; // 0: sized by the server
    QTest::newRow("unknown driver") << QByteArray("[database]\ndriver = mysql\n") << "mysql";
    QTest::newRow("line without value") << QByteArray("[desk]\nmodules\n") << "chave = valor";
    // Neither the first nor the last value wins; the file is refused.
    QTest::newRow("key twice") << QByteArray("[appserver]\nport = 1\nport = 2\n") << "mais de uma vez";
}

void TestDataCore::settingsRefusal()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, mentions);
    QTemporaryDir dir;
    const QString file = dir.filePath("kvl.ini");
    writeFile(file, ini);
    try {
        Settings::Load(file);
        QFAIL("accepted");
    } catch (const Exception& e) {
        QVERIFY2(e.Message().contains(mentions), qPrintable(e.Message()));
        // The message must also name the file, since it may have been chosen by a variable or by
        // the standard folder.
        QVERIFY(e.Message().contains(file));
    }
}

// Provides main() with a QCoreApplication, so no display is needed. The moc file is included after
// it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDataCore)
#include "tst_data_core.moc"
