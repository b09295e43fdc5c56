#include "platform/ui/edit.h"

#include "platform/ui/guard.h"

namespace kvl {

TEdit::TEdit(QWidget* parent) : QLineEdit(parent), TControl(this)
{
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QLineEdit::textChanged, this, [this](const QString&) {
        if (!m_settingText)
            ui::Guard([this] { DoChange(); });
    });
}

QString TEdit::Text() const
{
    return text();
}

void TEdit::SetText(const QString& text)
{
    ReplaceText(text);
}

void TEdit::SetMaxLength(int length)
{
    m_maxLength = std::max(0, length);
    setMaxLength(m_maxLength > 0 ? m_maxLength : 32767);
}

void TEdit::DoChange()
{
    if (OnChange)
        OnChange(this);
}

void TEdit::ReplaceText(const QString& shown)
{
    if (shown == text())
        return;
    m_settingText = true;
    setText(shown);
    m_settingText = false;
    DoChange();
}

} // namespace kvl
