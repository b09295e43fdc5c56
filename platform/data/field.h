#pragma once

#include "packet.h"
#include "platform/data/platform_data_export.h"

#include <QString>
#include <functional>

namespace kvl {

class TDataSet;

// A persistent field of a data set: its definition, its display settings and
// access to the current row's value.
class KVL_PLATFORM_DATA_EXPORT TField {
public:
    using TFieldGetTextEvent = std::function<void(TField& Sender, QString& Text, bool DisplayText)>;
    using TFieldSetTextEvent = std::function<void(TField& Sender, const QString& Text)>;
    using TFieldNotifyEvent = std::function<void(TField& Sender)>;

    TField(TDataSet& dataSet, QString fieldName, TFieldType type, int size);
    virtual ~TField() = default;
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    // Definition
    const QString& FieldName() const noexcept { return m_fieldName; }
    TFieldType DataType() const noexcept { return m_type; }
    int Size() const noexcept { return m_size; }
    int Index() const noexcept { return m_index; } // position in the data set's fields
    TDataSet& DataSet() const noexcept { return m_dataSet; }

    // Display settings, set by the form that owns the data set
    QString DisplayLabel; // empty: the grid heads the column with FieldName
    bool Visible = true;
    int DisplayWidth = 0; // characters; 0 = Size (10 for floats)
    QString EditMask;     // platform notation, see TEditMask
    int Tag = 0;
    bool Required = false;
    bool ReadOnly = false;
    Qt::AlignmentFlag Alignment = Qt::AlignLeft;

    // Events
    TFieldGetTextEvent OnGetText;
    TFieldSetTextEvent OnSetText;
    TFieldNotifyEvent OnChange;

    // Value of the current row (the edit buffer while editing). Reading gives
    // the empty text / 0 / null for a closed data set or one without rows.
    // Writing needs the data set in edit or insert state (EDatabaseError);
    // ReadOnly is a hint for controls and does not stop these.
    bool IsNull() const;
    QString AsString() const;
    double AsFloat() const;
    // Text fields refuse (not cut) text over Size and characters outside
    // Windows-1252; float fields parse the text (ParseFloat), "" clears them.
    void SetAsString(const QString& value);
    void SetAsFloat(double value);
    void Clear();
    Variant Value() const; // Null, String or Number
    void SetValue(const Variant& value);

    // Text for editing: OnGetText(false), else the value as text.
    QString Text() const;
    // Text for display: OnGetText(true), else the value formatted by EditMask.
    QString DisplayText() const;
    // Typed text: OnSetText when bound, else through the edit mask into the value.
    // Empty text (or a mask left blank) clears the value.
    void SetText(const QString& text);

    // Text() and DisplayText() of another row (0-based), as a grid paints it:
    // while they run, every field of the data set reads that row, so handlers
    // that look at other fields see the same row. Nothing moves or is notified.
    QString TextAt(int row) const;
    QString DisplayTextAt(int row) const;

    // DisplayLabel, else FieldName: how messages name the field.
    QString DisplayName() const;

    // Moves the focus to the control bound to this field (the UI layer binds it).
    std::function<void(TField&)> FocusControlHook;
    void FocusControl();

    int EffectiveDisplayWidth() const;

protected:
    virtual QString ValueToText() const = 0; // without handlers or masks
    virtual void TextToValue(const QString& text) = 0;

private:
    friend class TDataSet;
    TDataSet& m_dataSet;
    QString m_fieldName;
    TFieldType m_type;
    int m_size;
    int m_index = -1;
};

class KVL_PLATFORM_DATA_EXPORT TStringField : public TField {
public:
    TStringField(TDataSet& dataSet, QString fieldName, int size);

protected:
    QString ValueToText() const override;
    void TextToValue(const QString& text) override;
};

// Floats read and show the Brazilian way: "12,5"; "12.5" is accepted as well.
// Text that is not a number is refused with a Portuguese message.
class KVL_PLATFORM_DATA_EXPORT TFloatField : public TField {
public:
    TFloatField(TDataSet& dataSet, QString fieldName);

protected:
    QString ValueToText() const override;
    void TextToValue(const QString& text) override;
};

// Shortest text that reads back exactly, no thousands separator, no exponent.
KVL_PLATFORM_DATA_EXPORT QString FormatFloat(double value); // "12,5", "100", "0,01"
// Accepts "12,5", "12.5", " -3 ", ",5"; refuses "abc", "1,2,3", "1e5" and
// numbers out of range with EDatabaseError in Portuguese.
KVL_PLATFORM_DATA_EXPORT double ParseFloat(const QString& text);

} // namespace kvl
