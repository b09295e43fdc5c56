// Placeholder so the library links while the implementation lands.
#include "platform/data/exceptions.h"
#include "platform/db/query.h"
#include "platform/db/session.h"

namespace kvl::db {
namespace {
// Gives the database layer symbols to link against while nearly all of its operations throw.
// notYet() raises ESqlError, and since it is [[noreturn]], the value-returning functions need no
// return statement. Constructing a Session, Statement or Transaction throws, so callers stop there
// before reaching the other methods. TParam and TQuery objects can be constructed, but reading or
// setting a parameter or opening a query ends in the same exception.
[[noreturn]] void notYet() { throw kvl::ESqlError(QStringLiteral("não implementado")); }
} // namespace

// Anything other than Sqlite3 yields "postgresql", so a further Engine value would get that name
// too.
QString EngineName(Engine engine) { return engine == Engine::Sqlite3 ? "sqlite3" : "postgresql"; }

TParam::TParam(QString name) : m_name(std::move(name)) {}
void TParam::SetAsString(const QString&) { notYet(); }
void TParam::SetAsCp1252(std::string_view) { notYet(); }
void TParam::SetAsFloat(double) { notYet(); }
void TParam::SetValue(const kvl::Variant&) { notYet(); }
void TParam::Clear() { notYet(); }
QString TParam::AsString() const { notYet(); }
double TParam::AsFloat() const { notYet(); }
kvl::Variant TParam::Value() const { notYet(); }
TParams::TParams(const TParams&) { notYet(); }
TParams& TParams::operator=(const TParams&) { notYet(); }
TParam* TParams::FindParam(const QString&) const { notYet(); }
TParam& TParams::ParamByName(const QString&) const { notYet(); }
TParam& TParams::Add(const QString&) { notYet(); }
void TParams::Assign(const QStringList&) { notYet(); }
QStringList TParams::Names() const { notYet(); }
QStringList ParseParamNames(std::string_view) { notYet(); }

struct Session::Impl {};
Session::Session(const kvl::DatabaseSettings&) { notYet(); }
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Engine Session::Engine() const noexcept { return Engine::Sqlite3; }
QString Session::Describe() const { notYet(); }
kvl::Packet Session::Query(const QString&, const TParams&) { notYet(); }
long long Session::Execute(const QString&, const TParams&) { notYet(); }
bool Session::InTransaction() const noexcept { return false; }

struct Statement::Impl {};
Statement::Statement(Session&, const QString&) { notYet(); }
Statement::~Statement() = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
// An exception leaving a noexcept function ends the program anyway, so this terminates directly
// instead of calling notYet().
TParams& Statement::Params() noexcept { std::terminate(); }
TParam& Statement::ParamByName(const QString&) { notYet(); }
kvl::Packet Statement::Query() { notYet(); }
kvl::Packet Statement::Query(const std::vector<kvl::FieldDef>&) { notYet(); }
long long Statement::Execute() { notYet(); }

// The throw leaves no constructed object, so the destructor does not run for it.
Transaction::Transaction(Session& session) : m_session(session) { notYet(); }
Transaction::~Transaction() = default;
void Transaction::Commit() { notYet(); }
void Transaction::Rollback() { notYet(); }

TQuery::TQuery(QObject* owner) : TDataSet(owner) {}
// Only the address is kept: the session must outlive the query's use of it.
TQuery::TQuery(Session& session, QObject* owner) : TDataSet(owner), m_session(&session) {}
TQuery::~TQuery() = default;
TParams& TQuery::Params() { notYet(); }
TParam& TQuery::ParamByName(const QString&) { notYet(); }
void TQuery::InternalOpen() { notYet(); }
// Does nothing instead of throwing, so closing a query that did not open is harmless.
void TQuery::InternalClose() {}
void TQuery::SyncParams() {}

} // namespace kvl::db
