/*
 * Reads and writes the discount rows of PADESCKVL. The read functions bind their arguments to one
 * main query each and answer packets, with columns but no rows when a needed argument is empty.
 * Writes go from SetParamDesc to DeltaApplier, which checks values without the database, then
 * opens one transaction, locks the clients, applies the changes in delta order and records each
 * one in the history before the commit. A refused change ends the whole delta uncommitted. Module
 * publishes these functions by name, and the load of one client's rows also has an encoded path
 * through the answer cache.
 */
#include "appserver/objects/paramdesc.h"

#include "appserver/objects/histdesc.h"
#include "appserver/objects/rowchecks.h"
#include "appserver/rpc/answercache.h"
#include "appserver/rpc/crashpoint.h"
#include "appserver/rpc/failures.h"
#include "appserver/rpc/workerdb.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"
#include "tables/discounttable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kvl::appserver::paramdesc {

namespace {

using kvl::FieldDef;
using kvl::TFieldType;
using kvl::db::Engine;
using kvl::db::Session;
using namespace kvl::appserver::rowchecks;

// The outer loop runs over the names, so the result keeps the caller's order and not that of
// kRowFields. A name that kRowFields does not hold adds nothing and raises no error. A Size of
// zero marks a number column.
std::vector<FieldDef> rowFieldsInOrder(std::initializer_list<const char*> names)
{
    std::vector<FieldDef> out;
    for (const char* n : names) {
        for (const RowField& f : kRowFields) {
            if (std::string_view(f.Name) == n) {
                out.push_back(f.Size ? TextField(f.Name, f.Size) : NumberField(f.Name));
            }
        }
    }
    return out;
}

// The thirteen columns of a discount row with the catalogue's names joined.
// A row without a product ("*") joins no product, whatever PRODUTO holds.
constexpr char kRowSelect[] = "SELECT P.CDCLIENTE, COALESCE(C.NRINSJURCLIE, '') AS NRINSJURCLIE,"
                              " COALESCE(C.NMFANTCLIE, '') AS NMFANTCLIE,"
                              " COALESCE(S.NMSUBGRPROD, '') AS NMSUBGRPROD,"
                              " COALESCE(R.CDARVPROD, '') AS CDARVPROD,"
                              " COALESCE(R.NMPRODUTO, '') AS NMPRODUTO,"
                              " COALESCE(RTRIM(C.IDTPIJURCLIE), '') AS IDTPIJURCLIE,"
                              " P.CDGRUPPROD, P.CDSUBGRPROD, RTRIM(P.IDPADESCAPRE) AS IDPADESCAPRE,"
                              " P.VRPEPADESKVL, P.CDPADESCKVLV, P.CDPRODUTO"
                              " FROM PADESCKVL P"
                              " JOIN CLIENTE C ON C.CDCLIENTE = P.CDCLIENTE"
                              " LEFT JOIN SUBGRUPPROD S ON S.CDGRUPPROD = P.CDGRUPPROD"
                              " AND S.CDSUBGRPROD = P.CDSUBGRPROD"
                              " LEFT JOIN PRODUTO R ON R.CDPRODUTO = P.CDPRODUTO AND P.CDPRODUTO <> '*'";

// Codes are compared as bytes: PostgreSQL would otherwise order them by the
// database's locale, where "." may not count.
QString orderBy(const Session& session, std::initializer_list<const char*> exprs)
{
    const bool pg = session.Engine() == Engine::Postgresql;
    QString out = QStringLiteral(" ORDER BY ");
    bool first = true;
    for (const char* e : exprs) {
        if (!first) {
            out += QStringLiteral(", ");
        }
        first = false;
        out += QString::fromLatin1(e);
        // The collation follows each expression separately: for A and B, PostgreSQL gets ORDER BY
        // A COLLATE "C", B COLLATE "C", while the other engine gets ORDER BY A, B.
        if (pg) {
            out += QStringLiteral(" COLLATE \"C\"");
        }
    }
    return out;
}

// Keeps the columns in an answer without rows, so a receiver can still look them up by name.
kvl::Packet emptyPacket(const std::vector<FieldDef>& fields)
{
    kvl::Packet p;
    p.Fields = fields;
    return p;
}

// ---- the delta ----------------------------------------------------------

// Applies one delta. The statements are prepared once per delta and reused
// for every change.
class DeltaApplier {
public:
    // Keeps references to the session and the delta, so both must outlive the applier. The layout
    // is worked out once and serves the old and the new record of every change.
    DeltaApplier(Session& session, const kvl::Delta& delta)
        : m_session(session), m_delta(delta), m_layout(LayoutOf(delta))
    {
    }

