#pragma once

#include "platform/data/editmask.h"
#include "platform/ui/edit.h"
#include "platform/ui/platform_ui_export.h"

namespace kvl {

// An edit under an edit mask in the platform's notation (TEditMask), settable
// at any time. With a mask, the edit shows every position: literals in place,
// empty positions as the blank character; typed characters fill the slots
// that accept them, skipping literals. Text() is the value (literals kept or
// dropped as the mask says, blanks trimmed); SetText takes a value.
class KVL_PLATFORM_UI_EXPORT TMaskEdit : public TEdit {
    Q_OBJECT
public:
    explicit TMaskEdit(QWidget* parent = nullptr);

    QString EditMask() const { return m_maskText; }
    void SetEditMask(const QString& mask); // keeps the value, shown anew; OnChange when the text changes
    bool IsMasked() const noexcept { return !m_mask.IsEmpty(); }
    const TEditMask& Mask() const noexcept { return m_mask; }

    QString Text() const override;
    void SetText(const QString& text) override;
    QString EditText() const { return text(); } // as shown, literals and blanks included
    bool IsComplete() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    int nextSlot(int from) const; // first non-literal position at or after from, else -1
    int prevSlot(int before) const;
    void typeChar(QChar c);
    void clearRange(int from, int to, bool forward);
    void pasteText(const QString& text);
    void showValueAt(const QString& shown, int cursor);
    void selectForTyping();
    bool fits() const; // the shown text has one character per mask position
    void userEdited(); // Qt's own edits (context menu, drop): brought back under the mask

    QString m_maskText;
    QString m_lastShown;
    TEditMask m_mask;
};

} // namespace kvl
