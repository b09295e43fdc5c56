/*
 * Draws a framed panel with an optional caption centred over it. The setters only change state;
 * the caption reaches the screen in paintEvent.
 */
#include "platform/ui/panel.h"

#include <QPainter>

namespace kvl {

TPanel::TPanel(QWidget* parent) : QFrame(parent), TControl(this)
{
    setFocusPolicy(Qt::NoFocus);
    SetBevelOuter(TBevelCut::bvRaised);
}

void TPanel::SetCaption(const QString& caption)
{
    m_caption = caption;
    if (accessibleName().isEmpty() || accessibleName() == m_caption)
        setAccessibleName(caption);
    update();
}

void TPanel::SetBevelOuter(TBevelCut bevel)
{
    switch (bevel) {
    case TBevelCut::bvNone:
        setFrameStyle(QFrame::NoFrame);
        break;
    case TBevelCut::bvLowered:
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        break;
    case TBevelCut::bvRaised:
        setFrameStyle(QFrame::Panel | QFrame::Raised);
        break;
    }
    setLineWidth(1);
}

void TPanel::paintEvent(QPaintEvent* event)
{
    // The frame goes first, so the caption lies on top of it; contentsRect() leaves the frame's
    // width out of the centring.
    QFrame::paintEvent(event);
    if (m_caption.isEmpty())
        return;
    QPainter painter(this);
    painter.drawText(contentsRect(), Qt::AlignCenter, m_caption);
}

} // namespace kvl