    void Run()
    {
        if (m_delta.Changes.empty()) {
            return;
        }
        // Checks that need no database first: a bad row costs no transaction.
        for (const kvl::Change& c : m_delta.Changes) {
            // A delete brings no new values. Its old row is compared with the stored one later, in
            // RequireUnchanged.
            if (c.Op != kvl::ChangeOp::Delete) {
                CheckRow(c.New, m_layout, [&] { CheckValues(c.New, m_layout); });
            }
        }
        // The transaction is a local of Apply, so it is already destroyed when the handler below
        // turns the database error into the message for the user.
        try {
            Apply();
        } catch (const kvl::db::EUniqueViolation&) {
            // A unique key refused a write that the checks inside the
            // transaction let through: the row is there already.
            Fail(QString::fromUtf8(kDuplicateMessage));
        }
    }

private:
    // The order of the changes matters, because each one sees what the earlier ones wrote.
    // Deleting a row and then inserting another with the same key passes; the insert placed first
    // finds the stored row and is refused as a duplicate.
    void Apply()
    {
        kvl::db::Transaction tx(m_session);
        // The group and the set of existing clients must be loaded before the loop, since
        // CheckCatalogue takes both for every insert and update.
        m_budget = BudgetGroup(m_session);
        LockClients();
        int statement = 0;
        for (const kvl::Change& c : m_delta.Changes) {
            switch (c.Op) {
            case kvl::ChangeOp::Insert:
                Insert(c.New);
                break;
            case kvl::ChangeOp::Update:
                Update(c.Old, c.New);
                break;
            case kvl::ChangeOp::Delete:
                Remove(c.Old);
                break;
            }
            // Counts changes, not SQL statements: the first change passes 1 however many queries
            // it ran.
            CrashAfterStatement(++statement);
        }
        CrashPoint("before_commit");
        // Reached only when every change went through; a failure in any of them leaves by
        // exception before this line.
        tx.Commit();
        CrashPoint("after_commit");
    }

    // Prepares on the first call and afterwards returns the same statement without looking at sql.
    // A slot must therefore be given the same text every time, or the later text would be silently
    // ignored.
    Sql& Prepared(std::unique_ptr<Sql>& slot, const QString& sql)
    {
        if (!slot) {
            slot = std::make_unique<Sql>(m_session, sql);
        }
        return *slot;
    }

    // Every client the delta touches, locked (rowchecks::ExistingClients).
    void LockClients()
    {
        // An update adds both its old and its new client, so a change that tries to move a row to
        // another client is covered too. The set holds each client once, however many changes name
        // it.
        std::set<std::string> clients;
        for (const kvl::Change& c : m_delta.Changes) {
            if (c.Op != kvl::ChangeOp::Insert) {
                clients.insert(std::string(TextOf(c.Old, m_layout["CDCLIENTE"])));
            }
            if (c.Op != kvl::ChangeOp::Delete) {
                clients.insert(std::string(TextOf(c.New, m_layout["CDCLIENTE"])));
            }
        }
        m_existingClients = ExistingClients(m_session, clients, true);
    }

    // Builds the working row from a record, shared by Insert and Update. The code may still be
    // empty or "*" here; each caller gives that its own meaning.
    Row RowFrom(const kvl::Record& r)
    {
        Row row;
        row.Client = TextOf(r, m_layout["CDCLIENTE"]);
        row.Code = TextOf(r, m_layout["CDPADESCKVLV"]);
        row.Group = TextOf(r, m_layout["CDGRUPPROD"]);
        row.Subgroup = TextOf(r, m_layout["CDSUBGRPROD"]);
        row.Product = NormProduct(TextOf(r, m_layout["CDPRODUTO"]));
        row.ProductCode = TextOf(r, m_layout["CDARVPROD"]);
        // Without a CDARVPROD in the record, the normalised CDPRODUTO takes its place in the
        // checks that follow.
        if (row.ProductCode.empty()) {
            row.ProductCode = row.Product;
        }
        row.Presentation = TextOf(r, m_layout["IDPADESCAPRE"]);
        // A null percentage becomes 0 in the row to be written, whereas RequireUnchanged keeps
        // null and 0 apart.
        row.Percent = NumberOf(r, m_layout["VRPEPADESKVL"]).value_or(0);
        return row;
    }

    // The row goes in by non-const reference, so callers run this before the duplicate search and
    // the binding, which then work on the row as the check left it.
    void CheckCatalogue(Row& row) { m_catalogue.CheckCatalogue(row, m_budget, m_existingClients); }

