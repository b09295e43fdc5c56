#pragma once

// Small readers and builders of packets and deltas for the server suites.

#include "platform/data/cp1252.h"
#include "platform/data/packet.h"
#include "platform/db/session.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace kvl::test {

// "NAME/size" per field, "NAME/f" for a float.
inline QString Layout(const std::vector<kvl::FieldDef>& fields)
{
    QStringList out;
    for (const kvl::FieldDef& f : fields) {
        out << f.Name + QLatin1Char('/') +
                   (f.Type == kvl::TFieldType::ftFloat ? QStringLiteral("f") : QString::number(f.Size));
    }
    return out.join(QLatin1Char(','));
}

inline QString Value(const kvl::Packet& p, const kvl::Record& r, int i)
{
    if (r.IsNull(i)) {
        return QStringLiteral("null");
    }
    return p.Fields[std::size_t(i)].Type == kvl::TFieldType::ftFloat ? QString::number(r.Number(i))
                                                                     : kvl::cp1252::ToUnicode(r.Text(i));
}

// The rows, one "v1|v2|..." each over the named fields, joined with "; ".
inline QString Render(const kvl::Packet& p, const QStringList& fields)
{
    QStringList rows;
    for (const kvl::Record& r : p.Rows) {
        QStringList values;
        for (const QString& f : fields) {
            const int i = p.IndexOf(f);
            values << (i < 0 ? QStringLiteral("?") : Value(p, r, i));
        }
        rows << values.join(QLatin1Char('|'));
    }
    return rows.join(QStringLiteral("; "));
}

// A record of the packet's fields: the given values by name, the rest as in
// base (or empty text and a null number when there is no base).
inline kvl::Record MakeRecord(const std::vector<kvl::FieldDef>& fields,
                              const QMap<QString, kvl::Variant>& values, const kvl::Record* base = nullptr)
{
    kvl::RecordBuilder b(int(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const kvl::FieldDef& f = fields[i];
        if (values.contains(f.Name)) {
            const kvl::Variant& v = values[f.Name];
            if (v.IsNull()) {
                b.AddNull();
            } else if (f.Type == kvl::TFieldType::ftFloat) {
                b.AddNumber(v.AsNumber());
            } else {
                b.AddText(kvl::cp1252::FromUnicode(v.AsString()));
            }
        } else if (base) {
            if (base->IsNull(int(i))) {
                b.AddNull();
            } else if (f.Type == kvl::TFieldType::ftFloat) {
                b.AddNumber(base->Number(int(i)));
            } else {
                b.AddText(base->Text(int(i)));
            }
        } else if (f.Type == kvl::TFieldType::ftFloat) {
            b.AddNull();
        } else {
            b.AddText({});
        }
    }
    return b.Finish();
}

// The stored discount rows of a client, straight from the database:
// "code|subgroup|product|presentation|percent" in code order.
inline QString StoredRows(kvl::db::Session& session, const QString& client)
{
    kvl::db::TParams params;
    params.Add(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
    const kvl::Packet p = session.Query(
        QStringLiteral("SELECT CDPADESCKVLV, CDSUBGRPROD, CDPRODUTO, RTRIM(IDPADESCAPRE) AS IDPADESCAPRE,"
                       " VRPEPADESKVL FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE ORDER BY CDPADESCKVLV"),
        params);
    QStringList rows;
    for (const kvl::Record& r : p.Rows) {
        QStringList values;
        for (int i = 0; i < r.Count(); ++i) {
            values << (r.IsNull(i) ? QStringLiteral("null")
                       : i == 4    ? QString::number(r.Number(i))
                                   : kvl::cp1252::ToUnicode(r.Text(i)));
        }
        rows << values.join(QLatin1Char('|'));
    }
    return rows.join(QStringLiteral("; "));
}

} // namespace kvl::test
