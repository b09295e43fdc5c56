// kvl-appserver: the application server of the discount screen.

#include "appserver/answercache.h"
#include "appserver/dispatcher.h"
#include "appserver/httpserver.h"
#include "appserver/registry.h"
#include "appserver/workerdb.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"

#include <QString>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr char kHelp[] = R"(Usage: kvl-appserver [OPTIONS]

Application server of the discount screen: hosts the server object
KVL07310.rdmParamDesc and speaks JSON-RPC 2.0 over HTTP/1.1.

  GET  /rpc/KVL07310.rdmParamDesc   handshake: the object's methods
  POST /rpc/KVL07310.rdmParamDesc   calls (see docs/protocol.md)
  GET  /health                      200 when the database answers, else 503

Options:
  --config FILE          settings file (else $KVL_CONFIG, else $XDG_CONFIG_HOME/kvl/kvl.ini)
  --port N               port to listen on (0: any free port); default 7310
  --listen ADDR          address to listen on; default 127.0.0.1. An address
                         beyond loopback needs a token.
  --database PATH        SQLite company database (instead of [database])
  --pg CONNINFO          PostgreSQL company database, a libpq connection string
                         without password (password: password_file or $KVL_DB_PASSWORD)
  --threads N            database workers, each with its own connection
  --answer-cache-mb N    memory for cached answers (default 64; 0: no cache)
  --token-file FILE      token that every request must carry as
                         "Authorization: Bearer TOKEN" (else $KVL_APPSERVER_TOKEN)
  --max-body BYTES       largest request body (default 8388608): 413
  --max-header BYTES     largest request header (default 16384): 431
  --read-timeout MS      time for a whole request to arrive (default 30000): 408
  --idle-timeout MS      a kept-alive connection without requests closes (default 600000)
  --max-connections N    connections served at once (default 256); more get 503
  --verbose              one line per request on stderr
  --help                 this text

On start it prints "kvl-appserver listening on HOST:PORT" on stdout.
SIGTERM or SIGINT stop it after the requests in progress.
Exit status: 0 stopped, 1 could not start, 2 wrong options or settings.
)";

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "kvl-appserver: %s\n(kvl-appserver --help lists the options)\n", message.c_str());
    std::exit(2);
}

long long number(const std::string& option, const char* text, long long min, long long max)
{
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno || end == text || *end || n < min || n > max) {
        usageError(option + " expects a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", not '" + text + "'");
    }
    return n;
}

// A connection string on the command line would show its password to every
// user of the machine (ps); passwords come from a file or the environment.
bool holdsPassword(const std::string& conninfo)
{
    std::string lower;
    for (char c : conninfo) {
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower.find("password") != std::string::npos) {
        return true;
    }
    const std::size_t scheme = lower.find("://");
    if (scheme != std::string::npos) {
        const std::size_t at = lower.find('@', scheme);
        const std::size_t colon = lower.find(':', scheme + 3);
        return at != std::string::npos && colon != std::string::npos && colon < at;
    }
    return false;
}

