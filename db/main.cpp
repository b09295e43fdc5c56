// kvl-db: creates, checks and fills the company database.
#include "db/fixture.h"
#include "db/grants.h"
#include "db/migrate.h"
#include "db/sample.h"
#include "db/schema.h"
#include "platform/data/commandline.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/secrets.h"
#include "platform/data/settings.h"
#include "platform/db/session.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <cstdio>
#include <unistd.h>

namespace {

// The default role names written here are repeated as literals in main(), and the command names in
// its `commands` list; a change to one needs the other. The text is UTF-8: --help writes its bytes
// as they are, while complain() converts them to the encoding of the locale.
const char* kUsage =
    "Uso: kvl-db [opções] COMANDO\n"
    "\n"
    "Cria, confere e preenche o banco de dados da empresa (SQLite, PostgreSQL ou Firebird).\n"
    "\n"
    "Comandos:\n"
    "  init      cria as tabelas, os índices e os gatilhos de versão que faltam (pode ser repetido)\n"
    "  check     confere tabelas, colunas e chaves; lista o que está errado e sai com 1\n"
    "  sample    substitui todo o conteúdo por dados de exemplo\n"
    "  fixture   substitui todo o conteúdo pelo conjunto fixo de teste (docs/database.md)\n"
    "  grants    escreve os GRANT do PostgreSQL de que o servidor e as estações precisam\n"
    "            (não conecta; rode-os como dono das tabelas). check, rodado com o papel\n"
    "            do servidor, confere também esses privilégios\n"
    "  migrar    copia todas as tabelas para o banco de outras configurações (--para), numa\n"
    "            transação, e confere contagens e somas de verificação de cada tabela\n"
    "\n"
    "Banco de dados (um deles; sem nenhum, o das configurações):\n"
    "  --config ARQUIVO      arquivo de configurações (grupo [database]; o Firebird é dado assim)\n"
    "  --database CAMINHO    arquivo SQLite\n"
    "  --pg CONEXAO          texto de conexão do PostgreSQL (libpq), sem senha; a senha vem de\n"
    "                        $KVL_DB_PASSWORD ou do arquivo de senha das configurações\n"
    "\n"
    "Opções de sample:\n"
    "  --clients N           clientes (padrão 1000)\n"
    "  --rows-per-client M   descontos por cliente (padrão 10, no máximo 9999)\n"
    "  --big-client-rows K   descontos do cliente 0000000001 no lugar de M (padrão 0: M)\n"
    "  --seed S              semente dos dados gerados (padrão 1)\n"
    "\n"
    "Opções de grants:\n"
    "  --server-role PAPEL   papel do kvl-appserver (padrão kvl_app)\n"
    "  --desk-role PAPEL     papel das estações, que só leem (padrão kvl_desk)\n"
    "\n"
    "Opções de migrar:\n"
    "  --para ARQUIVO        configurações do banco de destino (grupo [database])\n"
    "  --substituir          apaga os dados que o destino já tiver (sem ela, um destino com\n"
    "                        dados é recusado)\n"
    "\n"
    "  -h, --help            mostra esta ajuda\n";

// Flushes after each line because stdout is block buffered when it goes to a pipe or file; without
// it, the lines of a long copy would show up only at the end.
void say(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Messages go to stderr so that they do not mix with output meant to be redirected, such as the
// statements of grants. stderr is not fully buffered, so no flush is needed.
void complain(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

// An absent option gives `fallback`, which is not tested against the range. toInt clears `ok` for
// text such as "12x" and for values that overflow an int, so these end in the same exception as a
// number out of range: --clients 0 with a minimum of 1 is refused.
int number(const QCommandLineParser& parser, const QString& name, int fallback, int min, int max)
{
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < min || value > max)
        throw kvl::Exception(
            QStringLiteral("--%1 deve ser um número inteiro entre %2 e %3.").arg(name).arg(min).arg(max));
    return value;
}

} // namespace

// Checks how the options combine before any database is opened, then opens the session and runs
// one command. The exit code is 2 for a refused command line, 1 when the work fails or finds
// differences, and 0 otherwise. The ranges of the sample numbers are tested later, inside the try
// block, so a bad number there ends with 1.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvl-db"));
    kvl::commandline::InstallQtTranslations();
    QCommandLineParser parser;
    // Makes -config mean the same as --config; by default Qt would read it as the separate short
    // options c, o, n and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Help is declared as a plain option, not with addHelpOption(), because kUsage is printed in
    // place of the text Qt builds. That is also why the descriptions are left empty.
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    parser.addOption({QStringLiteral("substituir"), QString()});
    // The value name is what makes these options take a value: without it, Qt would treat them as
    // switches and read the value as a positional argument.
    for (const char* name : {"config", "database", "pg", "clients", "rows-per-client", "big-client-rows",
                             "seed", "para", "server-role", "desk-role"})
        parser.addOption({QString::fromLatin1(name), QString(), QStringLiteral("valor")});
    parser.addPositionalArgument(QStringLiteral("comando"), QString());
    // parse() only reports failure, where process() would print its own message and exit; this
    // keeps the wording and the exit code 2 under the control of this function.
    if (!parser.parse(app.arguments())) {
        complain(QStringLiteral("kvl-db: %1\n").arg(kvl::commandline::Refusal(parser, app.arguments())) +
                 QString::fromUtf8(kUsage));
        return 2;
    }
    // Tested before the command, so that --help alone works although no command was given.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const QStringList args = parser.positionalArguments();
    const QStringList commands = {QStringLiteral("init"),   QStringLiteral("check"),
                                  QStringLiteral("sample"), QStringLiteral("fixture"),
                                  QStringLiteral("grants"), QStringLiteral("migrar")};
    // Comes before the count of arguments, so a mistyped command is reported as such even when
    // more words follow it.
    if (!args.isEmpty() && !commands.contains(args.front())) {
        complain(QStringLiteral("kvl-db: %1.\n(kvl-db --help mostra o uso)")
                     .arg(kvl::commandline::UnknownCommand(args.front(), commands)));
        return 2;
    }
    if (args.size() > 1) {
        complain(QStringLiteral("kvl-db: argumento inesperado: %1.\n(kvl-db --help mostra o uso)")
                     .arg(args.at(1)));
        return 2;
    }
    if (args.isEmpty()) {
        complain(
            QStringLiteral("kvl-db: informe um comando: init, check, sample, fixture, grants ou migrar.\n") +
            QString::fromUtf8(kUsage));
        return 2;
    }
    const QString command = args.front();
    const bool roleOptions =
        parser.isSet(QStringLiteral("server-role")) || parser.isSet(QStringLiteral("desk-role"));
    if (roleOptions && command != QLatin1String("grants")) {
        complain(QStringLiteral("kvl-db: --server-role e --desk-role são opções de grants."));
        return 2;
    }
    // Finished before any settings are read or a session is opened, since the statements are only
    // printed. It can run on a machine that has no access to the database.
    if (command == QLatin1String("grants")) {
        try {
            // isSet() tells an absent option from an empty one: --server-role "" does not fall
            // back to the default but reaches GrantStatements, whose pattern needs at least one
            // character.
            const QString server = parser.isSet(QStringLiteral("server-role"))
                                       ? parser.value(QStringLiteral("server-role"))
                                       : QStringLiteral("kvl_app");
            const QString desk = parser.isSet(QStringLiteral("desk-role"))
                                     ? parser.value(QStringLiteral("desk-role"))
                                     : QStringLiteral("kvl_desk");
            // Both texts are built before anything is written, so a refused desk role does not
            // leave half of the statements on stdout. The headings start with "--", which SQL
            // reads as a comment, so the output can be run as it is.
            std::fputs(("-- kvl-appserver\n" +
                        kvl::dbtools::GrantStatements(kvl::dbtools::Role::Server, server) + "-- kvl-desk\n" +
                        kvl::dbtools::GrantStatements(kvl::dbtools::Role::Desk, desk))
                           .toUtf8()
                           .constData(),
                       stdout);
            return 0;
        } catch (const kvl::Exception& e) {
            complain(QStringLiteral("kvl-db: %1").arg(e.Message()));
            return 2;
        }
    }
    const bool migrate = command == QLatin1String("migrar");
    // The inequality catches two mistakes at once: migrar without --para (true against false) and
    // --para with another command (false against true). When `migrate` is true only a missing
    // --para can lead here, which is why it alone selects the message.
    if (migrate != parser.isSet(QStringLiteral("para")) ||
        (parser.isSet(QStringLiteral("substituir")) && !migrate)) {
        complain(migrate ? QStringLiteral("kvl-db: migrar precisa de --para ARQUIVO.")
                         : QStringLiteral("kvl-db: --para e --substituir são opções de migrar."));
        return 2;
    }
    // Each option counts as 0 or 1, so --config together with --pg gives 2 and is refused. A sum
    // of 0 is allowed and falls to the last branch of the settings below.
    const int sources = int(parser.isSet(QStringLiteral("database"))) +
                        int(parser.isSet(QStringLiteral("pg"))) + int(parser.isSet(QStringLiteral("config")));
    if (sources > 1) {
        complain(QStringLiteral("kvl-db: use só uma de --config, --database e --pg."));
        return 2;
    }
    const bool sampleOptions =
        parser.isSet(QStringLiteral("clients")) || parser.isSet(QStringLiteral("rows-per-client")) ||
        parser.isSet(QStringLiteral("big-client-rows")) || parser.isSet(QStringLiteral("seed"));
    if (sampleOptions && command != QLatin1String("sample")) {
        complain(QStringLiteral(
            "kvl-db: --clients, --rows-per-client, --big-client-rows e --seed são opções de sample."));
        return 2;
    }

