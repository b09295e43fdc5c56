#include "platform/ui/label.h"

namespace kvl {

TLabel::TLabel(QWidget* parent) : QLabel(parent), TControl(this)
{
    setFocusPolicy(Qt::NoFocus);
    setTextFormat(Qt::PlainText);
}

void TLabel::SetCaption(const QString& caption)
{
    // '&' marks the accelerator only when the label names a control.
    setText(caption);
    QString plain = caption;
    plain.remove(QLatin1Char('&'));
    setAccessibleName(plain);
}

void TLabel::SetFont(const TFont& font)
{
    m_font = font;
    ApplyFont(*this, font);
}

void TLabel::SetFocusControl(TControl* control)
{
    setBuddy(control ? control->Widget() : nullptr);
    setTextFormat(control ? Qt::AutoText : Qt::PlainText);
    if (control && control->Widget()->accessibleName().isEmpty())
        control->Widget()->setAccessibleName(accessibleName());
}

} // namespace kvl
