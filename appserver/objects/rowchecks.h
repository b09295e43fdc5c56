#pragma once

#include "appserver/rpc/failures.h"
#include "platform/data/packet.h"
#include "platform/db/discounttable.h"
#include "platform/db/session.h"

#include <QString>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

// The checks a discount row passes before the server stores it, and what they
// need: shared by every operation that writes discount rows, so that a row
// the screen may not store cannot come in by another way.
namespace kvl::appserver::rowchecks {

using kvl::FieldDef;
using kvl::TFieldType;
using kvl::db::Session;

// A statement run through the session's cache, so that each one is prepared
// once per connection and not at every call.
class Sql {
public:
    Sql(Session& session, QString text) : m_session(session), m_text(std::move(text)) {}
    kvl::db::TParam& ParamByName(const QString& name) { return m_params.Add(name); }
    // A code or name as stored: Windows-1252 bytes.
    void BindText(const char* name, std::string_view cp1252Bytes)
    {
        ParamByName(QString::fromLatin1(name)).SetAsCp1252(cp1252Bytes);
    }
    kvl::Packet Query(const std::vector<FieldDef>& fields)
    {
        return m_session.Query(m_text, m_params, fields);
    }
    long long Execute() { return m_session.Execute(m_text, m_params); }

private:
    Session& m_session;
    QString m_text;
    kvl::db::TParams m_params;
};

// The first byte of a code that no one typed (a control character or one of
// the five bytes Windows-1252 leaves unassigned), or -1 when there is none.
int unplainByte(std::string_view cp1252Bytes);

FieldDef text(const char* name, int size);
FieldDef number(const char* name);

// The discount row's fields, their sizes and the names the user knows them by.
using RowField = kvl::db::discount::Column;
inline constexpr const auto& kRowFields = kvl::db::discount::kColumns;

[[noreturn]] void fail(const QString& message);

// Where each field of a discount row sits in the delta's records (-1: absent).
struct Layout {
    int Index[std::size(kRowFields)];
    int operator[](const char* name) const
    {
        for (std::size_t i = 0; i < std::size(kRowFields); ++i) {
            if (std::string_view(kRowFields[i].Name) == name) {
                return Index[i];
            }
        }
        return -1;
    }
};

// Where the delta's fields sit; refuses a field of the wrong type or a missing key field.
Layout layoutOf(const kvl::Delta& delta);

std::string_view textOf(const kvl::Record& r, int index);
std::optional<double> numberOf(const kvl::Record& r, int index);
QString show(std::string_view cp1252Bytes);
std::string normProduct(std::string_view p);

// The stored columns of a discount row, as the server writes them.
struct Row {
    std::string Client, Code, Group, Subgroup, Product, Presentation;
    std::string ProductCode; // as the user knows the product, for messages
    double Percent = 0;
};

// Checks of a new or changed row that need no database: sizes, the repertoire,
// the presentation and the percentage.
void checkValues(const kvl::Record& r, const Layout& l);

// The row as the grid shows it (group, product code, presentation), so that
// a person can find the row a refusal is about.
QString rowLabel(const kvl::Record& r, const Layout& l);

// A row check's refusal, with the row it is about after the check's own text.
template <typename Check> void checkRow(const kvl::Record& r, const Layout& l, Check check)
{
    try {
        check();
    } catch (const EOperationFailure& e) {
        throw EOperationFailure(e.Message() + rowLabel(r, l));
    }
}

// Checks of a row against the catalogue, with their statements prepared once
// and reused for every row.
class CatalogueChecks {
public:
    explicit CatalogueChecks(Session& session) : m_session(session) {}

    // Refuses a row whose client is not among the existing ones, whose group
    // is not the budget group's, whose subgroup or product is unknown or whose
    // product lies outside the subgroup; fills in the budget group.
    void checkCatalogue(Row& row, const std::string& budget, const std::set<std::string>& existingClients);

    // The CDPRODUTO of the product with this tree code (CDARVPROD); refuses
    // an unknown one.
    std::string productOfTree(const std::string& treeCode);

    // Reads, one statement each with the codes as one bound list, the budget
    // group's subgroups and the products (by CDPRODUTO and by tree code) that
    // the coming rows name, so that the checks of those rows answer from
    // memory instead of one statement per row. Codes not primed are still
    // looked up one by one.
    void prime(const std::string& budget, const std::set<std::string>& subgroups,
               const std::set<std::string>& products, const std::set<std::string>& treeCodes);

private:
    struct Product {
        bool Known = false;
        std::string Code, Group, Subgroup;
    };
    Sql& prepared(std::unique_ptr<Sql>& slot, const QString& sql);
    bool subgroupKnown(const std::string& group, const std::string& subgroup);
    const Product& product(const std::string& code);

    Session& m_session;
    std::unique_ptr<Sql> m_subgroupSt, m_productSt, m_treeSt;
    // What prime() read: each code asked for, known or not.
    std::string m_primedGroup;
    std::unordered_map<std::string, bool> m_subgroups;
    std::unordered_map<std::string, Product> m_products, m_trees;
    Product m_looked; // the last product read one by one
};

// The number of a four-digit discount code, 0 for any other code.
int codeNumber(std::string_view code);

// The next discount code of a client that holds `codes`.
std::string nextCode(const std::set<int>& codes);

// A list of codes a statement reads as a relation, the statement's text the
// same for any number of codes and every value bound: one JSON text bound to
// `param` on SQLite and PostgreSQL; on Firebird, which has no JSON, the codes
// go to the connection's list table KVLLISTA (one bound insert each, one
// transaction) and `param` is the list's number.
void BindCodes(kvl::db::Session& session, kvl::db::TParams& params, const char* param,
               const std::set<std::string>& cp1252Codes);
// The bound list as a relation K with the one column `column`.
QString CodesRelation(kvl::db::Engine engine, const char* param, const char* column = "V");
// The join after CodesRelation: SQLite lets the list drive it (CROSS JOIN).
QString CodesJoin(kvl::db::Engine engine);

} // namespace kvl::appserver::rowchecks
