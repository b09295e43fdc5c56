#include "platform/ui/label.h"

#include <algorithm>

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
    FitText();
}

void TLabel::FitText()
{
    // Labels size themselves to their text: the designed width was measured
    // with another font, and a caption cut short helps nobody.
    if (AutoSize && !text().isEmpty())
        resize(std::max(width(), sizeHint().width()), std::max(height(), sizeHint().height()));
}

void TLabel::SetFont(const TFont& font)
{
    m_font = font;
    ApplyFont(*this, font);
    FitText();
}

void TLabel::SetFocusControl(TControl* control)
{
    setBuddy(control ? control->Widget() : nullptr);
    setTextFormat(control ? Qt::AutoText : Qt::PlainText);
    if (control && control->Widget()->accessibleName().isEmpty())
        control->Widget()->setAccessibleName(accessibleName());
}

} // namespace kvl
