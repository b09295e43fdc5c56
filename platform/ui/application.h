#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QFont>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kvl {

class TForm;
class TMainForm;

enum TCursor { crDefault, crArrow, crHourGlass, crSQLWait };

// The screen's cursor: one application-wide override of every window's cursor.
class KVL_PLATFORM_UI_EXPORT TScreen {
public:
    TCursor Cursor() const noexcept { return m_cursor; }
    // Sets the cursor outright (it does not stack): crDefault shows each
    // window's own cursor again.
    void SetCursor(TCursor cursor);

private:
    TCursor m_cursor = crDefault;
    bool m_overridden = false;
};

KVL_PLATFORM_UI_EXPORT TScreen& Screen();

// Holds a cursor for a scope; puts back the one before it, or a given one.
class KVL_PLATFORM_UI_EXPORT TCursorScope {
public:
    explicit TCursorScope(TCursor cursor);
    TCursorScope(TCursor cursor, TCursor after);
    ~TCursorScope();
    TCursorScope(const TCursorScope&) = delete;
    TCursorScope& operator=(const TCursorScope&) = delete;

private:
    TCursor m_after;
};

// The application object: one per process, made after the QApplication and
// destroyed before it. It owns the forms it creates, knows the main form and
// handles failures that reach the Qt boundary (see kvl::ui::Guard).
class KVL_PLATFORM_UI_EXPORT TApplication : public QObject {
    Q_OBJECT
public:
    TApplication();
    ~TApplication() override; // frees the forms it still owns

    // Creates a form it owns and runs its creation (FormCreate). A failure
    // in the creation frees the form again and passes on.
    template <class Form, class... Args> Form* CreateForm(Args&&... args)
    {
        auto form = std::make_unique<Form>(std::forward<Args>(args)...);
        Form* result = form.get();
        Adopt(std::move(form));
        return result;
    }

    TMainForm* MainForm() const noexcept { return m_mainForm; }
    void SetMainForm(TMainForm* mainForm);

    // Every form it created and that is not released yet.
    std::vector<TForm*> Forms() const;

    // EAbort: nothing. Anything else: OnException when set, else the error
    // box of the interaction seam. Never throws.
    void HandleException(const std::exception& e) noexcept;
    std::function<void(const std::exception&)> OnException;

    // Runs pending events (paint, input, timers) once.

    static TApplication* Instance() noexcept;
    // True while the application object frees its forms: no handler runs then.
    bool Terminating() const noexcept { return m_terminating; }

private:
    void Adopt(std::unique_ptr<TForm> form);

    QPointer<TMainForm> m_mainForm;
    bool m_terminating = false;
    QFont m_previousFont; // the process font before this object set the forms' one
    std::vector<QPointer<TForm>> m_forms;
};

// The one application object; it must exist (throws kvl::Exception otherwise).
KVL_PLATFORM_UI_EXPORT TApplication& Application();

} // namespace kvl
