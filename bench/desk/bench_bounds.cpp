// What the machine itself allows, measured beside the figures it bounds:
//   bound_loopback_rtt_p50     one byte there and back over TCP on 127.0.0.1
//                              between two threads, against a Unix socket pair
//   bound_loopback_9999        a 9,999-row answer's bytes through TCP on
//                              127.0.0.1, against copying them in memory
//   bound_json_parse_9999      that answer parsed by Boost.JSON, against our
//                              packet decoder on the same text
//   bound_answer_bytes_9999    that answer's size, against its values' bytes
//   search_read_clients_N      the client search's query over N clients (all
//                              of them) read by the query data set the search
//                              opens, against the SQLite C library stepping the
//                              same SELECT
// The SQLite read rate of the discount rows is bench_db's baseline.
#include "appserver/objects/paramdesc.h"
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "platform/data/codec.h"
#include "platform/data/exceptions.h"
#include "platform/db/query.h"
#include "platform/db/session.h"
#include "tests/support/testdatabase.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace bench = kvl::bench;
using bench::Clock;

// Sole owner of one descriptor, closed in the destructor. -1 marks an empty owner, which closes
// nothing. The threads below get only the number from get(), so the owner has to outlive them.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The source is set to -1 so that its destructor does not close the number too. Without that,
    // returning a pair from tcpPair could close a descriptor the new owner still uses. With
    // copying deleted and no move assignment, an Fd can be handed on only by constructing another
    // one.
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Call it straight after the system call it judges: the text comes from errno, which a later call
// may overwrite.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// send may take only part of the data, so the pointer and the count move on by what was taken
// until nothing is left. A size of 0 sends nothing.
void sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, which check throws,
        // instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        check(n > 0, "send");
        data += n;
        size -= std::size_t(n);
    }
}

// A stream socket keeps no message borders, so one recv can bring less than was sent at once. Both
// sides must agree on the size beforehand; asking for more than the peer sends blocks.
void receiveAll(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        // recv gives 0 when the peer has closed. That counts as a failure here, since otherwise
        // size would never shrink and the loop would not end.
        check(n > 0, "recv");
        data += n;
        size -= std::size_t(n);
    }
}

// A connected TCP pair on 127.0.0.1, Nagle off as the server and the desk have it.
std::pair<Fd, Fd> tcpPair()
{
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    check(listener.get() >= 0, "socket");
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one, so that no
    // fixed port can be in use already.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
    check(::listen(listener.get(), 1) == 0, "listen");
    // Writes the chosen port back into address. It has to come after bind and before connect,
    // which uses the same struct.
    check(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes the connection into the listen queue, so this returns before accept is
    // called and one thread can set up both ends.
    check(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) == 0, "connect");
    Fd server(::accept(listener.get(), nullptr, nullptr));
    check(server.get() >= 0, "accept");
    const int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The listener closes on return; the connection already accepted is independent of it.
    return {std::move(client), std::move(server)};
}

std::pair<Fd, Fd> unixPair()
{
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
    return {Fd(fds[0]), Fd(fds[1])};
}

// Median microseconds of one byte there and back, the echo on another thread.
double roundTripUs(std::pair<Fd, Fd> pair, int rounds)
{
    // The thread borrows the descriptor's number while pair keeps ownership. It echoes exactly as
    // many bytes as the loop below sends, so it ends by itself and join returns.
    std::thread echo([fd = pair.second.get(), rounds] {
        char c;
        for (int i = 0; i < rounds; ++i) {
            receiveAll(fd, &c, 1);
            sendAll(fd, &c, 1);
        }
    });
    std::vector<double> times;
    // Reserved up front so that the vector does not reallocate between rounds.
    times.reserve(std::size_t(rounds));
    char c = 'x';
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        sendAll(pair.first.get(), &c, 1);
        receiveAll(pair.first.get(), &c, 1);
        // Milliseconds to microseconds: 0.012 ms is stored as 12.
        times.push_back(bench::Ms(Clock::now() - t0) * 1000.0);
    }
    // Joined before pair goes away, as its destructor closes the descriptor the echo thread reads
    // from.
    echo.join();
    return bench::Median(times);
}

// Median ms for `bytes` to cross a TCP loopback connection, the reader on
// another thread answering one byte once it has all of them.
double transferMs(const std::string& bytes, int repeat)
{
    auto [sender, receiver] = tcpPair();
    // The size and the count are copied into the thread, and its buffer is allocated once for all
    // rounds. Starting the thread and that allocation may fall into the first round's time, which
    // the median keeps from setting the figure.
    std::thread reader([fd = receiver.get(), size = bytes.size(), repeat] {
        std::string into(size, '\0');
        for (int i = 0; i < repeat; ++i) {
            receiveAll(fd, into.data(), size);
            sendAll(fd, "k", 1);
        }
    });
    std::vector<double> times;
    char ack;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = Clock::now();
        sendAll(sender.get(), bytes.data(), bytes.size());
        // Waiting for the answer makes the round end when the reader has everything. Without it
        // the clock would stop once the last bytes were in the kernel's send buffer. It also keeps
        // rounds from overlapping.
        receiveAll(sender.get(), &ack, 1);
        times.push_back(bench::Ms(Clock::now() - t0));
    }
    reader.join();
    return bench::Median(times);
}

