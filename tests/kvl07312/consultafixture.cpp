/*
 * Brings up a test database, the application server over it and the desk's main frame, then opens
 * the query form inside that frame. Construction stops at the first step that fails and keeps its
 * text, so a caller checks Ok() before using the rest. The form is reached through its unit's
 * globals, so a closed screen gives an exception and not a stale reference. A separate event
 * filter counts busy indicators.
 */
#include "tests/kvl07312/consultafixture.h"

#include "host/crv/Corvane.h"
#include "host/crv/Dbgeral.h"
#include "modules/kvl07312/Cli_kvl07312.h"
#include "modules/kvl07312/Pkg_kvl07312.h"
#include "platform/db/session.h"
#include "platform/ui/busyindicator.h"

#include <QApplication>
#include <QTest>

namespace kvl::test {

ConsultaFixture::ConsultaFixture(const QString& engine)
{
    m_db = std::make_unique<TestDatabase>(engine);
    if (!m_db->Ok()) {
        m_error = m_db->Error();
        return;
    }
    m_server = std::make_unique<AppServerProcess>();
    if (!m_server->Start(m_db->ServerArgs(), m_db->ServerEnv())) {
        m_error = "kvl-appserver: " + m_server->Error();
        return;
    }
    crv::SetSettings(m_db->DeskSettings(*m_server));
    if (!m_frame.Open()) {
        m_error = "a janela principal não ficou ativa";
        return;
    }
    m_dtm = std::make_unique<crv::TdtmDBGeral>(m_db->Settings());
    m_answers = std::make_unique<ui::ScriptedInteraction>();
}

ConsultaFixture::~ConsultaFixture()
{
    // Forms close while the data module and the server still exist. The database is a member,
    // destroyed after this body, so it outlives the server.
    m_frame.CloseForms();
    m_answers.reset();
    m_dtm.reset();
    m_frame.Close();
    m_server.reset();
}

TfrmConsultaDesc& ConsultaFixture::Open()
{
    IniProc();
    ProcessEvents(50);
    return Form();
}

TfrmConsultaDesc& ConsultaFixture::Form() const
{
    if (!boStCriadoConsulta || !frmConsultaDesc)
        throw kvl::Exception("a tela não está aberta");
    return *frmConsultaDesc;
}

void ConsultaFixture::ProcessEvents(int ms)
{
    QApplication::processEvents();
    if (ms > 0)
        QTest::qWait(ms);
}

std::vector<QStringList> ConsultaFixture::Rows(const QString& sql) const
{
    return m_db->Rows(sql);
}

void ConsultaFixture::Execute(const QString& sql) const
{
    m_db->Open()->Execute(sql);
}

BusyWatch::BusyWatch()
{
    QApplication::instance()->installEventFilter(this);
}

BusyWatch::~BusyWatch()
{
    QApplication::instance()->removeEventFilter(this);
}

bool BusyWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && qobject_cast<kvl::TBusyIndicator*>(watched))
        ++m_shown;
    // False passes the event on to its target.
    return false;
}

} // namespace kvl::test
