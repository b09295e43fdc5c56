#pragma once

#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

class QLibrary;

namespace kvl::desk {

// One screen module found in the modules folder.
struct ScreenModule {
    QString Code;    // from the file name: libPkg_kvl07310.so is KVL07310
    QString Caption; // the menu text: "KVL07310 - Desconto por Cliente"
    QString File;    // absolute path
    QString Problem; // why it cannot be opened (not loadable, no entry); empty when it can
};

// The screen modules of a folder: files named libPkg_<code>.so. Each is
// loaded when it is listed, to read its caption (ModuleCaption, when it
// exports one); a module does no work of its own when loaded, and its
// entry IniProc runs only when the screen is opened. Libraries stay loaded
// for the life of the process: the forms they made may outlive any menu.
class ModuleCatalog {
public:
    explicit ModuleCatalog(const QString& folder);
    ~ModuleCatalog();
    ModuleCatalog(const ModuleCatalog&) = delete;
    ModuleCatalog& operator=(const ModuleCatalog&) = delete;

    const QString& Folder() const noexcept { return m_folder; }
    // In code order.
    const std::vector<ScreenModule>& Modules() const noexcept { return m_modules; }
    // Letter case ignored; nullptr when no module has the code.
    const ScreenModule* Find(const QString& code) const;

    // Calls the module's IniProc. A code no module has, a module that cannot
    // be loaded or has no entry, and a failure of the entry are a
    // kvl::Exception naming the screen and saying why; the silent abort (an
    // error box the module showed itself) passes on as it is.
    void Open(const QString& code);

    // The code in a module's file name, upper case; empty for a file that is
    // not a module's.
    static QString CodeOf(const QString& fileName);

private:
    struct Entry;
    void Load(std::size_t index);

    QString m_folder;
    std::vector<ScreenModule> m_modules;
    std::vector<std::unique_ptr<Entry>> m_entries; // parallel to m_modules
};

} // namespace kvl::desk
