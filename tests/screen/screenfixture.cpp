/*
 * Assembles a running desk for the screen tests: a database, a kvl-appserver process over it, the
 * main window, the database module and the scripted answers. Construction stops at the first step
 * that fails and leaves its text in m_error, so a test asks Ok() before it opens the screen. The
 * user's moves are focus changes and key clicks on the real widgets, so the form's own handlers
 * run, while the SQL helpers go straight to the database. StartServer keeps the port and the
 * earlier servers' calls in members, so both outlast a restart.
 */
#include "tests/screen/screenfixture.h"

#include "host/crv/Corvane.h"
#include "host/crv/Dbgeral.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "modules/kvl07310/Pkg_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/db/session.h"
#include "platform/ui/application.h"
#include "platform/ui/busyindicator.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/form.h"
#include "platform/ui/maskedit.h"
#include "tests/support/httpclient.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMdiSubWindow>
#include <QTest>

namespace kvl::test {

namespace {

// "kvl-appserver: PEER POST /rpc/OBJECT M1,M2 200 1.23 ms": the methods of each call.
QStringList callsIn(const QString& log)
{
    QStringList calls;
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        // In the line above, parts[2] is POST, parts[3] the path and parts[4] "M1,M2", which adds
        // two entries. Asking for six parts leaves out a line cut off before its status.
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() >= 6 && parts[2] == QLatin1String("POST") &&
            parts[3].startsWith(QLatin1String("/rpc/")))
            calls << parts[4].split(QLatin1Char(','));
    }
    return calls;
}

// The desk's own database connection: the test's, unless KVL_TEST_DESK_PG
// adds libpq settings of its own (a desk reaching PostgreSQL over a WanLink,
// "host=10.231.1.2 port=5432", while the server reaches it next door).
kvl::DatabaseSettings deskDatabase(kvl::DatabaseSettings s)
{
    const QString extra = qEnvironmentVariable("KVL_TEST_DESK_PG");
    // libpq takes the last value of a keyword given twice, so settings appended here override the
    // ones before them.
    if (!extra.isEmpty() && s.Driver == QLatin1String("postgresql"))
        s.Connection += QLatin1Char(' ') + extra;
    return s;
}

} // namespace

ScreenFixture::ScreenFixture(const QString& engine, const QStringList& serverArgs) : m_serverArgs(serverArgs)
{
    m_db = std::make_unique<TestDatabase>(engine);
    if (!m_db->Ok()) {
        m_error = m_db->Error();
        return;
    }
    if (!StartServer())
        return;

    if (!m_frame.Open()) {
        m_error = "a janela principal não ficou ativa";
        return;
    }
    m_dtm = std::make_unique<crv::TdtmDBGeral>(deskDatabase(m_db->Settings()));
    // Null until this step: Answers() and Errors() may be called only when construction got this
    // far.
    m_answers = std::make_unique<ui::ScriptedInteraction>();
}

ScreenFixture::~ScreenFixture()
{
    // The forms close first, while the answers, the database module and the server they use still
    // exist. m_db is left to the member destructors, so the database outlives the server object.
    m_frame.CloseForms();
    m_answers.reset();
    m_dtm.reset();
    m_frame.Close();
    m_server.reset();
}

bool ScreenFixture::StartServer()
{
    // The log goes away with the old server object, so its calls are saved before the assignment
    // below destroys it.
    if (m_server)
        m_pastCalls << callsIn(m_server->Output());
    m_server = std::make_unique<AppServerProcess>();
    QStringList args = m_db->ServerArgs() + m_serverArgs;
    // m_port is 0 on the first start, and the port the server reports is kept. A later start asks
    // for that same port.
    if (m_port)
        args << "--port" << QString::number(m_port);
    if (!m_server->Start(args, m_db->ServerEnv())) {
        m_error = "kvl-appserver: " + m_server->Error();
        return false;
    }
    m_port = m_server->Port();
    kvl::Settings desk = m_db->DeskSettings(*m_server);
    desk.Database = deskDatabase(desk.Database);
    crv::SetSettings(desk);
    return true;
}

