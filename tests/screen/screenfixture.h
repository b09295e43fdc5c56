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

class QWidget;

namespace kvl {
class TApplication;
class TMainForm;
} // namespace kvl
namespace crv {
class TdtmDBGeral;
}
class TfrmParamDesc;

namespace kvl::test {

// The screen as the desk runs it: the MDI frame, the company database module
// and the real kvl-appserver over a database of the test's own, the screen
// opened through its entry. Error boxes and pick lists are answered by a
// scripted answerer.
class ScreenFixture {
public:
    // serverArgs go to kvl-appserver as well (e.g. "--verbose" for ServerCalls).
    explicit ScreenFixture(const QString& engine = QStringLiteral("sqlite3"),
                           const QStringList& serverArgs = {});
    ~ScreenFixture();

    bool Ok() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    // IniProc, then the event loop until the first activation is done.
    TfrmParamDesc& Open();
    TfrmParamDesc& Form() const;
    void CloseScreen(); // as the user closing the window; the form is released
    void ProcessEvents(int ms = 0);

    // The user's moves.
    void TypeInClient(const QString& keys);   // focus the client field, replace its text by typing
    void LeavePanelToGrid();                  // focus the grid: leaves the client field and the panel
    bool SelectClient(const QString& number); // type the number, leave the panel; true when rows loaded

    // The company database, as the server sees it.
    std::vector<QStringList> Rows(const QString& sql) const;
    int Count(const QString& sql) const;
    void Execute(const QString& sql) const;

    // Restarting and stopping the server, for the failure paths.
    void StopServer();
    bool StartServer();
    int ServerPort() const { return m_port; }
    // The methods the server answered so far, in order, across restarts. Needs
    // "--verbose"; waits for the log lines of answers already received.
    QStringList ServerCalls();
    int ServerCallCount(const QString& method) { return int(ServerCalls().count(method)); }

    ui::ScriptedInteraction& Answers() { return *m_answers; }
    QStringList Errors() const { return m_answers->Texts(ui::ScriptedInteraction::Kind::Error); }
    const TestDatabase& Database() const { return *m_db; }

private:
    QString m_error;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<AppServerProcess> m_server;
    QStringList m_serverArgs;
    QStringList m_pastCalls; // of the servers stopped before this one
    int m_marks = 0;
    int m_port = 0;
    UiFrame m_frame;
    std::unique_ptr<crv::TdtmDBGeral> m_dtm;
    std::unique_ptr<ui::ScriptedInteraction> m_answers;
};

// Counts the busy animations shown while it lives, with their kinds.
class AviWatch : public QObject {
public:
    AviWatch(); // watches the whole application
    ~AviWatch() override;
    int Shown() const { return int(m_kinds.size()); }
    const std::vector<int>& Kinds() const { return m_kinds; }
    void Clear() { m_kinds.clear(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<int> m_kinds;
};

// Types text into widget key by key, letters outside ASCII ("Crú") included.
void TypeText(QWidget* widget, const QString& text);

} // namespace kvl::test
