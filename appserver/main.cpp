// kvl-appserver: the application server of the discount screen.

#include "appserver/auth/users.h"
#include "appserver/http/httpserver.h"
#include "appserver/http/sdnotify.h"
#include "appserver/objects/histdesc.h"
#include "appserver/objects/objects.h"
#include "appserver/rpc/answercache.h"
#include "appserver/rpc/capacity.h"
#include "appserver/rpc/deadline.h"
#include "appserver/rpc/dispatcher.h"
#include "appserver/rpc/failures.h"
#include "appserver/rpc/logging.h"
#include "appserver/rpc/registry.h"
#include "appserver/rpc/workerdb.h"
#include "platform/data/commandline.h"
#include "platform/data/exceptions.h"
#include "platform/data/secrets.h"
#include "platform/data/settings.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QSysInfo>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <limits>
#include <malloc.h>
#include <optional>
#include <string>
#include <thread>

namespace {

using kvl::appserver::EStartFailure;

// The %1 is filled by helpText with the paragraph that names the hosted objects; another percent
// sign followed by a digit would be taken as a place marker by QString::arg too. The parser gets
// empty descriptions for its options, so this text is the one place where they are explained: a
// new or changed option has to be written here by hand, with its default and range.
constexpr char kHelp[] = R"(Uso: kvl-appserver [OPÇÕES]

%1

  GET  /rpc/KVL07310.rdmParamDesc   apresentação: os métodos do objeto
  POST /rpc/KVL07310.rdmParamDesc   chamadas (veja docs/protocol.md)
  GET  /health                      200 quando o banco de dados responde e aceita
                                    gravações; senão 503 com o motivo
  GET  /ready                       o mesmo e uma gravação de teste confirmada:
                                    para o balanceador de carga
  GET  /metrics                     as métricas no formato de texto do Prometheus
                                    (com o mesmo token de /health)

Opções:
  --config ARQUIVO       arquivo de configurações (senão $KVL_CONFIG, senão
                         $XDG_CONFIG_HOME/kvl/kvl.ini)
  --port N               porta de escuta (0: qualquer porta livre); padrão 7310
  --listen ENDEREÇO      endereço de escuta; padrão 127.0.0.1. Um endereço além
                         do loopback exige um token e TLS (ou allow_plaintext)
  --tls-cert ARQUIVO     certificado do servidor em PEM, seguido da cadeia
                         ([appserver] tls_cert_file): só HTTPS, TLS 1.2 ou mais
  --tls-key ARQUIVO      chave privada do certificado em PEM, sem senha
                         ([appserver] tls_key_file); modo 0600 ou 0640
  --tls-ticket-rotation S
                         troca a chave dos tickets de sessão TLS a cada S
                         segundos (padrão 3600; 0: sem tickets, toda reconexão
                         negocia do zero)
  --allow-plaintext      aceita escutar além do loopback sem TLS: os tokens
                         trafegam em claro ([appserver] allow_plaintext)
  --database CAMINHO     banco de dados SQLite da empresa (em vez de [database])
  --pg CONEXÃO           banco de dados PostgreSQL da empresa, uma cadeia de
                         conexão da libpq sem senha (senha: password_file ou
                         $KVL_DB_PASSWORD)
  --threads N            trabalhadores do banco de dados, cada um com sua conexão
                         (padrão: no PostgreSQL um por núcleo, de 4 a 64; no
                         SQLite 4)
  --answer-cache-mb N    memória das respostas guardadas (padrão 64; 0: sem cache)
  --token-file ARQUIVO   token que todo pedido deve trazer como
                         "Authorization: Bearer TOKEN" (senão $KVL_APPSERVER_TOKEN)
  --users-file ARQUIVO   os usuários, cada um com seu token e seu direito
                         ([appserver] users_file; o kvl-users o mantém). Com
                         ele o token único não é usado
  --compress MODO        respostas comprimidas (zstd ou gzip) a quem as aceita:
                         auto (padrão: não a um cliente no loopback, onde custam
                         mais do que poupam), on, off ([appserver] compress)
  --max-body BYTES       maior corpo de pedido (padrão 8388608), comprimido ou
                         depois de descomprimido: 413
  --max-header BYTES     maiores cabeçalhos de pedido (padrão 16384): 431
  --max-answer BYTES     maior resposta, ou soma das respostas de um lote
                         (padrão 16777216): erro JSON-RPC -32001
  --head-timeout MS      tempo para os cabeçalhos de um pedido chegarem, numa
                         conexão nova desde a conexão (padrão 5000): 408 ou fechada
  --read-timeout MS      tempo para um pedido inteiro chegar (padrão 30000): 408
  --idle-timeout MS      uma conexão já atendida sem pedidos fecha (padrão 600000)
  --max-connections N    conexões atendidas ao mesmo tempo (padrão 2048); mais: 503
  --max-connections-per-peer N
                         conexões de um mesmo endereço (padrão 1024); mais: 503
  --db-deadline MS       prazo de cada chamada ao banco de dados (padrão 15000;
                         0: sem prazo); depois dele a conexão é cortada e a
                         gravação responde que não pôde ser confirmada
  --verbose              uma linha por pedido em stderr
  --help                 este texto

Ao iniciar, escreve "kvl-appserver listening on HOST:PORTA" em stdout.
SIGTERM ou SIGINT o param depois dos pedidos em andamento.
Saída: 0 parado, 1 não pôde iniciar, 2 opções ou configurações erradas.
)";

