#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QString>
#include <QStringList>
#include <Qt>
#include <memory>
#include <vector>

namespace kvl {

class TDBGrid;
class TField;
class TDBGridColumns;
class TColumn;

// cbsAuto: a drop-down when the column has a pick list, else nothing.
enum class TColumnButtonStyle { cbsAuto, cbsEllipsis, cbsNone };

// Heading of a column. Without a caption of its own it shows the field's
// display label, else the field name.
class KVL_PLATFORM_UI_EXPORT TColumnTitle {
public:
    QString Caption() const;
    void SetCaption(const QString& caption);
    Qt::Alignment Alignment() const noexcept { return m_alignment; }
    void SetAlignment(Qt::Alignment alignment);

private:
    friend class TColumn;
    explicit TColumnTitle(TColumn& column) : m_column(column) {}
    TColumn& m_column;
    QString m_caption;
    bool m_captionSet = false;
    Qt::Alignment m_alignment = Qt::AlignLeft;
};

// One column of a data-aware grid, bound to a field by name. Every setter takes
// effect on the screen at once.
class KVL_PLATFORM_UI_EXPORT TColumn {
public:
    TColumn(const TColumn&) = delete;
    TColumn& operator=(const TColumn&) = delete;

    const QString& FieldName() const noexcept { return m_fieldName; }
    // The bound field of the grid's data set; nullptr when there is none.
    TField* Field() const;

    TColumnTitle& Title() noexcept { return m_title; }
    const TColumnTitle& Title() const noexcept { return m_title; }

    // Pixels at 96 dpi; 0 means "from the field's display width".
    int Width() const noexcept { return m_width; }
    void SetWidth(int width);

    TColumnButtonStyle ButtonStyle() const noexcept { return m_buttonStyle; }
    void SetButtonStyle(TColumnButtonStyle style);
    const QStringList& PickList() const noexcept { return m_pickList; }
    void SetPickList(const QStringList& items);
    bool HasDropDown() const noexcept
    {
        return m_buttonStyle == TColumnButtonStyle::cbsAuto && !m_pickList.isEmpty();
    }
    bool HasEllipsis() const noexcept { return m_buttonStyle == TColumnButtonStyle::cbsEllipsis; }

    // A read-only column opens no editor; so does a column whose field is.
    bool ReadOnly() const noexcept { return m_readOnly; }
    void SetReadOnly(bool readOnly);
    bool CanEdit() const;

    int Index() const noexcept { return m_index; }
    TDBGrid& Grid() const noexcept { return m_grid; }

    // What a setter changed, as the grid hears it.
    enum class Change { Heading, Width, Button, Layout };

private:
    friend class TDBGrid;
    friend class TDBGridColumns;
    friend class TColumnTitle;
    TColumn(TDBGrid& grid, QString fieldName);
    void Changed(Change change);

    TDBGrid& m_grid;
    QString m_fieldName;
    TColumnTitle m_title{*this};
    int m_width = 0;
    TColumnButtonStyle m_buttonStyle = TColumnButtonStyle::cbsAuto;
    QStringList m_pickList;
    bool m_readOnly = false;
    int m_index = -1;
};

// The grid's columns, in the order shown. Without columns of its own the grid
// shows every visible field of its data set ("default columns").
class KVL_PLATFORM_UI_EXPORT TDBGridColumns {
public:
    explicit TDBGridColumns(TDBGrid& grid) : m_grid(grid) {}
    TDBGridColumns(const TDBGridColumns&) = delete;
    TDBGridColumns& operator=(const TDBGridColumns&) = delete;

    TColumn& Add(const QString& fieldName = {});
    void Clear();
    int Count() const noexcept { return int(m_items.size()); }
    TColumn& Items(int index) const; // throws kvl::Exception when out of range
    TColumn& operator[](int index) const { return Items(index); }
    // Index of the first column bound to the field (letter case ignored), or -1.
    int IndexOfField(const QString& fieldName) const;

    // True while the columns were made by the grid from the data set's fields.

private:
    friend class TDBGrid;
    void RebuildDefault(); // the grid calls it when its data set's fields change
    TDBGrid& m_grid;
    std::vector<std::unique_ptr<TColumn>> m_items;
    bool m_default = true;
};

} // namespace kvl
