#pragma once

#include "platform/ui/interaction.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/testdatabase.h"
#include "tests/support/uiframe.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace crv {
class TdtmDBGeral;
}
class TfrmConsultaDesc;

namespace kvl::test {

// "Consulta de Desconto" as the desk runs it: the MDI frame, the company
// database module and the real kvl-appserver over a fixture database of the
// test's own, the screen opened through its entry. Message boxes and pick
// lists go to a scripted answerer.
class ConsultaFixture {
public:
    explicit ConsultaFixture(const QString& engine = QStringLiteral("sqlite3"));
    ~ConsultaFixture();

    bool Ok() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    TfrmConsultaDesc& Open(); // IniProc, then the events of the first activation
    TfrmConsultaDesc& Form() const;
    void ProcessEvents(int ms = 0);

    // The company database, as the server sees it.
    std::vector<QStringList> Rows(const QString& sql) const;
    void Execute(const QString& sql) const;

    void StopServer() { m_server->Stop(); }

    ui::ScriptedInteraction& Answers() { return *m_answers; }
    QStringList Errors() const { return m_answers->Texts(ui::ScriptedInteraction::Kind::Error); }

private:
    QString m_error;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<AppServerProcess> m_server;
    UiFrame m_frame;
    std::unique_ptr<crv::TdtmDBGeral> m_dtm;
    std::unique_ptr<ui::ScriptedInteraction> m_answers;
};

// Counts the busy animations shown while it lives.
class BusyWatch : public QObject {
public:
    BusyWatch();
    ~BusyWatch() override;
    int Shown() const { return m_shown; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int m_shown = 0;
};

} // namespace kvl::test
