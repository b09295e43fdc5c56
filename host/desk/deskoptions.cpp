#include "host/desk/deskoptions.h"

#include "platform/data/exceptions.h"

namespace kvl::desk {

namespace {

// "--name VALUE" or "--name=VALUE"; true when argument is this option.
bool TakeValue(const QStringList& arguments, int& i, const QString& name, QString& value)
{
    const QString& argument = arguments.at(i);
    if (argument.startsWith(name + QLatin1Char('='))) {
        value = argument.mid(name.size() + 1);
    } else if (argument == name) {
        if (i + 1 >= arguments.size() || arguments.at(i + 1).startsWith(QLatin1String("--")))
            throw Exception(QStringLiteral("A opção %1 precisa de um valor.").arg(name));
        value = arguments.at(++i);
    } else {
        return false;
    }
    if (value.trimmed().isEmpty())
        throw Exception(QStringLiteral("A opção %1 precisa de um valor.").arg(name));
    return true;
}

} // namespace

DeskOptions ParseDeskOptions(const QStringList& arguments)
{
    DeskOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            options.Help = true;
        } else if (TakeValue(arguments, i, QStringLiteral("--open"), options.OpenCode)) {
            options.OpenCode = options.OpenCode.trimmed();
        } else if (TakeValue(arguments, i, QStringLiteral("--config"), options.ConfigFile)) {
        } else if (argument.startsWith(QLatin1Char('-'))) {
            throw Exception(QStringLiteral("Opção desconhecida: %1.").arg(argument));
        } else {
            throw Exception(QStringLiteral("Argumento inesperado: %1.").arg(argument));
        }
    }
    return options;
}

QString DeskUsage()
{
    return QStringLiteral("Uso: kvl-desk [--open CÓDIGO] [--config ARQUIVO]\n"
                          "\n"
                          "A janela principal do KVL: abre o banco de dados da empresa e lista, no menu\n"
                          "Telas, as telas encontradas na pasta de módulos.\n"
                          "\n"
                          "Opções:\n"
                          "  --open CÓDIGO     abre a tela CÓDIGO ao iniciar (por exemplo KVL07310)\n"
                          "  --config ARQUIVO  o arquivo de configuração (senão $KVL_CONFIG, senão\n"
                          "                    $XDG_CONFIG_HOME/kvl/kvl.ini, senão os valores padrão)\n"
                          "  --help, -h        mostra este texto\n"
                          "\n"
                          "Configuração: [database] o banco da empresa; [appserver] host e port do\n"
                          "servidor de aplicação; [desk] modules, a pasta dos módulos de tela\n"
                          "(padrão: a pasta do kvl-desk). Um módulo é um arquivo libPkg_<código>.so que\n"
                          "exporta IniProc.\n");
}

} // namespace kvl::desk
