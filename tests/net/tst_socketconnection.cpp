// The socket connection against the real kvl-appserver over a database of the
// test's own: the handshake, values of every kind through real calls, the
// server's errors, BeforeConnect, restarts and the token.
#include "db/sample.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/db/session.h"
#include "platform/net/serverlist.h"
#include "platform/net/socketconnection.h"
#include "tests/support/testserver.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using kvl::TSocketConnection;
using kvl::Variant;

// Lets QTest carry an argument list as a data column, in addColumn and QFETCH of serverErrors. It
// has to stand at global scope, before the first use.
Q_DECLARE_METATYPE(kvl::Variant::ArrayType)

namespace {

const QString kObject = QStringLiteral("KVL07310.rdmParamDesc");
const QString kClient = QStringLiteral("0000000001"); // the fixture's client with four discount rows

// A wait strategy as the UI installs one: the event loop turns while the I/O
// runs on the connection's worker.
struct PumpingWait {
    TSocketConnection::WaitStrategy previous;
    PumpingWait()
    {
        // The strategy in force before comes back from this call and is put back by the
        // destructor, so one test's pumping does not leak into the next. The loop sleeps between
        // events, so the connection's worker has to wake it when done.
        previous = TSocketConnection::SetWaitStrategy([](const std::function<bool()>& done) {
            while (!done())
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                                QEventLoop::WaitForMoreEvents);
        });
    }
    ~PumpingWait() { TSocketConnection::SetWaitStrategy(std::move(previous)); }
};

// Meant for failure texts: a result whose message is not a string gives an empty string instead of
// a second error.
QString messageOf(const Variant& result)
{
    const Variant& m = result["message"];
    return m.GetType() == Variant::Type::String ? m.AsString() : QString();
}

// The reference points into the result and may not outlive it. Callers therefore either copy the
// packet, keep the Variant in a named variable, or finish with it within the same statement. A
// result that is not ok throws, and the server's message ends up in the test output.
const kvl::Packet& dataPacket(const Variant& result)
{
    if (!result["ok"].AsBool())
        throw kvl::Exception(QStringLiteral("server result not ok: ") + messageOf(result));
    return result["data"].AsPacket();
}

QString text(const kvl::Packet& p, const kvl::Record& r, const char* field)
{
    // Reading the bytes as Latin-1 suits codes and digits. It differs from Windows-1252 between
    // 0x80 and 0x9F, so a text meant for reading goes through cp1252::ToUnicode instead, as
    // NMPRODUTO does in valuesRoundTrip.
    return QString::fromLatin1(r.Text(p.IndexOf(QString::fromLatin1(field))));
}

// Returns the first match, or nullptr when no row has the value. The pointer leads into p.Rows, so
// the packet must stay alive and its rows unchanged while it is used.
const kvl::Record* rowWith(const kvl::Packet& p, const char* field, const QString& value)
{
    for (const kvl::Record& r : p.Rows)
        if (text(p, r, field) == value)
            return &r;
    return nullptr;
}

} // namespace

class TestSocketConnection : public QObject {
    Q_OBJECT

    int m_beforeConnect = 0;

