/*
 * Moves field values between the data set's active record and text. Reads go to the active record
 * through the field's index, while the field's own setters all end in the data set's
 * SetFieldValue. Text for editing or display comes from a bound handler if there is one, otherwise
 * from the subclass's ValueToText, with the mask applied for display; SetText takes the opposite
 * path down to TextToValue. FormatFloat and ParseFloat convert between doubles and decimal text
 * with a comma.
 */
#include "platform/data/field.h"

#include "platform/data/cp1252.h"
#include "platform/data/dataset.h"
#include "platform/data/editmask.h"
#include "platform/data/exceptions.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace kvl {

TField::TField(TDataSet& dataSet, QString fieldName, TFieldType type, int size)
    : m_dataSet(dataSet), m_fieldName(std::move(fieldName)), m_type(type), m_size(size)
{
}

bool TField::IsNull() const
{
    const Record* r = m_dataSet.ActiveRecord();
    return !r || r->IsNull(m_index);
}

QString TField::AsString() const
{
    return ValueToText();
}

double TField::AsFloat() const
{
    const Record* r = m_dataSet.ActiveRecord();
    if (!r || r->IsNull(m_index)) {
        return 0;
    }
    if (m_type == TFieldType::ftFloat) {
        return r->Number(m_index);
    }
    // Only a null or a missing row gives 0; text that is not a number makes ParseFloat throw
    // EDatabaseError.
    return ParseFloat(cp1252::ToUnicode(r->Text(m_index)));
}

void TField::SetAsString(const QString& value)
{
    m_dataSet.SetFieldValue(*this, Variant(value));
}

void TField::SetAsFloat(double value)
{
    m_dataSet.SetFieldValue(*this, Variant(value));
}

void TField::Clear()
{
    m_dataSet.SetFieldValue(*this, Variant());
}

Variant TField::Value() const
{
    const Record* r = m_dataSet.ActiveRecord();
    if (!r || r->IsNull(m_index)) {
        return {};
    }
    if (m_type == TFieldType::ftFloat) {
        return Variant(r->Number(m_index));
    }
    return Variant(cp1252::ToUnicode(r->Text(m_index)));
}

void TField::SetValue(const Variant& value)
{
    m_dataSet.SetFieldValue(*this, value);
}

QString TField::Text() const
{
    if (OnGetText) {
        QString text;
        // The event takes a non-const sender, hence the cast. Text starts empty and not with the
        // stored value, so a handler that leaves it alone shows nothing.
        OnGetText(const_cast<TField&>(*this), text, false);
        return text;
    }
    return ValueToText();
}

QString TField::DisplayText() const
{
    if (OnGetText) {
        QString text;
        OnGetText(const_cast<TField&>(*this), text, true);
        return text;
    }
    if (!EditMask.isEmpty()) {
        return FormatMaskText(EditMask, ValueToText());
    }
    return ValueToText();
}

QString TField::TextAt(int row) const
{
    // The returned text is built before scope is destroyed, so handler and value both read the
    // given row.
    const TDataSet::ActiveRowScope scope(m_dataSet, row);
    return Text();
}

QString TField::DisplayTextAt(int row) const
{
    const TDataSet::ActiveRowScope scope(m_dataSet, row);
    return DisplayText();
}

void TField::SetText(const QString& text)
{
    if (OnSetText) {
        OnSetText(*this, text);
        return;
    }
    // Text the mask refuses throws here, before anything is written.
    const QString value = EditMask.isEmpty() ? text : TEditMask(EditMask).ValueFromText(text);
    // Nothing typed means no value.
    if (value.isEmpty()) {
        // A float field could not take the empty text further: ParseFloat throws on it.
        Clear();
        return;
    }
    TextToValue(value);
}

void TField::FocusControl()
{
    if (FocusControlHook) {
        FocusControlHook(*this);
    }
}

int TField::EffectiveDisplayWidth() const
{
    if (DisplayWidth > 0) {
        return DisplayWidth;
    }
    if (m_type == TFieldType::ftFloat) {
        return 10;
    }
    // Positions include the mask's literals, so a field of size 11 under 000.000.000-00 is 14
    // wide.
    const int maskWidth = EditMask.isEmpty() ? 0 : int(TEditMask(EditMask).Positions().size());
    return std::max(m_size, maskWidth);
}

