/*
 * Runs a statement on a session and loads its rows into the data set. SyncParams parses the SQL
 * again only when its text has changed. With fields already defined, InternalOpen runs the query;
 * without them, Open runs it first, builds the fields from the columns and leaves the rows in
 * m_prefetched for InternalOpen to take. m_fieldsFromColumns marks such fields so they can be
 * removed again.
 */
#include "platform/db/query.h"

#include "platform/data/exceptions.h"
#include "platform/db/session.h"

namespace kvl::db {

TQuery::TQuery(QObject* owner) : TDataSet(owner)
{
    auto refuse = [](TDataSet&) { RefuseChange(); };
    BeforeEdit = refuse;
    BeforeInsert = refuse;
    BeforeDelete = refuse;
}

TQuery::TQuery(Session& session, QObject* owner) : TQuery(owner)
{
    m_session = &session;
}

TQuery::~TQuery() = default;

void TQuery::RefuseChange()
{
    throw EDatabaseError(QStringLiteral("Consulta somente leitura."));
}

void TQuery::SyncParams()
{
    const QString text = SQL.join(QLatin1Char('\n'));
    // The flag tells a text never parsed from an empty one, as both strings start out empty.
    if (m_parsed && text == m_parsedSql)
        return;
    m_params.Assign(ParseParamNames(text.toStdString()));
    m_parsedSql = text;
    m_parsed = true;
}

TParams& TQuery::Params()
{
    SyncParams();
    return m_params;
}

TParam& TQuery::ParamByName(const QString& name)
{
    SyncParams();
    return m_params.ParamByName(name);
}

void TQuery::Open()
{
    if (Active())
        return;
    // Fields built by an earlier Open can still be here, for instance when the base failed to open
    // after they were added.
    if (m_fieldsFromColumns) {
        ClearFields();
        m_fieldsFromColumns = false;
    }
    if (FieldCount() > 0) {
        TDataSet::Open();
        return;
    }
    // The columns are only known once the statement has run, and the base
    // refuses to open without fields: run it here, after BeforeOpen, and hand
    // the rows to InternalOpen.
    struct Restore {
        TDataSetNotifyEvent& slot;
        TDataSetNotifyEvent saved;
        ~Restore() { slot = std::move(saved); }
    } restore{BeforeOpen, std::move(BeforeOpen)};
    // The handler is out of its slot while the base opens, so it does not run twice; Restore puts
    // it back even when something throws.
    BeforeOpen = nullptr;
    if (restore.saved)
        restore.saved(*this);
    if (!m_session)
        throw EDatabaseError(QStringLiteral("A consulta não tem conexão com o banco de dados."));
    // This comes after the BeforeOpen handler, which may have changed the SQL or the parameters.
    SyncParams();
    Packet packet = m_session->Query(m_parsedSql, m_params);
    for (const FieldDef& def : packet.Fields) {
        QString name = def.Name;
        // Three columns named ID become ID, ID_1 and ID_2; a column without a name becomes
        // COLUNA_1.
        for (int n = 1; name.isEmpty() || FindField(name); ++n)
            name =
                QStringLiteral("%1_%2").arg(def.Name.isEmpty() ? QStringLiteral("COLUNA") : def.Name).arg(n);
        if (def.Type == TFieldType::ftFloat)
            AddFloatField(name);
        else
            AddStringField(name, std::max(1, def.Size));
    }
    m_fieldsFromColumns = true;
    m_prefetched = std::move(packet.Rows);
    m_hasPrefetched = true;
    try {
        TDataSet::Open();
    } catch (...) {
        // Rows left behind would be taken for the result of the next opening.
        m_prefetched.clear();
        m_hasPrefetched = false;
        throw;
    }
}

void TQuery::InternalOpen()
{
    if (m_hasPrefetched) {
        m_hasPrefetched = false;
        SetRows(std::move(m_prefetched));
        m_prefetched.clear();
        return;
    }
    if (!m_session)
        throw EDatabaseError(QStringLiteral("A consulta não tem conexão com o banco de dados."));
    SyncParams();
    Packet packet = m_session->Query(m_parsedSql, m_params, FieldDefs());
    SetRows(std::move(packet.Rows));
}

void TQuery::Close()
{
    TDataSet::Close();
    // The fields go only once the base has really closed.
    if (m_fieldsFromColumns && !Active()) {
        ClearFields();
        m_fieldsFromColumns = false;
    }
}

void TQuery::SetActive(bool value)
{
    value ? Open() : Close();
}

void TQuery::Edit()
{
    // A closed data set is reported as such before the read-only refusal.
    CheckActive();
    RefuseChange();
}

void TQuery::Insert()
{
    CheckActive();
    RefuseChange();
}

void TQuery::Append()
{
    CheckActive();
    RefuseChange();
}

void TQuery::Delete()
{
    CheckActive();
    RefuseChange();
}

} // namespace kvl::db
