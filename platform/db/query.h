#pragma once

#include "platform/data/dataset.h"
#include "platform/db/params.h"
#include "platform/db/platform_db_export.h"

#include <QStringList>
#include <vector>

namespace kvl::db {

class Session;

// A read-only query data set: SQL with ":NAME" parameters, run on a session
// when opened; it holds the rows it read until closed.
//
// Persistent fields (AddStringField...) are matched to the result columns by
// name, ignoring case; without them the fields come from the columns at each
// Open and go at Close. Editing is refused: Edit, Insert, Append and Delete
// throw EDatabaseError, and so do the BeforeEdit, BeforeInsert and BeforeDelete
// events it installs (for callers that hold it as a TDataSet); do not replace them.
class KVL_PLATFORM_DB_EXPORT TQuery : public kvl::TDataSet {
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

    // Open runs the statement (BeforeOpen first, so it can still set
    // parameters); fields come from the columns when none are defined.
    void Open();
    void Close();
    void SetActive(bool value);

    // Read-only.
    void Edit();
    void Insert();
    void Append();
    void Delete();

protected:
    void InternalOpen() override;

private:
    void SyncParams();
    [[noreturn]] static void RefuseChange();

    kvl::db::Session* m_session = nullptr;
    TParams m_params;
    QString m_parsedSql;
    bool m_parsed = false;
    bool m_fieldsFromColumns = false;
    bool m_hasPrefetched = false;
    std::vector<kvl::Record> m_prefetched;
};

} // namespace kvl::db