    // Discount codes of the row's client, stored and written in this delta.
    std::set<int>& CodesOf(const std::string& client)
    {
        // The query runs once per client. Later calls use the set in memory, which Insert keeps up
        // to date; Remove takes nothing out, so a code deleted after the set was read stays in it.
        auto it = m_codes.find(client);
        if (it != m_codes.end()) {
            return it->second;
        }
        // References into a std::map stay valid when other clients are added, so the returned set
        // can be used while the map grows.
        std::set<int>& codes = m_codes[client];
        Sql st(m_session,
               QStringLiteral("SELECT CDPADESCKVLV FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"));
        st.BindText("P_CDCLIENTE", client);
        for (const kvl::Record& r : st.Query({TextField("CDPADESCKVLV", 4)}).Rows) {
            // Codes without a positive number are left out, so they play no part in the numbering.
            // CodeInUse still finds them, because it compares the text.
            if (const int n = CodeNumber(r.Text(0)); n > 0) {
                codes.insert(n);
            }
        }
        return codes;
    }

    // Works from the set in memory, so the caller has to add the chosen code to it before asking
    // for another. Insert does this right after the call.
    std::string NextCode(const std::string& client) { return rowchecks::NextCode(CodesOf(client)); }

    // Asks the database instead of the set of numbers, so a code that is not a number is found as
    // well, and so is one written earlier in this transaction.
    bool CodeInUse(const std::string& client, const std::string& code)
    {
        Sql& st = Prepared(m_codeSt, QStringLiteral("SELECT CDPADESCKVLV FROM PADESCKVL"
                                                    " WHERE CDCLIENTE = :P_CDCLIENTE"
                                                    " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        st.BindText("P_CDCLIENTE", client);
        st.BindText("P_CDPADESCKVLV", code);
        return !st.Query({TextField("CDPADESCKVLV", 4)}).Rows.empty();
    }

    // Codes of the stored rows that hold the row's unique key.
    std::vector<std::string> Duplicates(Sql& st, const Row& row)
    {
        // The five values bound here form the key. The row's own code is not among them: the
        // search returns the codes found, and the caller decides whether a hit is a conflict.
        st.BindText("P_CDCLIENTE", row.Client);
        st.BindText("P_CDGRUPPROD", row.Group);
        st.BindText("P_CDSUBGRPROD", row.Subgroup);
        st.BindText("P_CDPRODUTO", row.Product);
        st.BindText("P_IDPADESCAPRE", row.Presentation);
        std::vector<std::string> out;
        for (const kvl::Record& r : st.Query({TextField("CDPADESCKVLV", 4)}).Rows) {
            out.emplace_back(r.Text(0));
        }
        return out;
    }

    // One text for both duplicate checks, which share the slot m_duplicateSt and so must pass the
    // same SQL. Trailing blanks of the stored IDPADESCAPRE are cut before the comparison.
    static QString DuplicateSql()
    {
        return QStringLiteral("SELECT CDPADESCKVLV FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"
                              " AND CDGRUPPROD = :P_CDGRUPPROD AND CDSUBGRPROD = :P_CDSUBGRPROD"
                              " AND CDPRODUTO = :P_CDPRODUTO AND RTRIM(IDPADESCAPRE) = :P_IDPADESCAPRE");
    }

    void RefuseDuplicate(const Row& row)
    {
        // An update whose key did not change finds its own row, which is no conflict. Updating
        // code 0005 passes when the search returns only 0005 and is refused when it also returns
        // 0007.
        for (const std::string& code : Duplicates(Prepared(m_duplicateSt, DuplicateSql()), row)) {
            if (code != row.Code) {
                Fail(QString::fromUtf8(kDuplicateMessage));
            }
        }
    }

    // Checks the row against the catalogue, settles its code, writes it and records it. The
    // history entry goes through the same session, inside the transaction, so it is committed
    // together with the row.
    void Insert(const kvl::Record& r)
    {
        Row row = RowFrom(r);
        CheckRow(r, m_layout, [&] { CheckCatalogue(row); });
        // An empty code or "*" asks for a generated one. In Update the same values mean that the
        // stored code is kept.
        const bool generate = row.Code.empty() || row.Code == "*";
        if (!generate) {
            if (CodeInUse(row.Client, row.Code)) {
                Fail(QStringLiteral("Já existe um desconto com o código %1 para o cliente.")
                         .arg(Show(row.Code)));
            }
        }
        RefuseDuplicateForInsert(row);
        if (generate) {
            row.Code = NextCode(row.Client);
        }
        // Given and generated codes both enter the set. If the first insert brings a code numbered
        // 12 and the second brings none, the second is numbered with 12 already taken, without
        // reading the table again.
        if (const int n = CodeNumber(row.Code)) {
            CodesOf(row.Client).insert(n);
        }
        Sql& st = Prepared(m_insertSt, QStringLiteral("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV,"
                                                      " CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE,"
                                                      " VRPEPADESKVL) VALUES (:P_CDCLIENTE,"
                                                      " :P_CDPADESCKVLV, :P_CDGRUPPROD, :P_CDSUBGRPROD,"
                                                      " :P_CDPRODUTO, :P_IDPADESCAPRE, :P_VRPEPADESKVL)"));
        BindRow(st, row);
        // The row count is not needed here: a key conflict arrives as EUniqueViolation and is
        // handled in Run.
        st.Execute();
        const histdesc::Values after = StoredValues(row);
        // The null pointer stands for the missing earlier state: an insert has only values after
        // the change, a delete only values before it.
        histdesc::Record(m_session, histdesc::Op::Insert, row.Client, row.Code, nullptr, &after);
    }

    // A new row has no stored copy of itself to skip, so any hit at all is a duplicate, unlike in
    // RefuseDuplicate.
    void RefuseDuplicateForInsert(const Row& row)
    {
        if (!Duplicates(Prepared(m_duplicateSt, DuplicateSql()), row).empty()) {
            Fail(QString::fromUtf8(kDuplicateMessage));
        }
    }

    // Serves both the INSERT and the UPDATE, so the two statements must keep the same seven
    // parameter names. In the UPDATE, the client and the code only select the row.
    static void BindRow(Sql& st, const Row& row)
    {
        st.BindText("P_CDCLIENTE", row.Client);
        st.BindText("P_CDPADESCKVLV", row.Code);
        st.BindText("P_CDGRUPPROD", row.Group);
        st.BindText("P_CDSUBGRPROD", row.Subgroup);
        st.BindText("P_CDPRODUTO", row.Product);
        st.BindText("P_IDPADESCAPRE", row.Presentation);
        st.ParamByName(QStringLiteral("P_VRPEPADESKVL")).SetAsFloat(row.Percent);
    }

    // The stored row still holds the values the desk read, or the change is
    // refused: another desk changed or deleted it in between.
    histdesc::Values RequireUnchanged(const kvl::Record& old)
    {
        // The old client and code locate the row; the remaining old values are then compared with
        // what is stored. On success the stored values are returned, and they become the "before"
        // side of the history entry.
        const std::string client(TextOf(old, m_layout["CDCLIENTE"]));
        const std::string code(TextOf(old, m_layout["CDPADESCKVLV"]));
        Sql& st = Prepared(m_currentSt, QStringLiteral("SELECT CDGRUPPROD, CDSUBGRPROD, CDPRODUTO,"
                                                       " RTRIM(IDPADESCAPRE) AS IDPADESCAPRE,"
                                                       " VRPEPADESKVL FROM PADESCKVL"
                                                       " WHERE CDCLIENTE = :P_CDCLIENTE"
                                                       " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        st.BindText("P_CDCLIENTE", client);
        st.BindText("P_CDPADESCKVLV", code);
        const kvl::Packet p =
            st.Query({TextField("CDGRUPPROD", 10), TextField("CDSUBGRPROD", 10), TextField("CDPRODUTO", 10),
                      TextField("IDPADESCAPRE", 1), NumberField("VRPEPADESKVL")});
        // An old record without a client or a code cannot identify a row, so it gets the same
        // refusal as a row that is gone. This test must come before the access to the first row
        // below.
        if (client.empty() || code.empty() || p.Rows.empty()) {
            Fail(QString::fromUtf8(kStaleMessage));
        }
        const kvl::Record& now = p.Rows.front();
        const auto stored = [&](const char* name) { return now.Text(p.IndexOf(QString::fromLatin1(name))); };
        const int percentAt = p.IndexOf(QStringLiteral("VRPEPADESKVL"));
        // Negative when the delta has no CDGRUPPROD column. The comparison of the group is then
        // skipped instead of failing.
        const int group = m_layout["CDGRUPPROD"];
        // Products are normalised on both sides, so two forms that normalise alike count as equal.
        // The percentage is compared as an optional: null equals only null, so a row read with
        // null and now holding 0 counts as changed. Two numbers must match exactly, without a
        // tolerance.
        const bool same =
            (group < 0 || TextOf(old, group) == stored("CDGRUPPROD")) &&
            TextOf(old, m_layout["CDSUBGRPROD"]) == stored("CDSUBGRPROD") &&
            NormProduct(TextOf(old, m_layout["CDPRODUTO"])) == NormProduct(stored("CDPRODUTO")) &&
            TextOf(old, m_layout["IDPADESCAPRE"]) == stored("IDPADESCAPRE") &&
            NumberOf(old, m_layout["VRPEPADESKVL"]) ==
                (now.IsNull(percentAt) ? std::nullopt : std::optional<double>(now.Number(percentAt)));
        if (!same) {
            Fail(QString::fromUtf8(kStaleMessage));
        }
        // The positions 0 to 4 follow the field list given to the query above. Changing the order
        // of that list means changing these indexes too.
        return {std::string(now.Text(0)), std::string(now.Text(1)), std::string(now.Text(2)),
                std::string(now.Text(3)), now.Number(4)};
    }

    // Uses the same order of values as the result of RequireUnchanged, so the before and after of
    // a history entry line up.
    static histdesc::Values StoredValues(const Row& row)
    {
        return {row.Group, row.Subgroup, row.Product, row.Presentation, row.Percent};
    }

    void Update(const kvl::Record& old, const kvl::Record& r)
    {
        // Comes first, so a row that another desk changed is reported as such before any complaint
        // about the new values.
        const histdesc::Values before = RequireUnchanged(old);
        Row row = RowFrom(r);
        const std::string oldClient(TextOf(old, m_layout["CDCLIENTE"]));
        const std::string oldCode(TextOf(old, m_layout["CDPADESCKVLV"]));
        // The new record may leave out the code or the client. Both are filled from the old record
        // before the comparisons below, so an omitted value does not count as an attempt to change
        // it.
        if (row.Code.empty() || row.Code == "*") {
            row.Code = oldCode;
        }
        if (row.Client.empty()) {
            row.Client = oldClient;
        }
        // The client and the code are the row's identity. The UPDATE below finds the row by them
        // and never sets them, so a changed value would aim at a different row.
        if (row.Client != oldClient) {
            Fail(QStringLiteral("O cliente de um desconto gravado não pode ser alterado."));
        }
        if (row.Code != oldCode) {
            Fail(QStringLiteral("O código de um desconto gravado não pode ser alterado."));
        }
        CheckRow(r, m_layout, [&] { CheckCatalogue(row); });
        // Runs on the completed row: the code filled in above is what lets the search recognise
        // the row being updated.
        RefuseDuplicate(row);
        Sql& st = Prepared(m_updateSt, QStringLiteral("UPDATE PADESCKVL SET CDGRUPPROD = :P_CDGRUPPROD,"
                                                      " CDSUBGRPROD = :P_CDSUBGRPROD,"
                                                      " CDPRODUTO = :P_CDPRODUTO,"
                                                      " IDPADESCAPRE = :P_IDPADESCAPRE,"
                                                      " VRPEPADESKVL = :P_VRPEPADESKVL"
                                                      " WHERE CDCLIENTE = :P_CDCLIENTE"
                                                      " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        BindRow(st, row);
        const long long n = st.Execute();
        // Exactly one row must be hit. With none, the row that was just compared is no longer
        // there, and no history entry may be written for it.
        if (n != 1) {
            Fail(QString::fromUtf8(kStaleMessage));
        }
        const histdesc::Values after = StoredValues(row);
        histdesc::Record(m_session, histdesc::Op::Update, row.Client, row.Code, &before, &after);
    }

    // The values for the history have to be read before the DELETE, because afterwards the row can
    // no longer supply them. The entry itself is written only once one row is confirmed as
    // deleted.
    void Remove(const kvl::Record& old)
    {
        const histdesc::Values before = RequireUnchanged(old);
        Sql& st = Prepared(m_deleteSt, QStringLiteral("DELETE FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"
                                                      " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        st.BindText("P_CDCLIENTE", TextOf(old, m_layout["CDCLIENTE"]));
        st.BindText("P_CDPADESCKVLV", TextOf(old, m_layout["CDPADESCKVLV"]));
        if (st.Execute() != 1) {
            Fail(QString::fromUtf8(kStaleMessage));
        }
        histdesc::Record(m_session, histdesc::Op::Delete, TextOf(old, m_layout["CDCLIENTE"]),
                         TextOf(old, m_layout["CDPADESCKVLV"]), &before, nullptr);
    }

    // Must stay declared above m_catalogue, whose initialiser uses it: members are initialised in
    // the order of their declaration.
    Session& m_session;
    const kvl::Delta& m_delta;
    Layout m_layout;
    // Empty until Apply fills it at the start of the transaction.
    std::string m_budget;
    std::set<std::string> m_existingClients;
    // Code numbers per client, loaded by CodesOf when first needed. Clients whose changes are only
    // updates and deletes get no entry.
    std::map<std::string, std::set<int>> m_codes;
    CatalogueChecks m_catalogue{m_session};
    // Each stays null until Prepared first needs it, so a delta made only of deletes never
    // prepares the INSERT. They last as long as the applier, longer than the transaction inside
    // Apply.
    std::unique_ptr<Sql> m_codeSt, m_duplicateSt, m_insertSt, m_currentSt, m_updateSt, m_deleteSt;
};

} // namespace

// Built on the first call and kept for the life of the process, so callers may hold on to the
// reference. The other field lists here work the same way.
const std::vector<FieldDef>& ParamOrcaFields()
{
    static const std::vector<FieldDef> f{TextField("CDGRPRODRELORCA", 10)};
    return f;
}

const std::vector<FieldDef>& ParamDescFields()
{
    // The names stand in the order of the columns of kRowSelect. A name must also exist in
    // kRowFields, or the column would be missing from the answer without an error.
    static const std::vector<FieldDef> f = rowFieldsInOrder(
        {"CDCLIENTE", "NRINSJURCLIE", "NMFANTCLIE", "NMSUBGRPROD", "CDARVPROD", "NMPRODUTO", "IDTPIJURCLIE",
         "CDGRUPPROD", "CDSUBGRPROD", "IDPADESCAPRE", "VRPEPADESKVL", "CDPADESCKVLV", "CDPRODUTO"});
    return f;
}

const std::vector<FieldDef>& ProdutoFields()
{
    static const std::vector<FieldDef> f{TextField("CDPRODUTO", 10), TextField("CDARVPROD", 20),
                                         TextField("NMPRODUTO", 50)};
    return f;
}

const std::vector<FieldDef>& ValidaProdutoFields()
{
    static const std::vector<FieldDef> f{TextField("CDGRUPPROD", 20), TextField("CDSUBGRPROD", 20),
                                         TextField("CDPRODUTO", 20)};
    return f;
}

const std::vector<FieldDef>& GeralFields()
{
    // The same thirteen columns as ParamDescFields, in a different order, and also read through
    // kRowSelect. Code that takes a column by position cannot swap one list for the other.
    static const std::vector<FieldDef> f =
        rowFieldsInOrder({"CDCLIENTE", "NRINSJURCLIE", "IDTPIJURCLIE", "NMFANTCLIE", "CDGRUPPROD",
                          "CDSUBGRPROD", "IDPADESCAPRE", "VRPEPADESKVL", "NMSUBGRPROD", "CDPADESCKVLV",
                          "CDPRODUTO", "CDARVPROD", "NMPRODUTO"});
    return f;
}

kvl::Packet GetParamDesc(Session& session)
{
    Sql st(session,
           QStringLiteral("SELECT CDGRPRODRELORCA FROM PARAMORCA") + orderBy(session, {"CDGRPRODRELORCA"}));
    return st.Query(ParamOrcaFields());
}

// Answers the client's rows already encoded. For client 123 the entry is kept under C123 and
// depends on two versions, C123 for the client and K for the catalogue, so a change to either one
// makes it out of date.
std::shared_ptr<const std::string> CachedParamDescCli(AnswerCache& cache, Session& session,
                                                      const QString& client)
{
    // Captures the client by reference, so the function is valid only during this call. It encodes
    // with the session it is handed, not with the one of the outer function.
    const auto encode = [&client](Session& s) {
        return kvl::codec::EncodePacket(GetParamDescCli(s, client));
    };
    // Without a client there is no version key to watch, and the answer has no rows anyway, so the
    // cache is left out.
    if (client.isEmpty()) {
        return std::make_shared<const std::string>(encode(session));
    }
    // Client codes are Windows-1252 text (the dispatcher checked): the
    // version keys are the triggers' 'C' || CDCLIENTE and the catalogue's 'K'.
    return cache.Answer(session, "C" + client.toStdString(), {QLatin1Char('C') + client, QStringLiteral("K")},
                        encode);
}

kvl::Packet GetParamDescCli(Session& session, const QString& client)
{
    if (client.isEmpty()) {
        return emptyPacket(ParamDescFields());
    }
    // The inner join to CLIENTE drops rows whose client is not registered, while a missing
    // subgroup or product only leaves its columns empty. The discount code comes last in the
    // order, to settle ties between rows that agree in everything before it.
    Sql st(session, QString::fromLatin1(kRowSelect) + QStringLiteral(" WHERE P.CDCLIENTE = :P_CDCLIENTE") +
                        orderBy(session, {"P.CDGRUPPROD", "P.CDSUBGRPROD", "COALESCE(R.CDARVPROD, '')",
                                          "RTRIM(P.IDPADESCAPRE)", "P.CDPADESCKVLV"}));
    st.ParamByName(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
    return st.Query(ParamDescFields());
}

void SetParamDesc(Session& session, const kvl::Delta& delta)
{
    // An empty delta returns before a layout is built or a transaction opened.
    if (delta.Changes.empty()) {
        return;
    }
    DeltaApplier(session, delta).Run();
}

// Reads all products of the subgroup, then keeps those whose code has the wanted number of levels,
// which are the parts between dots. With levels "3", the code 01.02.003 has two dots and so three
// parts and stays; 01.02 has two parts and is left out.
kvl::Packet GetProduto(Session& session, const QString& subgroup, const QString& levels, const QString& group)
{
    bool isNumber = true;
    // Checked by hand because toInt would also accept a sign or surrounding blanks, such as "+2".
    // An empty text passes the loop and counts as 0 below.
    for (QChar c : levels) {
        isNumber = isNumber && c >= u'0' && c <= u'9';
    }
    if (!isNumber) {
        throw EInvalidParams(
            QStringLiteral("O número de níveis deve ser escrito em dígitos: \"%1\".").arg(levels));
    }
    // toInt gives 0 for a number too large for an int, so such a value ends in the empty answer,
    // just like "0".
    const int wanted = levels.isEmpty() ? 0 : levels.toInt();
    if (subgroup.isEmpty() || group.isEmpty() || wanted <= 0) {
        return emptyPacket(ProdutoFields());
    }
    Sql st(session, QStringLiteral("SELECT CDPRODUTO, CDARVPROD, NMPRODUTO FROM PRODUTO"
                                   " WHERE CDGRUPPROD = :P_CDGRUPPROD AND CDSUBGRPROD = :P_CDSUBGRPROD") +
                        orderBy(session, {"CDARVPROD"}));
    st.ParamByName(QStringLiteral("P_CDGRUPPROD")).SetAsString(group);
    st.ParamByName(QStringLiteral("P_CDSUBGRPROD")).SetAsString(subgroup);
    kvl::Packet all = st.Query(ProdutoFields());
    kvl::Packet out = emptyPacket(ProdutoFields());
    for (kvl::Record& r : all.Rows) {
        const std::string_view code = r.Text(1);
        // An empty code counts as 0 parts and never matches, since wanted is at least 1 here.
        const long parts = code.empty() ? 0 : long(std::count(code.begin(), code.end(), '.')) + 1;
        if (parts == wanted) {
            out.Rows.push_back(std::move(r));
        }
    }
    return out;
}

// The answer is the check itself: a row comes back only if the product code exists in exactly that
// group and subgroup, so no rows means it does not belong there.
kvl::Packet GetValidaProduto(Session& session, const QString& group, const QString& subgroup,
                             const QString& productCode)
{
    if (group.isEmpty() || subgroup.isEmpty() || productCode.isEmpty()) {
        return emptyPacket(ValidaProdutoFields());
    }
    Sql st(session, QStringLiteral("SELECT CDGRUPPROD, CDSUBGRPROD, CDPRODUTO FROM PRODUTO"
                                   " WHERE CDARVPROD = :P_CDARVPROD AND CDGRUPPROD = :P_CDGRUPPROD"
                                   " AND CDSUBGRPROD = :P_CDSUBGRPROD"));
    st.ParamByName(QStringLiteral("P_CDARVPROD")).SetAsString(productCode);
    st.ParamByName(QStringLiteral("P_CDGRUPPROD")).SetAsString(group);
    st.ParamByName(QStringLiteral("P_CDSUBGRPROD")).SetAsString(subgroup);
    return st.Query(ValidaProdutoFields());
}

// Answers two packets. The first holds every row of the client for the subgroup, presentation and
// product; the second holds the same rows except the one with paramCode. With rows 0003 and 0008
// and paramCode 0003, the first has both and the second only 0008.
std::array<kvl::Packet, 2> GetGeral(Session& session, const QString& client, const QString& subgroup,
                                    const QString& productCode, const QString& presentation,
                                    const QString& paramCode)
{
    std::array<kvl::Packet, 2> out{emptyPacket(GeralFields()), emptyPacket(GeralFields())};
    if (client.isEmpty() || subgroup.isEmpty()) {
        return out;
    }
    // The caller gives no product group: the rows are limited to the one that BudgetGroup returns.
    const std::string budget = BudgetGroup(session);
    QString sql = QString::fromLatin1(kRowSelect) +
                  QStringLiteral(" WHERE P.CDCLIENTE = :P_CDCLIENTE AND P.CDGRUPPROD = :P_CDGRUPPROD"
                                 " AND P.CDSUBGRPROD = :P_CDSUBGRPROD"
                                 " AND RTRIM(P.IDPADESCAPRE) = :P_IDPADESCAPRE");
    // No product code: the rows without a product.
    sql += productCode.isEmpty() ? QStringLiteral(" AND P.CDPRODUTO = '*'")
                                 : QStringLiteral(" AND R.CDARVPROD = :P_CDARVPROD");
    sql += orderBy(session, {"P.CDPADESCKVLV"});
    Sql st(session, sql);
    st.ParamByName(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
    st.BindText("P_CDGRUPPROD", budget);
    st.ParamByName(QStringLiteral("P_CDSUBGRPROD")).SetAsString(subgroup);
    st.ParamByName(QStringLiteral("P_IDPADESCAPRE")).SetAsString(presentation);
    // The parameter exists only in the SQL variant with a product code, so this condition must
    // stay the same as the one that chose the variant above.
    if (!productCode.isEmpty()) {
        st.ParamByName(QStringLiteral("P_CDARVPROD")).SetAsString(productCode);
    }
    out[0] = st.Query(GeralFields());
    // The cells of a packet hold Windows-1252 bytes, so the code is converted once before it is
    // compared with them.
    const std::string code = kvl::cp1252::FromUnicode(paramCode);
    const int codeAt = out[0].IndexOf(QStringLiteral("CDPADESCKVLV"));
    for (const kvl::Record& r : out[0].Rows) {
        // With an empty paramCode, every row that has a code passes, and the two packets hold the
        // same rows.
        if (r.Text(codeAt) != code) {
            out[1].Rows.push_back(r);
        }
    }
    return out;
}

// The arguments reach each function by position: the index given to TextArg must match the place
// of the parameter in the list declared beside it.
ModuleDef Module()
{
    ModuleDef m;
    m.Name = QString::fromLatin1(kServerName);
    m.Methods.push_back(
        {QStringLiteral("GetParamDesc"), Access::Read, {}, [](WorkerDatabase& db, const Variant::ArrayType&) {
             return PacketData(GetParamDesc(db.Session()));
         }});
    // Must stay the second method added, because the encoded path below is attached to Methods[1].
    // A method inserted before it would receive that path instead.
    m.Methods.push_back({QStringLiteral("GetParamDescCli"),
                         Access::Read,
                         {TextParam("cliente", 21)},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             return PacketData(GetParamDescCli(db.Session(), TextArg(p, 0)));
                         }});
    // The load every screen repeats: served from the answer cache while current.
    m.Methods[1].RunEncoded = [](WorkerDatabase& db, const Variant::ArrayType& p) {
        return CachedParamDescCli(AnswerCache::Server(), db.Session(), TextArg(p, 0));
    };
    m.Methods.push_back({QStringLiteral("SetParamDesc"),
                         Access::Write,
                         {DeltaParam("delta")},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             // Success answers an empty value; a refused delta is reported by an
                             // exception instead.
                             SetParamDesc(db.Session(), p.at(0).AsDelta());
                             return kvl::Variant();
                         }});
    // The parameter "grupo" feeds CDSUBGRPROD and "grupo de produtos" feeds CDGRUPPROD. Here the
    // subgroup comes first, while GetValidaProduto takes the group first, so the argument lists
    // are not interchangeable.
    m.Methods.push_back({QStringLiteral("GetProduto"),
                         Access::Read,
                         {TextParam("grupo", 10), TextParam("níveis", 3), TextParam("grupo de produtos", 10)},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             return PacketData(
                                 GetProduto(db.Session(), TextArg(p, 0), TextArg(p, 1), TextArg(p, 2)));
                         }});
    m.Methods.push_back(
        {QStringLiteral("GetValidaProduto"),
         Access::Read,
         {TextParam("grupo de produtos", 10), TextParam("grupo", 10), TextParam("código do produto", 20)},
         [](WorkerDatabase& db, const Variant::ArrayType& p) {
             return PacketData(GetValidaProduto(db.Session(), TextArg(p, 0), TextArg(p, 1), TextArg(p, 2)));
         }});
    m.Methods.push_back(
        {QStringLiteral("GetGeral"),
         Access::Read,
         {TextParam("cliente", 21), TextParam("grupo", 10), TextParam("código do produto", 20),
          TextParam("apresentação", 1), TextParam("código do desconto", 4)},
         [](WorkerDatabase& db, const Variant::ArrayType& p) {
             std::array<kvl::Packet, 2> both = GetGeral(db.Session(), TextArg(p, 0), TextArg(p, 1),
                                                        TextArg(p, 2), TextArg(p, 3), TextArg(p, 4));
             // The caller tells the packets apart only by position: first all matching rows, then
             // those without the given code.
             Variant::ArrayType a;
             a.push_back(PacketData(std::move(both[0])));
             a.push_back(PacketData(std::move(both[1])));
             return kvl::Variant(std::move(a));
         }});
    return m;
}

} // namespace kvl::appserver::paramdesc
