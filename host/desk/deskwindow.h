#pragma once

#include "platform/ui/form.h"

class QLabel;
class QMenu;

namespace kvl::desk {

class ModuleCatalog;

// The desk's main window: the MDI frame the screens open in. Menus: Telas,
// one entry per module of the catalogue; Janela (cascade, tile, next); Sair.
// The title and the status bar name the company database and the
// application server in use.
class DeskWindow : public kvl::TMainForm {
    Q_OBJECT
public:
    DeskWindow(ModuleCatalog& catalog, const QString& database, const QString& server,
               QWidget* parent = nullptr);

    // Opens the screen through its module's entry. Any failure shows in the
    // error box (the module's own boxes are not repeated) and the desk goes on
    // with the default cursor.
    void OpenScreen(const QString& code);

    QMenu* ScreensMenu() const noexcept { return m_screens; }
    QMenu* WindowMenu() const noexcept { return m_window; }
    QLabel* DatabaseLabel() const noexcept { return m_databaseLabel; }
    QLabel* ServerLabel() const noexcept { return m_serverLabel; }
    QLabel* UserLabel() const noexcept { return m_userLabel; }
    // The user the server takes this desk for, in the status bar.
    void SetUser(const QString& text);

    static QString Title(const QString& database, const QString& server);

private:
    void createMenus();

    ModuleCatalog& m_catalog;
    QMenu* m_screens = nullptr;
    QMenu* m_window = nullptr;
    QLabel* m_databaseLabel = nullptr;
    QLabel* m_serverLabel = nullptr;
    QLabel* m_userLabel = nullptr;
};

} // namespace kvl::desk
