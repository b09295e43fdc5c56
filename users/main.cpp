// kvl-users: the users of kvl-appserver, each with a token of its own.
#include "appserver/auth/users.h"
#include "platform/data/commandline.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

namespace {

using namespace kvl::appserver;

// --help prints this text whole, because the options are registered with empty descriptions. A new
// command or option has to be described here as well as handled in main.
const char* kUsage =
    "Uso: kvl-users [opções] COMANDO [LOGIN]\n"
    "\n"
    "Mantém o arquivo de usuários do kvl-appserver ([appserver] users_file). Cada usuário tem\n"
    "um token próprio e um direito: leitura (consulta) ou edicao (consulta e altera descontos).\n"
    "O arquivo guarda só o hash SHA-256 de cada token; o token aparece uma única vez, na saída\n"
    "de adicionar e de renovar.\n"
    "\n"
    "Comandos:\n"
    "  adicionar LOGIN   cria o usuário e mostra o token dele\n"
    "  listar            lista os usuários: login, direito, estado\n"
    "  desativar LOGIN   o token do usuário deixa de valer\n"
    "  ativar LOGIN      o token do usuário volta a valer\n"
    "  renovar LOGIN     troca o token do usuário por um novo e o mostra; o antigo deixa de valer\n"
    "  direito LOGIN     muda o direito do usuário para o de --direito\n"
    "\n"
    "Opções:\n"
    "  --arquivo ARQUIVO   o arquivo de usuários (sem ela, users_file das configurações)\n"
    "  --config ARQUIVO    arquivo de configurações (senão $KVL_CONFIG, senão ~/.config/kvl/kvl.ini)\n"
    "  --direito DIREITO   leitura ou edicao (adicionar: padrão leitura)\n"
    "  -h, --help          mostra esta ajuda\n"
    "\n"
    "O servidor lê o arquivo de novo quando ele muda: não é preciso reiniciá-lo.\n"
    "Saída: 0 feito, 1 falhou, 2 uso errado.\n";

// Messages go to stderr so that stdout carries only results: the help, the list or a token.
void complain(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

// Returns the status for wrong usage, so that main can report and leave in one statement.
int usage(const QString& text)
{
    complain(QStringLiteral("kvl-users: ") + text + QStringLiteral("\n(kvl-users --help mostra o uso)"));
    return 2;
}

// The pointer points into the vector and lets main change the entry in place. Growing the vector
// can invalidate it, so main adds an entry only when this returned null.
users::Entry* find(std::vector<users::Entry>& all, const std::string& login)
{
    for (users::Entry& e : all) {
        if (e.Login == login) {
            return &e;
        }
    }
    return nullptr;
}

} // namespace

// Arguments are checked in full before the file is read. A change then happens in memory, the
// whole list is written back, and only after that is the result shown.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvl-users"));
    kvl::commandline::InstallQtTranslations();
    QCommandLineParser parser;
    // Help is registered as an ordinary option so that main can print kUsage instead of the text
    // Qt would generate.
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    parser.addOption({QStringLiteral("arquivo"), QString(), QStringLiteral("ARQUIVO")});
    parser.addOption({QStringLiteral("config"), QString(), QStringLiteral("ARQUIVO")});
    parser.addOption({QStringLiteral("direito"), QString(), QStringLiteral("DIREITO")});
    parser.addPositionalArgument(QStringLiteral("comando"), QString());
    // parse reports an error by returning false, where process would print its own message and
    // exit. This way a bad option ends with status 2 like other wrong usage.
    if (!parser.parse(app.arguments())) {
        return usage(kvl::commandline::Refusal(parser, app.arguments()) + QLatin1Char('.'));
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty()) {
        return usage(
            QStringLiteral("informe um comando: adicionar, listar, desativar, ativar, renovar ou direito."));
    }
    const QString command = args.front();
    const bool needsLogin = command != QLatin1String("listar");
    // The last else of the changes below takes whatever is left to be direito, so a command added
    // here also needs a branch of its own there.
    static const QStringList kCommands = {QStringLiteral("adicionar"), QStringLiteral("listar"),
                                          QStringLiteral("desativar"), QStringLiteral("ativar"),
                                          QStringLiteral("renovar"),   QStringLiteral("direito")};
    if (!kCommands.contains(command)) {
        return usage(kvl::commandline::UnknownCommand(command, kCommands) + QLatin1Char('.'));
    }
    // The count is exact: "renovar ana leo" has three arguments, not two, and is refused. This
    // check is also what makes reading args[1] valid further down.
    if (args.size() != (needsLogin ? 2 : 1)) {
        return usage(needsLogin ? QStringLiteral("%1 espera um LOGIN.").arg(command)
                                : QStringLiteral("listar não recebe argumentos."));
    }
    const std::string login = needsLogin ? args[1].toStdString() : std::string();
    if (needsLogin && !users::ValidLogin(login)) {
        return usage(
            QStringLiteral("login inválido: '%1'. Use de 1 a 32 letras minúsculas, dígitos, '.', '_' "
                           "ou '-', começando por letra ou dígito.")
                .arg(args[1]));
    }
    // Empty means that --direito was not given: adicionar then uses Leitura, while direito is
    // refused, as it would have nothing to set.
    std::optional<Right> right;
    if (parser.isSet(QStringLiteral("direito"))) {
        right = users::ParseRight(parser.value(QStringLiteral("direito")).toStdString());
        if (!right) {
            return usage(QStringLiteral("--direito deve ser leitura ou edicao."));
        }
    } else if (command == QLatin1String("direito")) {
        return usage(QStringLiteral("direito espera --direito leitura ou --direito edicao."));
    }

