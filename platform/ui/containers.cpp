#include "platform/ui/containers.h"

#include "platform/ui/accessible.h"
#include "platform/ui/guard.h"

#include <QEvent>
#include <QTabBar>

namespace kvl {

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent), TControl(this)
{
    ui::InstallAccessibleInterfaces();
    // Tab goes through the pages' controls, never stops on the tabs: a tab
    // bar that is hidden (one page) would otherwise swallow the Tab key.
    setFocusPolicy(Qt::NoFocus);
    tabBar()->setFocusPolicy(Qt::NoFocus);
    connect(this, &QTabWidget::currentChanged, this, [this](int) {
        ui::Guard([this] {
            if (OnChange)
                OnChange(this);
        });
    });
    tabBar()->installEventFilter(this);
}

bool TPageControl::eventFilter(QObject* watched, QEvent* event)
{
    // The page control takes the focus through its tab bar. While the bar is
    // hidden (one page, auto-hidden) Tab would stop at it and go nowhere.
    if (watched == tabBar() &&
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        tabBar()->setFocusPolicy(event->type() == QEvent::ShowToParent ? Qt::TabFocus : Qt::NoFocus);
    return QTabWidget::eventFilter(watched, event);
}

TTabSheet* TPageControl::AddPage(const QString& caption)
{
    auto* page = new TTabSheet(this);
    addTab(page, caption);
    page->setAccessibleName(caption);
    return page;
}

TTabSheet* TPageControl::Page(int index) const
{
    return qobject_cast<TTabSheet*>(widget(index));
}

TTabSheet::TTabSheet(QWidget* parent) : QWidget(parent), TControl(this)
{
    setFocusPolicy(Qt::NoFocus);
}

TPageControl* TTabSheet::PageControl() const
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* pages = qobject_cast<TPageControl*>(w))
            return pages;
    return nullptr;
}

QString TTabSheet::Caption() const
{
    const TPageControl* pages = PageControl();
    return pages ? pages->tabText(pages->indexOf(const_cast<TTabSheet*>(this))) : accessibleName();
}

void TTabSheet::SetCaption(const QString& caption)
{
    if (TPageControl* pages = PageControl())
        pages->setTabText(pages->indexOf(this), caption);
    setAccessibleName(caption);
}

TScrollBox::TScrollBox(QWidget* parent) : QScrollArea(parent), TControl(this), m_content(new QWidget)
{
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setWidget(m_content);
}

} // namespace kvl
