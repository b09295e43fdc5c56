// The content codings both ends of the link share: which coding an
// Accept-Encoding gets, bodies that expand to exactly their limit or one byte
// past it, and what is refused before anything is expanded.
#include "platform/data/contentcoding.h"

#include <QtTest>
#include <string>

using kvl::coding::Coding;
using kvl::coding::Expanded;

// Both enums go through the QTest data tables as QVariants, so they have to be registered as meta
// types before addColumn or QFETCH can name them. Qt Test runs each _data slot first and then
// calls the slot of the same name once per row, so a new case normally needs only a new row.
Q_DECLARE_METATYPE(Coding)
Q_DECLARE_METATYPE(Expanded)

namespace {

// Builds about 149 kB of repetitive JSON-like rows that differ only in their counter. The size
// matters: limits() subtracts 90000 from it, and a shorter sample would wrap that unsigned limit
// round to a huge one.
std::string sample()
{
    std::string s;
    for (int i = 0; i < 3000; ++i)
        s += R"(["0000000001","Padaria Pão Dourado",12.5,")" + std::to_string(i) + "\"],";
    return s;
}

} // namespace

class TstContentCoding : public QObject {
    Q_OBJECT

private slots:
    void preferred_data()
    {
        // Qt Test stores a char literal streamed into a row as a QString, so the column has that
        // type although Preferred takes a std::string.
        QTest::addColumn<QString>("accept");
        QTest::addColumn<Coding>("coding");
        QTest::newRow("zstd") << "zstd" << Coding::Zstd;
        QTest::newRow("gzip") << "gzip" << Coding::Gzip;
        QTest::newRow("x-gzip") << "x-gzip" << Coding::Gzip;
        // Zstd wins although gzip is listed first, so the order in the header does not decide.
        QTest::newRow("both, either order") << "gzip, zstd" << Coding::Zstd;
        QTest::newRow("upper case, spaces") << " GZIP ;q=0.5 " << Coding::Gzip;
        QTest::newRow("zstd refused") << "zstd;q=0, gzip" << Coding::Gzip;
        // A zero weight refuses a coding however many decimals it has, while 0.1 still accepts
        // one.
        QTest::newRow("zstd refused as 0.000") << "zstd; q=0.000, gzip;q=0.1" << Coding::Gzip;
        QTest::newRow("any") << "*" << Coding::Zstd;
        // The entry that names zstd overrides the wildcard, even though it comes later.
        QTest::newRow("any but zstd") << "*, zstd;q=0" << Coding::Gzip;
        QTest::newRow("any refused") << "*;q=0" << Coding::Identity;
        QTest::newRow("others only") << "br, deflate" << Coding::Identity;
        QTest::newRow("identity") << "identity" << Coding::Identity;
        QTest::newRow("empty") << "" << Coding::Identity;
    }
    void preferred()
    {
        QFETCH(QString, accept);
        QFETCH(Coding, coding);
        QCOMPARE(kvl::coding::Preferred(accept.toStdString()), coding);
    }

    void limits_data()
    {
        QTest::addColumn<Coding>("coding");
        QTest::addColumn<int>("slack"); // the limit less the plain size
        QTest::addColumn<Expanded>("result");
        for (Coding c : {Coding::Zstd, Coding::Gzip, Coding::Identity}) {
            const char* n = kvl::coding::Name(c);
            QTest::addRow("%s at its limit", n) << c << 0 << Expanded::Ok;
            QTest::addRow("%s one byte past", n) << c << -1 << Expanded::TooLarge;
            QTest::addRow("%s far past", n) << c << -90000 << Expanded::TooLarge;
        }
    }
    void limits()
    {
        QFETCH(Coding, coding);
        QFETCH(int, slack);
        QFETCH(Expanded, result);
        const std::string plain = sample();
        // Identity is left out of the ratio check below because it has nothing to shrink.
        const std::string packed = kvl::coding::Compress(plain, coding);
        if (coding != Coding::Identity)
            QVERIFY(packed.size() * 4 < plain.size());
        std::string out;
        // The int slack converts to unsigned and wraps, so -1 still gives plain.size() - 1.
        QCOMPARE(kvl::coding::Decompress(packed, coding, plain.size() + slack, out), result);
        if (result == Expanded::Ok)
            QCOMPARE(out, plain);
        else
            QVERIFY(out.size() <= plain.size() + slack + 1);
    }

    void refused_data()
    {
        QTest::addColumn<Coding>("coding");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Expanded>("result");
        const std::string plain = sample();
        const std::string z = kvl::coding::Compress(plain, Coding::Zstd);
        const std::string g = kvl::coding::Compress(plain, Coding::Gzip);
        // The explicit length keeps zero bytes, which compressed data may contain.
        const auto bytes = [](const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); };
        // The frame head says 1 GiB: refused before a byte is expanded.
        QTest::newRow("zstd declaring 1 GiB")
            << Coding::Zstd << QByteArray("\x28\xb5\x2f\xfd\xa0\x00\x00\x00\x40", 9) << Expanded::TooLarge;
        // An empty frame asking a window of 2^25 (descriptor 0x78), within the
        // decoder's default bound, that it would allocate before the first byte.
        QTest::newRow("zstd asking a 32 MiB window")
            << Coding::Zstd << QByteArray("\x28\xb5\x2f\xfd\x00\x78\x01\x00\x00", 9) << Expanded::Malformed;
        // Differs from the row above only in its descriptor byte, 0x58 for 0x78, which shows that
        // the window is refused there and not the empty content.
        QTest::newRow("zstd empty frame, small window")
            << Coding::Zstd << QByteArray("\x28\xb5\x2f\xfd\x00\x58\x01\x00\x00", 9) << Expanded::Ok;
        QTest::newRow("zstd cut short")
            << Coding::Zstd << bytes(z.substr(0, z.size() / 2)) << Expanded::Malformed;
        QTest::newRow("gzip cut short")
            << Coding::Gzip << bytes(g.substr(0, g.size() / 2)) << Expanded::Malformed;
        QTest::newRow("gzip with bytes after it") << Coding::Gzip << bytes(g + "xyz") << Expanded::Malformed;
        QTest::newRow("plain bytes as zstd")
            << Coding::Zstd << bytes(plain.substr(0, 100)) << Expanded::Malformed;
        QTest::newRow("plain bytes as gzip")
            << Coding::Gzip << bytes(plain.substr(0, 100)) << Expanded::Malformed;
        // No bytes at all is not the same as a frame with empty content, which passes above.
        QTest::newRow("empty zstd") << Coding::Zstd << QByteArray() << Expanded::Malformed;
    }
    void refused()
    {
        QFETCH(Coding, coding);
        QFETCH(QByteArray, body);
        QFETCH(Expanded, result);
        std::string out;
        // The 1 MiB limit is well above the sample's size, so the truncated bodies cannot fail
        // merely for being too large.
        QCOMPARE(kvl::coding::Decompress(std::string_view(body.constData(), std::size_t(body.size())), coding,
                                         1 << 20, out),
                 result);
        // A capacity of 15 is what an empty std::string holds inline in libstdc++ and MSVC, so
        // more would mean a heap allocation.
        if (result == Expanded::TooLarge)
            QCOMPARE(out.capacity() <= 15, true); // nothing was reserved or expanded
    }
};

QTEST_APPLESS_MAIN(TstContentCoding)
#include "tst_contentcoding.moc"
