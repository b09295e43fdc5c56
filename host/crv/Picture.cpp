/*
 * Reduces a dotted picture to a list of level widths once, in the constructor, and answers the
 * mask and the code check from that list. An empty list marks the picture invalid: the mask is
 * then empty and no code fits.
 */
#include "host/crv/Picture.h"

#include <QStringList>

namespace crv {

namespace {

// QChar::isDigit would also take the digits of other scripts.
bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

TDBPicture::TDBPicture(const QString& picture, int kind) : m_kind(kind), m_picture(picture.trimmed())
{
    if (m_picture.isEmpty())
        return;
    // Gathered in a local so that "9..99", given up at its second level, leaves m_widths empty
    // instead of holding the 1 already read.
    std::vector<int> widths;
    for (const QStringView level : QStringView(m_picture).split(u'.')) {
        if (level.isEmpty())
            return; // "9..99", ".9", "9.": no such code could be typed
        widths.push_back(int(level.size()));
    }
    m_widths = std::move(widths);
}

QString TDBPicture::EditMask() const
{
    if (!IsValid())
        return {};
    QString mask;
    for (std::size_t i = 0; i < m_widths.size(); ++i) {
        if (i > 0)
            mask += u'.';
        mask += QString(m_widths[i], u'0');
    }
    return mask + QStringLiteral(";1;_");
}

bool TDBPicture::Fits(const QString& code) const
{
    if (!IsValid())
        return false;
    const QString trimmed = code.trimmed();
    const QList<QStringView> levels = QStringView(trimmed).split(u'.');
    if (levels.size() != qsizetype(m_widths.size()))
        return false;
    for (qsizetype i = 0; i < levels.size(); ++i) {
        if (levels[i].size() != m_widths[std::size_t(i)])
            return false;
        for (QChar c : levels[i])
            if (!isAsciiDigit(c))
                return false;
    }
    return true;
}

} // namespace crv
