#pragma once

#include <QString>
#include <QStringList>

namespace kvl::db {
class Session;
}

// The PostgreSQL privileges each role needs, in one list: kvl-db prints the
// GRANT statements from it and checks them as the role that connects.
namespace kvl::dbtools {

enum class Role {
    Server, // kvl-appserver: reads, writes the discount rows, the history and the versions
    Desk,   // kvl-desk: reads the catalogue and the clients
};

// The statements that give `role` (a PostgreSQL role name) what it needs on
// the tables of the current schema, one per line, ending in ";". Throws
// kvl::EDatabaseError for a role name that is not a plain identifier.
QString GrantStatements(Role kind, const QString& role);

// What the connected role (current_user) lacks of kind's privileges, one
// Portuguese line each; empty on SQLite and when nothing lacks.
QStringList CheckPrivileges(kvl::db::Session& session, Role kind);

} // namespace kvl::dbtools
