// The desk's streaming reader of answers against the codec it stands in for:
// the same values, the same refusals, on crafted inputs and the fuzzers' seeds.

#include "platform/data/codec.h"
#include "platform/data/exceptions.h"
#include "platform/data/packetreader.h"
#include "tests/support/requests.h"

#include <QtTest>
#include <functional>
#include <string>

using namespace kvl;

namespace {

// What a decoder made of the text: the value encoded again, or its refusal.
template <typename Decode> QString outcome(Decode decode, const std::string& text)
{
    // The prefix is part of the compared string, so a refusal by one decoder and another kind of
    // error by the other stay different even when their messages match.
    try {
        return QStringLiteral("value ") + QString::fromStdString(decode(text));
    } catch (const EDecodeError& e) {
        return QStringLiteral("refused ") + e.Message();
    } catch (const Exception& e) {
        return QStringLiteral("error ") + e.Message();
    }
}

// Decodes the text and encodes the result again, which turns any value into a string that can be
// compared and printed on failure.
QString viaCodec(const std::string& text)
{
    return outcome([](const std::string& t) { return codec::EncodeVariant(codec::DecodeVariant(t)); }, text);
}

// Only the decoder differs from viaCodec. Both sides share the codec's encoder, so two different
// outcomes point at the decoding.
QString viaReader(const std::string& text)
{
    return outcome([](const std::string& t) { return codec::EncodeVariant(packetreader::DecodeVariant(t)); },
                   text);
}

// Takes the whole text as one packet. Inputs that are no bare packet come here too, and then the
// two refusals are what gets compared.
QString packetViaCodec(const std::string& text)
{
    return outcome([](const std::string& t) { return codec::EncodePacket(codec::DecodePacket(t)); }, text);
}

QString packetViaReader(const std::string& text)
{
    return outcome([](const std::string& t) { return codec::EncodePacket(packetreader::DecodePacket(t)); },
                   text);
}

// Puts the data two objects deep, at result.data. It is pasted in as raw JSON, so malformed bytes
// and bad packets reach the decoder untouched.
std::string answer(const std::string& data)
{
    return R"({"jsonrpc":"2.0","id":7,"result":{"ok":true,"data":)" + data + "}}";
}

} // namespace

class TstPacketReader : public QObject {
    Q_OBJECT

private slots:
    void sameAsCodec_data();
    void sameAsCodec();
    void rowsReadExactly();
};

void TstPacketReader::sameAsCodec_data()
{
    // Bytes rather than QString, because a QString could not carry the malformed UTF-8 below
    // unchanged.
    QTest::addColumn<QByteArray>("text");
    // A bare member without braces, so a row can place it before or after the rows, or write it
    // twice.
    const QByteArray f = R"("fields":[{"name":"A","type":"string","size":3},{"name":"V","type":"float"}])";
    // Wraps the rows in a packet with fields A and V: packet("[null]") gives
    // {"fields":[...],"rows":[null]}.
    auto packet = [&](const QByteArray& rows) { return "{" + f + R"(,"rows":)" + rows + "}"; };
    // What the fast path hands back to the codec, one reason each.
    QTest::newRow("rows before fields") << QByteArray(R"({"rows":[["a",1]],)" + f + "}");
    QTest::newRow("a member after the rows") << "{" + f + R"(,"rows":[["a",1]],"x":1})";
    QTest::newRow("fields twice") << "{" + f + "," + f + R"(,"rows":[]})";
    QTest::newRow("rows twice") << "{" + f + R"(,"rows":[["a",1]],"rows":[]})";
    // The duplicate key is inside one field's definition here, not among the packet's own members
    // as in the two cases above.
    QTest::newRow("field name twice")
        << QByteArray(R"({"fields":[{"name":"A","name":"B","type":"float"}],"rows":[]})");
    QTest::newRow("object in a row") << packet(R"([["a",{"x":1}]])");
    QTest::newRow("object for a field")
        << QByteArray(R"({"fields":[{"name":{"x":1},"type":"float"}],"rows":[]})");
    QTest::newRow("null row") << packet("[null]");
    QTest::newRow("packets in a list")
        << "[" + packet(R"([["a",1]])") + "," + packet(R"([["b",null]])") + "]";
    QTest::newRow("a packet in the answer")
        << QByteArray::fromStdString(answer(packet(R"([["ab",-0.0],[null,3]])").toStdString()));
    // The second row has one value for two fields, so the fault shows up only after a good row has
    // been read.
    QTest::newRow("a bad packet in the answer")
        << QByteArray::fromStdString(answer(packet(R"([["ab",-0.0],[null]])").toStdString()));
    QTest::newRow("no fields at all") << QByteArray(R"({"fields":[],"rows":[[],[]]})");
    QTest::newRow("a delta") << "{" + f + R"(,"changes":[{"op":"insert","new":["a",1]}]})";
    // 1e400 is beyond the range of a double, which ends near 1.8e308. The next case puts such a
    // number outside any packet.
    QTest::newRow("overflowing number in a row") << packet(R"([["a",1e400]])");
    QTest::newRow("overflowing number outside") << QByteArray(R"({"ok":true,"n":-1e400})");
    QTest::newRow("deep nesting") << QByteArray(100, '[') + QByteArray(100, ']');
    QTest::newRow("empty") << QByteArray();
    // Malformed UTF-8 wherever a text can stand, as the parser's own check would refuse it.
    const std::pair<const char*, QByteArray> badUtf8[] = {{"lone continuation", "\x80"},
                                                          {"overlong", "\xC0\xAF"},
                                                          {"overlong three", "\xE0\x80\xAF"},
                                                          {"surrogate", "\xED\xA0\x80"},
                                                          {"past U+10FFFF", "\xF4\x90\x80\x80"},
                                                          {"cut short", "\xC3"},
                                                          {"bad lead", "\xFF"},
                                                          {"four bytes cut", "\xF0\x9F\x98"}};
    // Eight sequences in four places each give 32 cases. A cut sequence runs into the closing
    // quote: after 0xC3 the next byte is '"' where a continuation byte is due.
    for (const auto& [name, bytes] : badUtf8) {
        QTest::addRow("%s in a row", name) << packet("[[\"a" + bytes + "\",1]]");
        QTest::addRow("%s in a key", name) << QByteArray("{\"k" + bytes + "\":1}");
        QTest::addRow("%s in a field name", name)
            << QByteArray(R"({"fields":[{"name":")" + bytes + R"(","type":"float"}],"rows":[]})");
        QTest::addRow("%s in a message", name)
            << QByteArray::fromStdString(answer("\"x" + bytes.toStdString() + "\""));
    }
    // The counterpart of the malformed cases: well-formed sequences of four and three bytes.
    QTest::newRow("four-byte text outside the rows")
        << QByteArray::fromStdString(answer("\"\xF0\x9F\x98\x80 \xE2\x82\xAC\""));
    // The escape itself is plain ASCII, so a check of the raw bytes passes and the surrogate
    // appears only when the escape is decoded.
    QTest::newRow("lone surrogate escape in a row") << packet(R"([["\ud800",1]])");
    // The middle escape is a quote, which must not be taken for the end of the text.
    QTest::newRow("text split by escapes in a row") << packet(R"([["\u00e7\"\u00e3",1]])");
    int n = 0;
    for (const std::string& seed : rel::CodecSeeds()) {
        // The increment happens here and the next line reuses n, so both cases of a seed carry the
        // same number.
        QTest::addRow("codec seed %d", ++n) << QByteArray::fromStdString(seed);
        QTest::addRow("codec seed %d in an answer", n) << QByteArray::fromStdString(answer(seed));
    }
    for (const rel::CraftedRequest& r : rel::CraftedRequests()) {
        QTest::addRow("request %s", r.Name.c_str()) << QByteArray::fromStdString(r.Body);
    }
}

