#pragma once

#include "platform/ui/graphics.h"
#include "platform/ui/platform_ui_export.h"

#include <QObject>
#include <QPalette>
#include <QString>
#include <functional>

class QWidget;

namespace kvl {

class TField;
class TForm;

// What every control of a form has, mixed into the Qt widget that shows it
// (TPanel is a QFrame and a TControl). The focus model works with controls: a
// widget inside a control (the grid's cell editor, a page control's tab bar)
// counts as that control; controls that hold controls are their containers.
class KVL_PLATFORM_UI_EXPORT TControl {
public:
    using TNotifyEvent = std::function<void(QObject* Sender)>;

    explicit TControl(QWidget* self);
    virtual ~TControl();
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    QWidget* Widget() const noexcept { return m_self; }
    QString Name() const;
    void SetName(const QString& name); // also the object name

    // Focus steps, run by the form's focus model (enter: outermost container
    // first; exit: innermost first). A failure passes on to the model, which
    // stops the move. Sender is the control's widget.
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;
    // A control with a step of its own (the grid posts on exit) overrides
    // these and calls the base where it wants the event to run.
    virtual void DoEnter();
    virtual void DoExit();

    // Design geometry, in pixels at 96 dpi, scaled to the screen.
    void SetBounds(int left, int top, int width, int height);
    void SetWidth(int width);
    void SetHeight(int height);
    // Aligned controls fill their container's edge (top, bottom, left,
    // right) or what is left of it (client), in the order they were aligned.
    void SetAlign(TAlign align);

    bool Enabled() const;
    virtual void SetEnabled(bool enabled);
    bool Visible() const;
    void SetVisible(bool visible);
    TColor Color() const noexcept { return m_color; }
    void SetColor(TColor color);
    QString Hint() const;
    void SetHint(const QString& hint); // the tooltip
    // Position in the container's Tab order (0 first); -1 until set.
    int TabOrder() const noexcept { return m_tabOrder; }
    void SetTabOrder(int order);
    // What a screen reader (and a real-window test) calls the control.
    void SetAccessibleName(const QString& name);
    int Tag = 0;

    bool CanFocus() const; // enabled and shown, with a widget that takes the focus
    bool Focused() const;  // the focus is in the control
    // Gives the control the focus. A control that is disabled is left alone
    // (nothing happens, nothing is raised). For a container, the first
    // control inside it in Tab order takes the focus.
    void SetFocus();

    TForm* Form() const;             // the form holding the control, if any
    TControl* ParentControl() const; // the nearest control holding this one, within its form
    // The control a widget belongs to: the widget itself or its nearest
    // control ancestor in the same window.
    static TControl* FromWidget(const QWidget* widget);

protected:
    // The palette role SetColor paints: the background of panels and labels,
    // the base of edits.
    virtual QPalette::ColorRole ColorRole() const { return QPalette::Window; }
    // The widget that takes the focus for SetFocus (nullptr: search inside).
    virtual QWidget* FocusWidget() const;
    void ApplyColor();

private:
    friend class TForm;
    friend class ControlAlignment;
    void realignParent() const;

    QWidget* m_self;
    TAlign m_align = TAlign::alNone;
    int m_alignSeq = 0;
    TColor m_color;
    int m_tabOrder = -1;
};

namespace ui {

// Binds field.FocusControl() to a control: beforeFocus runs first (the grid
// selects the field's column), then the control takes the focus. The binding
// does nothing once the control is gone.
KVL_PLATFORM_UI_EXPORT void BindFocusControl(TField& field, TControl& control,
                                             std::function<void(TField&)> beforeFocus = {});

} // namespace ui
} // namespace kvl