// One option that takes a whole number. The same table registers the options with the parser in
// run and gives number() the range to check.
struct NumberOption {
    // Spelled without the leading dashes, exactly as the calls to number() spell it.
    const char* Name;
    // Both ends are allowed values.
    long long Min, Max;
};

// The upper ends keep the later casts from losing digits: what run casts to int stays within int,
// up to its very maximum for idle-timeout, while max-body and max-answer reach 2147483648, one
// more than a 32-bit int holds, and go into std::size_t. Raising an end means checking the cast
// that reads it. An entry here only makes the option known and checkable; run must still ask for
// it with number().
constexpr NumberOption kNumbers[] = {
    {"port", 0, 65535},
    {"threads", 1, 256},
    {"answer-cache-mb", 0, 65536},
    {"max-body", 1024, 1LL << 31},
    {"max-header", 512, 1 << 20},
    {"max-answer", 4096, 1LL << 31},
    {"head-timeout", 1, 3600000},
    {"read-timeout", 1, 3600000},
    {"idle-timeout", 1, std::numeric_limits<int>::max()},
    {"max-connections", 1, 100000},
    {"max-connections-per-peer", 1, 100000},
    {"db-deadline", 0, 3600000},
    {"tls-ticket-rotation", 0, 7 * 24 * 3600},
};

// Options whose value is taken as text. The parser checks no more than that a value follows; what
// it means is checked in run, where each is used.
constexpr const char* kTexts[] = {"config",     "listen",   "database", "pg",      "token-file",
                                  "users-file", "tls-cert", "tls-key",  "compress"};

// Ends the start with exit status 2 by throwing, so main prints the message and returns the
// status. Callers count on it not coming back: run reads *policy right after the check that calls
// it, with no other guard.
[[noreturn]] void usageError(const QString& message)
{
    throw EStartFailure(2, message + QStringLiteral("\n(kvl-appserver --help lista as opções)"));
}

// Gives the option's value once it is within its range in kNumbers, or nullopt when it was not on
// the command line, so the caller can tell "not given" from 0 and leave the default or the
// settings' value in force. A bad value does not return: --port 70000 or --port abc ends in
// usageError.
std::optional<long long> number(const QCommandLineParser& parser, const char* name)
{
    const QString option = QString::fromLatin1(name);
    if (!parser.isSet(option)) {
        return std::nullopt;
    }
    // A name missing from kNumbers falls through to nullopt, just as if the option had not been
    // given, so a misspelled name in a call shows no error here.
    for (const NumberOption& n : kNumbers) {
        if (qstrcmp(n.Name, name) != 0) {
            continue;
        }
        const QString text = parser.value(option);
        bool ok = false;
        const long long v = text.toLongLong(&ok);
        // ok is false for text that is no decimal integer, such as an empty value or 10k, and for
        // a number too large for long long; the range is compared only after that.
        if (!ok || v < n.Min || v > n.Max) {
            // The user's text is put in last, so that a %1 typed inside it is not taken for a
            // place marker by a later arg.
            usageError(QStringLiteral("--%1 espera um número inteiro de %2 a %3, não '%4'")
                           .arg(option)
                           .arg(n.Min)
                           .arg(n.Max)
                           .arg(text));
        }
        return v;
    }
    return std::nullopt;
}

