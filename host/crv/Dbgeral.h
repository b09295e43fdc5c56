#pragma once

#include "host/crv/crv_export.h"
#include "platform/data/settings.h"
#include "platform/db/session.h"

#include <QObject>
#include <memory>

namespace crv {

// The data module of the company database: one connection, opened from the
// settings when the module is created, closed when it goes. The desk creates
// it before any screen; the library's queries run on it.
class KVL_CRV_EXPORT TdtmDBGeral : public QObject {
    Q_OBJECT
public:
    // Opens the database; a failure (kvl::ESqlError) leaves no module behind.
    // Only one module exists at a time: a second one is refused.
    explicit TdtmDBGeral(const kvl::DatabaseSettings& settings, QObject* owner = nullptr);
    // From the process's settings (crv::Settings()).
    explicit TdtmDBGeral(QObject* owner = nullptr);
    ~TdtmDBGeral() override;

    kvl::db::Session& Session() noexcept { return *m_session; }
    kvl::db::Engine Engine() const noexcept { return m_session->Engine(); }
    QString Describe() const { return m_description; } // no password

private:
    std::unique_ptr<kvl::db::Session> m_session;
    QString m_description;
};

// The open data module, or nullptr before the desk created it.
KVL_CRV_EXPORT TdtmDBGeral* dtmDBGeral() noexcept;

// Its session; kvl::EDatabaseError when the company database is not open.
KVL_CRV_EXPORT kvl::db::Session& CompanySession();

} // namespace crv