    try {
        QString path = parser.value(QStringLiteral("arquivo"));
        // Settings are loaded only when --arquivo is absent or empty, so the program can work on a
        // file without any configuration.
        if (path.isEmpty()) {
            path = kvl::Settings::Load(parser.value(QStringLiteral("config"))).AppServer.UsersFile;
        }
        if (path.isEmpty()) {
            return usage(
                QStringLiteral("informe o arquivo de usuários: --arquivo ou users_file em [appserver]."));
        }
        std::vector<users::Entry> all;
        // Only adicionar may start without a file: the list is then empty and the write below
        // creates the file with its first user.
        if (QFileInfo::exists(path)) {
            all = users::ReadFile(path);
        } else if (command != QLatin1String("adicionar")) {
            complain(QStringLiteral("kvl-users: o arquivo de usuários %1 não existe.").arg(path));
            return 1;
        }
        // Listing leaves before the lookup, since it has no login, and never reaches the write.
        if (command == QLatin1String("listar")) {
            for (const users::Entry& e : all) {
                // The first column is 32 wide, the longest login that the message above allows, so
                // the columns stay aligned.
                std::printf("%-32s %-8s %s\n", e.Login.c_str(), users::RightName(e.Access),
                            e.Disabled ? "desativado" : "ativo");
            }
            return 0;
        }
        users::Entry* entry = find(all, login);
        // Stays empty unless a command makes a token; the output at the end is chosen by that.
        std::string token;
        if (command == QLatin1String("adicionar")) {
            if (entry) {
                complain(QStringLiteral("kvl-users: o usuário %1 já existe; para um token novo use renovar.")
                             .arg(args[1]));
                return 1;
            }
            token = users::NewToken();
            // The entry gets only the hash; the token itself stays in the local variable until it
            // is printed.
            all.push_back({login, right.value_or(Right::Leitura), false, users::HashToken(token)});
        } else {
            if (!entry) {
                complain(QStringLiteral("kvl-users: usuário não cadastrado: %1.").arg(args[1]));
                return 1;
            }
            if (command == QLatin1String("desativar")) {
                // The entry keeps its hash, so ativar only has to clear the flag for the same
                // token to match again.
                entry->Disabled = true;
            } else if (command == QLatin1String("ativar")) {
                entry->Disabled = false;
            } else if (command == QLatin1String("renovar")) {
                token = users::NewToken();
                // Only the hash changes. A disabled user stays disabled after renovar and keeps
                // the same right.
                entry->Hash = users::HashToken(token);
            } else {
                // Here right has a value, because direito without --direito was refused before the
                // file was read.
                entry->Access = *right;
            }
        }
        // Writing comes before printing: if it throws, the handler returns 1 and no token is shown
        // that the file does not hold.
        users::WriteFile(path, all);
        if (!token.empty()) {
            // The only place the token is ever shown.
            complain(
                QStringLiteral("Token de %1 (guarde-o agora: ele não é mostrado de novo):").arg(args[1]));
            // The token is alone on stdout, its label having gone to stderr, so redirecting the
            // output of "adicionar ana" captures just the token.
            std::printf("%s\n", token.c_str());
        } else {
            complain(QStringLiteral("Feito: %1 %2.").arg(command, args[1]));
        }
        return 0;
    } catch (const kvl::Exception& e) {
        // A kvl::Exception from loading settings, reading or writing ends here as status 1, with
        // its message on stderr.
        complain(QStringLiteral("kvl-users: ") + e.Message());
        return 1;
    }
}
