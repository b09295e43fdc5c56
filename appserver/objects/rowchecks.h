#pragma once

#include "appserver/rpc/failures.h"
#include "platform/data/packet.h"
#include "platform/db/session.h"
#include "tables/discounttable.h"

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
int UnplainByte(std::string_view cp1252Bytes);

FieldDef TextField(const char* name, int size);
FieldDef NumberField(const char* name);

// The discount row's fields, their sizes and the names the user knows them by.
using RowField = kvl::tables::discount::Column;
inline constexpr const auto& kRowFields = kvl::tables::discount::kColumns;

[[noreturn]] void Fail(const QString& message);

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
Layout LayoutOf(const kvl::Delta& delta);

std::string_view TextOf(const kvl::Record& r, int index);
std::optional<double> NumberOf(const kvl::Record& r, int index);
QString Show(std::string_view cp1252Bytes);
std::string NormProduct(std::string_view p);

// The stored columns of a discount row, as the server writes them.
struct Row {
    std::string Client, Code, Group, Subgroup, Product, Presentation;
    std::string ProductCode; // as the user knows the product, for messages
    double Percent = 0;
};

// Checks of a new or changed row that need no database: sizes, the repertoire,
// the presentation and the percentage.
void CheckValues(const kvl::Record& r, const Layout& l);

// The row as the grid shows it (group, product code, presentation), so that
// a person can find the row a refusal is about.
QString RowLabel(const kvl::Record& r, const Layout& l);

// A row check's refusal, with the row it is about after the check's own text.
template <typename Check> void CheckRow(const kvl::Record& r, const Layout& l, Check check)
{
    try {
        check();
    } catch (const EOperationFailure& e) {
        throw EOperationFailure(e.Message() + RowLabel(r, l));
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
    void CheckCatalogue(Row& row, const std::string& budget, const std::set<std::string>& existingClients);

    // The CDPRODUTO of the product with this tree code (CDARVPROD); refuses
    // an unknown one.
    std::string ProductOfTree(const std::string& treeCode);

    // Reads, one statement each with the codes as one bound list, the budget
    // group's subgroups and the products (by CDPRODUTO and by tree code) that
    // the coming rows name, so that the checks of those rows answer from
    // memory instead of one statement per row. Codes not primed are still
    // looked up one by one.
    void Prime(const std::string& budget, const std::set<std::string>& subgroups,
               const std::set<std::string>& products, const std::set<std::string>& treeCodes);

private:
    struct Product {
        bool Known = false;
        std::string Code, Group, Subgroup;
    };
    Sql& Prepared(std::unique_ptr<Sql>& slot, const QString& sql);
    bool SubgroupKnown(const std::string& group, const std::string& subgroup);
    const Product& FindProduct(const std::string& code);

    Session& m_session;
    std::unique_ptr<Sql> m_subgroupSt, m_productSt, m_treeSt;
    // What Prime() read: each code asked for, known or not.
    std::string m_primedGroup;
    std::unordered_map<std::string, bool> m_subgroups;
    std::unordered_map<std::string, Product> m_products, m_trees;
    Product m_looked; // the last product read one by one
};

// The budget group as Windows-1252 bytes: the first PARAMORCA row in byte
// order, as the discount screen reads it; empty without one.
std::string BudgetGroup(Session& session);

// Which of the clients exist, each read once and in one order for every
// server. With lock (inside a write transaction) their rows stay locked
// until it ends (FOR UPDATE on PostgreSQL, WITH LOCK on Firebird, whose
// writer that waited for the row runs its statement again), so that two writers of one client
// queue instead of racing for the next code or the duplicate check; SQLite's
// BEGIN IMMEDIATE already lets one writer in at a time.
std::set<std::string> ExistingClients(Session& session, const std::set<std::string>& clients, bool lock);

// A list of codes (Windows-1252 bytes) as one bound JSON text: the
// statement's text is the same for any number of codes, so it is prepared
// once per connection, and one round trip reads them all.
std::string CodeList(const std::set<std::string>& codes);
// Binds the codes to `param` for CodesOf: that JSON text on SQLite and
// PostgreSQL. Firebird has no JSON: the codes go to the connection's list
// table KVLLISTA (one bound insert each, in one transaction) and `param` is
// the list's number; the statement's text stays fixed there as well.
void BindCodes(Session& session, kvl::db::TParams& params, const char* param,
               const std::set<std::string>& codes);
// The codes of such a bound list as a relation `alias` with the one column
// `column`, to join on.
QString CodesOf(kvl::db::Engine engine, const char* param, const char* alias = "K", const char* column = "V");
// The join that follows such a relation: on SQLite a CROSS JOIN, so that the
// list drives the join and each code is found through the key.
QString JoinWord(kvl::db::Engine engine);

// How the refusals of a packet's fields name the packet: "As linhas do
// pedido não trazem" (o campo X) and "das linhas do pedido" (o campo X ... deve ser).
struct PacketName {
    const char* Lacks;
    const char* Of;
};
// Where a field of a packet sits, refused when it has another type or, when
// required, is absent; -1 for an optional field that is absent.
int FieldOf(const kvl::Packet& p, const char* name, TFieldType type, bool required, PacketName named);

// The number of a four-digit discount code, 0 for any other code.
int CodeNumber(std::string_view code);

// The next discount code of a client that holds `codes`.
std::string NextCode(const std::set<int>& codes);

} // namespace kvl::appserver::rowchecks
