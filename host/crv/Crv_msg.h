#pragma once

#include "host/crv/crv_export.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace crv {

// A form's message catalogue: one entry a line, "Key|Text". The form fills
// Lines from its design; routines ask for texts by key.
class KVL_CRV_EXPORT TMessages : public QObject {
    Q_OBJECT
public:
    explicit TMessages(QObject* owner = nullptr);

    QStringList Lines;

    // The text behind the first vertical bar of the first line whose key equals
    // key, letter case ignored. A key the catalogue does not hold gives the key
    // itself, so a missing entry shows up as its name instead of an empty box.
    QString Msg(const QString& key) const;

    // True when some line holds key (letter case ignored).
    bool Contains(const QString& key) const;

private:
    bool Find(const QString& key, QString* text) const;
};

} // namespace crv
