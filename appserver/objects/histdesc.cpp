/*
 * Writes and reads the history of discount rows kept in HISTDESCKVL. Record stores a batch of
 * changes with one INSERT fed by a row list, on the caller's session and without a commit of its
 * own, so the records share the fate of the change they describe. GetHistorico reads one client's
 * records newest first, page by page, with a continuation that names the last row shown. Both
 * sides use the same UTC text form, largest unit first, so that its text order is also its time
 * order. The instance name is shared between threads under a mutex.
 */
#include "appserver/objects/histdesc.h"

#include "appserver/auth/users.h"
#include "appserver/objects/rowchecks.h"
#include "appserver/objects/rowlist.h"
#include "appserver/rpc/failures.h"
#include "appserver/rpc/workerdb.h"
#include "platform/db/session.h"

#include <QDateTime>
#include <QTimeZone>
#include <mutex>

namespace kvl::appserver::histdesc {

namespace {

using kvl::FieldDef;
using kvl::TFieldType;

std::mutex g_instanceMutex;
// What the records carry as NMINSTANCIA until SetInstance has been called.
QString g_instance = QStringLiteral("-");

using rowchecks::NumberField;
using rowchecks::TextField;

// The instant in the stored form; Qt writes milliseconds and the "Z".
QString stamp(const QDateTime& utc)
{
    // The conversion to UTC is what makes Qt end the text in "Z", which `bound` in turn demands of
    // an instant.
    return utc.toUTC().toString(Qt::ISODateWithMs);
}

// Marked noreturn because `bound` goes on to use the parsed value right after its failed-check
// branches.
[[noreturn]] void badBound(const char* which, const QString& value)
{
    throw EInvalidParams(
        QStringLiteral("Data %1 inválida: \"%2\". Use AAAA-MM-DD ou AAAA-MM-DDTHH:MM:SS.zzzZ.")
            .arg(QString::fromUtf8(which), value));
}

// "" stays ""; a date or an instant becomes the stored form of its bound.
QString bound(const QString& value, bool until)
{
    if (value.isEmpty()) {
        return {};
    }
    // Ten characters mean a plain date. A final date moves to midnight of the next day: the 31st
    // becomes 00:00 of the 1st, and the strict "<" in GetHistorico then takes in the whole 31st.
    if (value.size() == 10) {
        const QDate d = QDate::fromString(value, QStringLiteral("yyyy-MM-dd"));
        if (!d.isValid()) {
            badBound(until ? "final" : "inicial", value);
        }
        return stamp(QDateTime(until ? d.addDays(1) : d, QTime(0, 0), Qt::UTC));
    }
    const QDateTime t = QDateTime::fromString(value, Qt::ISODateWithMs);
    // Without the "Z" Qt would read the text as local time, and the bound would shift with the
    // server's time zone.
    if (!t.isValid() || !value.endsWith(QLatin1Char('Z'))) {
        badBound(until ? "final" : "inicial", value);
    }
    // Formatting again brings every instant to full width: one sent without milliseconds gains
    // ".000" and so compares correctly with stored ones.
    return stamp(t);
}

// The columns follow HistoricoFields. Each join takes the new value, or the old one when there is
// no new, so a deleted row still finds its names; the LEFT JOINs keep records whose product or
// subgroup no longer exists. The text ends in its WHERE so that GetHistorico can append conditions
// with AND.
constexpr char kSelect[] =
    "SELECT H.IDHISTDESC, H.DTHRHIST, H.CDUSUARIO, H.NMINSTANCIA, H.IDOPERHIST, H.CDCLIENTE,"
    " H.CDPADESCKVLV, H.CDGRUPPRODANT, H.CDGRUPPRODNOV, H.CDSUBGRPRODANT, H.CDSUBGRPRODNOV,"
    " H.CDPRODUTOANT, H.CDPRODUTONOV, H.IDPADESCAPREANT, H.IDPADESCAPRENOV, H.VRPEPADESKVLANT,"
    " H.VRPEPADESKVLNOV, COALESCE(S.NMSUBGRPROD, '') AS NMSUBGRPROD,"
    " COALESCE(R.CDARVPROD, '') AS CDARVPROD, COALESCE(R.NMPRODUTO, '') AS NMPRODUTO"
    " FROM HISTDESCKVL H"
    " LEFT JOIN SUBGRUPPROD S ON S.CDGRUPPROD = COALESCE(H.CDGRUPPRODNOV, H.CDGRUPPRODANT)"
    " AND S.CDSUBGRPROD = COALESCE(H.CDSUBGRPRODNOV, H.CDSUBGRPRODANT)"
    " LEFT JOIN PRODUTO R ON R.CDPRODUTO = COALESCE(H.CDPRODUTONOV, H.CDPRODUTOANT)"
    " AND COALESCE(H.CDPRODUTONOV, H.CDPRODUTOANT) <> '*'"
    " WHERE H.CDCLIENTE = :P_CDCLIENTE";

} // namespace

// The cut to 80 characters matches the width of NMINSTANCIA in HistoricoFields.
void SetInstance(const QString& instance)
{
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    g_instance = instance.left(80);
}

QString Instance()
{
    const std::lock_guard<std::mutex> lock(g_instanceMutex);
    return g_instance;
}

void Record(kvl::db::Session& session, const std::vector<Change>& changes)
{
    using rowlist::Kind;
    // Thirteen columns, read as L.C0 to L.C12 in the INSERT: operation, client and code, then old
    // and new of four texts, then old and new percentage. Kinds, calls and statement must change
    // together.
    rowlist::Rows rows({Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text,
                        Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Number, Kind::Number},
                       changes.size());
    for (const Change& c : changes) {
        const Values* before = c.Before;
        const Values* after = c.After;
        const char op = char(c.Operation);
        rows.Text(std::string_view(&op, 1)).Text(c.Client).Text(c.Code);
        // A missing side is passed as a null pointer and not as an empty text or a 0, so "no row
        // before" stays distinct from a row with such a value.
        rows.Text(before ? &before->Group : nullptr).Text(after ? &after->Group : nullptr);
        rows.Text(before ? &before->Subgroup : nullptr).Text(after ? &after->Subgroup : nullptr);
        rows.Text(before ? &before->Product : nullptr).Text(after ? &after->Product : nullptr);
        rows.Text(before ? &before->Presentation : nullptr).Text(after ? &after->Presentation : nullptr);
        rows.Number(before ? &before->Percent : nullptr).Number(after ? &after->Percent : nullptr);
        rows.EndRow();
    }
    kvl::db::TParams p;
    // The clock is read once, so all records of one call share their instant; the reading order
    // then falls back on IDHISTDESC.
    p.Add(QStringLiteral("P_DTHRHIST")).SetAsString(stamp(QDateTime::currentDateTimeUtc()));
    p.Add(QStringLiteral("P_CDUSUARIO")).SetAsString(QString::fromStdString(CurrentCaller().Login));
    p.Add(QStringLiteral("P_NMINSTANCIA")).SetAsString(Instance());
    rows.Execute(
        session,
        QStringLiteral("INSERT INTO HISTDESCKVL (DTHRHIST, CDUSUARIO, NMINSTANCIA, IDOPERHIST, CDCLIENTE,"
                       " CDPADESCKVLV, CDGRUPPRODANT, CDGRUPPRODNOV, CDSUBGRPRODANT, CDSUBGRPRODNOV,"
                       " CDPRODUTOANT, CDPRODUTONOV, IDPADESCAPREANT, IDPADESCAPRENOV, VRPEPADESKVLANT,"
                       " VRPEPADESKVLNOV) SELECT :P_DTHRHIST, :P_CDUSUARIO, :P_NMINSTANCIA, L.C0, L.C1,"
                       " L.C2, L.C3, L.C4, L.C5, L.C6, L.C7, L.C8, L.C9, L.C10, L.C11, L.C12 FROM %ROWS%"),
        p);
}

void Record(kvl::db::Session& session, Op op, std::string_view client, std::string_view code,
            const Values* before, const Values* after)
{
    Record(session, std::vector<Change>{{op, client, code, before, after}});
}

// GetHistorico builds the continuation from positions 0 and 1, so these two columns must stay in
// front.
const std::vector<FieldDef>& HistoricoFields()
{
    static const std::vector<FieldDef> f{
        NumberField("IDHISTDESC"),       TextField("DTHRHIST", 24),       TextField("CDUSUARIO", 32),
        TextField("NMINSTANCIA", 80),    TextField("IDOPERHIST", 1),      TextField("CDCLIENTE", 21),
        TextField("CDPADESCKVLV", 4),    TextField("CDGRUPPRODANT", 10),  TextField("CDGRUPPRODNOV", 10),
        TextField("CDSUBGRPRODANT", 10), TextField("CDSUBGRPRODNOV", 10), TextField("CDPRODUTOANT", 10),
        TextField("CDPRODUTONOV", 10),   TextField("IDPADESCAPREANT", 1), TextField("IDPADESCAPRENOV", 1),
        NumberField("VRPEPADESKVLANT"),  NumberField("VRPEPADESKVLNOV"),  TextField("NMSUBGRPROD", 40),
        TextField("CDARVPROD", 20),      TextField("NMPRODUTO", 50)};
    return f;
}

Page GetHistorico(kvl::db::Session& session, const QString& client, const QString& since,
                  const QString& until, const QString& continuation)
{
    const QString from = bound(since, false);
    const QString to = bound(until, true);
    QString afterStamp;
    long long afterId = 0;
    if (!continuation.isEmpty()) {
        const qsizetype bar = continuation.indexOf(QLatin1Char('|'));
        bool ok = false;
        // A continuation is "instant|id". A missing bar gives -1 and a leading one gives 0; both
        // leave `ok` false and are refused below.
        if (bar > 0) {
            afterStamp = bound(continuation.left(bar), false);
            afterId = continuation.mid(bar + 1).toLongLong(&ok);
        }
        // Ids must be positive, which frees afterId 0 to mean "first page" further down.
        if (!ok || afterId <= 0) {
            throw EInvalidParams(QStringLiteral("Continuação inválida: \"%1\".").arg(continuation));
        }
    }
    Page page;
    page.Rows.Fields = HistoricoFields();
    // Comes after the parsing, so malformed bounds are refused even without a client.
    if (client.isEmpty()) {
        return page;
    }
    QString sql = QString::fromLatin1(kSelect);
    kvl::db::TParams p;
    p.Add(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
    if (!from.isEmpty()) {
        sql += QStringLiteral(" AND H.DTHRHIST >= :P_DESDE");
        p.Add(QStringLiteral("P_DESDE")).SetAsString(from);
    }
    if (!to.isEmpty()) {
        sql += QStringLiteral(" AND H.DTHRHIST < :P_ATE");
        p.Add(QStringLiteral("P_ATE")).SetAsString(to);
    }
    // Picks up right after the last row shown. If that was id 57 at instant T, the page takes ids
    // below 57 at T and everything earlier. Being a position and not an offset, it does not shift
    // when newer records are added between two pages.
    if (afterId) {
        sql += QStringLiteral(" AND (H.DTHRHIST < :P_CONTDATA OR (H.DTHRHIST = :P_CONTDATA"
                              " AND H.IDHISTDESC < :P_CONTID))");
        p.Add(QStringLiteral("P_CONTDATA")).SetAsString(afterStamp);
        p.Add(QStringLiteral("P_CONTID")).SetAsInteger(afterId);
    }
    // One row past the page says whether another page follows.
    sql += QStringLiteral(" ORDER BY H.DTHRHIST DESC, H.IDHISTDESC DESC %1 %2")
               .arg(session.Engine() == kvl::db::Engine::Firebird ? QStringLiteral("ROWS")
                                                                  : QStringLiteral("LIMIT"))
               .arg(kPageRows + 1);
    // At most 201 rows come back. With 201 there is more to read; with exactly 200 this page is
    // the last, and no empty page follows it.
    page.Rows = session.Query(sql, p, HistoricoFields());
    if (page.Rows.Rows.size() > std::size_t(kPageRows)) {
        // The extra row goes before `last` is taken, so the continuation names the last row shown
        // and the dropped one opens the next page.
        page.Rows.Rows.resize(std::size_t(kPageRows));
        const kvl::Record& last = page.Rows.Rows.back();
        page.Continuation = QString::fromLatin1(last.Text(1)) + QLatin1Char('|') +
                            QString::number(static_cast<long long>(last.Number(0)));
    }
    return page;
}

ModuleDef Module()
{
    ModuleDef m;
    m.Name = QString::fromLatin1(kServerName);
    // The answer is an array of two, the packet and the continuation. The 40 characters of the
    // last parameter hold a 24-character instant, the bar and 15 digits of id.
    m.Methods.push_back(
        {QStringLiteral("GetHistorico"),
         Access::Read,
         {TextParam("cliente", 21), TextParam("desde", 24), TextParam("até", 24),
          TextParam("continuação", 40)},
         [](WorkerDatabase& db, const kvl::Variant::ArrayType& p) {
             Page page =
                 GetHistorico(db.Session(), TextArg(p, 0), TextArg(p, 1), TextArg(p, 2), TextArg(p, 3));
             kvl::Variant::ArrayType a;
             a.push_back(kvl::Variant(std::make_shared<const kvl::Packet>(std::move(page.Rows))));
             a.push_back(kvl::Variant(page.Continuation));
             return kvl::Variant(std::move(a));
         }});
    return m;
}

} // namespace kvl::appserver::histdesc