bool isLoopback(const std::string& listen)
{
    boost::system::error_code ec;
    const boost::asio::ip::address a = boost::asio::ip::make_address(listen, ec);
    if (ec) {
        return false;
    }
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
    }
    return a.is_loopback();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace kvl::appserver;

    std::optional<std::string> config, listen, database, pg, tokenFile;
    std::optional<int> port, threads, readTimeout, answerCacheMb;
    ServerLimits limits;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usageError(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--config") {
            config = value();
        } else if (a == "--port") {
            port = int(number(a, value(), 0, 65535));
        } else if (a == "--listen") {
            listen = value();
        } else if (a == "--database") {
            database = value();
        } else if (a == "--pg") {
            pg = value();
        } else if (a == "--answer-cache-mb") {
            answerCacheMb = int(number(a, value(), 0, 65536));
        } else if (a == "--threads") {
            threads = int(number(a, value(), 1, 256));
        } else if (a == "--token-file") {
            tokenFile = value();
        } else if (a == "--max-body") {
            limits.MaxBodyBytes = std::size_t(number(a, value(), 1024, 1LL << 31));
        } else if (a == "--max-header") {
            limits.MaxHeaderBytes = std::size_t(number(a, value(), 512, 1 << 20));
        } else if (a == "--read-timeout") {
            readTimeout = int(number(a, value(), 1, 3600000));
        } else if (a == "--idle-timeout") {
            limits.IdleTimeoutMs = int(number(a, value(), 1, std::numeric_limits<int>::max()));
        } else if (a == "--max-connections") {
            limits.MaxConnections = int(number(a, value(), 1, 100000));
        } else if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else {
            usageError("unknown option " + a);
        }
    }
    if (database && pg) {
        usageError("--database and --pg exclude each other");
    }
    if (pg && holdsPassword(*pg)) {
        usageError("--pg must not carry a password: put it in the file named by password_file or in "
                   "$KVL_DB_PASSWORD");
    }

    ServerConfig cfg;
    try {
        kvl::Settings settings = kvl::Settings::Load(config ? QString::fromStdString(*config) : QString());
        if (database) {
            settings.Database = kvl::DatabaseSettings{};
            settings.Database.Driver = QStringLiteral("sqlite3");
            settings.Database.Name = QString::fromStdString(*database);
        } else if (pg) {
            const QString passwordFile = settings.Database.PasswordFile;
            settings.Database = kvl::DatabaseSettings{};
            settings.Database.Driver = QStringLiteral("postgresql");
            settings.Database.Connection = QString::fromStdString(*pg);
            settings.Database.PasswordFile = passwordFile;
        }
        if (tokenFile) {
            settings.AppServer.TokenFile = QString::fromStdString(*tokenFile);
        }
        cfg.Listen = listen ? *listen : settings.AppServer.Listen.toStdString();
        cfg.Port = port ? *port : settings.AppServer.Port;
        cfg.Threads = threads ? *threads : settings.AppServer.Threads;
        cfg.Token = settings.AppServer.Token().toStdString();
        if (!settings.AppServer.TokenFile.isEmpty() && cfg.Token.empty()) {
            usageError("the token file " + settings.AppServer.TokenFile.toStdString() + " is empty");
        }
        limits.ReadTimeoutMs = readTimeout ? *readTimeout : settings.AppServer.ReadTimeoutMs;
        cfg.Database = settings.Database;
        kvl::appserver::AnswerCache::Server().SetMaxBytes(
            std::size_t(answerCacheMb ? *answerCacheMb : settings.AppServer.AnswerCacheMb) << 20);
    } catch (const kvl::Exception& e) {
        usageError(e.Message().toStdString());
    }
    cfg.Limits = limits;
    cfg.Verbose = verbose;

    if (!isLoopback(cfg.Listen) && cfg.Token.empty()) {
        std::fprintf(stderr,
                     "kvl-appserver: refusing to listen on %s without a token: anyone on the network could "
                     "read and change the discounts. Give a token (token_file, --token-file or "
                     "$KVL_APPSERVER_TOKEN), or listen on 127.0.0.1.\n",
                     cfg.Listen.c_str());
        return 2;
    }

    const Registry registry = MakeRegistry();
    const Dispatcher dispatcher(registry, [](const std::string& line) { LogLine(line); });
    HttpServer server(cfg, dispatcher);
    try {
        server.Listen();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvl-appserver: %s\n", e.what());
        return 1;
    }
    LogLine("database " + cfg.Database.Describe().toStdString() + ", " + std::to_string(cfg.Threads) +
            " worker(s)" + (cfg.Token.empty() ? "" : ", token required"));
    {
        // Said at start so that a wrong database shows at once, not at the first call.
        kvl::appserver::WorkerDatabase probe(cfg.Database);
        QString why;
        if (!probe.Probe(&why)) {
            LogLine("warning: the database does not answer yet: " + why.toStdString());
        }
    }
    std::printf("kvl-appserver listening on %s\n", server.Address().c_str());
    std::fflush(stdout);
    server.Run();
    LogLine("stopped");
    return 0;
}
