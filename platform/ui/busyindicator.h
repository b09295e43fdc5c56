#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QTimer;

namespace kvl {

// Kinds of busy work and the text each shows; any other kind shows "Aguarde...".
inline constexpr int kBusyLoadingDiscounts = 0; // "Carregando descontos do cliente..."
inline constexpr int kBusyServer = 1;           // "Consultando o servidor..."
inline constexpr int kBusyProducts = 6;         // "Buscando produtos..."
KVL_PLATFORM_UI_EXPORT QString BusyText(int kind);

// A small frameless window over the main form with a turning ring of dots and
// a text, shown while a synchronous call waits. It takes no input and no focus.
class KVL_PLATFORM_UI_EXPORT TBusyIndicator : public QWidget {
    Q_OBJECT
public:
    // The text is BusyText(kind) unless one is given.
    explicit TBusyIndicator(int kind = 0, const QString& text = QString(), QWidget* owner = nullptr);
    ~TBusyIndicator() override;

    int Kind() const noexcept { return m_kind; }
    QString Text() const { return m_text; }
    int Frame() const noexcept { return m_frame; }
    // The timer that drives the animation; the wait lets only its ticks through.
    QTimer* AnimationTimer() const noexcept { return m_timer; }

    // The indicator on screen now, if any.
    static TBusyIndicator* Current();
    // Hidden and no longer current, kept to be shown again (show() makes it
    // current again): cheaper than a new window for each wait.
    void Dismiss();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void tick();

    int m_kind;
    QString m_text;
    int m_frame = 0;
    QTimer* m_timer;
    QPointer<QWidget> m_activeBefore; // the window that had the activation when it was shown
};

// The busy indicator of the application, with the hourglass pointer. Show()
// puts the indicator of kind over owner's window (the main form when owner is
// null) until Hide(). Never nested: a Show() while one shows replaces it by
// the new kind, and one Hide() closes it and puts back the pointer in force
// before the first. Hide() with nothing showing does nothing. Counting was not
// chosen: a caller whose failure path closes the indicator once must never
// leave it on screen.
//
// A scope shows the indicator of its kind and closes it on every path; while
// one already shows (someone else's), the scope leaves it alone and closes
// nothing.
class KVL_PLATFORM_UI_EXPORT BusyScope {
public:
    explicit BusyScope(int kind = 0, QWidget* owner = nullptr);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

    static void Show(int kind, QWidget* owner = nullptr);
    static void Hide();
    // True while an indicator shows; its kind (-1 when none).
    static bool Active();
    static int Kind();

private:
    bool m_owns;
};

namespace ui {

// Waits until done() is true, keeping windows painted and the busy indicator
// animated. No user input is handled: keys and clicks stay queued in the
// window system until the wait is over. Timers and closes, the ways screen
// logic could start on its own, are held: ticks of timers (QTimer) other than
// the busy indicator's are eaten, so a timer fires on its next tick after the
// wait, and a request to close a window is refused. Other events, posted ones
// included, are delivered.
// For its first 100 ms it only watches done(), running no event at all: a
// call that answers by then leaves its repaints to the event loop, once.
// Then it sleeps in the event loop: whoever makes done() true must wake the
// thread's event dispatcher. Suits TSocketConnection::SetWaitStrategy.
KVL_PLATFORM_UI_EXPORT void WaitPumpingPaint(const std::function<bool()>& done);

// True while WaitPumpingPaint waits.
KVL_PLATFORM_UI_EXPORT bool Waiting();

} // namespace ui
} // namespace kvl
