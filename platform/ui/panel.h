#pragma once

#include "platform/ui/control.h"
#include "platform/ui/platform_ui_export.h"

#include <QFrame>

namespace kvl {

enum class TBevelCut { bvNone, bvLowered, bvRaised };

// A container with enter and exit steps of its own.
class KVL_PLATFORM_UI_EXPORT TPanel : public QFrame, public TControl {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr);

    QString Caption() const { return m_caption; }
    void SetCaption(const QString& caption);
    void SetBevelOuter(TBevelCut bevel);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_caption;
};

} // namespace kvl