QString TField::DisplayName() const
{
    return DisplayLabel.isEmpty() ? m_fieldName : DisplayLabel;
}

TStringField::TStringField(TDataSet& dataSet, QString fieldName, int size)
    : TField(dataSet, std::move(fieldName), TFieldType::ftString, size)
{
}

QString TStringField::ValueToText() const
{
    const Record* r = DataSet().ActiveRecord();
    if (!r) {
        return {};
    }
    return cp1252::ToUnicode(r->Text(Index()));
}

void TStringField::TextToValue(const QString& text)
{
    SetAsString(text);
}

TFloatField::TFloatField(TDataSet& dataSet, QString fieldName)
    : TField(dataSet, std::move(fieldName), TFieldType::ftFloat, 0)
{
    Alignment = Qt::AlignRight;
}

QString TFloatField::ValueToText() const
{
    const Record* r = DataSet().ActiveRecord();
    if (!r || r->IsNull(Index())) {
        return {};
    }
    return FormatFloat(r->Number(Index()));
}

void TFloatField::TextToValue(const QString& text)
{
    SetAsFloat(ParseFloat(text));
}

QString FormatFloat(double value)
{
    if (value == 0) {
        return QStringLiteral("0"); // also for -0
    }
    if (!std::isfinite(value)) {
        // Infinity and NaN have no decimal form and show as the empty text.
        return {};
    }
    // Shortest text that reads back as the same double, never in exponent form.
    char buf[400];
    // The longest finite values, tiny ones written as "0." and over 300 decimals, stay below 400
    // characters, so the conversion cannot run out of room and res.ec is not checked.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    QString out = QString::fromLatin1(buf, res.ptr - buf);
    out.replace(u'.', u',');
    return out;
}

double ParseFloat(const QString& text)
{
    const QString t = text.trimmed();
    std::string ascii;
    ascii.reserve(std::size_t(t.size()));
    bool separator = false;
    bool digits = false;
    bool ok = !t.isEmpty();
    // This scan is stricter than from_chars, which alone would also take exponents, "inf" and
    // "nan".
    for (qsizetype i = 0; ok && i < t.size(); ++i) {
        const QChar c = t[i];
        if (c >= u'0' && c <= u'9') {
            digits = true;
            ascii.push_back(char(c.unicode()));
        } else if ((c == u',' || c == u'.') && !separator) {
            // A point is a decimal separator, never a thousands one: "1.234" reads as 1.234, and
            // "1.234,56" is refused at its second separator.
            separator = true;
            ascii.push_back('.');
        } else if ((c == u'-' || c == u'+') && i == 0) {
            // from_chars does not accept a leading plus, so it is dropped.
            if (c == u'-') {
                ascii.push_back('-');
            }
        } else {
            ok = false;
        }
    }
    double value = 0;
    // Requiring a digit refuses "-" and "," alone and guarantees that ascii is not empty for
    // back() below.
    if (ok && digits) {
        if (ascii.back() == '.') {
            ascii.pop_back(); // "12," is 12
        }
        const char* begin = ascii.data();
        if (ascii[0] == '.' || (ascii[0] == '-' && ascii.size() > 1 && ascii[1] == '.')) {
            // For " -,5 " the scan leaves "-.5", and the zero goes in after the sign to give
            // "-0.5". The insert may move the buffer, so begin is taken again.
            ascii.insert(ascii[0] == '-' ? 1 : 0, 1, '0'); // ",5" is 0,5
            begin = ascii.data();
        }
        const auto res = std::from_chars(begin, ascii.data() + ascii.size(), value);
        // A number too large for a double, possible with more than 300 digits, fails here and ends
        // in the throw below.
        if (res.ec == std::errc() && res.ptr == ascii.data() + ascii.size() && std::isfinite(value)) {
            return value;
        }
    }
    throw EDatabaseError(QStringLiteral("'%1' não é um número válido.").arg(text));
}

} // namespace kvl