// The encoded packet of a sample client's rows, as GetParamDescCli answers it.
std::pair<std::string, double> bigAnswer(int rows)
{
    // The database starts with tables only, so what the answer holds comes from WriteSample below.
    kvl::test::TestDatabase db(QStringLiteral("sqlite3"), kvl::test::TestDatabase::Contents::SchemaOnly);
    if (!db.Ok())
        throw std::runtime_error(db.Error().toStdString());
    auto session = db.Open();
    kvl::dbtools::SampleOptions options;
    options.Clients = 20;
    options.BigClientRows = rows;
    kvl::dbtools::WriteSample(*session, options);
    const kvl::Packet packet =
        kvl::appserver::paramdesc::GetParamDescCli(*session, QStringLiteral("0000000001"));
    // The figures are named after a fixed row count, so a sample of another size must stop the run
    // rather than be printed under that name.
    if (packet.Rows.size() != std::size_t(rows))
        throw std::runtime_error("the sample client has " + std::to_string(packet.Rows.size()) + " rows");
    // Counts the bare values without names or punctuation: 8 bytes for a float, the stored length
    // for anything else, nothing for a null. A row of one float, a five-character text and a null
    // adds 8 + 5 + 0 = 13.
    double valueBytes = 0;
    for (const kvl::Record& record : packet.Rows) {
        for (int i = 0; i < record.Count(); ++i) {
            if (!record.IsNull(i))
                valueBytes += packet.Fields[std::size_t(i)].Type == kvl::TFieldType::ftFloat
                                  ? double(sizeof(double))
                                  : double(record.Text(i).size());
        }
    }
    return {kvl::codec::EncodePacket(packet), valueBytes};
}

// The selected-client query of the discount screen, every client asked for.
const char* const kClientSearch = "SELECT CDCLIENTE, NMFANTCLIE, NRINSJURCLIE, NMRAZSOCCLIE,  IDTPIJURCLIE\n"
                                  "FROM CLIENTE\n"
                                  "WHERE (NRINSJURCLIE = :P_CDCLIENTE) OR ( :P_TCDCLIENTE =  'T')\n"
                                  "ORDER BY CDCLIENTE";

// Runs the prepared statement once from the start and returns the rows stepped. The statement is
// prepared by the caller, so its preparation is not part of a round.
std::size_t sqliteClients(sqlite3_stmt* st)
{
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, "", -1, SQLITE_STATIC);
    // SQLite numbers named parameters by first appearance, so 2 is :P_TCDCLIENTE. "T" makes that
    // half of the OR true and every client matches. SQLITE_STATIC is allowed because a literal
    // outlives the statement.
    sqlite3_bind_text(st, 2, "T", -1, SQLITE_STATIC);
    std::size_t rows = 0;
    std::string value;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < 5; ++c) {
            // Copies each text out, as a reader that keeps the values must; stepping alone would
            // leave that work out. A null column gives a null pointer and is skipped. The byte
            // count is asked for after the text, so it is the length of that UTF-8 form.
            if (const auto* t = sqlite3_column_text(st, c))
                value.assign(reinterpret_cast<const char*>(t), std::size_t(sqlite3_column_bytes(st, c)));
        }
        ++rows;
    }
    return rows;
}

