// What TLS costs the desk's connection: the same calls on a plain and on a
// TLS link to two kvl-appserver processes over one database, call by call in
// turn. rpc_small: a small call on a kept-alive link. client_load_9999: the
// screen's load of a client with 9,999 discount rows (GetParamDescCli, the
// answer decoded into its packet). Each TLS figure has the plain one as its
// baseline.
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/testdatabase.h"
#include "tests/tls/pki.h"

#include <QCoreApplication>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using Clock = kvl::bench::Clock;
namespace bench = kvl::bench;

namespace {

// Opens the link before handing it back, so the connect and any TLS handshake stay outside the
// timed calls. The plain and the TLS link differ in nothing but port and Tls flag; host, server
// name, CA file and read timeout are the same, which keeps the two figures comparable.
std::unique_ptr<kvl::TSocketConnection> link(const kvl::test::AppServerProcess& server, bool tls,
                                             const QString& ca)
{
    auto c = std::make_unique<kvl::TSocketConnection>();
    c->ServerName = QStringLiteral("KVL07310.rdmParamDesc");
    c->Host = QStringLiteral("127.0.0.1");
    c->Port = server.Port();
    c->Tls = tls;
    c->TlsCaFile = ca;
    c->ReadTimeoutMs = 60000;
    c->Open();
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_tls");
    if (args.Help("Usage: bench_tls [--calls N] [--loads M]\n"
                  "Starts two kvl-appserver (next to this program, or $KVL_APPSERVER) over one\n"
                  "temporary SQLite sample, one plain and one with a certificate made by openssl,\n"
                  "and makes the same calls on a kept-alive TSocketConnection to each, in turn:\n"
                  "  rpc_small_tls_p50/_p99   N small calls (GetParamDesc, default 1000), ms\n"
                  "  client_load_9999_tls     M loads of a client's 9,999 rows (default 20), median ms\n"
                  "with the plain link's figure as the baseline. One JSON line per figure.\n"
                  "Other arguments are ignored (bench/run.sh gives every program the same).\n")) {
        return 0;
    }
    const int calls = args.Int("--calls", 1000, 10);
    const int loads = args.Int("--loads", 20, 3);
    QCoreApplication app(argc, argv);
    try {
        // Declared before the database, the servers and the links on purpose: locals are destroyed
        // in reverse order, so the links go first, then the server processes, then the database
        // and the certificates those processes were started with.
        kvl::test::Pki pki;
        if (!pki.Ok())
            throw std::runtime_error(pki.Error().toStdString());
        kvl::test::TestDatabase db(QStringLiteral("sqlite3"));
        if (!db.Ok())
            throw std::runtime_error(db.Error().toStdString());
        {
            // The session lives in its own block and ends before either server process is started
            // over the same database.
            auto session = db.Open();
            kvl::dbtools::SampleOptions options;
            options.Clients = 1000;
            options.RowsPerClient = 1;
            // The figure names below carry 9999 as fixed text, so this count and those names must
            // change together.
            options.BigClientRows = 9999;
            kvl::dbtools::WriteSample(*session, options);
        }
        kvl::test::AppServerProcess plainServer, tlsServer;
        // Both servers get the same database arguments, hence the same rows. A failed plain start
        // skips the TLS start; the message joins both error texts, so whichever server failed is
        // reported.
        if (!plainServer.Start(db.ServerArgs()) ||
            !tlsServer.Start(db.ServerArgs() + QStringList{"--tls-cert", pki.Path("server.crt"), "--tls-key",
                                                           pki.Path("server.key")}))
            throw std::runtime_error("kvl-appserver: " +
                                     (plainServer.Error() + tlsServer.Error()).toStdString());
        const QString ca = pki.Path("ca.crt");
        auto plain = link(plainServer, false, ca);
        auto tls = link(tlsServer, true, ca);

        std::vector<double> plainMs, tlsMs;
        // The clock covers the call alone: the arguments are built before it starts, and the ok
        // flag is looked at after it stops. An answer without ok ends the whole run, so a quick
        // refusal can't enter the figures as a fast call.
        const auto timed = [](kvl::TSocketConnection& c, const QString& method,
                              const kvl::Variant::ArrayType& p) {
            const auto t0 = Clock::now();
            const kvl::Variant r = c.AppServer().Call(method, p);
            const double ms = bench::Ms(Clock::now() - t0);
            if (!r[QStringLiteral("ok")].AsBool())
                throw std::runtime_error("a call failed");
            return ms;
        };
        const QString small = QStringLiteral("GetParamDesc");
        // A hundred rounds on each link with their times thrown away, so that first-call costs
        // don't weigh on the percentiles.
        for (int i = 0; i < 100; ++i) {
            timed(*plain, small, {});
            timed(*tls, small, {});
        }
        // Plain and TLS calls alternate, so a machine that slows down halfway slows both series
        // alike.
        for (int i = 0; i < calls; ++i) {
            plainMs.push_back(timed(*plain, small, {}));
            tlsMs.push_back(timed(*tls, small, {}));
        }
        bench::PrintFigure("rpc_small_tls_p50", bench::Percentile(tlsMs, 0.50), "ms", "rpc_small_plain_p50",
                           bench::Percentile(plainMs, 0.50));
        // With the default 1000 calls, about ten samples lie above the p99, so a low --calls makes
        // this figure rest on one or two of them.
        bench::PrintFigure("rpc_small_tls_p99", bench::Percentile(tlsMs, 0.99), "ms", "rpc_small_plain_p99",
                           bench::Percentile(plainMs, 0.99));

        const QString load = QStringLiteral("GetParamDescCli");
        const kvl::Variant::ArrayType client{kvl::Variant(QStringLiteral("0000000001"))};
        // The vectors are used again for the loads; without clearing them the medians would mix in
        // the small calls.
        plainMs.clear();
        tlsMs.clear();
        timed(*plain, load, client); // the server's statements and answer cache
        timed(*tls, load, client);
        for (int i = 0; i < loads; ++i) {
            plainMs.push_back(timed(*plain, load, client));
            tlsMs.push_back(timed(*tls, load, client));
        }
        bench::PrintFigure("client_load_9999_tls", bench::Median(tlsMs), "ms", "client_load_9999_plain",
                           bench::Median(plainMs));
    } catch (const kvl::Exception& e) {
        std::fprintf(stderr, "bench_tls: %s\n", qPrintable(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tls: %s\n", e.what());
        return 1;
    }
    return 0;
}
