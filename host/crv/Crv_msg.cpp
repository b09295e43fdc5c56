#include "host/crv/Crv_msg.h"

namespace crv {

TMessages::TMessages(QObject* owner) : QObject(owner) {}

bool TMessages::Find(const QString& key, QString* text) const
{
    // A catalogue holds a few dozen lines: a scan is cheaper than keeping an
    // index in step with a public list.
    for (const QString& line : Lines) {
        const qsizetype bar = line.indexOf(u'|');
        if (bar < 0)
            continue; // not an entry
        if (QStringView(line).first(bar).compare(key, Qt::CaseInsensitive) == 0) {
            if (text)
                *text = line.mid(bar + 1);
            return true;
        }
    }
    return false;
}

QString TMessages::Msg(const QString& key) const
{
    QString text;
    return Find(key, &text) ? text : key;
}

bool TMessages::Contains(const QString& key) const
{
    return Find(key, nullptr);
}

} // namespace crv
