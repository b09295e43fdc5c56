/*
 * Opens the single company database session and publishes its module through a file-level pointer,
 * which dtmDBGeral and CompanySession read.
 */
#include "host/crv/Dbgeral.h"

#include "host/crv/Corvane.h"
#include "platform/data/exceptions.h"

namespace crv {

namespace {
TdtmDBGeral* g_instance = nullptr;
}

TdtmDBGeral::TdtmDBGeral(const kvl::DatabaseSettings& settings, QObject* owner) : QObject(owner)
{
    if (g_instance)
        throw kvl::EDatabaseError(QStringLiteral("O módulo de dados da empresa já está aberto."));
    m_session = std::make_unique<kvl::db::Session>(settings);
    m_description = settings.Describe();
    // Published last: when opening the session throws, the destructor of the unfinished object
    // does not run, so an earlier assignment would leave the pointer dangling.
    g_instance = this;
}

TdtmDBGeral::TdtmDBGeral(QObject* owner) : TdtmDBGeral(crv::Settings().Database, owner) {}

TdtmDBGeral::~TdtmDBGeral()
{
    if (g_instance == this)
        g_instance = nullptr;
}

TdtmDBGeral* dtmDBGeral() noexcept
{
    return g_instance;
}

kvl::db::Session& CompanySession()
{
    if (!g_instance)
        throw kvl::EDatabaseError(QStringLiteral("O banco de dados da empresa não está aberto."));
    return g_instance->Session();
}

} // namespace crv