// Times both readers on the same database file and throws if either one reads a number of rows
// other than clients, so that a figure is printed only for equal work.
void searchRead(int clients, int repeat)
{
    kvl::test::TestDatabase db(QStringLiteral("sqlite3"), kvl::test::TestDatabase::Contents::SchemaOnly);
    if (!db.Ok())
        throw std::runtime_error(db.Error().toStdString());
    auto session = db.Open();
    kvl::dbtools::SampleOptions options;
    options.Clients = clients;
    options.RowsPerClient = 0;
    kvl::dbtools::WriteSample(*session, options);

    // The query type the search's query is, on the same statement.
    kvl::db::TQuery query(*session);
    query.SQL = QString::fromLatin1(kClientSearch).split(QLatin1Char('\n'));
    query.AddStringField(QStringLiteral("CDCLIENTE"), 21);
    query.AddStringField(QStringLiteral("NRINSJURCLIE"), 20);
    query.AddStringField(QStringLiteral("NMFANTCLIE"), 50);
    query.AddStringField(QStringLiteral("NMRAZSOCCLIE"), 50);
    query.AddStringField(QStringLiteral("IDTPIJURCLIE"), 1);
    query.ParamByName(QStringLiteral("P_CDCLIENTE")).SetAsString(QString());
    query.ParamByName(QStringLiteral("P_TCDCLIENTE")).SetAsString(QStringLiteral("T"));
    const double ours = bench::MedianMs(repeat, [&] {
        // Closing first makes each round run the query anew instead of finding it open. The close
        // of the previous round's rows is therefore part of the time.
        query.Close();
        query.Open();
        if (query.RecordCount() != clients)
            throw std::runtime_error("the search query read " + std::to_string(query.RecordCount()) +
                                     " clients");
    });

    sqlite3* raw = nullptr;
    sqlite3_stmt* st = nullptr;
    std::size_t rows = 0;
    const std::string direct = std::string(kClientSearch);
    // A second connection to the same file, read-only. The || prepares the statement only if the
    // open succeeded.
    if (sqlite3_open_v2(db.Settings().Name.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(raw, direct.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it must still be closed. The
        // message belongs to that handle, so it is copied before the close.
        const std::string error = raw ? sqlite3_errmsg(raw) : "out of memory";
        sqlite3_close(raw);
        throw std::runtime_error("sqlite3: " + error);
    }
    const double theirs = bench::MedianMs(repeat, [&] { rows = sqliteClients(st); });
    // The statement goes first: sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(raw);
    if (rows != std::size_t(clients))
        throw std::runtime_error("the C library read " + std::to_string(rows) + " clients");
    bench::PrintFigure("search_read_clients_" + std::to_string(clients), ours, "ms", "sqlite3_c_api", theirs);
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_bounds");
    if (args.Help("Usage: bench_bounds [--repeat N] [--quick]\n"
                  "Prints one JSON line per physical limit of the other figures:\n"
                  "  bound_loopback_rtt_p50   1 byte there and back over TCP on 127.0.0.1 (us),\n"
                  "                           baseline: the same over a Unix socket pair\n"
                  "  bound_loopback_9999      a 9,999-row answer's bytes over TCP on 127.0.0.1 (ms),\n"
                  "                           baseline: copying them in memory\n"
                  "  bound_json_parse_9999    that answer parsed by Boost.JSON (ms),\n"
                  "                           baseline: the packet decoder on the same text\n"
                  "  bound_answer_bytes_9999  the answer's size, baseline: its values' bytes\n"
                  "  search_read_clients_100000  the client search's query over 100,000 clients into\n"
                  "                           a data set (ms), baseline: the SQLite C library\n"
                  "Medians of N runs (default 20). Other arguments are ignored.\n")) {
        return 0;
    }
    const bool quick = args.Flag("--quick");
    // --quick wins over --repeat, which is then not read.
    const int repeat = quick ? 5 : args.Int("--repeat", 20, 3);
    const int rounds = quick ? 2000 : 20000;
    QCoreApplication app(argc, argv);
    try {
        // The pair is a temporary handed over to the call, so these sockets are closed before the
        // next pair is measured.
        const double tcp = roundTripUs(tcpPair(), rounds);
        const double local = roundTripUs(unixPair(), rounds);
        bench::PrintFigure("bound_loopback_rtt_p50", tcp, "us", "unix_socketpair", local);

        const auto [answer, valueBytes] = bigAnswer(kvl::dbtools::kMaxRowsPerClient);
        std::string copy(answer.size(), '\0');
        const double copied = bench::MedianMs(repeat, [&] {
            std::memcpy(copy.data(), answer.data(), answer.size());
            // Looking at the last byte gives each copy a use inside its round.
            if (copy.back() != answer.back())
                throw std::runtime_error("copy");
        });
        bench::PrintFigure("bound_loopback_9999", transferMs(answer, repeat), "ms", "memcpy", copied);

        // Summed over the rounds so that the results are used and can be checked after the timing.
        std::size_t parsed = 0;
        const double parse =
            bench::MedianMs(repeat, [&] { parsed += boost::json::parse(answer).as_object().size(); });
        std::size_t decoded = 0;
        const double decode =
            bench::MedianMs(repeat, [&] { decoded += kvl::codec::DecodePacket(answer).Rows.size(); });
        // This relies on MedianMs running the function exactly repeat times: with 20 rounds, 20 *
        // 9,999 = 199,980 rows. A warm-up round added there would make this check throw.
        if (parsed == 0 || decoded != std::size_t(repeat) * kvl::dbtools::kMaxRowsPerClient)
            throw std::runtime_error("the answer did not decode");
        bench::PrintFigure("bound_json_parse_9999", parse, "ms", "packet_decode", decode);
        bench::PrintFigure("bound_answer_bytes_9999", double(answer.size()), "bytes", "value_bytes",
                           valueBytes);
        // Capped at 10 rounds because of the size of the data: the default 20 becomes 10, while
        // the 5 of --quick stay.
        searchRead(100000, std::min(repeat, 10));
    } catch (const kvl::Exception& e) {
        std::fprintf(stderr, "bench_bounds: %s\n", qPrintable(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bounds: %s\n", e.what());
        return 1;
    }
    return 0;
}
