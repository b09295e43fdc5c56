/*
 * Turns the desk's arguments into a DeskOptions and builds the help text, both from one option
 * table. QCommandLineParser does the splitting; when it refuses the line, the arguments are walked
 * again to find a Portuguese explanation. Lines the parser accepts are then checked for blank
 * values and stray arguments. Each refusal leaves as an Exception.
 */
#include "host/desk/deskoptions.h"

#include "platform/data/exceptions.h"

#include <QCommandLineParser>

namespace kvl::desk {

namespace {

// The desk's options, for the parser and for the help text alike.
struct OptionText {
    QStringList names;
    QString valueName; // empty: a flag
    QString usage;     // the left column of the help text
    QString description;
};

// Built on the first call and shared after that. The long name must come last in names, since the
// messages take constLast(): "-h=1" is reported as "--help".
const QList<OptionText>& Options()
{
    static const QList<OptionText> options = {
        {{QStringLiteral("open")},
         QStringLiteral("CÓDIGO"),
         QStringLiteral("--open CÓDIGO"),
         QStringLiteral("abre a tela CÓDIGO ao iniciar (por exemplo KVL07310)")},
        {{QStringLiteral("config")},
         QStringLiteral("ARQUIVO"),
         QStringLiteral("--config ARQUIVO"),
         QStringLiteral("o arquivo de configuração (senão $KVL_CONFIG, senão\n"
                        "$XDG_CONFIG_HOME/kvl/kvl.ini, senão os valores padrão)")},
        {{QStringLiteral("h"), QStringLiteral("help")},
         QString(),
         QStringLiteral("--help, -h"),
         QStringLiteral("mostra este texto")},
    };
    return options;
}

// The option name of an argument ("--open=X" and "-open" give "open"), or
// empty when it is no option.
QString NameOf(const QString& argument)
{
    // A lone "-" passes this test but is left with no name, so it too counts as no option.
    if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--"))
        return QString();
    const qsizetype dashes = argument.startsWith(QLatin1String("--")) ? 2 : 1;
    // Cuts at the first "=" only, so "--config=a=b" gives "config".
    return argument.mid(dashes).section(QLatin1Char('='), 0, 0);
}

[[noreturn]] void NeedsValue(const QString& name)
{
    throw Exception(QStringLiteral("A opção --%1 precisa de um valor.").arg(name));
}

// Why the parser refused the arguments, in Portuguese (its own texts are
// English): an unknown option, a value missing after the last argument, or a
// value given to a flag.
[[noreturn]] void Refuse(const QCommandLineParser& parser, const QStringList& arguments)
{
    const QStringList unknown = parser.unknownOptionNames();
    // The first argument that explains the refusal decides the message. The walk stops at "--"
    // because what follows it is positional, even when it starts with a dash.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        const QString name = NameOf(argument);
        if (name.isEmpty())
            continue;
        if (unknown.contains(name))
            throw Exception(
                QStringLiteral("Opção desconhecida: %1.").arg(argument.section(QLatin1Char('='), 0, 0)));
        for (const OptionText& option : Options()) {
            if (!option.names.contains(name))
                continue;
            // "--help=1" ends here, "help" having no valueName.
            if (option.valueName.isEmpty() && argument.contains(QLatin1Char('=')))
                throw Exception(
                    QStringLiteral("A opção --%1 não aceita valor.").arg(option.names.constLast()));
            // A value can be missing only after the last argument, as the parser otherwise takes
            // the next one: "--open" alone has i + 1 = 1, the list's size.
            if (!option.valueName.isEmpty() && i + 1 == arguments.size())
                NeedsValue(option.names.constLast());
        }
    }
    // Needed for [[noreturn]] to hold when no argument accounts for the refusal.
    throw Exception(QStringLiteral("Linha de comando inválida."));
}

} // namespace

DeskOptions ParseDeskOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    // "-open" is "--open", as in kvl-db.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // An empty valueName makes the option a flag.
    for (const OptionText& option : Options())
        parser.addOption(QCommandLineOption(option.names, option.description, option.valueName));
    // parse() reports failure by its result, where process() would print a message and exit. It
    // skips the first entry as the program's name, hence the one put in front.
    if (!parser.parse(QStringList{QStringLiteral("kvl-desk")} + arguments))
        Refuse(parser, arguments);

    DeskOptions options;
    // Only noted: the checks below still run, so "--help x" throws because of "x".
    options.Help = parser.isSet(QStringLiteral("help"));
    for (const QString& name : {QStringLiteral("open"), QStringLiteral("config")}) {
        // Tells an absent option from a blank one: without "--open" the code stays empty, while
        // "--open=" throws.
        if (!parser.isSet(name))
            continue;
        // "--open --config a" takes the next option for the value: refused.
        const QString value = parser.value(name);
        if (value.trimmed().isEmpty() || value.startsWith(QLatin1String("--")))
            NeedsValue(name);
    }
    // Only the screen code is trimmed; blanks may belong to a file name. Of a repeated option the
    // last value counts.
    options.OpenCode = parser.value(QStringLiteral("open")).trimmed();
    options.ConfigFile = parser.value(QStringLiteral("config"));
    if (!parser.positionalArguments().isEmpty())
        throw Exception(
            QStringLiteral("Argumento inesperado: %1.").arg(parser.positionalArguments().constFirst()));
    return options;
}

QString DeskUsage()
{
    QString options;
    for (const OptionText& option : Options()) {
        const QStringList lines = option.description.split(QLatin1Char('\n'));
        // The usage is padded on the right to 18 characters, so "--config ARQUIVO" (16) gets two
        // blanks. Later lines of a description get an empty usage and align under the first.
        for (qsizetype i = 0; i < lines.size(); ++i)
            options +=
                QStringLiteral("  %1%2\n").arg(i == 0 ? option.usage : QString(), -18).arg(lines.at(i));
    }
    return QStringLiteral("Uso: kvl-desk [--open CÓDIGO] [--config ARQUIVO]\n"
                          "\n"
                          "A janela principal do KVL: abre o banco de dados da empresa e lista, no menu\n"
                          "Telas, as telas encontradas na pasta de módulos.\n"
                          "\n"
                          "Opções:\n") +
           options +
           QStringLiteral("\n"
                          "Configuração: [database] o banco da empresa; [appserver] host e port do\n"
                          "servidor de aplicação; [desk] modules, a pasta dos módulos de tela\n"
                          "(padrão: a pasta kvl/modules das bibliotecas ao lado do programa instalado,\n"
                          "senão a pasta do kvl-desk). Um módulo é um arquivo libPkg_<código>.so que\n"
                          "exporta IniProc.\n"
                          "\n"
                          "Registros: QT_LOGGING_RULES=\"kvl.*.debug=true\" liga os detalhes de kvl.desk,\n"
                          "kvl.ui e kvl.net na saída de erros.\n");
}

} // namespace kvl::desk