// The help, with the server objects as the registry holds them.
QString helpText(const kvl::appserver::Registry& registry)
{
    QStringList names;
    for (const kvl::appserver::ModuleDef& m : registry.Modules()) {
        names << m.Name;
    }
    // The last name is taken off the list before the join below, to be added with " e ": A, B and
    // C give "A, B e C". With a single name nothing is taken off and the list is that name alone.
    const QString last = names.size() > 1 ? names.takeLast() : QString();
    const QString list =
        names.join(QStringLiteral(", ")) + (last.isEmpty() ? QString() : QStringLiteral(" e ") + last);
    const QString paragraph =
        QStringLiteral("Servidor de aplicação das telas de descontos: hospeda os objetos de "
                       "servidor %1 e fala JSON-RPC 2.0 sobre HTTP/1.1.")
            .arg(list);
    // Wrapped at 78 columns, as the rest of the text.
    QString wrapped;
    // Characters already on the current line; 0 means that nothing has been written on it yet.
    qsizetype column = 0;
    for (const QString& word : paragraph.split(QLatin1Char(' '))) {
        // The 1 is the space before the word: at column 70 a word of 7 letters ends at 78 and
        // stays, one of 8 would end at 79 and starts a new line. The test for column > 0 keeps a
        // first word from being preceded by an empty line, and lets a word longer than 78 stand on
        // a line by itself.
        if (column > 0 && column + 1 + word.size() > 78) {
            wrapped += QLatin1Char('\n');
            column = 0;
        } else if (column > 0) {
            wrapped += QLatin1Char(' ');
            ++column;
        }
        wrapped += word;
        column += word.size();
    }
    return QString::fromUtf8(kHelp).arg(wrapped);
}

// Decides whether run demands a token and TLS. Only a literal address can count as loopback: no
// name is looked up, so "localhost" or an empty text fails to parse and is held to the stricter
// rules for the network.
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

