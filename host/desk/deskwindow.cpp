/*
 * Builds the desk's main window: a status bar naming database, server and user, a menu of screens
 * filled from the module catalog, and a menu arranging the open ones. A menu entry and the --open
 * option both end in OpenScreen, which hands the code to the catalog. The server label follows
 * TServerInUse while the window lives.
 */
#include "host/desk/deskwindow.h"

#include "host/desk/modulecatalog.h"
#include "platform/net/serverlist.h"
#include "platform/ui/application.h"
#include "platform/ui/guard.h"
#include "platform/ui/icons.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMdiArea>
#include <QMenuBar>
#include <QStatusBar>

namespace kvl::desk {

QString DeskWindow::Title(const QString& database, const QString& server)
{
    return QStringLiteral("KVL — %1 — servidor %2").arg(database, server);
}

// The catalog is used again at each OpenScreen, so it has to outlive the window; RunDesk declares
// it first for that order of destruction.
DeskWindow::DeskWindow(ModuleCatalog& catalog, const QString& database, const QString& server,
                       QWidget* parent)
    : TMainForm(parent), m_catalog(catalog)
{
    setObjectName("frmDesk");
    // The desk's icon, not the toolkit's, on its window and every screen's.
    setWindowIcon(ui::AppIcon(QStringLiteral("desk")));
    const QString title = Title(database, server);
    setWindowTitle(title);
    setAccessibleName(title);
    resize(1024, 720);

    m_databaseLabel = new QLabel(QStringLiteral("Banco de dados: %1").arg(database), this);
    m_databaseLabel->setAccessibleName(m_databaseLabel->text());
    m_serverLabel = new QLabel(QStringLiteral("Servidor de aplicação: %1").arg(server), this);
    m_serverLabel->setAccessibleName(m_serverLabel->text());
    // With several servers in the settings: the one the connections use now.
    connect(&TServerInUse::Instance(), &TServerInUse::Changed, m_serverLabel, [this](const QString& now) {
        // The accessible name does not follow the text by itself, so each change of a label sets
        // both.
        m_serverLabel->setText(QStringLiteral("Servidor de aplicação: %1").arg(now));
        m_serverLabel->setAccessibleName(m_serverLabel->text());
    });
    // The signal tells only of later changes. RunDesk calls the server before it builds this
    // window, so one may already be in use.
    if (!TServerInUse::Instance().Current().isEmpty()) {
        m_serverLabel->setText(
            QStringLiteral("Servidor de aplicação: %1").arg(TServerInUse::Instance().Current()));
        m_serverLabel->setAccessibleName(m_serverLabel->text());
    }
    // A temporary message, such as a menu entry's status tip, hides this label but not the
    // permanent ones.
    statusBar()->addWidget(m_databaseLabel, 1);
    statusBar()->addPermanentWidget(m_serverLabel);
    m_userLabel = new QLabel(this);
    statusBar()->addPermanentWidget(m_userLabel);
    // A placeholder until RunDesk passes the login text; m_userLabel must exist by now.
    SetUser(QStringLiteral("-"));

    createMenus();
}

void DeskWindow::createMenus()
{
    m_screens = menuBar()->addMenu(QStringLiteral("&Telas"));
    m_screens->setObjectName("mnuTelas");
    // The disabled entry shows which folder was searched instead of leaving the menu empty.
    if (m_catalog.Modules().empty()) {
        QAction* none = m_screens->addAction(
            QStringLiteral("Nenhuma tela em %1").arg(QDir::toNativeSeparators(m_catalog.Folder())));
        none->setEnabled(false);
    }
    // A module with a Problem is still listed and can be chosen; its status tip gives the problem
    // in place of the caption.
    for (const ScreenModule& module : m_catalog.Modules()) {
        QAction* entry = m_screens->addAction(module.Caption);
        entry->setData(module.Code);
        entry->setStatusTip(module.Problem.isEmpty() ? module.Caption : module.Problem);
        // Copied so that the lambda does not hold a reference to the catalog's entry.
        const QString code = module.Code;
        connect(entry, &QAction::triggered, this, [this, code] { OpenScreen(code); });
    }

    m_window = menuBar()->addMenu(QStringLiteral("&Janela"));
    m_window->setObjectName("mnuJanela");
    QMdiArea* area = MdiArea();
    connect(m_window->addAction(QStringLiteral("&Cascata")), &QAction::triggered, area,
            &QMdiArea::cascadeSubWindows);
    connect(m_window->addAction(QStringLiteral("&Lado a lado")), &QAction::triggered, area,
            &QMdiArea::tileSubWindows);
    QAction* next = m_window->addAction(QStringLiteral("&Próxima janela"));
    next->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F6));
    connect(next, &QAction::triggered, area, &QMdiArea::activateNextSubWindow);

    QAction* quit = menuBar()->addAction(QStringLiteral("&Sair"));
    quit->setObjectName("mnuSair");
    connect(quit, &QAction::triggered, this, &QWidget::close);
}

void DeskWindow::OpenScreen(const QString& code)
{
    // RunDesk also calls this from a zero timer, once the event loop runs. The inner catch only
    // restores the cursor and rethrows, so ui::Guard receives the original exception.
    ui::Guard([&] {
        try {
            m_catalog.Open(code);
        } catch (...) {
            // A screen that failed while opening may have left its hourglass.
            Screen().SetCursor(crDefault);
            throw;
        }
    });
}

void DeskWindow::SetUser(const QString& text)
{
    m_userLabel->setText(QStringLiteral("Usuário: %1").arg(text));
    m_userLabel->setAccessibleName(m_userLabel->text());
}

} // namespace kvl::desk
