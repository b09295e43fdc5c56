/*
 * Keeps a line edit's text in the shape of an edit mask, one character per mask position with the
 * literals in place. Keys, pastes and input method text are split into single characters that
 * overwrite slots, so the length stays the same. Edits that reach the text another way are
 * repaired afterwards by userEdited, with m_lastShown as the fallback. Key handling of its own
 * applies only while the text has the mask's length; otherwise the base class takes over.
 */
#include "platform/ui/maskedit.h"

#include "platform/ui/guard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>

namespace kvl {

namespace {

bool isLiteral(const TEditMask& mask, int position)
{
    return mask.Positions()[std::size_t(position)].Kind == TEditMask::Slot::Literal;
}

} // namespace

TMaskEdit::TMaskEdit(QWidget* parent) : TEdit(parent)
{
    connect(this, &QLineEdit::textEdited, this,
            [this](const QString&) { ui::Guard([this] { userEdited(); }); });
    // Only a text of the mask's length is remembered, so an edit that breaks the shape cannot
    // replace the copy userEdited falls back on.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (fits())
            m_lastShown = t;
    });
}

void TMaskEdit::SetEditMask(const QString& mask)
{
    // Read under the old mask, before m_mask changes, so that the value carries over into the new
    // layout.
    const QString value = Text();
    m_maskText = mask;
    m_mask = TEditMask(mask);
    m_lastShown.clear();
    setMaxLength(IsMasked() ? int(m_mask.Positions().size()) : (MaxLength() > 0 ? MaxLength() : 32767));
    ReplaceText(IsMasked() ? m_mask.EditText(value) : value);
    // Setting an unchanged text sends no textChanged, so the copy cleared above is filled here
    // too.
    if (fits())
        m_lastShown = text();
    selectForTyping();
}

QString TMaskEdit::Text() const
{
    if (!IsMasked())
        return text();
    try {
        return m_mask.ValueFromText(text());
    } catch (const std::exception&) {
        return text(); // a text the mask cannot hold is the value as it stands
    }
}

void TMaskEdit::SetText(const QString& value)
{
    ReplaceText(IsMasked() ? m_mask.EditText(value) : value);
    selectForTyping();
}

bool TMaskEdit::IsComplete() const
{
    return !IsMasked() || m_mask.IsComplete(text());
}

bool TMaskEdit::fits() const
{
    return IsMasked() && text().size() == qsizetype(m_mask.Positions().size());
}

int TMaskEdit::nextSlot(int from) const
{
    const int n = int(m_mask.Positions().size());
    for (int p = std::max(0, from); p < n; ++p)
        if (!isLiteral(m_mask, p))
            return p;
    return -1;
}

int TMaskEdit::prevSlot(int before) const
{
    for (int p = std::min(before, int(m_mask.Positions().size())) - 1; p >= 0; --p)
        if (!isLiteral(m_mask, p))
            return p;
    return -1;
}

void TMaskEdit::showValueAt(const QString& shown, int cursor)
{
    if (shown != text())
        setText(shown); // a typed change: the text-change slot runs OnChange, guarded
    // setText leaves the cursor at the end, so it is placed afterwards.
    setCursorPosition(std::clamp(cursor, 0, int(shown.size())));
}

void TMaskEdit::clearRange(int from, int to, bool forward)
{
    QString shown = text();
    for (int p = from; p < to; ++p)
        if (!isLiteral(m_mask, p))
            shown[p] = m_mask.Blank();
    showValueAt(shown, forward ? from : from);
}

// Overwrites the next open slot and moves the cursor to the one after it. Take slots at 0, 1, 3
// and 4 and a '/' at 2: a character typed at 1 goes into 1 and the cursor jumps to 3; one typed at
// 4 leaves it at 5, the end. A selection is blanked first and typing starts at its left edge.
void TMaskEdit::typeChar(QChar c)
{
    int pos = cursorPosition();
    QString shown = text();
    if (hasSelectedText()) {
        const int start = selectionStart();
        const int end = start + int(selectedText().size());
        for (int p = start; p < end; ++p)
            if (!isLiteral(m_mask, p))
                shown[p] = m_mask.Blank();
        pos = start;
    }
    const int n = int(m_mask.Positions().size());
    // Typing a literal where it stands steps over it.
    if (pos < n && isLiteral(m_mask, pos) && c == m_mask.Positions()[std::size_t(pos)].Literal) {
        showValueAt(shown, pos + 1);
        return;
    }
    const int slot = nextSlot(pos);
    // A refused character still blanks the selection but puts nothing in.
    if (slot < 0 || !m_mask.Accepts(slot, c)) {
        if (shown != text())
            showValueAt(shown, pos);
        return;
    }
    shown[slot] = m_mask.Cased(slot, c);
    const int next = nextSlot(slot + 1);
    showValueAt(shown, next < 0 ? slot + 1 : next);
}

