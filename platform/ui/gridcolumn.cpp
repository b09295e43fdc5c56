/*
 * Keeps the settings of a grid's columns and tells the grid about each change. Setters store the
 * value first and then call Changed, so the grid already reads the new state when it reacts.
 * Fields are looked up by name at each use, which leaves no field pointer to go stale. The list is
 * either generated from the data set or built by Add, never a mixture.
 */
#include "platform/ui/gridcolumn.h"

#include "platform/data/dataset.h"
#include "platform/data/exceptions.h"
#include "platform/data/field.h"
#include "platform/ui/dbgrid.h"

#include <utility>

namespace kvl {

QString TColumnTitle::Caption() const
{
    // A flag, not a test for empty text, so a caption set to an empty string stays empty.
    if (m_captionSet) {
        return m_caption;
    }
    if (const TField* field = m_column.Field()) {
        return field->DisplayName();
    }
    return m_column.FieldName();
}

void TColumnTitle::SetCaption(const QString& caption)
{
    m_caption = caption;
    m_captionSet = true;
    m_column.Changed(TColumn::Change::Heading);
}

void TColumnTitle::SetAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    m_column.Changed(TColumn::Change::Heading);
}

TColumn::TColumn(TDBGrid& grid, QString fieldName) : m_grid(grid), m_fieldName(std::move(fieldName)) {}

TField* TColumn::Field() const
{
    const TDataSet* dataSet = m_grid.DataSet();
    return dataSet && !m_fieldName.isEmpty() ? dataSet->FindField(m_fieldName) : nullptr;
}

void TColumn::SetWidth(int width)
{
    // A negative width is stored as 0 and so means the field's own display width.
    m_width = width < 0 ? 0 : width;
    Changed(Change::Width);
}

void TColumn::SetButtonStyle(TColumnButtonStyle style)
{
    m_buttonStyle = style;
    Changed(Change::Button);
}

void TColumn::SetPickList(const QStringList& items)
{
    m_pickList = items;
    Changed(Change::Button);
}

void TColumn::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    Changed(Change::Button);
}

bool TColumn::CanEdit() const
{
    const TField* field = Field();
    return field && !m_readOnly && !field->ReadOnly;
}

void TColumn::Changed(Change change)
{
    if (change == Change::Layout) {
        m_grid.columnsChanged();
        return;
    }
    m_grid.columnChanged(*this, change);
}

TColumn& TDBGridColumns::Add(const QString& fieldName)
{
    // The first explicit column discards the generated ones, and references to those end here.
    if (m_default) {
        m_items.clear();
        m_default = false;
    }
    m_items.push_back(std::unique_ptr<TColumn>(new TColumn(m_grid, fieldName)));
    m_items.back()->m_index = int(m_items.size()) - 1;
    m_grid.columnsChanged();
    // The reference survives later calls to Add, since the vector moves only the pointers; Clear
    // ends it.
    return *m_items.back();
}

void TDBGridColumns::Clear()
{
    m_items.clear();
    m_default = true;
    m_grid.columnsChanged();
}

TColumn& TDBGridColumns::Items(int index) const
{
    if (index < 0 || index >= Count()) {
        throw Exception(
            QStringLiteral("Coluna %1 fora do intervalo da grade (%2 colunas).").arg(index).arg(Count()));
    }
    return *m_items[std::size_t(index)];
}

int TDBGridColumns::IndexOfField(const QString& fieldName) const
{
    for (int i = 0; i < Count(); ++i) {
        if (m_items[std::size_t(i)]->FieldName().compare(fieldName, Qt::CaseInsensitive) == 0) {
            return i;
        }
    }
    return -1;
}

// Replaces the generated columns, ending references to the old ones, without notifying the grid.
// Hidden fields take no index: with A, hidden B and C, the column for C has index 1.
void TDBGridColumns::RebuildDefault()
{
    if (!m_default) {
        return;
    }
    m_items.clear();
    if (const TDataSet* dataSet = m_grid.DataSet()) {
        for (const TField* field : dataSet->Fields()) {
            if (field->Visible) {
                m_items.push_back(std::unique_ptr<TColumn>(new TColumn(m_grid, field->FieldName())));
                m_items.back()->m_index = int(m_items.size()) - 1;
            }
        }
    }
}

} // namespace kvl
