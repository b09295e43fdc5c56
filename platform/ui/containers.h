#pragma once

#include "platform/ui/control.h"
#include "platform/ui/platform_ui_export.h"

#include <QScrollArea>
#include <QTabWidget>

namespace kvl {

class TTabSheet;

// Pages with tabs; each page is a TTabSheet.
class KVL_PLATFORM_UI_EXPORT TPageControl : public QTabWidget, public TControl {
    Q_OBJECT
public:
    explicit TPageControl(QWidget* parent = nullptr);

    TTabSheet* AddPage(const QString& caption); // owned by the page control
    TTabSheet* Page(int index) const;

    TNotifyEvent OnChange;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// One page of a page control; a container for controls.
class KVL_PLATFORM_UI_EXPORT TTabSheet : public QWidget, public TControl {
    Q_OBJECT
public:
    explicit TTabSheet(QWidget* parent = nullptr);

    QString Caption() const;
    void SetCaption(const QString& caption);
    TPageControl* PageControl() const;
};

// A container that scrolls what it holds. Controls go on Content().
class KVL_PLATFORM_UI_EXPORT TScrollBox : public QScrollArea, public TControl {
    Q_OBJECT
public:
    explicit TScrollBox(QWidget* parent = nullptr);
    QWidget* Content() const noexcept { return m_content; }

private:
    QWidget* m_content;
};

} // namespace kvl
