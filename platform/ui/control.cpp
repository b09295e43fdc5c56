/*
 * Lays out aligned controls inside their container and gives Qt widgets the colour, visibility,
 * tab order and focus behaviour that forms expect. Aligning a control puts one event filter on its
 * parent, which repeats the layout on resize, show and layout requests; changes of size or
 * visibility repeat it directly. Focus moves go through Qt first and are then made known to the
 * form's focus model, which is found by walking up the parents.
 */
#include "platform/ui/control.h"

#include "platform/data/field.h"
#include "platform/ui/form.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <algorithm>

namespace kvl {

// Lays out a container's aligned controls whenever the container changes size.
class ControlAlignment : public QObject {
public:
    explicit ControlAlignment(QWidget* container) : QObject(container)
    {
        // As a child of the container the filter is deleted with it, and Ensure() can find it
        // among the children and keep to one per container.
        container->installEventFilter(this);
    }

    static void Ensure(QWidget* container)
    {
        for (QObject* child : container->children())
            if (dynamic_cast<ControlAlignment*>(child))
                return;
        new ControlAlignment(container);
    }

    // Each pass cuts a strip off rest and leaves the remainder to the next. In a 200x100
    // container, a top control 20 high gets 200x20, a left one 50 wide then gets 50x80 at (0, 20),
    // and the client gets 150x80 at (50, 20).
    static void Realign(QWidget* container)
    {
        std::vector<TControl*> aligned;
        for (QObject* child : container->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            // isHidden() is false for a control that merely waits for its container to be shown,
            // so it is placed in advance; a hidden one gives up its space.
            if (!widget || widget->isWindow() || widget->isHidden())
                continue;
            auto* control = dynamic_cast<TControl*>(widget);
            if (control && control->m_align != TAlign::alNone)
                aligned.push_back(control);
        }
        std::stable_sort(aligned.begin(), aligned.end(),
                         [](const TControl* a, const TControl* b) { return a->m_alignSeq < b->m_alignSeq; });
        QRect rest = container->contentsRect();
        // Edges first, in the order top, bottom, left, right; the client last.
        for (TAlign pass :
             {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
            for (TControl* control : aligned) {
                if (control->m_align != pass)
                    continue;
                QWidget* w = control->Widget();
                switch (pass) {
                case TAlign::alTop:
                    w->setGeometry(rest.left(), rest.top(), rest.width(), w->height());
                    rest.setTop(rest.top() + w->height());
                    break;
                case TAlign::alBottom:
                    // QRect::bottom() is top + height - 1, hence the + 1: with rest from 0 to 99,
                    // a control 20 high goes to y = 80 and rest then ends at 79.
                    w->setGeometry(rest.left(), rest.bottom() + 1 - w->height(), rest.width(), w->height());
                    rest.setBottom(rest.bottom() - w->height());
                    break;
                case TAlign::alLeft:
                    w->setGeometry(rest.left(), rest.top(), w->width(), rest.height());
                    rest.setLeft(rest.left() + w->width());
                    break;
                case TAlign::alRight:
                    w->setGeometry(rest.right() + 1 - w->width(), rest.top(), w->width(), rest.height());
                    rest.setRight(rest.right() - w->width());
                    break;
                case TAlign::alClient:
                    // The edges may take more than the container has, so the size is held at 0 or
                    // above. Nothing is cut from rest here: several client controls share one
                    // rectangle.
                    w->setGeometry(rest.left(), rest.top(), std::max(0, rest.width()),
                                   std::max(0, rest.height()));
                    break;
                case TAlign::alNone:
                    break;
                }
            }
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::LayoutRequest:
            Realign(static_cast<QWidget*>(watched));
            break;
        default:
            break;
        }
        // The event is not consumed, so the container still handles it.
        return false;
    }
};

namespace {
int g_alignSeq = 0;
}

TControl::TControl(QWidget* self) : m_self(self) {}

TControl::~TControl()
{
    // In a class that lists TControl after its Qt base, this runs before the widget part is
    // destroyed, so the parent chain can still be walked.
    if (TForm* form = Form())
        form->Focus().Forget(this);
}

QString TControl::Name() const
{
    return m_self->objectName();
}

void TControl::SetName(const QString& name)
{
    m_self->setObjectName(name);
}

void TControl::DoEnter()
{
    if (OnEnter)
        OnEnter(m_self);
}

void TControl::DoExit()
{
    if (OnExit)
        OnExit(m_self);
}

void TControl::realignParent() const
{
    if (m_align == TAlign::alNone)
        return;
    if (QWidget* parent = m_self->parentWidget())
        ControlAlignment::Realign(parent);
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    // For an aligned control the realign that follows overrides most of this; with alTop only the
    // height lasts.
    m_self->setGeometry(Scaled(left), Scaled(top), Scaled(width), Scaled(height));
    realignParent();
}

void TControl::SetWidth(int width)
{
    m_self->resize(Scaled(width), m_self->height());
    realignParent();
}

void TControl::SetHeight(int height)
{
    m_self->resize(m_self->width(), Scaled(height));
    realignParent();
}

void TControl::SetAlign(TAlign align)
{
    m_align = align;
    // Each call takes a new number, even for the same alignment, so the control moves behind its
    // siblings on that edge.
    m_alignSeq = ++g_alignSeq;
    if (QWidget* parent = m_self->parentWidget()) {
        ControlAlignment::Ensure(parent);
        ControlAlignment::Realign(parent);
    }
}

bool TControl::Enabled() const
{
    return m_self->isEnabled();
}

void TControl::SetEnabled(bool enabled)
{
    m_self->setEnabled(enabled);
}

bool TControl::Visible() const
{
    // Tells the control's own state: it stays true while only a parent is hidden.
    return !m_self->isHidden();
}

void TControl::SetVisible(bool visible)
{
    m_self->setVisible(visible);
    if (m_align != TAlign::alNone)
        if (QWidget* parent = m_self->parentWidget())
            ControlAlignment::Realign(parent);
}

void TControl::SetColor(TColor color)
{
    m_color = color;
    ApplyColor();
}

void TControl::ApplyColor()
{
    QPalette palette = m_self->palette();
    const QPalette::ColorRole role = ColorRole();
    // A set colour is resolved against the parent's palette, while the default comes from the
    // application's.
    const QPalette base =
        m_self->parentWidget() ? m_self->parentWidget()->palette() : QApplication::palette(m_self);
    palette.setColor(role,
                     m_color.IsDefault() ? QApplication::palette(m_self).color(role) : m_color.Resolve(base));
    m_self->setPalette(palette);
    // Qt does not fill a child's Window background by itself; with the default colour the parent
    // shows through.
    if (role == QPalette::Window)
        m_self->setAutoFillBackground(!m_color.IsDefault());
}

QString TControl::Hint() const
{
    return m_self->toolTip();
}

void TControl::SetHint(const QString& hint)
{
    m_self->setToolTip(hint);
}

void TControl::SetTabOrder(int order)
{
    m_tabOrder = order;
    if (TForm* form = Form())
        form->UpdateTabOrder();
}

void TControl::SetAccessibleName(const QString& name)
{
    m_self->setAccessibleName(name);
}

QWidget* TControl::FocusWidget() const
{
    if (m_self->focusPolicy() != Qt::NoFocus || m_self->focusProxy())
        return m_self;
    // A container: the first widget inside it in Tab order that takes the focus.
    for (QWidget* w = m_self->nextInFocusChain(); w && w != m_self; w = w->nextInFocusChain()) {
        // The focus chain is a ring through the whole window, so widgets outside the container are
        // passed over and the walk ends back at m_self. isVisibleTo() ignores whether the
        // container itself is shown.
        if (m_self->isAncestorOf(w) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            w->isVisibleTo(m_self) && !w->focusProxy())
            return w;
    }
    return nullptr;
}

bool TControl::CanFocus() const
{
    return m_self->isEnabled() && m_self->isVisible() && FocusWidget();
}

bool TControl::Focused() const
{
    // Each window remembers its focus widget, so this can be true while another window is active.
    const QWidget* focus = m_self->window()->focusWidget();
    return focus && (focus == m_self || m_self->isAncestorOf(focus));
}

void TControl::SetFocus()
{
    if (!m_self->isEnabled())
        return;
    QWidget* target = FocusWidget();
    if (!target)
        return;
    TForm* form = Form();
    // An unchanged count after setFocus() means the model heard nothing, so the arrival is
    // reported below; a changed one means the steps have already run.
    const unsigned heard = form ? form->Focus().Arrivals() : 0;
    target->setFocus(Qt::OtherFocusReason);
    // While the window is not the active one Qt only remembers the focus; the
    // model hears of it at once all the same. When Qt delivers the focus
    // later, nothing moves twice.
    if (form && form->Focus().Arrivals() == heard && target->isVisible())
        form->Focus().FocusArrived(FromWidget(target));
}

TForm* TControl::Form() const
{
    for (QWidget* w = m_self->parentWidget(); w; w = w->parentWidget()) {
        if (auto* form = qobject_cast<TForm*>(w))
            return form;
        if (w->isWindow())
            return nullptr;
    }
    return nullptr;
}

TControl* TControl::ParentControl() const
{
    for (QWidget* w = m_self->parentWidget(); w; w = w->parentWidget()) {
        if (qobject_cast<TForm*>(w) || w->isWindow())
            return nullptr;
        if (auto* control = dynamic_cast<TControl*>(w))
            return control;
    }
    return nullptr;
}

TControl* TControl::FromWidget(const QWidget* widget)
{
    for (auto* w = const_cast<QWidget*>(widget); w; w = w->parentWidget()) {
        if (qobject_cast<TForm*>(w))
            return nullptr;
        // Tested before the window check, so a window that is itself a control is still found.
        if (auto* control = dynamic_cast<TControl*>(w))
            return control;
        if (w->isWindow())
            return nullptr;
    }
    return nullptr;
}

namespace ui {

void BindFocusControl(TField& field, TControl& control, std::function<void(TField&)> beforeFocus)
{
    QPointer<QWidget> widget = control.Widget();
    // The field may outlive the control, so the hook holds a QPointer. It is tested again after
    // beforeFocus, which could delete the widget.
    field.FocusControlHook = [widget, beforeFocus = std::move(beforeFocus)](TField& f) {
        if (!widget)
            return;
        if (beforeFocus)
            beforeFocus(f);
        if (widget)
            if (auto* c = dynamic_cast<TControl*>(widget.data()))
                c->SetFocus();
    };
}

} // namespace ui
} // namespace kvl
