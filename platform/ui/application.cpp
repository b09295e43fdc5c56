/*
 * Holds the process-wide cursor override, the application object with its forms, and the route a
 * caught exception takes to the user. The TApplication constructor publishes itself in
 * g_application, which Instance() and Application() read, and its destructor clears it after the
 * forms are gone. ui::HandleException hands a failure to that object when there is one and
 * otherwise shows the error box itself; both routes drop EAbort silently.
 */
#include "platform/ui/application.h"

#include "platform/data/exceptions.h"
#include "platform/ui/form.h"
#include "platform/ui/graphics.h"
#include "platform/ui/guard.h"
#include "platform/ui/interaction.h"

#include <QApplication>
#include <QCursor>
#include <QLoggingCategory>

namespace kvl {

namespace {

// Failures the user was shown: off unless asked for (kvl.ui.info=true).
Q_LOGGING_CATEGORY(lcUi, "kvl.ui", QtWarningMsg)

TApplication* g_application = nullptr;

Qt::CursorShape shapeOf(TCursor cursor)
{
    switch (cursor) {
    case crHourGlass:
    case crSQLWait:
        return Qt::WaitCursor;
    case crArrow:
    case crDefault:
        break;
    }
    return Qt::ArrowCursor;
}

QString messageOf(const std::exception& e)
{
    if (auto* ours = dynamic_cast<const Exception*>(&e))
        return ours->Message();
    // Foreign exceptions carry bytes, read here as UTF-8; an empty text is replaced so that the
    // user never gets a blank box.
    const QString text = QString::fromUtf8(e.what());
    return text.isEmpty() ? QStringLiteral("Ocorreu um erro inesperado.") : text;
}

} // namespace

void TScreen::SetCursor(TCursor cursor)
{
    // Recorded even without a QApplication, so Cursor() and the scopes that restore from it stay
    // consistent.
    m_cursor = cursor;
    if (!qApp)
        return;
    if (cursor == crDefault) {
        if (m_overridden)
            QGuiApplication::restoreOverrideCursor();
        m_overridden = false;
        return;
    }
    // Qt stacks override cursors, so m_overridden keeps this class to one entry. crHourGlass
    // pushes it, a following crSQLWait changes it in place, and one crDefault removes it; a second
    // push would leave the first cursor showing after that.
    if (m_overridden) {
        QGuiApplication::changeOverrideCursor(QCursor(shapeOf(cursor)));
    } else {
        QGuiApplication::setOverrideCursor(QCursor(shapeOf(cursor)));
        m_overridden = true;
    }
}

TScreen& Screen()
{
    static TScreen screen;
    return screen;
}

// The current cursor is read as an argument, before the other constructor replaces it, so nested
// scopes unwind in order.
TCursorScope::TCursorScope(TCursor cursor) : TCursorScope(cursor, Screen().Cursor()) {}

TCursorScope::TCursorScope(TCursor cursor, TCursor after) : m_after(after)
{
    Screen().SetCursor(cursor);
}

TCursorScope::~TCursorScope()
{
    Screen().SetCursor(m_after);
}

TApplication::TApplication()
{
    // Thrown before anything is changed: the destructor does not run for this object, and the
    // existing one stays published.
    if (g_application)
        throw Exception(QStringLiteral("Já existe um objeto de aplicação."));
    g_application = this;
    // Every window at the forms' font, the one their designed sizes hold at.
    if (qApp) {
        m_previousFont = QApplication::font();
        QApplication::setFont(TFont().ToQFont());
    }
}

TApplication::~TApplication()
{
    // Forms first: their handlers may still reach the application.
    m_terminating = true;
    std::vector<QPointer<TForm>> forms;
    // Emptied first, so Forms() lists nothing during the teardown and a handler that touches
    // m_forms cannot upset the loop. The QPointers skip forms that went away with an earlier one.
    forms.swap(m_forms);
    for (auto& form : forms) {
        if (form) {
            QWidget* window = form->Window();
            delete window;
        }
    }
    if (g_application == this)
        g_application = nullptr;
    if (qApp)
        QApplication::setFont(m_previousFont);
}

// The form joins m_forms only after Initialize returns, so Forms() does not list it during its own
// creation. The list holds QPointers; the destructor does the deleting.
void TApplication::Adopt(std::unique_ptr<TForm> form)
{
    form->Initialize(); // a failure frees the form (unique_ptr) and passes on
    m_forms.emplace_back(form.release());
}

void TApplication::SetMainForm(TMainForm* mainForm)
{
    m_mainForm = mainForm;
}

std::vector<TForm*> TApplication::Forms() const
{
    std::vector<TForm*> result;
    for (const auto& form : m_forms)
        if (form)
            result.push_back(form.data());
    return result;
}

void TApplication::HandleException(const std::exception& e) noexcept
{
    if (dynamic_cast<const EAbort*>(&e))
        return;
    // The function is noexcept, so anything thrown by OnException or the box would end the process
    // if it left this block.
    try {
        qCInfo(lcUi).noquote() << "failure shown:" << messageOf(e);
        if (OnException)
            OnException(e);
        else
            ui::Interaction::Current().ErrorBox(messageOf(e));
    } catch (...) {
        // The failure handling itself failed: nothing more can be shown, the
        // log is the one trace left.
        qCCritical(lcUi).noquote() << "failure could not be shown:" << QString::fromUtf8(e.what());
    }
}

TApplication* TApplication::Instance() noexcept
{
    return g_application;
}

TApplication& Application()
{
    if (!g_application)
        throw Exception(QStringLiteral("O objeto de aplicação não foi criado."));
    return *g_application;
}

namespace ui {

void HandleException(const std::exception& e) noexcept
{
    if (TApplication* app = TApplication::Instance()) {
        app->HandleException(e);
        return;
    }
    if (dynamic_cast<const EAbort*>(&e))
        return;
    try {
        Interaction::Current().ErrorBox(messageOf(e));
    } catch (...) {
    }
}

void HandleUnknownException() noexcept
{
    // Wrapped as an ordinary exception, so it takes the same route, OnException included.
    HandleException(Exception(QStringLiteral("Ocorreu um erro inesperado.")));
}

} // namespace ui
} // namespace kvl
