/*
 * Puts Qt's own messages into Brazilian Portuguese and words the refusals a command-line program
 * shows. The parser knows that it refused the arguments but words it in its own way, so the
 * refusal is rebuilt by walking the same arguments again and matching each option against the
 * parser's error text. When nothing matches, the parser's text is returned as it stands.
 */
#include "platform/data/commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace kvl::commandline {

namespace {

// "--name=value" or "-n": the option's name without dashes or value.
QString nameOf(const QString& argument)
{
    // A lone "-" counts as a plain argument, so it gives an empty name just as a positional one
    // does.
    if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-"))
        return {};
    QString name = argument.section(QLatin1Char('='), 0, 0);
    // "--porta=80" is cut to "--porta" above, then loses its dashes one at a time and gives
    // "porta".
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    return name;
}

QString dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

} // namespace

bool InstallQtTranslations()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    // The application owns the translator once it is installed; on failure it is deleted at once
    // instead of lingering until exit.
    auto* translator = new QTranslator(app);
    if (!translator->load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

QString Refusal(const QCommandLineParser& parser, const QStringList& arguments)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
        return QStringLiteral("opção desconhecida: %1").arg(dashed(unknown.front()));
    // Starts at 1 to skip the program's name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // After "--" everything is positional, even with a leading dash.
        if (argument == QLatin1String("--"))
            break;
        const QString name = nameOf(argument);
        if (name.isEmpty())
            continue;
        if (argument.contains(QLatin1Char('=')) && parser.errorText().contains(dashed(name)))
            return QStringLiteral("a opção %1 não aceita valor").arg(dashed(name));
        if (i + 1 == arguments.size() && parser.errorText().contains(name))
            return QStringLiteral("a opção %1 precisa de um valor").arg(dashed(name));
    }
    return parser.errorText();
}

QString UnknownCommand(const QString& name, const QStringList& commands)
{
    QString list;
    for (qsizetype i = 0; i < commands.size(); ++i) {
        if (i > 0)
            list += i + 1 == commands.size() ? QStringLiteral(" ou ") : QStringLiteral(", ");
        list += commands.at(i);
    }
    return QStringLiteral("comando desconhecido: %1 (use %2)").arg(name, list);
}

} // namespace kvl::commandline