    // BeforeConnect gives the address, as the screen's handler does; the
    // connection starts pointing nowhere.
    void point(TSocketConnection& conn, kvl::test::TestServer& server)
    {
        conn.ServerName = kObject;
        // An address from a range reserved for documentation, with a port to match. If a connect
        // read Host and Port before running BeforeConnect, it would end up here and fail.
        conn.Host = QStringLiteral("192.0.2.1");
        conn.Port = 1;
        m_beforeConnect = 0;
        // The address is read from the server process at each connect, not once when the test sets
        // up, so the handler also fits a server that has been restarted.
        conn.BeforeConnect = [this, &conn, &server](QObject* sender) {
            QCOMPARE(sender, &conn);
            ++m_beforeConnect;
            conn.Host = server.Process().Host();
            conn.Port = server.Process().Port();
        };
    }

private slots:
    // A server that compresses every answer it may: the desk asks for zstd
    // and gets the same rows, value for value, as from one that does not.
    void compressedAnswers()
    {
        kvl::test::TestServer on(QStringLiteral("sqlite3"), {"--compress", "on"});
        QVERIFY2(on.Ok(), qPrintable(on.Error()));
        {
            // The inner block ends the session once the sample is written, before the second
            // server is started on the same database.
            auto session = on.Database().Open();
            kvl::dbtools::SampleOptions options;
            options.Clients = 20;
            options.RowsPerClient = 1;
            // kClient is the client that gets these 3000 rows, as the size check below confirms,
            // which gives the compressing server a large answer to work on.
            options.BigClientRows = 3000;
            kvl::dbtools::WriteSample(*session, options);
        }
        kvl::test::AppServerProcess off;
        // The second process serves the database of the first, so compression is the one thing in
        // which the two answers may differ.
        QVERIFY2(off.Start(on.Database().ServerArgs() + QStringList{"--compress", "off"}),
                 qPrintable(off.Error()));
        // The connection is gone when this returns. The result has to stand on its own, with no
        // tie to the link or its buffers.
        const auto load = [](const QString& host, int port) {
            TSocketConnection conn;
            conn.ServerName = kObject;
            conn.Host = host;
            conn.Port = port;
            conn.Open();
            return conn.AppServer().Call("GetParamDescCli", {kClient});
        };
        // Both results stay in named variables because a and b below are references into them.
        const Variant zipped = load(on.Process().Host(), on.Process().Port());
        const Variant plain = load(off.Host(), off.Port());
        const kvl::Packet& a = dataPacket(zipped);
        const kvl::Packet& b = dataPacket(plain);
        QCOMPARE(a.Rows.size(), std::size_t(3000));
        // Checked before the loop, which uses one index for both packets and would otherwise run
        // past the end of the shorter one.
        QCOMPARE(a.Rows.size(), b.Rows.size());
        for (std::size_t i = 0; i < a.Rows.size(); ++i)
            for (const char* f : {"CDPADESCKVLV", "NMPRODUTO", "CDARVPROD", "IDPADESCAPRE"})
                QCOMPARE(text(a, a.Rows[i], f), text(b, b.Rows[i], f));
    }