// Takes the server from its arguments to its end: parse, gather limits, merge the options over the
// settings file, refuse what may not be started, then listen, announce and serve. Returns 0 after
// --help or a normal stop; a refusal leaves as EStartFailure, which main turns into the exit
// status. Checks on the configuration stand before Listen(), so a refused one never opens the
// port.
int run(const QStringList& args)
{
    using namespace kvl::appserver;

    QCommandLineParser parser;
    // Makes -port 80 mean the same as --port 80 instead of a row of one-letter options p, o, r, t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    parser.addOption({{QStringLiteral("v"), QStringLiteral("verbose")}, QString()});
    parser.addOption({QStringLiteral("allow-plaintext"), QString()});
    for (const NumberOption& n : kNumbers) {
        // The value name is what makes the parser expect a value after the option; the switches
        // above have none and are only asked with isSet.
        parser.addOption({QString::fromLatin1(n.Name), QString(), QStringLiteral("valor")});
    }
    for (const char* t : kTexts) {
        parser.addOption({QString::fromLatin1(t), QString(), QStringLiteral("valor")});
    }
    // parse() hands errors back, where process() would print its own text and exit, so a refusal
    // here takes the same way out as the others.
    if (!parser.parse(args)) {
        usageError(kvl::commandline::Refusal(parser, args));
    }
    // Answered before the settings are read, so the help can be had with a missing or broken
    // settings file. An unknown option beside --help is still refused, since parsing comes first.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(helpText(MakeRegistry()).toUtf8().constData(), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        usageError(QStringLiteral("argumento inesperado '%1'").arg(parser.positionalArguments().front()));
    }
    // The counterpart of number() for kTexts. An option given with an empty value is still set and
    // yields an empty text, not nullopt, so it overrides the settings.
    const auto text = [&](const char* name) -> std::optional<QString> {
        const QString option = QString::fromLatin1(name);
        return parser.isSet(option) ? std::optional<QString>(parser.value(option)) : std::nullopt;
    };
    const std::optional<QString> config = text("config"), listen = text("listen"),
                                 database = text("database"), pg = text("pg"), tokenFile = text("token-file"),
                                 usersFile = text("users-file"), tlsCert = text("tls-cert"),
                                 tlsKey = text("tls-key");
    const bool verbose = parser.isSet(QStringLiteral("verbose"));
    InstallLogHandler(verbose);

    // The options fill limits and calls directly: one that is not given leaves the default of the
    // struct. limits is copied into cfg only after the settings are loaded, because its read
    // timeout may come from there.
    ServerLimits limits;
    CallLimits calls;
    if (auto n = number(parser, "max-body")) {
        limits.MaxBodyBytes = std::size_t(*n);
    }
    if (auto n = number(parser, "max-header")) {
        limits.MaxHeaderBytes = std::size_t(*n);
    }
    if (auto n = number(parser, "max-answer")) {
        calls.MaxAnswerBytes = std::size_t(*n);
    }
    if (auto n = number(parser, "head-timeout")) {
        limits.HeadTimeoutMs = int(*n);
    }
    if (auto n = number(parser, "idle-timeout")) {
        limits.IdleTimeoutMs = int(*n);
    }
    if (auto n = number(parser, "max-connections")) {
        limits.MaxConnections = int(*n);
    }
    if (auto n = number(parser, "max-connections-per-peer")) {
        limits.MaxConnectionsPerPeer = int(*n);
    }
    if (auto n = number(parser, "db-deadline")) {
        // This limit travels in neither cfg nor calls but is set on the object that
        // Deadlines::Server() gives, here before the first use of the database in run.
        Deadlines::Server().SetLimitMs(int(*n));
    }
    // Kept as optionals because their fallback is in the settings, not yet loaded. Their ranges
    // are checked now all the same, so a bad number is reported before the settings file is
    // opened.
    const std::optional<long long> port = number(parser, "port"), threads = number(parser, "threads"),
                                   readTimeout = number(parser, "read-timeout"),
                                   answerCacheMb = number(parser, "answer-cache-mb");
    if (database && pg) {
        usageError(QStringLiteral("--database e --pg excluem uma à outra"));
    }
    // A connection string on the command line would show its password to
    // every user of the machine (ps); passwords come from a file or the environment.
    if (pg) {
        if (const QString why = kvl::secrets::ConnInfoProblem(*pg); !why.isEmpty()) {
            usageError(QStringLiteral("--pg: %1").arg(why));
        }
    }

    ServerConfig cfg;
    QString usersFilePath;
    bool allowPlaintext = parser.isSet(QStringLiteral("allow-plaintext"));
    // Each value is settled in the order command line, then settings. Options that replace a
    // setting are written into settings first, so that the code after them reads one source.
    try {
        kvl::Settings settings = kvl::Settings::Load(config ? *config : QString());
        if (database) {
            // Starts from empty settings, so that nothing of a PostgreSQL section in the file,
            // such as its connection or password file, is mixed with the SQLite file given.
            settings.Database = kvl::DatabaseSettings{};
            settings.Database.Driver = QStringLiteral("sqlite3");
            settings.Database.Name = *database;
        } else if (pg) {
            // Saved before the reset and put back after it: --pg replaces the whole database
            // section except the password file, since the option itself may not carry a password.
            const QString passwordFile = settings.Database.PasswordFile;
            settings.Database = kvl::DatabaseSettings{};
            settings.Database.Driver = QStringLiteral("postgresql");
            settings.Database.Connection = *pg;
            settings.Database.PasswordFile = passwordFile;
        }
        if (tokenFile) {
            settings.AppServer.TokenFile = *tokenFile;
        }
        cfg.Listen = listen ? listen->toStdString() : settings.AppServer.Listen.toStdString();
        cfg.Port = port ? int(*port) : settings.AppServer.Port;
        cfg.Threads = threads ? int(*threads) : settings.AppServer.Threads;
        // A 0 can come only from the settings, as --threads starts at 1; it asks for a number
        // chosen by driver and cores. hardware_concurrency() may itself give 0 when the number of
        // cores is not known.
        if (cfg.Threads == 0) {
            cfg.Threads = DefaultWorkers(pg ? QStringLiteral("postgresql") : settings.Database.Driver,
                                         std::thread::hardware_concurrency());
        }
        if (usersFile) {
            settings.AppServer.UsersFile = *usersFile;
        }
        usersFilePath = settings.AppServer.UsersFile;
        // A users file wins over the single token, which is then not even read. With neither,
        // cfg.Auth stays unset, and the checks further down allow that on loopback alone.
        if (!usersFilePath.isEmpty()) {
            cfg.Auth = Authenticator::FromUsersFile(usersFilePath);
        } else if (std::string token = settings.AppServer.Token().toStdString(); !token.empty()) {
            // Reached when no token was found although a token file is named. Stopping here keeps
            // an empty file from passing as "no token wanted", which on loopback would start a
            // server open to every local client.
            cfg.Auth = Authenticator::SharedToken(std::move(token));
        } else if (!settings.AppServer.TokenFile.isEmpty()) {
            usageError(QStringLiteral("o arquivo de token %1 está vazio").arg(settings.AppServer.TokenFile));
        }
        limits.ReadTimeoutMs = readTimeout ? int(*readTimeout) : settings.AppServer.ReadTimeoutMs;
        // Megabytes to bytes: 64 becomes 67108864. The cast stands before the shift because the
        // largest value, 65536, gives 68719476736, far beyond 32 bits.
        AnswerCache::Server().SetMaxBytes(
            std::size_t(answerCacheMb ? *answerCacheMb : settings.AppServer.AnswerCacheMb) << 20);
        cfg.Database = settings.Database;
        const QString certFile = tlsCert ? *tlsCert : settings.AppServer.TlsCertFile;
        const QString keyFile = tlsKey ? *tlsKey : settings.AppServer.TlsKeyFile;
        // True when exactly one of the two is given, whichever way they came: a certificate from
        // the settings and a key from the command line make a valid pair. Both empty means no TLS.
        if (certFile.isEmpty() != keyFile.isEmpty()) {
            usageError(QStringLiteral("TLS pede o certificado e a chave privada: informe tls_cert_file e "
                                      "tls_key_file (--tls-cert e --tls-key)"));
        }
        if (!keyFile.isEmpty()) {
            if (const QString why = kvl::PrivateFileProblem(keyFile); !why.isEmpty()) {
                usageError(QStringLiteral("chave privada: %1").arg(why));
            }
        }
        const QString compress = text("compress").value_or(settings.AppServer.Compress);
        const auto policy = CompressionFromName(compress.toStdString());
        if (!policy) {
            usageError(QStringLiteral("--compress espera auto, on ou off, não '%1'").arg(compress));
        }
        cfg.Compress = *policy;
        cfg.TlsCertFile = certFile.toStdString();
        cfg.TlsKeyFile = keyFile.toStdString();
        // The switch can only add the permission; leaving it out does not withdraw an
        // allow_plaintext = true of the settings.
        allowPlaintext = allowPlaintext || settings.AppServer.AllowPlaintext;
    } catch (const EStartFailure&) {
        throw;
    } catch (const kvl::Exception& e) {
        usageError(e.Message());
    }
    // Changes to limits after this line no longer reach the server.
    cfg.Limits = limits;
    // Each connection is a descriptor, each worker's database connection too.
    const long wanted = long(limits.MaxConnections) + 2L * cfg.Threads + 64;
    // Too few descriptors bring a warning, not a refusal: the server starts and works below that
    // number of connections. A negative result gives no figure to compare and is passed over.
    if (const long have = RaiseOpenFiles(wanted); have >= 0 && have < wanted) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("aviso: o sistema permite %1 arquivos abertos e --max-connections %3 pede "
                              "%2; aumente LimitNOFILE")
                   .arg(have)
                   .arg(wanted)
                   .arg(limits.MaxConnections);
    }
    if (auto n = number(parser, "tls-ticket-rotation")) {
        cfg.TlsTicketRotationS = int(*n);
    }

    if (!isLoopback(cfg.Listen) && !cfg.Auth) {
        throw EStartFailure(
            2,
            QStringLiteral("recusado escutar em %1 sem token: qualquer um na rede poderia ler e alterar os "
                           "descontos. Informe um token (token_file, --token-file ou $KVL_APPSERVER_TOKEN), "
                           "ou escute em 127.0.0.1.")
                .arg(QString::fromStdString(cfg.Listen)));
    }
    const bool tls = !cfg.TlsCertFile.empty();
    if (!isLoopback(cfg.Listen) && !tls && !allowPlaintext) {
        throw EStartFailure(
            2,
            QStringLiteral("recusado escutar em %1 sem TLS: o token e os descontos trafegariam em claro na "
                           "rede. Informe tls_cert_file e tls_key_file (--tls-cert, --tls-key), ou "
                           "allow_plaintext = true para aceitar o risco.")
                .arg(QString::fromStdString(cfg.Listen)));
    }

    // A SQLite file that is not there will not appear by waiting: unlike a
    // PostgreSQL server still starting, it is a setting to fix.
    if (cfg.Database.Driver == QLatin1String("sqlite3") && !QFileInfo::exists(cfg.Database.Name)) {
        throw EStartFailure(2, QStringLiteral("o banco de dados SQLite %1 não existe: crie-o com kvl-db init "
                                              "(kvl-db --database %1 init), ou informe o arquivo certo em "
                                              "[database] name ou --database")
                                   .arg(cfg.Database.Name));
    }
    // registry, dispatcher and server are destroyed in the reverse order of their declaration, so
    // what each was built from is still there while it shuts down. Keep this order.
    const Registry registry = MakeRegistry();
    const Dispatcher dispatcher(
        registry,
        [](const std::string& line) {
            // The dispatcher's lines, in the log's language.
            if (line.rfind("database: ", 0) == 0) {
                qCWarning(lcDb).noquote() << "banco de dados:" << QString::fromStdString(line.substr(10));
            } else if (line.rfind("internal error: ", 0) == 0) {
                qCWarning(lcRpc).noquote() << "erro interno:" << QString::fromStdString(line.substr(16));
            } else {
                qCWarning(lcRpc).noquote() << QString::fromStdString(line);
            }
        },
        calls);
    HttpServer server(cfg, dispatcher);
    // Comes before every use of Address() below: with port 0 the system picks the number when the
    // socket is bound.
    server.Listen();
    if (!tls && !isLoopback(cfg.Listen)) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("aviso: escutando em %1 sem TLS (allow_plaintext): os tokens e os "
                              "descontos trafegam em claro na rede")
                   .arg(QString::fromStdString(cfg.Listen));
    }
    qCInfo(lcServer).noquote() << QStringLiteral("banco de dados %1, %2 trabalhador(es)%3%4")
                                      .arg(cfg.Database.Describe())
                                      .arg(cfg.Threads)
                                      .arg(!usersFilePath.isEmpty()
                                               ? QStringLiteral(", arquivo de usuários ") + usersFilePath
                                           : cfg.Auth ? QStringLiteral(", token exigido")
                                                      : QString())
                                      .arg(tls ? QStringLiteral(", TLS") : QString());
    {
        // Said at start so that a wrong database shows at once, not at the first call.
        WorkerDatabase probe(cfg.Database);
        QString why;
        // A database that does not answer is only warned about, and the start goes on, since a
        // PostgreSQL server may still be coming up. The probe object ends with this block, before
        // the server begins to serve.
        if (!probe.Probe(&why)) {
            qCWarning(lcDb).noquote() << "aviso: o banco de dados ainda não responde:" << why;
        }
    }
    // Builds a name such as srv1:7310 from the host and the port really in use. Taking the last
    // field after a colon also works for an IPv6 address, which has colons of its own. Set before
    // Run(), so it is in place for the first request.
    histdesc::SetInstance(QSysInfo::machineHostName() + QStringLiteral(":") +
                          QString::fromStdString(server.Address()).section(QLatin1Char(':'), -1));
    std::printf("kvl-appserver listening on %s\n", server.Address().c_str());
    // Into a pipe or a file stdout is buffered, and a program waiting for this line to learn the
    // port would not see it while the server runs.
    std::fflush(stdout);
    // Told only now, with the port open, so that nobody is sent to a server that cannot yet take a
    // connection.
    NotifyReady();
    // Stays here for as long as the server serves; the lines after it belong to a normal stop.
    server.Run();
    qCInfo(lcServer) << "parado";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Few malloc arenas: a bulk call's rows are freed when it ends, but with
    // an arena per worker thread each keeps the peak of the calls it ran,
    // and the server's memory would grow with the number of workers.
    mallopt(M_ARENA_MAX, 2);
    QStringList args;
    for (int i = 0; i < argc; ++i) {
        // The program's name goes in too: QCommandLineParser::parse skips the first element, so
        // without it the first real option would be lost.
        args << QString::fromLocal8Bit(argv[i]);
    }
    try {
        return run(args);
    } catch (const EStartFailure& e) {
        std::fprintf(stderr, "kvl-appserver: %s\n", e.Message().toLocal8Bit().constData());
        return e.ExitStatus();
    }
}
