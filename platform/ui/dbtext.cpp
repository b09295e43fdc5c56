#include "platform/ui/dbtext.h"

#include "platform/data/dataset.h"
#include "platform/data/datasource.h"
#include "platform/data/field.h"
#include "platform/ui/accessible.h"

#include <QAccessible>
#include <exception>

namespace kvl {

namespace ui {

class TextLink : public TDataLink {
public:
    explicit TextLink(TDBText& text) : m_text(text) {}
    void ActiveChanged() override { m_text.Refresh(); }
    void StateChanged() override { m_text.Refresh(); }
    void DataSetChanged() override { m_text.Refresh(); }
    void DataSetScrolled() override { m_text.Refresh(); }
    void RecordChanged(TField*) override { m_text.Refresh(); }
    void RowRemoved(int) override { m_text.Refresh(); }

private:
    TDBText& m_text;
};

} // namespace ui

TDBText::TDBText(QWidget* parent)
    : QLabel(parent), TControl(this), m_link(std::make_unique<ui::TextLink>(*this))
{
    ui::InstallAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
    setTextFormat(Qt::PlainText);
}

TDBText::~TDBText() = default;

TDataSource* TDBText::DataSource() const
{
    return m_link->DataSource();
}

void TDBText::SetDataSource(TDataSource* source)
{
    if (TDataSource* old = DataSource()) {
        old->RemoveLink(m_link.get());
    }
    if (source) {
        source->AddLink(m_link.get());
    }
    Refresh();
}

void TDBText::SetDataField(const QString& fieldName)
{
    m_dataField = fieldName;
    Refresh();
}

TField* TDBText::Field() const
{
    const TDataSource* source = DataSource();
    const TDataSet* dataSet = source ? source->DataSet() : nullptr;
    return dataSet && !m_dataField.isEmpty() ? dataSet->FindField(m_dataField) : nullptr;
}

void TDBText::SetFont(const TFont& font)
{
    m_font = font;
    ApplyFont(*this, font);
}

void TDBText::Refresh()
{
    QString shown;
    const TField* field = Field();
    if (field && field->DataSet().Active()) {
        try {
            shown = field->DisplayText();
        } catch (const std::exception&) {
            // A failing get-text shows nothing here; the same handler reports
            // its failure where the user acts (the grid's editor, a post).
            shown.clear();
        }
    }
    if (shown != text()) {
        const QString before = text();
        setText(shown);
        // A screen reader reads the new text, not only the name.
        if (QAccessible::isActive()) {
            QAccessibleTextUpdateEvent event(this, 0, before, shown);
            QAccessible::updateAccessibility(&event);
        }
    }
}

} // namespace kvl
