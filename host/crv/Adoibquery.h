#pragma once

#include "host/crv/crv_export.h"
#include "platform/data/field.h"
#include "platform/db/query.h"

#include <QObject>
#include <QStringList>

namespace crv {

// Fields of the library's query: a text field with its label, visible flag,
// display width and required flag (all of kvl::TField).
using TADOIBStringField = kvl::TStringField;
using TADOIBFloatField = kvl::TFloatField;

// A read-only query on the company database of the data module dtmDBGeral.
//
// It keeps three statement texts: SQL, the one our engines run; SQL_MSSQL and
// SQL_IB, texts written for other engines. SQLite and PostgreSQL run SQL, or
// SQL_IB when SQL is empty (it is the nearer dialect); SQL_MSSQL is never run.
// The chosen text runs exactly as written, its ":NAME" parameters bound.
//
// The rows are those of the data set Query(), where data sources and fields
// bind. Fields of a closed query, or of one without rows, read as the empty
// text (null).
class KVL_CRV_EXPORT TADOIBQuery : public QObject {
    Q_OBJECT
public:
    explicit TADOIBQuery(QObject* owner = nullptr);
    ~TADOIBQuery() override;

    QStringList SQL;
    QStringList SQL_MSSQL;
    QStringList SQL_IB;

    // The statement lines this query runs on our engines.
    const QStringList& ActiveSQL() const noexcept;

    kvl::db::TQuery& Query() noexcept { return m_query; }
    const kvl::db::TQuery& Query() const noexcept { return m_query; }

    // Persistent fields, in the order of the design.
    TADOIBStringField& AddStringField(const QString& name, int size);
    TADOIBFloatField& AddFloatField(const QString& name);
    kvl::TField& FieldByName(const QString& name) const { return m_query.FieldByName(name); }
    kvl::TField* FindField(const QString& name) const { return m_query.FindField(name); }

    // A parameter of the active text, set (SetAsString, SetValue) or cleared
    // (Clear). Values are kept across Close and Open.
    kvl::db::TParam& ParamByName(const QString& name);

    // Runs the statement on dtmDBGeral's connection; the first row is current.
    // kvl::EDatabaseError when the company database is not open.
    void Open();
    void Close() { m_query.Close(); }
    bool Active() const noexcept { return m_query.Active(); }
    kvl::TDataSetState State() const noexcept { return m_query.State(); }
    bool IsEmpty() const noexcept { return m_query.IsEmpty(); }
    int RecordCount() const noexcept { return m_query.RecordCount(); }

private:
    void SyncStatement();
    void Prepare(); // the statement and the connection, before every open

    kvl::db::TQuery m_query;
};

} // namespace crv