    try {
        // With --database nothing is loaded from a settings file; the remaining fields keep their
        // defaults.
        kvl::DatabaseSettings settings;
        if (parser.isSet(QStringLiteral("database"))) {
            settings.Driver = QStringLiteral("sqlite3");
            settings.Name = parser.value(QStringLiteral("database"));
        } else if (parser.isSet(QStringLiteral("pg"))) {
            const QString conninfo = parser.value(QStringLiteral("pg"));
            // An empty answer means that the text is acceptable. Otherwise this counts as a
            // command line mistake and ends with 2, although it is already inside the try block.
            if (const QString why = kvl::secrets::ConnInfoProblem(conninfo); !why.isEmpty()) {
                complain(QStringLiteral("kvl-db: --pg: %1.").arg(why));
                return 2;
            }
            // The settings are loaded first for what the connection text does not carry, such as
            // the password file, and then the driver and the connection are replaced. Loading
            // after the assignments would overwrite them.
            settings = kvl::Settings::Load().Database;
            settings.Driver = QStringLiteral("postgresql");
            settings.Connection = conninfo;
        } else {
            settings = kvl::Settings::Load(parser.value(QStringLiteral("config"))).Database;
        }
        // check and the source side of migrar need a database that already exists; init, sample
        // and fixture may start from nothing.
        const bool creates = command != QLatin1String("check") && !migrate;
        kvl::db::Session session(settings, creates ? kvl::db::Session::OpenMode::Create
                                                   : kvl::db::Session::OpenMode::Existing);
        // Started once the session is open, so the times shown by sample and migrar leave out this
        // connection. For migrar they do include opening the target and the final comparison.
        QElapsedTimer timer;
        timer.start();
        // Only a warning: the command goes on and the exit code does not change.
        if (const QString warning = kvl::dbtools::EncodingWarning(session); !warning.isEmpty())
            complain(warning);
        if (command == QLatin1String("init")) {
            // The returned lines tell what InitSchema could not bring into order; an empty list
            // means that the schema is complete.
            const QStringList left = kvl::dbtools::InitSchema(session);
            if (!left.isEmpty()) {
                for (const QString& line : left)
                    say(line);
                say(QStringLiteral("%1: o esquema ficou incompleto; \"kvl-db check\" lista o que difere.")
                        .arg(session.Describe()));
                return 1;
            }
            say(QStringLiteral("Esquema pronto em %1.").arg(session.Describe()));
        } else if (command == QLatin1String("check")) {
            // Both lists are joined so that one run shows every fault. CheckPrivileges returns
            // nothing unless the engine is PostgreSQL, and it tests the server's needs, so running
            // check with the desk role would report the writing privileges which that role lacks.
            const QStringList faults = kvl::dbtools::CheckSchema(session) +
                                       kvl::dbtools::CheckPrivileges(session, kvl::dbtools::Role::Server);
            if (!faults.isEmpty()) {
                for (const QString& fault : faults)
                    say(fault);
                say(QStringLiteral("%1: %2 problema(s) no esquema.")
                        .arg(session.Describe())
                        .arg(faults.size()));
                return 1;
            }
            say(QStringLiteral("Esquema correto em %1.").arg(session.Describe()));
        } else if (migrate) {
            const kvl::DatabaseSettings to =
                kvl::Settings::Load(parser.value(QStringLiteral("para"))).Database;
            kvl::db::Session target(to, kvl::db::Session::OpenMode::Create);
            kvl::dbtools::MigrateOptions options;
            options.Replace = parser.isSet(QStringLiteral("substituir"));
            // A progress line on a terminal, rewritten in place.
            if (::isatty(STDERR_FILENO)) {
                options.Progress = [](const QString& table, long long done, long long total) {
                    // "\r" returns to the start of the line and "\033[K" erases to its end, so a
                    // shorter text leaves no remains of the longer one before it. The newline at
                    // done == total keeps the finished table on screen; an empty table arrives as
                    // 0 of 0 and gets its newline too.
                    std::fprintf(stderr, "\r\033[K%s: %lld de %lld linhas", qPrintable(table), done, total);
                    if (done == total)
                        std::fputc('\n', stderr);
                    std::fflush(stderr);
                };
            }
            say(QStringLiteral("Copiando %1 para %2...").arg(session.Describe(), target.Describe()));
            // The copy is already committed when Migrate returns. A difference found below sets
            // the exit code to 1 but does not undo the rows written to the target.
            const auto tables = kvl::dbtools::Migrate(session, target, options);
            bool equal = true;
            for (const kvl::dbtools::TableComparison& t : tables) {
                // Once false it stays false, yet the loop goes on, so that every table is listed.
                // The line shows only the first 16 characters of each checksum; the verdict comes
                // from Equal().
                equal = equal && t.Equal();
                say(QStringLiteral("%1: %2 linha(s), soma %3 -> %4 linha(s), soma %5: %6")
                        .arg(t.Table)
                        .arg(t.SourceRows)
                        .arg(QString::fromLatin1(t.SourceSum.left(16)))
                        .arg(t.TargetRows)
                        .arg(QString::fromLatin1(t.TargetSum.left(16)))
                        .arg(t.Equal() ? QStringLiteral("iguais") : QStringLiteral("DIFERENTES")));
            }
            if (!equal) {
                complain(QStringLiteral("kvl-db: as tabelas copiadas diferem da origem."));
                return 1;
            }
            say(QStringLiteral("Migração concluída em %1 s.")
                    .arg(double(timer.elapsed()) / 1000.0, 0, 'f', 2));
        } else if (command == QLatin1String("fixture")) {
            kvl::dbtools::WriteFixture(session);
            say(QStringLiteral("Conjunto de teste gravado em %1.").arg(session.Describe()));
        } else {
            // Only sample can arrive here, because unknown commands were refused above. A command
            // added to the list needs its own branch before this one, or it would replace the data
            // with samples.
            kvl::dbtools::SampleOptions options;
            // The struct's own defaults serve as fallbacks. All the numbers are read before
            // WriteSample is called, so an invalid one stops the command while the old data is
            // still in place.
            options.Clients = number(parser, QStringLiteral("clients"), options.Clients, 1, 10000000);
            options.RowsPerClient = number(parser, QStringLiteral("rows-per-client"), options.RowsPerClient,
                                           0, kvl::dbtools::kMaxRowsPerClient);
            options.BigClientRows = number(parser, QStringLiteral("big-client-rows"), options.BigClientRows,
                                           0, kvl::dbtools::kMaxRowsPerClient);
            // The range starts at 0 and ends at the largest 32-bit int, so the conversion to
            // unsigned keeps the value.
            options.Seed = std::uint64_t(number(parser, QStringLiteral("seed"), 1, 0, 2147483647));
            const kvl::dbtools::SampleSummary s = kvl::dbtools::WriteSample(session, options);
            say(QStringLiteral(
                    "Dados de exemplo gravados em %1 em %2 s: %3 clientes, %4 grupos, %5 subgrupos, "
                    "%6 produtos, %7 descontos.")
                    .arg(session.Describe())
                    .arg(double(timer.elapsed()) / 1000.0, 0, 'f', 2)
                    .arg(s.Clients)
                    .arg(s.Groups)
                    .arg(s.Subgroups)
                    .arg(s.Products)
                    .arg(s.Discounts));
            // What a new user can type in the discount screen's client field.
            const kvl::Packet first = session.Query(QStringLiteral(
                "SELECT NRINSJURCLIE, NMFANTCLIE FROM CLIENTE WHERE CDCLIENTE = '0000000001'"));
            // Names and numbers come back as CP1252 bytes, hence the conversion before they are
            // put into a QString.
            if (!first.Rows.empty())
                say(QStringLiteral("Para experimentar, digite no campo Cliente: %1 (%2).")
                        .arg(kvl::cp1252::ToUnicode(first.Rows[0].Text(0)),
                             kvl::cp1252::ToUnicode(first.Rows[0].Text(1))));
        }
        return 0;
    } catch (const kvl::Exception& e) {
        complain(QStringLiteral("kvl-db: %1").arg(e.Message()));
        return 1;
    } catch (const std::exception& e) {
        // what() carries plain bytes, read here in the encoding of the locale. This branch takes
        // errors of the standard library, such as std::bad_alloc.
        complain(QStringLiteral("kvl-db: %1").arg(QString::fromLocal8Bit(e.what())));
        return 1;
    }
}
