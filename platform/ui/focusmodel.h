#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QPointer>
#include <QWidget>
#include <vector>

namespace kvl {

class TControl;
class TForm;

namespace ui {

// The form-local focus model. The form remembers where the focus is (a
// control, or the form itself). When the focus reaches another control of the
// form, the move runs, from the remembered control to the new one:
//   - exit steps from the old control outward, up to (not including) the
//     container both share;
//   - then enter steps from the outermost container below the shared one
//     inward, down to the new control.
// As an exit step starts, its control counts as left: the model then stands
// at the next container out. When a step fails, or the focus went elsewhere
// while it ran (it put the focus back on its control), the move stops there:
// no later step of it runs. A failure goes to the application's failure
// handling; a focus that went elsewhere is then a new move from where the
// model stands. So a field whose exit fails and puts the focus back on itself
// runs its own enter step again, but not its container's, which it never left.
//
// Focus that goes to another window (a dialog, a message box, another MDI
// child) changes nothing here; when it comes back, the move is worked out
// from the remembered control. When the focus comes back to the control a
// move in progress is heading for (a dialog opened by an exit step closed),
// that move goes on: no step runs twice.
class KVL_PLATFORM_UI_EXPORT FocusModel {
public:
    explicit FocusModel(TForm& form) : m_form(form) {}
    FocusModel(const FocusModel&) = delete;
    FocusModel& operator=(const FocusModel&) = delete;

    // The control the model stands at (nullptr: the form itself).
    TControl* Position() const;
    // The control that last held the focus in the form.
    TControl* FocusedControl() const;
    bool Moving() const noexcept { return m_moving; }
    // Counts the arrivals heard; tells whether Qt reported a focus change.
    unsigned Arrivals() const noexcept { return m_arrivals; }

    // The focus is now at control (nullptr: a widget of the form outside any
    // control). Runs the move, or, during a move, redirects it.
    void FocusArrived(TControl* control);

    // Forgets a control that goes away.
    void Forget(TControl* control);

    // The controls from control outward to the form: control, its container, ...
    static std::vector<TControl*> Chain(TControl* control);

private:
    // Runs the steps from the position towards target; true when it got there.
    bool runMove(TControl* target);
    bool step(TControl* control, bool enter);
    TControl* wanted() const;
    void setPosition(TControl* control);

    TForm& m_form;
    QPointer<QWidget> m_position; // widget of the control the model stands at; null: the form
    QPointer<QWidget> m_focused;  // widget of the control last focused
    QPointer<QWidget> m_wanted;   // widget of the control the focus is heading for; null: the form
    bool m_moving = false;
    unsigned m_arrivals = 0;
};

} // namespace ui
} // namespace kvl
