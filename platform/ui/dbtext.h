#pragma once

#include "platform/ui/control.h"
#include "platform/ui/graphics.h"
#include "platform/ui/platform_ui_export.h"

#include <QLabel>
#include <memory>

namespace kvl {

class TDataSource;
class TField;

namespace ui {
class TextLink;
}

// A caption showing one field's DisplayText in the current row of a data
// source; empty while the data set is closed or the field is missing. It
// follows every move and change of the data set. A screen reader gets its
// accessible name and, through the text interface, what it shows.
class KVL_PLATFORM_UI_EXPORT TDBText : public QLabel, public TControl {
    Q_OBJECT
public:
    explicit TDBText(QWidget* parent = nullptr);
    ~TDBText() override;

    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);
    const QString& DataField() const noexcept { return m_dataField; }
    void SetDataField(const QString& fieldName);
    TField* Field() const;

    const TFont& Font() const noexcept { return m_font; }
    void SetFont(const TFont& font);

    void Refresh(); // shows the field's text anew

private:
    std::unique_ptr<ui::TextLink> m_link;
    QString m_dataField;
    TFont m_font;
};

} // namespace kvl
