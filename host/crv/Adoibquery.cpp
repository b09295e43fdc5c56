#include "host/crv/Adoibquery.h"

#include "host/crv/Dbgeral.h"
#include "platform/data/exceptions.h"

namespace crv {

TADOIBQuery::TADOIBQuery(QObject* owner) : QObject(owner)
{
    // Whoever opens the rows (this query, a search list opening a closed data
    // set), the statement and the company connection are taken first.
    m_query.BeforeOpen = [this](kvl::TDataSet&) { Prepare(); };
}

TADOIBQuery::~TADOIBQuery() = default;

const QStringList& TADOIBQuery::ActiveSQL() const noexcept
{
    return SQL.isEmpty() ? SQL_IB : SQL;
}

void TADOIBQuery::SyncStatement()
{
    // The query keeps the values of parameters whose names remain when the
    // text changes, so copying it at every use is safe.
    if (m_query.SQL != ActiveSQL())
        m_query.SQL = ActiveSQL();
}

TADOIBStringField& TADOIBQuery::AddStringField(const QString& name, int size)
{
    return m_query.AddStringField(name, size);
}

TADOIBFloatField& TADOIBQuery::AddFloatField(const QString& name)
{
    return m_query.AddFloatField(name);
}

kvl::db::TParam& TADOIBQuery::ParamByName(const QString& name)
{
    SyncStatement();
    return m_query.ParamByName(name);
}

void TADOIBQuery::Prepare()
{
    if (ActiveSQL().join(QString()).trimmed().isEmpty())
        throw kvl::EDatabaseError(QStringLiteral("A consulta não tem comando SQL para este banco de dados."));
    SyncStatement();
    m_query.SetSession(&CompanySession());
}

void TADOIBQuery::Open()
{
    m_query.Open();
}

} // namespace crv
