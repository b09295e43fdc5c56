#pragma once

#include "platform/db/params.h"
#include "platform/db/platform_db_export.h"

#include <string>
#include <string_view>
#include <vector>

// Statement text as the engines take it: ":NAME" parameters replaced by
// positional placeholders. Internal to platform/db; tests reach it.
namespace kvl::db::detail {

struct KVL_PLATFORM_DB_EXPORT ParsedSql {
    // Text runs and parameter references, alternating: pieces[i] is text when
    // param[i] < 0, else a reference to names[param[i]].
    std::vector<std::string> pieces;
    std::vector<int> param;
    std::vector<QString> names; // distinct, first spelling, in order of appearance
    bool severalStatements = false;
};

KVL_PLATFORM_DB_EXPORT ParsedSql ParseSql(std::string_view utf8);

enum class Dialect { Sqlite3, Postgresql, Firebird };

// SQLite: "?N" (a name used twice is one value). PostgreSQL: each occurrence
// its own ":pK" (K counts occurrences; the back end binds one value to each)
// in a CAST to the parameter's type, since a bare parameter beside a literal
// has no type there. Firebird: the same, a text parameter cast to
// VARCHAR(textSizes[i]) (its size is fixed when the statement is prepared).
KVL_PLATFORM_DB_EXPORT std::string RenderSql(const ParsedSql& parsed, Dialect dialect,
                                             const std::vector<TParamType>& types,
                                             const std::vector<int>& textSizes = {});

} // namespace kvl::db::detail
