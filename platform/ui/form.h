#pragma once

#include "platform/ui/focusmodel.h"
#include "platform/ui/graphics.h"
#include "platform/ui/platform_ui_export.h"

#include <QMainWindow>
#include <QPointer>
#include <QWidget>

class QMdiArea;
class QMdiSubWindow;

namespace kvl {

class TControl;

enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };

// A form: shown as an MDI child window inside the main form (as a window of
// its own when there is no main form). Its handlers are virtual: a derived
// form's handler replaces the base's and calls it where it wants.
//
// Life: TApplication::CreateForm makes it and runs FormCreate; Show brings it
// to the front as the active child; FormActivate runs each time its child
// window becomes the active one, the first time included; closing runs
// FormCloseQuery and FormClose, and frees the form when the action is caFree
// (the default), once control is back in the event loop.
class KVL_PLATFORM_UI_EXPORT TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr);
    ~TForm() override;

    // Runs the creation once: FormCreate(this). CreateForm calls it; a form
    // made by hand calls it itself.
    void Initialize();

    QString Caption() const;
    void SetCaption(const QString& caption);
    // Outer size and position of the window at 96 dpi, as designed.
    void SetBounds(int left, int top, int width, int height);
    void SetClientSize(int width, int height);
    TColor Color() const noexcept { return m_color; }
    void SetColor(TColor color);
    void SetFont(const TFont& font);

    void Show();    // shows it and makes it the active child window
    void Close();   // as the user closing it
    void Release(); // frees it once control is back in the event loop
    TWindowState WindowState() const;
    void SetWindowState(TWindowState state);
    bool Active() const; // its child window is the active one

    // The control that last held the focus in the form (nullptr when none).
    TControl* ActiveControl() const;
    ui::FocusModel& Focus() noexcept { return m_focus; }

    // Orders each container's controls for the Tab key by their TabOrder.
    void UpdateTabOrder();

    QMdiSubWindow* SubWindow() const noexcept;
    QWidget* Window() const; // the child window, or the form itself

    // Handlers.
    virtual void FormCreate(QObject* Sender);
    virtual void FormActivate(QObject* Sender);
    virtual void FormCloseQuery(QObject* Sender, bool& CanClose);
    virtual void FormClose(QObject* Sender, TCloseAction& Action);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend class TMainForm;
    bool runClose();  // true: the window may go
    void activated(); // from the main form: its child window became active
    void FitClientSize();

    ui::FocusModel m_focus;
    QPointer<QMdiSubWindow> m_subWindow;
    QRect m_designBounds;
    bool m_hasDesignBounds = false;
    QSize m_designClient; // set: the client area the frame is sized around

    TWindowState m_pendingState = TWindowState::wsNormal;
    TColor m_color;
    bool m_created = false;
    bool m_closing = false;
    bool m_released = false;
};

// The main form: the MDI frame. Forms shown while it is the application's
// main form become its child windows.
class KVL_PLATFORM_UI_EXPORT TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    QMdiArea* MdiArea() const noexcept { return m_mdiArea; }
    std::vector<TForm*> MDIChildren() const;

    // Adds a form as a child window (done by TForm::Show).
    QMdiSubWindow* AddChild(TForm& form);

protected:
    // Closing the frame closes its child windows first; one that refuses
    // keeps the frame open.
    void closeEvent(QCloseEvent* event) override;

private:
    void subWindowActivated(QMdiSubWindow* window);

    QMdiArea* m_mdiArea;
    QPointer<TForm> m_lastActive;
};

} // namespace kvl
