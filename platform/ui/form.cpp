#include "platform/ui/form.h"

#include "platform/ui/application.h"
#include "platform/ui/control.h"
#include "platform/ui/guard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <algorithm>

namespace kvl {

namespace {

// Hands every focus change inside a form to that form's focus model. Focus
// that lands outside any form (a dialog, a message box, another program) is
// nobody's move.
class FocusTracker : public QObject {
public:
    static void Ensure()
    {
        static QPointer<FocusTracker> tracker;
        if (!tracker && qApp)
            tracker = new FocusTracker;
    }

private:
    FocusTracker() : QObject(qApp)
    {
        connect(qApp, &QApplication::focusChanged, this, [](QWidget*, QWidget* now) {
            ui::Guard([now] {
                if (!now)
                    return;
                for (QWidget* w = now; w; w = w->parentWidget()) {
                    if (auto* form = qobject_cast<TForm*>(w)) {
                        form->Focus().FocusArrived(TControl::FromWidget(now));
                        return;
                    }
                    if (w->isWindow())
                        return;
                }
            });
        });
    }
};

// Puts a container's controls into the Tab chain by their TabOrder, depth first.
void collectTabChain(QWidget* container, std::vector<QWidget*>& chain)
{
    std::vector<TControl*> controls;
    std::vector<QWidget*> stack;
    // Direct controls of the container, seen through plain widgets in between
    // (a scroll box's viewport, a page control's stack).
    std::function<void(QWidget*)> gather = [&](QWidget* parent) {
        for (QObject* child : parent->children()) {
            auto* w = qobject_cast<QWidget*>(child);
            if (!w || w->isWindow())
                continue;
            if (auto* control = dynamic_cast<TControl*>(w))
                controls.push_back(control);
            else
                gather(w);
        }
    };
    gather(container);
    std::stable_sort(controls.begin(), controls.end(), [](const TControl* a, const TControl* b) {
        const int ta = a->TabOrder() < 0 ? INT_MAX : a->TabOrder();
        const int tb = b->TabOrder() < 0 ? INT_MAX : b->TabOrder();
        return ta < tb;
    });
    for (TControl* control : controls) {
        QWidget* w = control->Widget();
        if (w->focusPolicy() != Qt::NoFocus)
            chain.push_back(w);
        collectTabChain(w, chain);
    }
}

} // namespace

TForm::TForm(QWidget* parent) : QWidget(parent), m_focus(*this)
{
    FocusTracker::Ensure();
    ApplyFont(*this, TFont());
}

TForm::~TForm() = default;

void TForm::Initialize()
{
    if (m_created)
        return;
    m_created = true;
    FormCreate(this);
}

QString TForm::Caption() const
{
    return windowTitle();
}

void TForm::SetCaption(const QString& caption)
{
    setWindowTitle(caption);
    setAccessibleName(caption);
    if (m_subWindow)
        m_subWindow->setWindowTitle(caption);
}

void TForm::SetBounds(int left, int top, int width, int height)
{
    m_designBounds = QRect(Scaled(left), Scaled(top), Scaled(width), Scaled(height));
    m_hasDesignBounds = true;
    if (m_subWindow)
        m_subWindow->setGeometry(m_designBounds);
    else if (isWindow())
        setGeometry(m_designBounds);
}

void TForm::SetClientSize(int width, int height)
{
    m_designClient = QSize(Scaled(width), Scaled(height));
    resize(m_designClient);
    FitClientSize();
}

// The toolkit's frame is not the one the outer bounds were designed for: the
// client area is what the screen's controls are laid out in, so it wins.
void TForm::FitClientSize()
{
    if (!m_subWindow || !m_designClient.isValid())
        return;
    if (QLayout* l = m_subWindow->layout())
        l->activate();
    const QSize frame = m_subWindow->size() - size();
    m_subWindow->resize(m_designClient + frame);
    if (QLayout* l = m_subWindow->layout())
        l->activate();
}

void TForm::SetColor(TColor color)
{
    m_color = color;
    QPalette p = palette();
    p.setColor(QPalette::Window, color.IsDefault() ? QApplication::palette(this).color(QPalette::Window)
                                                   : color.Resolve(QApplication::palette(this)));
    setPalette(p);
    setAutoFillBackground(!color.IsDefault());
}

void TForm::SetFont(const TFont& font)
{
    ApplyFont(*this, font);
}

QMdiSubWindow* TForm::SubWindow() const noexcept
{
    return m_subWindow.data();
}

QWidget* TForm::Window() const
{
    return m_subWindow ? static_cast<QWidget*>(m_subWindow.data()) : const_cast<TForm*>(this);
}

void TForm::Show()
{
    if (!m_subWindow) {
        TApplication* app = TApplication::Instance();
        if (TMainForm* main = app ? app->MainForm() : nullptr) {
            m_subWindow = main->AddChild(*this);
            if (m_hasDesignBounds)
                m_subWindow->setGeometry(m_designBounds);
            FitClientSize();
        }
    }
    UpdateTabOrder();
    if (m_subWindow) {
        QWidget::show();
        switch (m_pendingState) {
        case TWindowState::wsMinimized:
            m_subWindow->showMinimized();
            break;
        case TWindowState::wsMaximized:
            m_subWindow->showMaximized();
            break;
        case TWindowState::wsNormal:
            if (m_subWindow->isHidden())
                m_subWindow->show();
            break;
        }
        m_pendingState = WindowState();
        m_subWindow->raise();
        if (QMdiArea* area = m_subWindow->mdiArea())
            area->setActiveSubWindow(m_subWindow);
    } else {
        if (m_hasDesignBounds && !isVisible())
            setGeometry(m_designBounds);
        switch (m_pendingState) {
        case TWindowState::wsMinimized:
            showMinimized();
            break;
        case TWindowState::wsMaximized:
            showMaximized();
            break;
        case TWindowState::wsNormal:
            show();
            break;
        }
        raise();
        activateWindow();
    }
}

void TForm::Close()
{
    if (m_subWindow)
        m_subWindow->close();
    else
        QWidget::close();
}

void TForm::Release()
{
    if (m_released)
        return;
    m_released = true;
    Window()->deleteLater();
}

TWindowState TForm::WindowState() const
{
    const QWidget* window = m_subWindow ? static_cast<const QWidget*>(m_subWindow.data()) : this;
    if (!window->isVisible() && !m_subWindow)
        return m_pendingState;
    if (window->isMinimized())
        return TWindowState::wsMinimized;
    if (window->isMaximized())
        return TWindowState::wsMaximized;
    return TWindowState::wsNormal;
}

void TForm::SetWindowState(TWindowState state)
{
    m_pendingState = state;
    QWidget* window = m_subWindow ? static_cast<QWidget*>(m_subWindow.data()) : this;
    if (!window->isVisible())
        return;
    switch (state) {
    case TWindowState::wsNormal:
        window->showNormal();
        break;
    case TWindowState::wsMinimized:
        window->showMinimized();
        break;
    case TWindowState::wsMaximized:
        window->showMaximized();
        break;
    }
}

bool TForm::Active() const
{
    if (m_subWindow) {
        QMdiArea* area = m_subWindow->mdiArea();
        return area && area->activeSubWindow() == m_subWindow;
    }
    return isActiveWindow();
}

TControl* TForm::ActiveControl() const
{
    return m_focus.FocusedControl();
}

void TForm::UpdateTabOrder()
{
    std::vector<QWidget*> chain;
    collectTabChain(this, chain);
    for (std::size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void TForm::FormCreate(QObject*) {}
void TForm::FormActivate(QObject*) {}
void TForm::FormCloseQuery(QObject*, bool&) {}
void TForm::FormClose(QObject*, TCloseAction&) {}

void TForm::activated()
{
    ui::Guard([this] { FormActivate(this); });
}

bool TForm::runClose()
{
    bool canClose = true;
    TCloseAction action = caFree;
    const bool ok = ui::Guard([&] {
        FormCloseQuery(this, canClose);
        if (canClose)
            FormClose(this, action);
    });
    if (!ok || !canClose)
        return false;
    switch (action) {
    case caNone:
        return false;
    case caHide:
        return true;
    case caMinimize:
        if (m_subWindow)
            m_subWindow->showMinimized();
        else
            showMinimized();
        return false;
    case caFree:
        Release();
        return true;
    }
    return false;
}

void TForm::closeEvent(QCloseEvent* event)
{
    if (m_closing || m_released) {
        event->setAccepted(m_released);
        return;
    }
    m_closing = true;
    const bool close = runClose();
    m_closing = false;
    event->setAccepted(close);
}

void TForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
}

void TForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent), m_mdiArea(new QMdiArea(this))
{
    setCentralWidget(m_mdiArea);
    m_mdiArea->setAccessibleName(QStringLiteral("Área de trabalho"));
    connect(m_mdiArea, &QMdiArea::subWindowActivated, this,
            [this](QMdiSubWindow* w) { subWindowActivated(w); });
}

TMainForm::~TMainForm() = default;

QMdiSubWindow* TMainForm::AddChild(TForm& form)
{
    auto* window = m_mdiArea->addSubWindow(&form);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(form.windowTitle());
    if (form.windowIcon().cacheKey() == QApplication::windowIcon().cacheKey())
        window->setWindowIcon(windowIcon()); // the main window's, unless the form has its own
    return window;
}

std::vector<TForm*> TMainForm::MDIChildren() const
{
    std::vector<TForm*> forms;
    for (QMdiSubWindow* window : m_mdiArea->subWindowList())
        if (auto* form = qobject_cast<TForm*>(window->widget()))
            forms.push_back(form);
    return forms;
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    m_mdiArea->closeAllSubWindows();
    const auto windows = m_mdiArea->subWindowList();
    const bool refused =
        std::any_of(windows.begin(), windows.end(), [](QMdiSubWindow* w) { return w->isVisible(); });
    event->setAccepted(!refused);
}

void TMainForm::subWindowActivated(QMdiSubWindow* window)
{
    // The frame losing and regaining activation (a dialog came and went) is
    // not an activation of the child: only a change of active child is.
    if (!window)
        return;
    if (TApplication* app = TApplication::Instance(); app && app->Terminating())
        return;
    auto* form = qobject_cast<TForm*>(window->widget());
    if (!form || form == m_lastActive)
        return;
    m_lastActive = form;
    form->activated();
}

} // namespace kvl
