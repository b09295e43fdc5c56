#pragma once

#include "platform/data/dataset.h"
#include "platform/db/params.h"

#include <QStringList>

namespace kvl::db {

class Session;

// A read-only query data set: SQL with ":NAME" parameters, run on a session
// when opened; it holds the rows it read until closed.
//
// Persistent fields (AddStringField...) are matched to the result columns by
// name, ignoring case; without them the fields come from the columns at each
// Open and go at Close.
class TQuery : public kvl::TDataSet {
    Q_OBJECT
public:
    explicit TQuery(QObject* owner = nullptr);
    explicit TQuery(Session& session, QObject* owner = nullptr);
    ~TQuery() override;

    // The statement lines, joined with "\n". Parameters are worked out from
    // them when Params() or ParamByName() is asked and at Open; values of
    // names that remain are kept.
    QStringList SQL;

    kvl::db::Session* GetSession() const noexcept { return m_session; }
    void SetSession(kvl::db::Session* session) noexcept { m_session = session; }

    TParams& Params();
    TParam& ParamByName(const QString& name);

protected:
    void InternalOpen() override;
    void InternalClose() override;

private:
    void SyncParams();

    kvl::db::Session* m_session = nullptr;
    TParams m_params;
    QString m_parsedSql;
    bool m_fieldsFromColumns = false;
};

} // namespace kvl::db