// Each character passes the same checks as a typed one, so separators are optional: with digit
// slots at 0, 1, 3 and 4, both "12/34" and "1234" pasted at 0 show 12/34. A line break ends the
// paste.
void TMaskEdit::pasteText(const QString& pasted)
{
    for (QChar c : pasted) {
        if (c == u'\n' || c == u'\r')
            break;
        typeChar(c);
    }
}

void TMaskEdit::keyPressEvent(QKeyEvent* event)
{
    if (!fits() || isReadOnly()) {
        TEdit::keyPressEvent(event);
        return;
    }
    if (event == QKeySequence::Paste) {
        pasteText(QGuiApplication::clipboard()->text());
        return;
    }
    if (event == QKeySequence::Cut) {
        if (hasSelectedText()) {
            copy();
            const int start = selectionStart();
            clearRange(start, start + int(selectedText().size()), true);
        }
        return;
    }
    switch (event->key()) {
    // Literals are skipped: with a literal at 2 and the cursor at 3, slot 1 is blanked and the
    // cursor goes there.
    case Qt::Key_Backspace:
        if (hasSelectedText()) {
            const int start = selectionStart();
            clearRange(start, start + int(selectedText().size()), true);
        } else if (const int p = prevSlot(cursorPosition()); p >= 0) {
            clearRange(p, p + 1, true);
        }
        return;
    case Qt::Key_Delete:
        if (event->modifiers() & ~Qt::KeypadModifier) // Ctrl+Del and the like belong to the form
            break;
        if (hasSelectedText()) {
            const int start = selectionStart();
            clearRange(start, start + int(selectedText().size()), true);
        } else if (const int p = nextSlot(cursorPosition()); p >= 0) {
            // clearRange moves the cursor to the blanked slot, which may lie beyond a literal;
            // Delete puts it back.
            const int at = cursorPosition();
            clearRange(p, p + 1, true);
            setCursorPosition(at);
        }
        return;
    default:
        break;
    }
    const QString typed = event->text();
    const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (plain && typed.size() == 1 && typed[0].isPrint()) {
        typeChar(typed[0]);
        return;
    }
    TEdit::keyPressEvent(event);
}

void TMaskEdit::inputMethodEvent(QInputMethodEvent* event)
{
    // Text still being composed has no commit string and stays with the base class.
    if (!fits() || isReadOnly() || event->commitString().isEmpty()) {
        TEdit::inputMethodEvent(event);
        return;
    }
    pasteText(event->commitString());
    event->accept();
}

void TMaskEdit::focusInEvent(QFocusEvent* event)
{
    TEdit::focusInEvent(event);
    // After a click the cursor stays where the mouse put it.
    if (event->reason() != Qt::MouseFocusReason)
        selectForTyping();
}

void TMaskEdit::selectForTyping()
{
    // Text set while the user is in the field (an enter step setting the
    // mask, a check putting the number back) is selected whole, so that
    // typing starts at the first position instead of after the last blank.
    if (IsMasked() && hasFocus() && fits())
        selectAll();
}

void TMaskEdit::userEdited()
{
    if (!IsMasked() || fits())
        return;
    // An edit made past the keys (the context menu's paste, a drop): keep
    // what fits the mask, else the text as it was.
    QString shown = m_lastShown.isEmpty() ? m_mask.EditText(QString()) : m_lastShown;
    // The fallback is set before the try, so a text the mask refuses leaves it in shown.
    try {
        shown = m_mask.EditText(m_mask.ValueFromText(text()));
    } catch (const std::exception&) {
    }
    showValueAt(shown, cursorPosition());
}

} // namespace kvl
