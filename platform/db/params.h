#pragma once

#include "platform/data/packet.h"
#include "platform/db/platform_db_export.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::db {

// The type a parameter is bound as. It stays when the value is cleared, so a
// null compares as a null of that type (PostgreSQL needs one).
enum class TParamType { ptString, ptFloat, ptInteger };

// One named parameter of a statement (":P_CDCLIENTE" is named "P_CDCLIENTE").
// Values are always bound, never written into the statement text.
class KVL_PLATFORM_DB_EXPORT TParam {
public:
    explicit TParam(QString name);

    const QString& Name() const noexcept { return m_name; }
    TParamType DataType() const noexcept { return m_type; }
    void SetDataType(TParamType type) noexcept { m_type = type; }
    bool IsNull() const noexcept { return m_null; }

    void SetAsString(const QString& value);
    void SetAsCp1252(std::string_view bytes); // the bytes of a Record's text
    void SetAsUtf8(std::string_view utf8);
    void SetAsFloat(double value);
    void SetAsInteger(long long value);
    void SetValue(const kvl::Variant& value); // Null, String, Number or Bool (as "T"/"F")
    void Clear();                             // null, type kept

    QString AsString() const; // "" for null; a float in the C locale
    double AsFloat() const;   // 0 for null or text that is not a number
    kvl::Variant Value() const;

    // Bound form: text as UTF-8, as the database holds it.
    const std::string& Utf8() const noexcept { return m_text; }
    double Number() const noexcept { return m_number; }
    long long Integer() const noexcept { return m_integer; }

private:
    QString m_name;
    TParamType m_type = TParamType::ptString;
    bool m_null = true;
    std::string m_text;
    double m_number = 0;
    long long m_integer = 0;
};

// The parameters of one statement in order of first appearance. A name that
// appears twice in the statement is one parameter.
class KVL_PLATFORM_DB_EXPORT TParams {
public:
    TParams() = default;
    TParams(const TParams& other);
    TParams& operator=(const TParams& other);
    TParams(TParams&&) noexcept = default;
    TParams& operator=(TParams&&) noexcept = default;

    int Count() const noexcept { return int(m_items.size()); }
    TParam& operator[](int index) { return *m_items.at(std::size_t(index)); }
    const TParam& operator[](int index) const { return *m_items.at(std::size_t(index)); }

    // Names compare ignoring case. ParamByName throws EDatabaseError when absent.
    TParam* FindParam(const QString& name) const;
    TParam& ParamByName(const QString& name) const;
    TParam& Add(const QString& name); // the existing one when present

    // Keeps the values of parameters whose names remain, drops the others,
    // adds the new ones as null text.
    void Assign(const QStringList& names);
    QStringList Names() const;
    void Clear() { m_items.clear(); }

private:
    std::vector<std::unique_ptr<TParam>> m_items;
};

// The parameter names of a statement, in order of first appearance. Names in
// string literals, quoted identifiers, comments and "::" casts are not parameters.
KVL_PLATFORM_DB_EXPORT QStringList ParseParamNames(std::string_view sql);

} // namespace kvl::db