void ScreenFixture::StopServer()
{
    // The object is kept, so ServerCalls can still read the log of a stopped server.
    m_server->Stop();
}

QStringList ScreenFixture::ServerCalls()
{
    // The server logs a request once its answer is written: a request of our
    // own, logged after the screen's, marks how far the log is complete. A TLS
    // port logs its refusal of the plain request instead, which marks as well.
    if (m_server->Running()) {
        static const QString kRefused = QStringLiteral("recusado: bytes em claro na porta TLS");
        // The counter gives each call its own mark, so a line left by an earlier call does not end
        // this wait.
        const QString mark = QStringLiteral("/mark-%1 ").arg(++m_marks);
        const qsizetype refusedBefore = m_server->Output().count(kRefused);
        HttpClient client(m_server->Host().toStdString(), m_port);
        client.Get(mark.trimmed().toStdString());
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const QString log = m_server->Output();
            // After five seconds the log is taken as it stands. The mark's own line never counts
            // as a call, since its path is not under /rpc/.
            if (log.contains(mark) || log.count(kRefused) > refusedBefore || waited.elapsed() >= 5000)
                break;
            QTest::qSleep(2);
        }
    }
    return m_pastCalls + callsIn(m_server->Output());
}

TfrmParamDesc& ScreenFixture::Open()
{
    IniProc();
    ProcessEvents(50);
    return Form();
}

TfrmParamDesc& ScreenFixture::Form() const
{
    if (!boStCriado || !frmParamDesc)
        throw kvl::Exception("a tela não está aberta");
    return *frmParamDesc;
}

void ScreenFixture::CloseScreen()
{
    Form().Close();
    ProcessEvents(50);
    // Deletions asked for with deleteLater() are sent by hand, so that the form does not linger
    // until some later event loop.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void ScreenFixture::ProcessEvents(int ms)
{
    QApplication::processEvents();
    if (ms > 0)
        QTest::qWait(ms);
}

void ScreenFixture::TypeInClient(const QString& keys)
{
    TfrmParamDesc& form = Form();
    // Focus comes first because entering the field may change its mask; the text is then emptied
    // and typed from the first position. Empty keys leave the field empty.
    form.medCdCliente->SetFocus();
    form.medCdCliente->selectAll();
    QTest::keyClick(form.medCdCliente, Qt::Key_Delete);
    QTest::keyClick(form.medCdCliente, Qt::Key_Home);
    QTest::keyClicks(form.medCdCliente, keys);
}

void ScreenFixture::LeavePanelToGrid()
{
    Form().dbgPadrao->SetFocus();
    ProcessEvents();
}

bool ScreenFixture::SelectClient(const QString& number)
{
    TypeInClient(number);
    LeavePanelToGrid();
    // An open data set with no rows gives true as well; a refused number leaves it closed.
    return Form().cdsParamDesc->Active();
}

std::vector<QStringList> ScreenFixture::Rows(const QString& sql) const
{
    return m_db->Rows(sql);
}

int ScreenFixture::Count(const QString& sql) const
{
    const auto rows = Rows(sql);
    // -1 tells a query without rows from a count of 0.
    return rows.empty() ? -1 : rows.front().front().toInt();
}

void ScreenFixture::Execute(const QString& sql) const
{
    m_db->Open()->Execute(sql);
}

AviWatch::AviWatch()
{
    QApplication::instance()->installEventFilter(this);
}

AviWatch::~AviWatch()
{
    QApplication::instance()->removeEventFilter(this);
}

bool AviWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show) {
        if (auto* indicator = qobject_cast<kvl::TBusyIndicator*>(watched))
            m_kinds.push_back(indicator->Kind());
    }
    // False lets the event go on to its receiver, so watching does not alter what the application
    // does.
    return false;
}

void TypeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(widget, char(c.unicode()));
        } else {
            // Latin-1 letters have the key code of their capital letter.
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key(c.toUpper().unicode()), QString(c),
                                Qt::NoModifier);
        }
    }
}

} // namespace kvl::test
