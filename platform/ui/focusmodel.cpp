#include "platform/ui/focusmodel.h"

#include "platform/ui/control.h"
#include "platform/ui/form.h"
#include "platform/ui/guard.h"

namespace kvl::ui {

namespace {

TControl* controlOf(const QPointer<QWidget>& widget)
{
    return widget ? dynamic_cast<TControl*>(widget.data()) : nullptr;
}

// Moves that keep sending the focus elsewhere end after this many rounds.
constexpr int kMaxRounds = 32;

} // namespace

TControl* FocusModel::Position() const
{
    return controlOf(m_position);
}

TControl* FocusModel::FocusedControl() const
{
    return controlOf(m_focused);
}

TControl* FocusModel::wanted() const
{
    return controlOf(m_wanted);
}

void FocusModel::setPosition(TControl* control)
{
    m_position = control ? control->Widget() : nullptr;
}

std::vector<TControl*> FocusModel::Chain(TControl* control)
{
    std::vector<TControl*> chain;
    for (TControl* c = control; c; c = c->ParentControl())
        chain.push_back(c);
    return chain;
}

void FocusModel::FocusArrived(TControl* control)
{
    ++m_arrivals;
    m_wanted = control ? control->Widget() : nullptr;
    if (control)
        m_focused = control->Widget();
    if (m_moving)
        return; // the move in progress sees it after its current step
    m_moving = true;
    for (int round = 0; round < kMaxRounds; ++round) {
        TControl* target = wanted();
        if (target == Position())
            break;
        runMove(target);
        // Stopped or done: only a focus that went elsewhere meanwhile makes a new move.
        if (wanted() == target)
            break;
    }
    m_moving = false;
}

bool FocusModel::step(TControl* control, bool enter)
{
    return Guard([&] {
        if (enter)
            control->DoEnter();
        else
            control->DoExit();
    });
}

bool FocusModel::runMove(TControl* target)
{
    const std::vector<TControl*> from = Chain(Position());
    const std::vector<TControl*> to = Chain(target);
    std::size_t common = 0;
    while (common < from.size() && common < to.size() &&
           from[from.size() - 1 - common] == to[to.size() - 1 - common])
        ++common;

    std::vector<QPointer<QWidget>> exits, enters;
    for (std::size_t i = 0; i + common < from.size(); ++i)
        exits.emplace_back(from[i]->Widget());
    for (std::size_t j = to.size() - common; j-- > 0;)
        enters.emplace_back(to[j]->Widget());

    for (const QPointer<QWidget>& widget : exits) {
        TControl* control = controlOf(widget);
        if (!control)
            continue; // gone meanwhile
        // As its exit starts, the control counts as left.
        setPosition(control->ParentControl());
        if (!step(control, false) || wanted() != target)
            return false;
    }
    for (const QPointer<QWidget>& widget : enters) {
        TControl* control = controlOf(widget);
        if (!control)
            return false;
        setPosition(control);
        if (!step(control, true) || wanted() != target)
            return false;
    }
    return true;
}

void FocusModel::Forget(TControl* control)
{
    QWidget* widget = control->Widget();
    if (m_position == widget)
        setPosition(control->ParentControl());
    if (m_focused == widget)
        m_focused = nullptr;
    if (m_wanted == widget)
        m_wanted = control->ParentControl() ? control->ParentControl()->Widget() : nullptr;
}

} // namespace kvl::ui