void TstPacketReader::sameAsCodec()
{
    QFETCH(QByteArray, text);
    const std::string t = text.toStdString();
    // Every input goes through both entry points, whether or not it is a packet, so refusals are
    // compared as well as values.
    QCOMPARE(viaReader(t), viaCodec(t));
    QCOMPARE(packetViaReader(t), packetViaCodec(t));
}

// Numbers of sixteen and more digits, and texts with escapes and accents,
// come out as the codec reads them.
void TstPacketReader::rowsReadExactly()
{
    std::string rows;
    // Includes values where rounding shows: 9007199254740993 is 2^53 + 1, which no double holds
    // exactly, and 2.2250738585072014e-308 is the smallest normal double.
    const char* numbers[] = {"0.1",
                             "12.5",
                             "-0.0",
                             "1e-300",
                             "9007199254740993",
                             "18446744073709551615",
                             "0.30000000000000004",
                             "123456789.12345678",
                             "2.2250738585072014e-308",
                             "5"};
    // The last entry has no inner quotes, so it puts a JSON null in the text column.
    const char* texts[] = {R"("Acém")", R"("a\"b")", R"("\u00e7\u00e3o")", R"("tab\there")", R"("")", "null"};
    for (int i = 0; i < 400; ++i) {
        rows += i ? "," : "";
        // The lists have 6 and 10 entries, so the pairs repeat after 30 rows. Row 7 takes texts[1]
        // and numbers[7]: ["a\"b",123456789.12345678].
        rows += std::string("[") + texts[i % std::size(texts)] + "," + numbers[i % std::size(numbers)] + "]";
    }
    const std::string text =
        R"({"fields":[{"name":"NOME","type":"string","size":20},{"name":"VALOR","type":"float"}],"rows":[)" +
        rows + "]}";
    // Checked first, since a text handed back to the codec would make the comparisons below
    // compare the codec with itself.
    QVERIFY(packetreader::ReadsDirectly(text));
    QVERIFY(packetreader::ReadsDirectly(answer(text)));
    const Packet a = codec::DecodePacket(text);
    const Packet b = packetreader::DecodePacket(text);
    QCOMPARE(b.Fields, a.Fields);
    // An explicit count, because two decoders that both lost rows would still agree with each
    // other.
    QCOMPARE(b.Rows.size(), std::size_t(400));
    QVERIFY(b.Rows == a.Rows);
    // The same packet read from inside an answer must hold the rows the codec read from the bare
    // text.
    const Variant v = packetreader::DecodeVariant(answer(text));
    QVERIFY(v["result"]["data"].AsPacket().Rows == a.Rows);
}

QTEST_GUILESS_MAIN(TstPacketReader)
#include "tst_packetreader.moc"
