/*
 * Answers Qt's accessibility queries about data-aware texts and page control tab bars with
 * interfaces of its own. InstallAccessibleInterfaces registers factory, which Qt then asks for an
 * interface by class name and object; a nullptr leaves the widget to Qt. The bar's interface makes
 * one interface per tab when that tab is first asked for, registers it with QAccessible and keeps
 * the id in m_tabs until its own destructor deletes it. Names, states and rectangles are read from
 * the live widgets at each query, so no change has to be passed on.
 */
#include "platform/ui/accessible.h"

#include "platform/ui/containers.h"
#include "platform/ui/dbtext.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QTabBar>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

namespace kvl::ui {

namespace {

// A read-only text: its name is the control's name ("Nome"), its text what
// it shows ("Carnes Bovinas").
class DBTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit DBTextAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The result travels as void*, so the cast must come first: it moves the pointer to the
        // second base class, whose address differs from that of this. Without this override Qt
        // would not find the text functions below.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        // A control without an accessible name is announced by its shown text, so it is not left
        // nameless.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return shown();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }

    // QAccessibleTextInterface
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // A negative endOffset means up to the end, and both offsets are clamped, so mid never gets a
    // range outside the text. With "Carnes Bovinas" (14 characters), text(7, -1) takes 7 to 14 and
    // gives "Bovinas"; text(10, 4) raises the end to 10 and gives an empty string.
    QString text(int startOffset, int endOffset) const override
    {
        const QString all = shown();
        const int start = std::clamp(startOffset, 0, int(all.size()));
        const int end = endOffset < 0 ? int(all.size()) : std::clamp(endOffset, start, int(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return int(shown().size()); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    // The cast is unchecked: it relies on factory making this interface only for the class name
    // kvl::TDBText.
    QString shown() const { return static_cast<const TDBText*>(widget())->text(); }
};

// One tab of a page control's tab bar.
class PageTabAccessible : public QAccessibleInterface {
public:
    PageTabAccessible(QTabBar* bar, int index) : m_bar(bar), m_index(index) {}

    // The QPointer turns null when the bar is destroyed, and the index can pass the end when tabs
    // are removed: with three tabs cut to two, the interface for index 2 becomes invalid. The
    // index is a position, not a tab's identity, so after a removal or a move it describes
    // whichever tab now stands there.
    bool isValid() const override { return m_bar && m_index < m_bar->count(); }
    // A tab is no QObject, so Qt cannot look this interface up through an object; the bar finds it
    // by its registered id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_bar ? m_bar->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override
    {
        return m_bar ? QAccessible::queryAccessibleInterface(m_bar.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name:
            // The ampersand marks the shortcut letter and is not to be read aloud: "&Geral" is
            // given as "Geral".
            return QString(m_bar->tabText(m_index)).remove(QLatin1Char('&'));
        case QAccessible::Description:
            return m_bar->tabToolTip(m_index);
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid() || !m_bar->isVisible())
            return QRect();
        // tabRect is relative to the bar, while accessibility clients expect screen coordinates;
        // only the corner needs mapping, the size stays.
        const QRect r = m_bar->tabRect(m_index);
        return QRect(m_bar->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        // Must come before the reads below, which use m_bar without checking it.
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const bool current = m_index == m_bar->currentIndex();
        s.invisible = !m_bar->isVisible() || !m_bar->isTabVisible(m_index);
        s.disabled = !m_bar->isEnabled() || !m_bar->isTabEnabled(m_index);
        s.focusable = m_bar->focusPolicy() != Qt::NoFocus;
        s.selectable = true;
        s.selected = current;
        // Focused only while the tab bar itself has the focus.
        s.focused = current && m_bar->hasFocus();
        return s;
    }

private:
    QPointer<QTabBar> m_bar;
    int m_index;
};

// A page control's tab bar: its tabs as children, each reporting the focus
// only while the bar has it.
class PageTabBarAccessible : public QAccessibleWidget {
public:
    explicit PageTabBarAccessible(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
    ~PageTabBarAccessible() override
    {
        // The tab interfaces belong to no QObject whose end would remove them, so they are deleted
        // here by id. A zero id is a tab nobody asked for.
        for (const QAccessible::Id id : m_tabs)
            if (id)
                QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return bar()->count(); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= bar()->count())
            return nullptr;
        // The list grows only as far as the index asked for, with 0 for tabs not yet made: a first
        // child(3) gives four entries and registers just the last. It does not shrink with the
        // bar; the check against count() hides surplus entries, and they serve again if tabs are
        // added.
        if (int(m_tabs.size()) <= index)
            m_tabs.resize(index + 1, 0);
        if (!m_tabs[index])
            m_tabs[index] = QAccessible::registerAccessibleInterface(new PageTabAccessible(bar(), index));
        return QAccessible::accessibleInterface(m_tabs[index]);
    }
    // Compares only with interfaces already handed out by child(); a pointer from elsewhere gives
    // -1.
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        for (int i = 0; i < int(m_tabs.size()); ++i)
            if (m_tabs[i] && QAccessible::accessibleInterface(m_tabs[i]) == child)
                return i;
        return -1;
    }
    QAccessibleInterface* focusChild() const override
    {
        // currentIndex() is -1 for a bar without tabs, which then has no focused child even when
        // it holds the focus itself.
        return bar()->hasFocus() && bar()->currentIndex() >= 0 ? child(bar()->currentIndex()) : nullptr;
    }

private:
    QTabBar* bar() const { return static_cast<QTabBar*>(widget()); }
    mutable std::vector<QAccessible::Id> m_tabs;
};

QAccessibleInterface* factory(const QString& className, QObject* object)
{
    // The static_cast below is valid only for widgets, and Qt also asks about other objects.
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("kvl::TDBText"))
        return new DBTextAccessible(widget);
    // Only a bar directly inside a page control is taken over; other tab bars keep Qt's interface.
    if (className == QLatin1String("QTabBar") && qobject_cast<TPageControl*>(widget->parentWidget()))
        return new PageTabBarAccessible(static_cast<QTabBar*>(widget));
    return nullptr;
}

} // namespace

void InstallAccessibleInterfaces()
{
    // The initialiser of a static local runs once, so repeated calls register the factory a single
    // time.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

} // namespace kvl::ui