    void handshake_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("message");
        // An empty message stands for success: got stays empty when Open() does not throw, so a
        // single comparison serves both rows.
        QTest::newRow("registered object") << kObject << QString();
        QTest::newRow("unknown object")
            << QStringLiteral("KVL07310.rdmNada")
            << QStringLiteral("O servidor de aplicação não tem o objeto 'KVL07310.rdmNada'.");
    }
    void handshake()
    {
        QFETCH(QString, object);
        QFETCH(QString, message);
        kvl::test::TestServer server(QStringLiteral("sqlite3"));
        QVERIFY2(server.Ok(), qPrintable(server.Error()));
        TSocketConnection conn;
        point(conn, server);
        // Replaces the name that point() has set. The address remains good, so the failure comes
        // from the server not knowing the object.
        conn.ServerName = object;
        QString got;
        try {
            conn.Open();
        } catch (const kvl::EConnectionError& e) {
            got = e.Message();
        }
        QCOMPARE(got, message);
        QCOMPARE(conn.Connected(), message.isEmpty());
        // The address is asked for once even when the object is unknown: the server's refusal does
        // not lead to a second attempt.
        QCOMPARE(m_beforeConnect, 1);
    }

    // Strings and nulls go out; packets, arrays of packets, floats, texts with
    // accents and deltas come and go through the six operations.
    void valuesRoundTrip_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("pumping");
        QTest::newRow("sqlite3") << "sqlite3" << false;
        QTest::newRow("sqlite3, waiting in the event loop") << "sqlite3" << true;
        QTest::newRow("postgresql") << "postgresql" << false;
    }
    void valuesRoundTrip()
    {
        QFETCH(QString, engine);
        QFETCH(bool, pumping);
        KVL_REQUIRE_ENGINE(engine);
        std::optional<PumpingWait> wait;
        if (pumping)
            wait.emplace();
        kvl::test::TestServer server(engine);
        QVERIFY2(server.Ok(), qPrintable(server.Error()));
        TSocketConnection conn;
        point(conn, server);
        conn.Open();
        auto app = conn.AppServer();

        // Copied, because the Variant returned by the call ends with this statement.
        const kvl::Packet budget = dataPacket(app.Call("GetParamDesc"));
        QCOMPARE(budget.Rows.size(), std::size_t(1));
        QCOMPARE(text(budget, budget.Rows[0], "CDGRPRODRELORCA"), QStringLiteral("0000000001"));

        const kvl::Packet rows = dataPacket(app.Call("GetParamDescCli", {kClient}));
        QCOMPARE(rows.Rows.size(), std::size_t(4));
        const kvl::Record* second = rowWith(rows, "CDPADESCKVLV", QStringLiteral("0002"));
        QVERIFY(second);
        // 12.5 has an exact binary form, as do 7.25 and 33.75 further down, so a difference means
        // a wrong value and not rounding.
        QCOMPARE(second->Number(rows.IndexOf(QStringLiteral("VRPEPADESKVL"))), 12.5);
        // The accented letter is a single byte in the packet. A text mistaken for UTF-8 anywhere
        // on the way would not come out like this.
        QCOMPARE(kvl::cp1252::ToUnicode(second->Text(rows.IndexOf(QStringLiteral("NMPRODUTO")))),
                 QStringLiteral("Acém Resfriado kg"));

        // The last argument is the code of the row being edited, which the second packet leaves
        // out of account. The answer is an array of two packets, so this covers packets nested in
        // a list.
        const Variant geral =
            app.Call("GetGeral", {kClient, QStringLiteral("0000000001"), QStringLiteral("1.01.001.0001"),
                                  QStringLiteral("C"), QStringLiteral("0002")});
        QVERIFY(geral["ok"].AsBool());
        QCOMPARE(geral["data"].AsArray().size(), std::size_t(2));
        QCOMPARE(geral["data"][0].AsPacket().Rows.size(), std::size_t(1)); // a new row would repeat 0002
        QCOMPARE(geral["data"][1].AsPacket().Rows.size(),
                 std::size_t(0)); // 0002 itself, edited, repeats none

        // A delta: row 0001 changes its percentage, a new row comes in.
        const int pct = rows.IndexOf(QStringLiteral("VRPEPADESKVL"));
        const kvl::Record* first = rowWith(rows, "CDPADESCKVLV", QStringLiteral("0001"));
        QVERIFY(first);
        auto delta = std::make_shared<kvl::Delta>();
        // The delta takes over the column list of the packet read before, so positions found with
        // rows.IndexOf also fit the records in its changes.
        delta->Fields = rows.Fields;
        // The middle record is the row as it was read, the last one the row as it should become.
        // Only New is edited; the old record is what makes this same delta stale when it is sent
        // again.
        kvl::Change update{kvl::ChangeOp::Update, *first, *first};
        update.New.SetNumber(pct, 7.25);
        // An insert has no old row, so the middle record is empty. The new one starts as a copy of
        // row 0001, so every column not replaced below keeps a plausible value.
        kvl::Change insert{kvl::ChangeOp::Insert, {}, *first};
        // A placeholder, not a code: the server assigns the real one, and the check further down
        // expects something other than the asterisk. In CDPRODUTO the asterisk is a value of its
        // own and is stored as it is.
        insert.New.SetText(rows.IndexOf(QStringLiteral("CDPADESCKVLV")), "*");
        insert.New.SetText(rows.IndexOf(QStringLiteral("CDSUBGRPROD")), "0000000003");
        insert.New.SetText(rows.IndexOf(QStringLiteral("CDPRODUTO")), "*");
        insert.New.SetNull(rows.IndexOf(QStringLiteral("CDARVPROD")));
        insert.New.SetNull(rows.IndexOf(QStringLiteral("NMPRODUTO")));
        insert.New.SetNumber(pct, 33.75);
        // The changes are copied into the list here, so edits to update or insert after this line
        // would not reach the server.
        delta->Changes = {update, insert};
        // The shared_ptr is first turned into one to a const Delta, the type the Variant is built
        // from, so the call cannot alter the delta that the test sends a second time below.
        const Variant stored = app.Call("SetParamDesc", {Variant(std::shared_ptr<const kvl::Delta>(delta))});
        QVERIFY2(stored["ok"].AsBool(), qPrintable(messageOf(stored)));

        const kvl::Packet after = dataPacket(app.Call("GetParamDescCli", {kClient}));
        // The 4 rows read at the start plus the inserted one; the update adds none.
        QCOMPARE(after.Rows.size(), std::size_t(5));
        QCOMPARE(rowWith(after, "CDPADESCKVLV", QStringLiteral("0001"))->Number(pct), 7.25);
        // Looked up by its subgroup, because the code the server gave it is not known to the test.
        const kvl::Record* added = rowWith(after, "CDSUBGRPROD", QStringLiteral("0000000003"));
        // Testing the pointer first turns a missing row into a failed check instead of a crash.
        QVERIFY(added && text(after, *added, "CDPRODUTO") == QStringLiteral("*"));
        QVERIFY(added && text(after, *added, "CDPADESCKVLV") != QStringLiteral("*"));
        QCOMPARE(added ? added->Number(pct) : 0.0, 33.75);

        // The same delta again is stale: the server's failure result comes back as it is.
        const Variant stale = app.Call("SetParamDesc", {Variant(std::shared_ptr<const kvl::Delta>(delta))});
        QCOMPARE(stale["ok"].AsBool(), false);
        QCOMPARE(
            stale["message"].AsString(),
            QStringLiteral("O desconto foi alterado ou excluído por outro usuário. Recarregue a lista."));
        QCOMPARE(m_beforeConnect, 1); // one kept-alive connection for every call
    }

    // The server's JSON-RPC errors arrive with its code and message, and the
    // connection goes on serving.
    void serverErrors_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<Variant::ArrayType>("params");
        QTest::addColumn<int>("code");
        // In JSON-RPC, -32601 means that the method does not exist and -32602 that its parameters
        // are invalid.
        QTest::newRow("unknown operation") << "GetNada" << Variant::ArrayType{} << -32601;
        QTest::newRow("argument missing") << "GetParamDescCli" << Variant::ArrayType{} << -32602;
        QTest::newRow("null for a text") << "GetParamDescCli" << Variant::ArrayType{Variant()} << -32602;
        // The 1 in the middle is a number where a text belongs. The server has to refuse it and
        // not convert it quietly.
        QTest::newRow("number for a text")
            << "GetValidaProduto" << Variant::ArrayType{"0000000001", 1, "1.01"} << -32602;
    }
    void serverErrors()
    {
        QFETCH(QString, method);
        QFETCH(Variant::ArrayType, params);
        QFETCH(int, code);
        kvl::test::TestServer server(QStringLiteral("sqlite3"));
        QVERIFY2(server.Ok(), qPrintable(server.Error()));
        TSocketConnection conn;
        point(conn, server);
        try {
            conn.AppServer().Call(method, params);
            QFAIL("the server accepted a wrong call");
        } catch (const kvl::EServerError& e) {
            QCOMPARE(e.Code(), code);
            QVERIFY(!e.Message().isEmpty());
            QVERIFY2(!e.Message().startsWith(QStringLiteral("O servidor de aplicação recusou")),
                     "the server's own message was replaced");
        }
        // An error answer has been read to its end, so the link is still in step and may stay
        // open. The next call uses it without a new connect, which keeps m_beforeConnect at 1.
        QVERIFY(conn.Connected());
        QVERIFY(conn.AppServer().Call("GetParamDesc")["ok"].AsBool());
        QCOMPARE(m_beforeConnect, 1);
    }

    // Each connect asks BeforeConnect afresh; calls on an open connection do not.
    void beforeConnectRunsBeforeEachConnect()
    {
        kvl::test::TestServer server(QStringLiteral("sqlite3"));
        QVERIFY2(server.Ok(), qPrintable(server.Error()));
        TSocketConnection conn;
        point(conn, server);
        conn.Open();
        // Opening an open connection does nothing: the count is still 1 after this and after the
        // call that follows.
        conn.Open();
        conn.AppServer().Call("GetParamDesc");
        QCOMPARE(m_beforeConnect, 1);
        conn.Close();
        QVERIFY(!conn.Connected());
        conn.AppServer().Call("GetParamDesc"); // a call opens a closed connection
        QVERIFY(conn.Connected());
        QCOMPARE(m_beforeConnect, 2);

        // A failure in BeforeConnect passes on and nothing connects.
        conn.Close();
        // Takes the place of the counting handler, so from here on m_beforeConnect no longer
        // moves.
        conn.BeforeConnect = [](QObject*) { throw kvl::EConnectionError(QStringLiteral("sem endereço")); };
        QVERIFY_THROWS_EXCEPTION(kvl::EConnectionError, conn.Open());
        QVERIFY(!conn.Connected());
    }

    // Between two calls the server goes away; the second call finds the link
    // closed before it sends, and connects again through BeforeConnect.
    void serverRestartBetweenCalls_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::addColumn<bool>("startAgain");
        QTest::newRow("stopped and started again") << false << true;
        QTest::newRow("killed and started again") << true << true;
        QTest::newRow("stopped for good") << false << false;
    }
    void serverRestartBetweenCalls()
    {
        QFETCH(bool, kill);
        QFETCH(bool, startAgain);
        kvl::test::TestServer server(QStringLiteral("sqlite3"));
        QVERIFY2(server.Ok(), qPrintable(server.Error()));
        TSocketConnection conn;
        point(conn, server);
        // No Open() comes first, so this call makes the first connect and accounts for the first
        // of the two expected at the end.
        QCOMPARE(dataPacket(conn.AppServer().Call("GetParamDescCli", {kClient})).Rows.size(), std::size_t(4));
        // Noted while the server is up: one branch compares it with the address after the restart,
        // the other looks for it in the error message.
        const QString address = server.Process().Address();
        if (kill)
            server.Process().Kill();
        else
            server.Process().Stop();
        if (startAgain) {
            QVERIFY2(server.Restart(), qPrintable(server.Error()));
            QCOMPARE(server.Process().Address(), address);
            // The connection still believes it is open when this call starts. Four rows again show
            // that the caller notices nothing of the break and that the data outlived the server.
            QCOMPARE(dataPacket(conn.AppServer().Call("GetParamDescCli", {kClient})).Rows.size(),
                     std::size_t(4));
            QVERIFY(conn.Connected());
        } else {
            try {
                conn.AppServer().Call("GetParamDescCli", {kClient});
                QFAIL("a call reached a stopped server");
            } catch (const kvl::EConnectionError& e) {
                // Nothing was sent: the message says it could not connect, not that a call was lost.
                QVERIFY2(e.Message().startsWith(
                             QStringLiteral("Não foi possível conectar ao servidor de aplicação em %1.")
                                 .arg(address)),
                         qPrintable(e.Message()));
            }
            QVERIFY(!conn.Connected());
        }
        // Holds for every row: one run for the first connect and one for the second, whether that
        // succeeds or fails. A server that stays away is therefore tried once per call.
        QCOMPARE(m_beforeConnect, 2);
    }

    // A server with a token serves only requests that carry it; the token
    // never shows in a message.
    void token_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("the server's token") << "s3cr3t-Token-4711";
        // With an empty token no file is written and TokenFile stays unset, so the request carries
        // no token at all.
        QTest::newRow("no token") << "";
        QTest::newRow("another token") << "outro-Token-0815";
    }
    void token()
    {
        QFETCH(QString, token);
        const QString serverToken = QStringLiteral("s3cr3t-Token-4711");
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("token")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // This file ends with a line break and the client's file does not. The first row passes
        // all the same, so the line end does not count as part of the token.
        file.write(serverToken.toUtf8() + '\n');
        // Closing flushes the content to disk, which has to happen before the server process
        // starts and reads it.
        file.close();
        kvl::test::TestServer server(QStringLiteral("sqlite3"),
                                     {QStringLiteral("--token-file"), file.fileName()});
        QVERIFY2(server.Ok(), qPrintable(server.Error()));

        kvl::AppServerSettings settings;
        settings.Host = server.Process().Host();
        settings.Port = server.Process().Port();
        if (!token.isEmpty()) {
            QFile mine(dir.filePath(QStringLiteral("mine")));
            QVERIFY(mine.open(QIODevice::WriteOnly));
            mine.write(token.toUtf8());
            mine.close();
            settings.TokenFile = mine.fileName();
        }
        TSocketConnection conn;
        conn.ServerName = kObject;
        // Address and token come from the settings here, without a BeforeConnect handler.
        conn.ApplySettings(settings);
        if (token == serverToken) {
            QVERIFY(conn.AppServer().Call("GetParamDesc")["ok"].AsBool());
            return;
        }
        // The refusal has to come from the handshake already, before any call is made, and as
        // EAccessRefused, so that a caller can tell it from a server that is down.
        try {
            conn.Open();
            QFAIL("connected without the server's token");
        } catch (const kvl::EAccessRefused& e) {
            QVERIFY2(e.Message().contains(QStringLiteral("token de acesso")), qPrintable(e.Message()));
            QVERIFY(!e.Message().contains(serverToken));
            // The empty case needs its own test because every string contains the empty string,
            // and the row without a token would fail for no reason.
            QVERIFY(token.isEmpty() || !e.Message().contains(token));
        }
        QVERIFY(!conn.Connected());
    }

    // Several servers in Host: a connect passes over one that is gone or
    // whose /health refuses (its database unreachable) and says which it uses.
    void serverListSkipsTheUnfit_data()
    {
        QTest::addColumn<QString>("first");
        QTest::newRow("first stopped") << QStringLiteral("stopped");
        QTest::newRow("first without its database") << QStringLiteral("degraded");
    }
    void serverListSkipsTheUnfit()
    {
        QFETCH(QString, first);
        kvl::test::TestServer good(QStringLiteral("sqlite3"));
        QVERIFY2(good.Ok(), qPrintable(good.Error()));
        // The file is there at the start (else the server refuses to start)
        // and gone before /health opens it.
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("company.db"));
        {
            // The block closes the file before the server opens it and before it is removed. Its
            // length of zero is no obstacle, as SQLite takes an empty file for an empty database.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        kvl::test::AppServerProcess bad;
        QVERIFY2(bad.Start({QStringLiteral("--database"), file}), qPrintable(bad.Error()));
        // Checked, because a file left in place would leave the first server fit, and the row
        // would no longer test what its name says.
        QVERIFY(QFile::remove(file));
        const QString badAddress = bad.Address();
        if (first == QLatin1String("stopped"))
            bad.Stop();
        TSocketConnection conn;
        conn.ServerName = kObject;
        // Each entry in the list brings its own port. Port is set to 1 below, so an entry tried
        // with the common port instead of its own would fail.
        conn.Host = badAddress + QStringLiteral(", ") + good.Process().Address();
        conn.Port = 1;
        const Variant r = conn.AppServer().Call(QStringLiteral("GetParamDescCli"), {Variant(kClient)});
        QVERIFY(!dataPacket(r).Rows.empty());
        // One object shared by the whole process holds the address in use, so this reads what the
        // latest successful connect has put there.
        QCOMPARE(kvl::TServerInUse::Instance().Current(), good.Process().Address());
    }

    void serverListMovesOnAndFailsWhole()
    {
        // Two complete servers, each with its own database and the same sample, so either one can
        // answer the query for kClient.
        kvl::test::TestServer a(QStringLiteral("sqlite3"));
        kvl::test::TestServer b(QStringLiteral("sqlite3"));
        QVERIFY2(a.Ok() && b.Ok(), qPrintable(a.Error() + b.Error()));
        TSocketConnection conn;
        conn.ServerName = kObject;
        conn.Host = a.Process().Address() + QStringLiteral(",") + b.Process().Address();
        conn.Port = 1;
        QVERIFY(!dataPacket(conn.AppServer().Call(QStringLiteral("GetParamDescCli"), {Variant(kClient)}))
                     .Rows.empty());
        QCOMPARE(kvl::TServerInUse::Instance().Current(), a.Process().Address());
        // The server in use stops between calls: the next call goes to the other.
        a.Process().Stop();
        // The link to the first server is found closed, and the new connect goes through the list
        // again, passes over the stopped entry and settles on the second.
        QVERIFY(!dataPacket(conn.AppServer().Call(QStringLiteral("GetParamDescCli"), {Variant(kClient)}))
                     .Rows.empty());
        QCOMPARE(kvl::TServerInUse::Instance().Current(), b.Process().Address());
        b.Process().Stop();
        // Stays empty if the call returns after all, so the check of its beginning also catches a
        // success that should not happen.
        QString message;
        try {
            conn.AppServer().Call(QStringLiteral("GetParamDescCli"), {Variant(kClient)});
        } catch (const kvl::EConnectionError& e) {
            message = e.Message();
        }
        QVERIFY2(message.startsWith(QStringLiteral("Nenhum dos 2 servidores de aplicação respondeu.")),
                 qPrintable(message));
    }

    // A token disabled while the connection is open: the next call is
    // refused with the same typed exception as the handshake.
    void callRefusedOnceTokenDisabled()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("users"));
        // Runs the user tool that lies beside the server's executable, on the same file, waits up
        // to 20 seconds and returns what it printed. The trim matters: the line break at the end
        // would otherwise become part of the token.
        const auto users = [&](const QStringList& args) {
            QProcess p;
            p.start(QFileInfo(kvl::test::AppServerProcess::Executable()).absolutePath() +
                        QStringLiteral("/kvl-users"),
                    QStringList{QStringLiteral("--arquivo"), file} + args);
            p.waitForFinished(20000);
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        };
        // Adding the user prints the new token. It also has to come before the server starts,
        // which is given this file on its command line.
        const QString leo = users({QStringLiteral("adicionar"), QStringLiteral("leo")});
        QVERIFY(!leo.isEmpty());
        kvl::test::TestServer server(QStringLiteral("sqlite3"), {QStringLiteral("--users-file"), file});
        QVERIFY2(server.Ok(), qPrintable(server.Error()));
        TSocketConnection conn;
        conn.ServerName = kObject;
        conn.Host = server.Process().Host();
        conn.Port = server.Process().Port();
        conn.SetToken(leo);
        // Shows that the token is good at first, so the refusal later can only come from disabling
        // it.
        QVERIFY(conn.AppServer().Call("GetParamDesc")["ok"].AsBool());
        users({QStringLiteral("desativar"), QStringLiteral("leo")});
        QString refused;
        // The server looks at its users file once a second.
        for (int i = 0; i < 50 && refused.isEmpty(); ++i) {
            try {
                conn.AppServer().Call("GetParamDesc");
                QTest::qWait(100);
            } catch (const kvl::EAccessRefused& e) {
                refused = e.Message();
            }
        }
        // The message names the call, so it was the call that was refused. If no refusal came
        // within the loop, the string is empty and this check fails as well.
        QVERIFY2(refused.contains(QStringLiteral("GetParamDesc")), qPrintable(refused));
        QVERIFY(!refused.contains(leo));
    }
};

// An application object is needed even without a GUI, for the event loop behind PumpingWait and
// qWait and for the child processes.
QTEST_GUILESS_MAIN(TestSocketConnection)
#include "tst_socketconnection.moc"
