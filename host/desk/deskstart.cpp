#include "host/desk/deskstart.h"

#include "host/crv/Corvane.h"
#include "host/crv/Dbgeral.h"
#include "host/crv/Netconnection.h"
#include "host/desk/deskoptions.h"
#include "host/desk/deskwindow.h"
#include "host/desk/modulecatalog.h"
#include "platform/data/commandline.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/net/socketconnection.h"
#include "platform/ui/application.h"
#include "platform/ui/interaction.h"

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QLoggingCategory>
#include <QTimer>

namespace kvl::desk {

namespace {

Q_LOGGING_CATEGORY(lcDesk, "kvl.desk", QtWarningMsg)

// Failures before the window exists: for the user and for a script's log.
void StartFailure(const QString& text)
{
    qCCritical(lcDesk).noquote() << text;
    ui::Interaction::Current().ErrorBox(text);
}

QString MessageOf(const std::exception& e)
{
    const auto* ours = dynamic_cast<const Exception*>(&e);
    return ours ? ours->Message() : QString::fromUtf8(e.what());
}

// Who the application server takes this desk for: "ana (edição)". A refused
// token ends the desk's start with a message; a server that cannot be
// reached now leaves the screens to say so when they open.
struct Login {
    QString Shown;
    QString Refusal;
};

Login AskWhoAmI()
{
    crv::TNetConnection link;
    link.ServerName = QStringLiteral("KVL.rdmSessao");
    link.Host = crv::WebURL();
    link.Port = crv::WebPort();
    try {
        const Variant r = link.AppServer().Call(QStringLiteral("GetUsuario"));
        const Variant& data = r[QStringLiteral("data")];
        const QString right = data[QStringLiteral("direito")].AsString() == QLatin1String("edicao")
                                  ? QStringLiteral("edição")
                                  : QStringLiteral("somente leitura");
        return {QStringLiteral("%1 (%2)").arg(data[QStringLiteral("usuario")].AsString(), right), {}};
    } catch (const EAccessRefused&) {
        return {{},
                QStringLiteral("O servidor de aplicação %1:%2 recusou o acesso: o token deste usuário está "
                               "ausente, errado ou desativado. Confira o arquivo token_file das "
                               "configurações ou a variável KVL_APPSERVER_TOKEN, ou peça um token novo ao "
                               "administrador.")
                    .arg(crv::WebURL())
                    .arg(crv::WebPort())};
    } catch (const EConnectionError&) {
        return {QStringLiteral("(servidor indisponível)"), {}};
    } catch (const std::exception&) {
        return {QStringLiteral("(desconhecido)"), {}};
    }
}

} // namespace

std::unique_ptr<crv::TdtmDBGeral> OpenCompanyDatabase(const DatabaseSettings& settings)
{
    try {
        return std::make_unique<crv::TdtmDBGeral>(settings);
    } catch (const std::exception& e) {
        throw Exception(QStringLiteral("Não foi possível abrir o banco de dados da empresa (%1): %2")
                            .arg(settings.Describe(), MessageOf(e)));
    }
}

QString ModulesFolder(const Settings& settings)
{
    if (!settings.Desk.ModulesFolder.isEmpty())
        return settings.Desk.ModulesFolder;
    const QString own = QCoreApplication::applicationDirPath();
#ifdef KVL_MODULES_FROM_BIN
    // Installed: the modules folder beside the program's libraries. In the
    // build tree there is none, and the modules lie beside the program.
    const QString installed = QDir::cleanPath(own + QLatin1Char('/') + QStringLiteral(KVL_MODULES_FROM_BIN));
    if (QDir(installed).exists())
        return installed;
#endif
    return own;
}

int RunDesk(const DeskOptions& options)
{
    // Destroyed in reverse: the application object frees the screens first,
    // while their modules, the window and the database are still there.
    std::unique_ptr<crv::TdtmDBGeral> database;
    std::unique_ptr<ModuleCatalog> catalog;
    std::unique_ptr<DeskWindow> window;
    TApplication application;
    // The screens speak Brazilian Portuguese whatever the machine's locale;
    // Qt's own buttons and menus follow them.
    if (!kvl::commandline::InstallQtTranslations())
        qCWarning(lcDesk) << "os textos do Qt em português não estão instalados (qt6-translations-l10n)";

    Settings settings;
    try {
        settings = Settings::Load(options.ConfigFile);
        crv::SetSettings(settings);
        crv::InstallUiWaitStrategy();
        database = OpenCompanyDatabase(settings.Database);
    } catch (const std::exception& e) {
        StartFailure(MessageOf(e));
        return 3;
    }

    const Login login = AskWhoAmI();
    if (!login.Refusal.isEmpty()) {
        StartFailure(login.Refusal);
        return 3;
    }

    catalog = std::make_unique<ModuleCatalog>(ModulesFolder(settings));
    const QString server = QStringLiteral("%1:%2").arg(crv::WebURL()).arg(crv::WebPort());
    qCDebug(lcDesk).noquote() << "database" << database->Describe() << "| server" << server << "| modules"
                              << QDir::toNativeSeparators(catalog->Folder()) << catalog->Modules().size();
    window = std::make_unique<DeskWindow>(*catalog, database->Describe(), server);
    window->SetUser(login.Shown);
    application.SetMainForm(window.get());
    window->showMaximized();
    if (!options.OpenCode.isEmpty()) {
        const QString code = options.OpenCode;
        qCDebug(lcDesk).noquote() << "open at start" << code;
        QTimer::singleShot(0, window.get(), [&window, code] { window->OpenScreen(code); });
    }
    return QApplication::exec();
}

} // namespace kvl::desk
