#pragma once

#include "platform/data/platform_data_export.h"

#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace kvl::commandline {

// Qt's own texts (QCommandLineParser's "Usage:", "Options:", the help
// option's line, its errors; the widgets' buttons) in Brazilian Portuguese
// whatever the machine's locale, from qtbase_pt_BR.qm (qt6-translations-l10n).
// Call once the application object exists; the translator lives as long as
// it. False when the translation is not installed: Qt's texts stay English.
KVL_PLATFORM_DATA_EXPORT bool InstallQtTranslations();

// Why parser.parse(arguments) refused them, naming the option: an unknown
// option, a value missing after the last argument, or a value given to a
// flag. arguments include the program's name first, as parse() takes them.
KVL_PLATFORM_DATA_EXPORT QString Refusal(const QCommandLineParser& parser, const QStringList& arguments);

// "comando desconhecido: NAME (use A, B ou C)".
KVL_PLATFORM_DATA_EXPORT QString UnknownCommand(const QString& name, const QStringList& commands);

} // namespace kvl::commandline
