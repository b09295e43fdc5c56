#include "platform/ui/busyindicator.h"

#include "platform/ui/application.h"
#include "platform/ui/form.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <cmath>
#include <optional>

namespace kvl {

namespace {

Q_LOGGING_CATEGORY(lcBusy, "kvl.ui.busy", QtWarningMsg)

QPointer<TBusyIndicator> g_current;
bool g_waiting = false;

constexpr int kFrames = 12;
constexpr int kTickMs = 80;
constexpr qint64 kPlainWaitMs = 100; // below what a user sees as a window not painting
constexpr qint64 kSpinNs = 1000000;  // a loopback call's answer, caught without a sleep's delay

QWidget* ownerWindow(QWidget* owner)
{
    if (owner)
        return owner->window();
    if (TApplication* app = TApplication::Instance())
        if (app->MainForm())
            return app->MainForm();
    return QApplication::activeWindow();
}

// What shows now: the window is kept after a Hide, to be shown again by the
// next Show of the same kind and owner; making and dropping a window at
// every server call costs more than some calls.
struct Shown {
    QPointer<TBusyIndicator> indicator;
    int kind = -1;
    std::optional<TCursorScope> cursor;
};

Shown& shown()
{
    static Shown state;
    return state;
}

} // namespace

QString BusyText(int kind)
{
    switch (kind) {
    case kBusyLoadingDiscounts:
        return QStringLiteral("Carregando descontos do cliente...");
    case kBusyServer:
        return QStringLiteral("Consultando o servidor...");
    case kBusyProducts:
        return QStringLiteral("Buscando produtos...");
    default:
        return QStringLiteral("Aguarde...");
    }
}

TBusyIndicator::TBusyIndicator(int kind, const QString& text, QWidget* owner)
    // A tool tip's window: no platform activates it on show (offscreen does
    // activate a tool window), so the frame keeps its activation and its
    // focus, and no enter step runs behind a server call.
    : QWidget(ownerWindow(owner), Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                                      Qt::WindowTransparentForInput | Qt::WindowStaysOnTopHint),
      m_kind(kind), m_text(text.isEmpty() ? BusyText(kind) : text), m_timer(new QTimer(this)),
      m_activeBefore(QApplication::activeWindow())
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(m_text);
    setFixedSize(Scaled(260), Scaled(90));
    m_timer->setInterval(kTickMs);
    connect(m_timer, &QTimer::timeout, this, &TBusyIndicator::tick);
    g_current = this;
}

TBusyIndicator::~TBusyIndicator()
{
    hide();
}

void TBusyIndicator::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
    // Some platforms (offscreen, a bare X server) activate every window
    // shown, this one included, and leave no window active once it goes: the
    // frame would stay inactive and the keyboard would reach nothing.
    QWidget* active = QApplication::activeWindow();
    if (m_activeBefore && m_activeBefore->isVisible() && (!active || active == this) &&
        !QApplication::activeModalWidget())
        m_activeBefore->activateWindow();
}

TBusyIndicator* TBusyIndicator::Current()
{
    return g_current.data();
}

void TBusyIndicator::Dismiss()
{
    hide();
    if (g_current == this)
        g_current = nullptr;
}

void TBusyIndicator::tick()
{
    m_frame = (m_frame + 1) % kFrames;
    update();
}

void TBusyIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    g_current = this;
    if (QWidget* active = QApplication::activeWindow(); active != this)
        m_activeBefore = active;
    if (QWidget* owner = parentWidget()) {
        const QRect area = owner->geometry();
        move(area.center() - rect().center());
    }
    m_timer->start();
}

void TBusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    painter.fillRect(rect(), pal.color(QPalette::Window));
    painter.setPen(pal.color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));

    // A ring of dots, the brightest one going round.
    const QPointF centre(height() / 2.0, height() / 2.0);
    const double radius = height() * 0.28;
    const double dot = std::max(2.0, height() * 0.06);
    const QColor colour = pal.color(QPalette::Highlight);
    for (int i = 0; i < kFrames; ++i) {
        const double angle = 2 * M_PI * i / kFrames;
        const int age = (m_frame - i + kFrames) % kFrames;
        QColor c = colour;
        c.setAlphaF(1.0 - 0.8 * age / kFrames);
        painter.setBrush(c);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(centre + QPointF(std::cos(angle), std::sin(angle)) * radius, dot, dot);
    }
    painter.setPen(pal.color(QPalette::WindowText));
    painter.drawText(QRect(height(), 0, width() - height() - Scaled(8), height()),
                     Qt::AlignVCenter | Qt::TextWordWrap, m_text);
}

void BusyScope::Show(int kind, QWidget* owner)
{
    Shown& state = shown();
    QWidget* window = ownerWindow(owner);
    TBusyIndicator* indicator = state.indicator.data();
    if (!indicator || indicator->Kind() != kind || indicator->parentWidget() != window) {
        delete indicator;
        indicator = new TBusyIndicator(kind, QString(), window);
        state.indicator = indicator;
    }
    if (state.kind >= 0)
        qCDebug(lcBusy) << "show kind" << kind << "in place of kind" << state.kind;
    else
        qCDebug(lcBusy) << "show kind" << kind;
    state.kind = kind;
    if (!state.cursor)
        state.cursor.emplace(crHourGlass);
    indicator->show();
    // Paint now: a database query that follows runs without pumping events.
    indicator->repaint();
}

void BusyScope::Hide()
{
    Shown& state = shown();
    if (state.kind >= 0)
        qCDebug(lcBusy) << "hide kind" << state.kind;
    if (state.indicator)
        state.indicator->Dismiss(); // kept for the next showing
    state.kind = -1;
    state.cursor.reset();
}

bool BusyScope::Active()
{
    return shown().kind >= 0;
}

int BusyScope::Kind()
{
    return shown().kind;
}

BusyScope::BusyScope(int kind, QWidget* owner) : m_owns(!Active())
{
    if (m_owns)
        Show(kind, owner);
}

BusyScope::~BusyScope()
{
    if (m_owns)
        Hide();
}

namespace ui {

namespace {

// Held for a wait: lets through what keeps the windows painted, holds back
// timer ticks that could run screen logic, and refuses window closes.
class WaitGate : public QObject {
public:
    WaitGate() { qApp->installEventFilter(this); }
    ~WaitGate() override { qApp->removeEventFilter(this); }

    bool ateTimer = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Timer: {
            TBusyIndicator* busy = TBusyIndicator::Current();
            if (busy && (watched == busy->AnimationTimer() || watched == busy))
                return false;
            const char* cls = watched->metaObject()->className();
            if (watched->inherits("QTimer") || qstrcmp(cls, "QSingleShotTimer") == 0) {
                ateTimer = true;
                return true;
            }
            return false;
        }
        case QEvent::Close:
            if (watched->isWidgetType()) {
                event->ignore();
                return true;
            }
            return false;
        default:
            return false;
        }
    }
};

} // namespace

void WaitPumpingPaint(const std::function<bool()>& done)
{
    const bool outer = !g_waiting;
    g_waiting = true;
    {
        // Most calls answer before anyone could miss a repaint: waiting
        // plainly first spares each of them a paint of every window changed
        // since the last one, which costs more than the call.
        QElapsedTimer plain;
        plain.start();
        for (unsigned spins = 0; !done(); ++spins) {
            if (spins % 64 != 0) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause(); // leaves the core to the thread doing the I/O
#endif
                continue;
            }
            const qint64 elapsed = plain.nsecsElapsed();
            if (elapsed >= kPlainWaitMs * 1000000)
                break;
            if (elapsed >= kSpinNs)
                QThread::usleep(100);
        }
        WaitGate gate;
        while (!done()) {
            gate.ateTimer = false;
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                            QEventLoop::WaitForMoreEvents);
            // A held-back timer that is due at once would wake the loop again
            // and again; give the call a moment instead.
            if (gate.ateTimer && !done())
                QThread::msleep(5);
        }
    }
    if (outer)
        g_waiting = false;
}

bool Waiting()
{
    return g_waiting;
}

} // namespace ui
} // namespace kvl
