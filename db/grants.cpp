#include "db/grants.h"

#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <QRegularExpression>
#include <vector>

namespace kvl::dbtools {

namespace {

struct Need {
    const char* Table;
    const char* Privileges; // as GRANT writes them
    const char* Why;
};

// The server: the catalogue and the clients to check and show rows; a save
// locks its clients' rows (SELECT ... FOR UPDATE needs UPDATE on a column);
// it writes the discount rows and one history row per change (the identity
// column draws its own numbers); the triggers of every write move the
// versions, as the writing role.
const std::vector<Need>& serverNeeds()
{
    static const std::vector<Need> needs = {
        {"CLIENTE", "SELECT", "ler os clientes"},
        {"CLIENTE", "UPDATE (CDCLIENTE)", "travar os clientes de uma gravação (SELECT ... FOR UPDATE)"},
        {"GRUPPROD", "SELECT", "ler os grupos"},
        {"SUBGRUPPROD", "SELECT", "ler os subgrupos"},
        {"PRODUTO", "SELECT", "ler os produtos"},
        {"PICTURE", "SELECT", "ler a máscara dos códigos"},
        {"PARAMORCA", "SELECT", "ler os parâmetros do orçamento"},
        {"PADESCKVL", "SELECT, INSERT, UPDATE, DELETE", "gravar os descontos"},
        {"HISTDESCKVL", "SELECT, INSERT", "gravar e ler o histórico"},
        {"KVLVERSAO", "SELECT, INSERT, UPDATE", "mover as versões do cache de respostas"},
    };
    return needs;
}

const std::vector<Need>& deskNeeds()
{
    static const std::vector<Need> needs = {
        {"CLIENTE", "SELECT", "ler os clientes"},           {"GRUPPROD", "SELECT", "ler os grupos"},
        {"SUBGRUPPROD", "SELECT", "ler os subgrupos"},      {"PRODUTO", "SELECT", "ler os produtos"},
        {"PICTURE", "SELECT", "ler a máscara dos códigos"}, {"PARAMORCA", "SELECT", "ler os parâmetros"},
    };
    return needs;
}

const std::vector<Need>& needsOf(Role kind)
{
    return kind == Role::Server ? serverNeeds() : deskNeeds();
}

} // namespace

QString GrantStatements(Role kind, const QString& role)
{
    // Printed for an administrator to run: only a plain name, never quoting games.
    static const QRegularExpression plain(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    if (!plain.match(role).hasMatch()) {
        throw kvl::EDatabaseError(
            QStringLiteral("Nome de papel inválido: \"%1\" (letras minúsculas, dígitos e _, até 63).")
                .arg(role));
    }
    QString out = QStringLiteral("GRANT USAGE ON SCHEMA public TO %1;\n").arg(role);
    for (const Need& n : needsOf(kind)) {
        out += QStringLiteral("GRANT %1 ON %2 TO %3;\n")
                   .arg(QString::fromLatin1(n.Privileges), QString::fromLatin1(n.Table), role);
    }
    return out;
}

QStringList CheckPrivileges(kvl::db::Session& session, Role kind)
{
    QStringList faults;
    if (session.Engine() != kvl::db::Engine::Postgresql) {
        return faults;
    }
    static const QRegularExpression column(QStringLiteral("^(\\w+) \\((\\w+)\\)$"));
    for (const Need& n : needsOf(kind)) {
        const QString table = QString::fromLatin1(n.Table);
        if (session
                .Query(QStringLiteral("SELECT 1 AS X WHERE TO_REGCLASS(:T) IS NOT NULL"),
                       [&] {
                           kvl::db::TParams p;
                           p.Add(QStringLiteral("T")).SetAsString(table.toLower());
                           return p;
                       }())
                .Rows.empty()) {
            continue; // the schema check reports a missing table
        }
        for (QString privilege : QString::fromLatin1(n.Privileges).split(QStringLiteral(", "))) {
            kvl::db::TParams p;
            p.Add(QStringLiteral("T")).SetAsString(table.toLower());
            QString sql;
            if (const auto m = column.match(privilege); m.hasMatch()) {
                p.Add(QStringLiteral("C")).SetAsString(m.captured(2).toLower());
                p.Add(QStringLiteral("P")).SetAsString(m.captured(1));
                sql = QStringLiteral("SELECT 1 AS X WHERE HAS_COLUMN_PRIVILEGE(:T, :C, :P)");
            } else {
                p.Add(QStringLiteral("P")).SetAsString(privilege);
                sql = QStringLiteral("SELECT 1 AS X WHERE HAS_TABLE_PRIVILEGE(:T, :P)");
            }
            if (session.Query(sql, p).Rows.empty()) {
                faults << QStringLiteral("Tabela %1: o papel desta conexão não tem %2 (para %3); "
                                         "\"kvl-db grants\" mostra o que conceder.")
                              .arg(table, privilege, QString::fromUtf8(n.Why));
            }
        }
    }
    return faults;
}

} // namespace kvl::dbtools
