#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QTimer;

namespace kvl {

// A small frameless window over the main form with an animation and a text,
// shown while a synchronous call waits. It takes no input and no focus.
class KVL_PLATFORM_UI_EXPORT TBusyIndicator : public QWidget {
    Q_OBJECT
public:
    // Kinds of animation: 0 loading, 1 refreshing, others a plain spinner.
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

// Shows a busy indicator for a scope and closes it on every path. Scopes do
// not nest: an inner scope while one is shown keeps the outer one.
class KVL_PLATFORM_UI_EXPORT BusyScope {
public:
    explicit BusyScope(int kind = 0, const QString& text = QString());
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

    static bool Active();

private:
    QPointer<TBusyIndicator> m_indicator;
};

namespace ui {

// Waits until done() is true, keeping windows painted and the busy indicator
// animated. No user input is handled: keys and clicks stay queued in the
// window system until the wait is over. No screen logic runs: ticks of timers
// (QTimer) other than the busy indicator's are held back, so a timer fires on
// its next tick after the wait, and a request to close a window is refused.
// For its first 100 ms it only watches done(), running no event at all: a
// call that answers by then leaves its repaints to the event loop, once.
// Then it sleeps in the event loop: whoever makes done() true must wake the
// thread's event dispatcher. Suits TSocketConnection::SetWaitStrategy.
KVL_PLATFORM_UI_EXPORT void WaitPumpingPaint(const std::function<bool()>& done);

// True while WaitPumpingPaint waits.
KVL_PLATFORM_UI_EXPORT bool Waiting();

} // namespace ui
} // namespace kvl
