/*
 * Scans one folder for screen modules, loads each library it accepts and keeps two parallel lists:
 * the public record of a module, and its private library handle with the entry pointer. The
 * constructor does all the filling, through CodeOf, Find and Load; later Open looks a code up with
 * Find and calls the entry behind it. A module that fails to load stays listed with its Problem
 * filled, and Open turns that into an exception.
 */
#include "host/desk/modulecatalog.h"

#include "platform/data/exceptions.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>
#include <algorithm>

namespace kvl::desk {

namespace {

Q_LOGGING_CATEGORY(lcModules, "kvl.desk.modules", QtWarningMsg)

using EntryProc = void (*)();
using CaptionProc = const char* (*)();

const QLatin1String kPrefix("libPkg_");
const QLatin1String kSuffix(".so");

} // namespace

// iniProc stays null when the library did not load or exports no IniProc; Open tests that pointer
// alone.
struct ModuleCatalog::Entry {
    std::unique_ptr<QLibrary> library;
    EntryProc iniProc = nullptr;
};

QString ModuleCatalog::CodeOf(const QString& fileName)
{
    // libPkg_kvl07310.so: 18 characters less 7 of prefix and 3 of suffix leave the 8 of kvl07310,
    // returned as KVL07310. A dot, a hyphen or nothing at all between prefix and suffix gives an
    // empty string.
    if (!fileName.startsWith(kPrefix) || !fileName.endsWith(kSuffix))
        return {};
    const QString code = fileName.mid(kPrefix.size(), fileName.size() - kPrefix.size() - kSuffix.size());
    const bool plain = !code.isEmpty() && std::all_of(code.begin(), code.end(), [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('_');
    });
    return plain ? code.toUpper() : QString();
}

ModuleCatalog::ModuleCatalog(const QString& folder) : m_folder(QDir(folder).absolutePath())
{
    const QFileInfoList files =
        QDir(m_folder).entryInfoList({kPrefix + QLatin1String("*") + kSuffix}, QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        // The directory filter ignores letter case, so CodeOf makes the exact test. Files whose
        // codes differ in case alone count as one screen: the first in name order is kept.
        const QString code = CodeOf(file.fileName());
        if (code.isEmpty() || Find(code))
            continue;
        ScreenModule module;
        module.Code = code;
        module.Caption = code;
        module.File = file.absoluteFilePath();
        m_modules.push_back(module);
        m_entries.push_back(std::make_unique<Entry>());
        Load(m_modules.size() - 1);
    }
}

// Defined here because deleting the entries needs the complete Entry type.
ModuleCatalog::~ModuleCatalog() = default;

void ModuleCatalog::Load(std::size_t index)
{
    ScreenModule* module = &m_modules[index];
    Entry& entry = *m_entries[index];
    entry.library = std::make_unique<QLibrary>(module->File);
    if (!entry.library->load()) {
        module->Problem = QStringLiteral("Não foi possível carregar o módulo %1: %2")
                              .arg(QDir::toNativeSeparators(module->File), entry.library->errorString());
        module->Caption = QStringLiteral("%1 (módulo com defeito)").arg(module->Code);
        qCWarning(lcModules).noquote() << module->Problem;
        return;
    }
    entry.iniProc = reinterpret_cast<EntryProc>(entry.library->resolve("IniProc"));
    if (auto caption = reinterpret_cast<CaptionProc>(entry.library->resolve("ModuleCaption"))) {
        // "Desconto por Cliente" becomes "KVL07310 - Desconto por Cliente"; a text that already
        // starts with the code is taken as it is, and a blank one leaves the code.
        const QString text = QString::fromUtf8(caption()).trimmed();
        if (text.startsWith(module->Code, Qt::CaseInsensitive))
            module->Caption = text;
        else if (!text.isEmpty())
            module->Caption = QStringLiteral("%1 - %2").arg(module->Code, text);
    }
    if (!entry.iniProc) {
        module->Problem = QStringLiteral("O módulo %1 não exporta a entrada IniProc.")
                              .arg(QDir::toNativeSeparators(module->File));
        qCWarning(lcModules).noquote() << module->Problem;
    }
    qCDebug(lcModules).noquote() << "module" << module->Code << QDir::toNativeSeparators(module->File);
}

const ScreenModule* ModuleCatalog::Find(const QString& code) const
{
    const QString wanted = code.trimmed();
    for (const ScreenModule& module : m_modules)
        if (module.Code.compare(wanted, Qt::CaseInsensitive) == 0)
            return &module;
    return nullptr;
}

void ModuleCatalog::Open(const QString& code)
{
    const ScreenModule* module = Find(code);
    if (!module) {
        throw Exception(QStringLiteral("A tela %1 não foi encontrada na pasta de módulos %2.")
                            .arg(code.trimmed().toUpper(), QDir::toNativeSeparators(m_folder)));
    }
    // Find returns a pointer into m_modules, so its distance from the start is the index of the
    // matching entry.
    const Entry& entry = *m_entries[std::size_t(module - m_modules.data())];
    if (!entry.iniProc)
        throw Exception(
            QStringLiteral("A tela %1 não pode ser aberta. %2").arg(module->Code, module->Problem));
    qCDebug(lcModules).noquote() << "open" << module->Code;
    try {
        entry.iniProc();
    } catch (const EAbort&) {
        // Caught ahead of the wider handlers, which would wrap the abort in an error message.
        throw;
    } catch (const std::exception& e) {
        const auto* ours = dynamic_cast<const Exception*>(&e);
        const QString why = ours ? ours->Message() : QString::fromUtf8(e.what());
        throw Exception(QStringLiteral("A tela %1 não pôde ser aberta: %2").arg(module->Code, why));
    } catch (...) {
        throw Exception(
            QStringLiteral("A tela %1 não pôde ser aberta: falha desconhecida no módulo.").arg(module->Code));
    }
}

} // namespace kvl::desk
