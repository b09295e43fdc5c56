/*
 * Reads and changes the discount rows of PADESCKVL and offers these operations to the dispatcher
 * as one module. The read functions bind their arguments, run one SELECT and return a packet with
 * a fixed list of fields, which has no rows when a needed argument is empty. Writing goes through
 * SetParamDesc, which hands the delta to DeltaApplier: values are checked first without the
 * database, then one transaction reads the budget group, locks the clients and applies the changes
 * in the delta's order, with a history record for each. An exception on the way skips the commit,
 * so a delta is stored whole or not at all. Text stays in Windows-1252 bytes on the write path and
 * becomes Unicode for messages.
 */
#include "appserver/paramdesc.h"

#include "appserver/answercache.h"
#include "appserver/crashpoint.h"
#include "appserver/failures.h"
#include "appserver/histdesc.h"
#include "appserver/workerdb.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/discounttable.h"
#include "platform/db/session.h"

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

// A statement run through the session's cache, so that each one is prepared
// once per connection and not at every call.
class Sql {
public:
    Sql(Session& session, QString text) : m_session(session), m_text(std::move(text)) {}
    // m_params lives as long as the object, so code that reuses a statement for several rows binds
    // every name again before each run; otherwise a value of the previous row could go along.
    kvl::db::TParam& ParamByName(const QString& name) { return m_params.Add(name); }
    kvl::Packet Query(const std::vector<FieldDef>& fields)
    {
        return m_session.Query(m_text, m_params, fields);
    }
    long long Execute() { return m_session.Execute(m_text, m_params); }

private:
    // Held by reference: the session must outlive every Sql built on it.
    Session& m_session;
    QString m_text;
    kvl::db::TParams m_params;
};

FieldDef text(const char* name, int size)
{
    return FieldDef{QString::fromLatin1(name), TFieldType::ftString, size};
}

FieldDef number(const char* name)
{
    return FieldDef{QString::fromLatin1(name), TFieldType::ftFloat, 0};
}

using RowField = kvl::db::discount::Column;
// The shared column table gives each field's name, label and size. A Size of zero marks a numeric
// column, and rowFieldsInOrder, layoutOf and checkValues all rely on that.
constexpr const auto& kRowFields = kvl::db::discount::kColumns;

// The order of the names decides the order of the fields, not the order of the table. A name the
// table doesn't hold is dropped without an error, so a misspelling shows up as a packet with one
// field fewer.
std::vector<FieldDef> rowFieldsInOrder(std::initializer_list<const char*> names)
{
    std::vector<FieldDef> out;
    for (const char* n : names) {
        for (const RowField& f : kRowFields) {
            if (std::string_view(f.Name) == n) {
                out.push_back(f.Size ? text(f.Name, f.Size) : number(f.Name));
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
        // COLLATE belongs to a single expression, not to the whole list, so it is repeated: A and
        // B give ORDER BY A COLLATE "C", B COLLATE "C". Added once at the end, it would cover B
        // alone.
        if (pg) {
            out += QStringLiteral(" COLLATE \"C\"");
        }
    }
    return out;
}

// The budget group: the first PARAMORCA row's, empty without one.
QString budgetGroup(Session& session)
{
    // GetParamDesc sorts by the code, so with several rows the lowest one in the sort order is
    // taken and the answer doesn't depend on how the table is stored.
    const kvl::Packet p = GetParamDesc(session);
    if (p.Rows.empty()) {
        return {};
    }
    return kvl::cp1252::ToUnicode(p.Rows.front().Text(p.IndexOf(QStringLiteral("CDGRPRODRELORCA"))));
}

kvl::Packet emptyPacket(const std::vector<FieldDef>& fields)
{
    kvl::Packet p;
    p.Fields = fields;
    return p;
}

// The code after a call counts on not being reached: checkValues dereferences the percentage and
// checkCatalogue takes the first row right after the test that calls this.
[[noreturn]] void fail(const QString& message)
{
    throw EOperationFailure(message);
}

// ---- the delta ----------------------------------------------------------

// Where each field of a discount row sits in the delta's records (-1: absent).
struct Layout {
    // Runs parallel to kRowFields: Index[i] is the delta position of kRowFields[i].
    int Index[std::size(kRowFields)];
    // A name that isn't in kRowFields gives -1 as well, so a misspelled name behaves like a column
    // the delta left out.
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

// Finds the positions once per delta and refuses a delta of the wrong shape. It runs while
// DeltaApplier is being constructed, thus before a transaction is opened.
Layout layoutOf(const kvl::Delta& delta)
{
    Layout l{};
    for (std::size_t i = 0; i < std::size(kRowFields); ++i) {
        const RowField& f = kRowFields[i];
        l.Index[i] = delta.IndexOf(QString::fromLatin1(f.Name));
        if (l.Index[i] >= 0) {
            // Checking the type here lets the later code read text columns with Text and the
            // percentage with Number without asking again for each record.
            const TFieldType want = f.Size ? TFieldType::ftString : TFieldType::ftFloat;
            if (delta.Fields[std::size_t(l.Index[i])].Type != want) {
                throw EOperationFailure(
                    QStringLiteral("O campo %1 do delta deve ser %2.")
                        .arg(QString::fromLatin1(f.Name),
                             f.Size ? QStringLiteral("texto") : QStringLiteral("número")));
            }
        }
    }
    // The other columns may be missing. An absent group is filled with the budget group, an absent
    // presentation reads as blank, and an absent CDARVPROD is replaced in messages by the
    // product's internal code.
    for (const char* required : {"CDCLIENTE", "CDPADESCKVLV", "CDSUBGRPROD", "CDPRODUTO", "VRPEPADESKVL"}) {
        if (l[required] < 0) {
            throw EOperationFailure(
                QStringLiteral("O delta não traz o campo %1.").arg(QString::fromLatin1(required)));
        }
    }
    return l;
}

// An absent column and a record shorter than its index both read as empty text. The result is a
// view that owns no bytes, so whatever must outlast the record is copied into a std::string.
std::string_view textOf(const kvl::Record& r, int index)
{
    return index >= 0 && index < r.Count() ? r.Text(index) : std::string_view();
}

// Keeps a missing or NULL value apart from 0, which is a valid percentage: checkValues refuses the
// first and accepts the second.
std::optional<double> numberOf(const kvl::Record& r, int index)
{
    if (index < 0 || index >= r.Count() || r.IsNull(index)) {
        return std::nullopt;
    }
    return r.Number(index);
}

QString show(std::string_view cp1252Bytes)
{
    return kvl::cp1252::ToUnicode(cp1252Bytes);
}

// Gives "no product" one spelling: "" becomes "*", and "123" stays "123". Without it the duplicate
// check and the comparison with the stored row would take "" and "*" for two different products.
std::string normProduct(std::string_view p)
{
    return p.empty() ? std::string("*") : std::string(p);
}

// The stored columns of a discount row, as the server writes them.
struct Row {
    // Owned copies instead of views, all in Windows-1252 bytes. Group and Product hold their final
    // values only after checkCatalogue and rowFrom have filled them in.
    std::string Client, Code, Group, Subgroup, Product, Presentation;
    std::string ProductCode; // as the user knows the product, for messages
    double Percent = 0;
};

// Checks of a new or changed row that need no database: sizes, the repertoire,
// the presentation and the percentage.
void checkValues(const kvl::Record& r, const Layout& l)
{
    for (std::size_t i = 0; i < std::size(kRowFields); ++i) {
        const RowField& f = kRowFields[i];
        const int at = l.Index[i];
        if (!f.Size || at < 0 || at >= r.Count()) {
            continue;
        }
        const std::string_view v = r.Text(at);
        // Windows-1252 uses one byte per character, so the byte count is also the number of
        // characters the message reports. Names are measured too, although the character test
        // below skips them.
        if (qsizetype(v.size()) > f.Size) {
            fail(QStringLiteral("%1: o texto tem %2 caracteres; o máximo é %3.")
                     .arg(QString::fromUtf8(f.Label))
                     .arg(v.size())
                     .arg(f.Size));
        }
        // Codes are stored: the five bytes Windows-1252 leaves unassigned, and
        // control characters, are not text a user typed. Names only travel
        // with the row and are not stored.
        if (std::string_view(f.Name).substr(0, 2) != "CD" && std::string_view(f.Name) != "IDPADESCAPRE") {
            continue;
        }
        // The unsigned type matters: where char is signed, an accented letter such as 0xE7 would
        // be negative, fall below 0x20 and be refused.
        for (unsigned char c : v) {
            if (c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) {
                fail(QStringLiteral("%1: o texto contém um caractere não aceito (código %2).")
                         .arg(QString::fromUtf8(f.Label))
                         .arg(int(c)));
            }
        }
    }
    const std::string_view pres = textOf(r, l["IDPADESCAPRE"]);
    if (!(pres.empty() || pres == "P" || pres == "C" || pres == "D")) {
        fail(QStringLiteral("Apresentação inválida: \"%1\". Use P (Preparado), C (Crú), D (Desmontado) "
                            "ou deixe em branco.")
                 .arg(show(pres)));
    }
    const std::optional<double> pct = numberOf(r, l["VRPEPADESKVL"]);
    if (!pct) {
        fail(QStringLiteral("Percentual do desconto deve ser informado."));
    }
    // Tested before the range, because NaN compares false with everything and would pass both
    // "less than 0" and "greater than 100". The limits themselves are allowed: 0 and 100 pass,
    // -0.5 and 100.5 are refused.
    if (!std::isfinite(*pct)) {
        fail(QStringLiteral("Desconto %: o valor não é um número válido."));
    }
    if (*pct < 0) {
        fail(QStringLiteral("Desconto deve ser maior ou igual a zero."));
    }
    if (*pct > 100) {
        fail(QStringLiteral("O desconto não pode ser superior a 100."));
    }
}

// The row as the grid shows it (group, product code, presentation), so that
// a person can find the row a refusal is about.
QString rowLabel(const kvl::Record& r, const Layout& l)
{
    // An unknown presentation is shown as it came, since this label is also added to the refusal
    // of exactly such a value.
    const std::string_view pres = textOf(r, l["IDPADESCAPRE"]);
    QString shown = show(pres);
    if (pres == "P") {
        shown = QStringLiteral("Preparado");
    } else if (pres == "C") {
        shown = QStringLiteral("Crú");
    } else if (pres == "D") {
        shown = QStringLiteral("Desmontado");
    }
    return QStringLiteral(" Linha: grupo \"%1\", produto \"%2\", apresentação \"%3\".")
        .arg(show(textOf(r, l["CDSUBGRPROD"])), show(textOf(r, l["CDARVPROD"])), shown);
}

// A row check's refusal, with the row it is about after the check's own text.
template <typename Check> void checkRow(const kvl::Record& r, const Layout& l, Check check)
{
    // Only EOperationFailure gets the row label; an exception of another type passes unchanged and
    // keeps its type for the handlers further up.
    try {
        check();
    } catch (const EOperationFailure& e) {
        throw EOperationFailure(e.Message() + rowLabel(r, l));
    }
}

// Applies one delta. The statements are prepared once per delta and reused
// for every change.
class DeltaApplier {
public:
    // Session and delta are kept by reference and must outlive Run. layoutOf may throw here, and
    // then no object exists.
    DeltaApplier(Session& session, const kvl::Delta& delta)
        : m_session(session), m_delta(delta), m_layout(layoutOf(delta))
    {
    }

    // The client and code caches are filled during the run and not cleared afterwards, so one
    // object serves one run of one delta.
    void Run()
    {
        if (m_delta.Changes.empty()) {
            return;
        }
        // Checks that need no database first: a bad row costs no transaction.
        for (const kvl::Change& c : m_delta.Changes) {
            // A delete is left out because it uses only the old values, which requireUnchanged
            // compares with the stored row later.
            if (c.Op != kvl::ChangeOp::Delete) {
                checkRow(c.New, m_layout, [&] { checkValues(c.New, m_layout); });
            }
        }
        try {
            apply();
        } catch (const kvl::ESqlError&) {
            // A unique key refused a write that the checks inside the
            // transaction let through: another server stored the same row
            // between them. The transaction is gone; look again outside it.
            if (m_lastWritten && duplicateStored(*m_lastWritten)) {
                fail(QString::fromUtf8(kDuplicateMessage));
            }
            // m_lastWritten is set only while an INSERT or UPDATE is running, so an SQL error from
            // a SELECT, the history or the commit arrives here unchanged. So does a failed write
            // for which no stored duplicate is found.
            throw;
        }
    }

private:
    void apply()
    {
        // Opened before anything is read, so that the budget group, the locks, the checks and the
        // writes belong to the same transaction.
        kvl::db::Transaction tx(m_session);
        // Converted back to bytes because the records and Row hold bytes, and checkCatalogue
        // compares the group with them directly.
        m_budget = kvl::cp1252::FromUnicode(budgetGroup(m_session));
        // Must come before the first change: it takes the locks and also fills m_existingClients,
        // without which checkCatalogue would refuse every client as unknown.
        lockClients();
        int statement = 0;
        // The changes run in the delta's order and each sees what the earlier ones wrote. Deleting
        // a row and then inserting another with the same key passes; the insert placed before the
        // delete is refused as a duplicate.
        for (const kvl::Change& c : m_delta.Changes) {
            switch (c.Op) {
            case kvl::ChangeOp::Insert:
                insert(c.New);
                break;
            case kvl::ChangeOp::Update:
                update(c.Old, c.New);
                break;
            case kvl::ChangeOp::Delete:
                remove(c.Old);
                break;
            }
            // Counts changes from 1, not SQL statements: the checks and the history record of a
            // change belong to the same number.
            CrashAfterStatement(++statement);
        }
        CrashPoint("before_commit");
        tx.Commit();
        CrashPoint("after_commit");
    }

    // Creates the statement at the first call and returns the same one later, ignoring the text
    // from then on. Each slot must therefore be used with a single SQL text; sharing a slot
    // between two texts would run the first one for both.
    Sql& prepared(std::unique_ptr<Sql>& slot, const QString& sql)
    {
        if (!slot) {
            slot = std::make_unique<Sql>(m_session, sql);
        }
        return *slot;
    }

    // Passes the bytes on as Windows-1252, without a detour through QString. The read functions
    // further down start from QString and use SetAsString instead.
    static void bind(Sql& st, const char* name, std::string_view cp1252Bytes)
    {
        st.ParamByName(QString::fromLatin1(name)).SetAsCp1252(cp1252Bytes);
    }

    // Every client the delta touches, in one order for every server, so that
    // two deltas on PostgreSQL queue on the client's row instead of racing for
    // the next code or the duplicate check. SQLite's BEGIN IMMEDIATE already
    // lets one writer in at a time.
    void lockClients()
    {
        // The set removes repeats and sorts: a delta for B, A, B locks A and then B. If one server
        // took A first and another B first, each could wait for the other's lock forever.
        std::set<std::string> clients;
        for (const kvl::Change& c : m_delta.Changes) {
            if (c.Op != kvl::ChangeOp::Insert) {
                clients.insert(std::string(textOf(c.Old, m_layout["CDCLIENTE"])));
            }
            if (c.Op != kvl::ChangeOp::Delete) {
                clients.insert(std::string(textOf(c.New, m_layout["CDCLIENTE"])));
            }
        }
        QString sql = QStringLiteral("SELECT CDCLIENTE FROM CLIENTE WHERE CDCLIENTE = :P_CDCLIENTE");
        if (m_session.Engine() == Engine::Postgresql) {
            sql += QStringLiteral(" FOR UPDATE");
        }
        Sql st(m_session, sql);
        for (const std::string& client : clients) {
            // An empty client isn't an error yet; it is refused, or replaced by the old one, when
            // its own change is handled.
            if (client.empty()) {
                continue;
            }
            bind(st, "P_CDCLIENTE", client);
            // A client that isn't found is simply not noted. checkCatalogue refuses it later,
            // where the message can name the row.
            if (!st.Query({text("CDCLIENTE", 21)}).Rows.empty()) {
                m_existingClients.insert(client);
            }
        }
    }

    // Copies the record and normalises the product. Group is still what the desk sent, and
    // checkCatalogue must replace it before the row is compared or stored.
    Row rowFrom(const kvl::Record& r)
    {
        Row row;
        row.Client = textOf(r, m_layout["CDCLIENTE"]);
        row.Code = textOf(r, m_layout["CDPADESCKVLV"]);
        row.Group = textOf(r, m_layout["CDGRUPPROD"]);
        row.Subgroup = textOf(r, m_layout["CDSUBGRPROD"]);
        row.Product = normProduct(textOf(r, m_layout["CDPRODUTO"]));
        row.ProductCode = textOf(r, m_layout["CDARVPROD"]);
        if (row.ProductCode.empty()) {
            row.ProductCode = row.Product;
        }
        row.Presentation = textOf(r, m_layout["IDPADESCAPRE"]);
        // The fallback of 0 isn't met in a run, since checkValues has already refused a new or
        // changed row without a percentage.
        row.Percent = numberOf(r, m_layout["VRPEPADESKVL"]).value_or(0);
        return row;
    }

    // Checks against the catalogue; fills in the budget group.
    void checkCatalogue(Row& row)
    {
        if (row.Client.empty()) {
            fail(QStringLiteral("Cliente deve ser informado."));
        }
        if (!m_existingClients.count(row.Client)) {
            fail(QStringLiteral("Cliente não cadastrado: %1.").arg(show(row.Client)));
        }
        if (row.Subgroup.empty()) {
            fail(QStringLiteral("Grupo deve ser informado."));
        }
        // The desk may leave the group blank or send the budget group; a different one is refused
        // instead of being silently replaced.
        if (!row.Group.empty() && row.Group != m_budget) {
            fail(QStringLiteral("Grupo de produtos %1 não é o grupo do orçamento.").arg(show(row.Group)));
        }
        row.Group = m_budget;
        Sql& sub = prepared(m_subgroupSt, QStringLiteral("SELECT CDSUBGRPROD FROM SUBGRUPPROD"
                                                         " WHERE CDGRUPPROD = :P_CDGRUPPROD"
                                                         " AND CDSUBGRPROD = :P_CDSUBGRPROD"));
        bind(sub, "P_CDGRUPPROD", row.Group);
        bind(sub, "P_CDSUBGRPROD", row.Subgroup);
        // Without a budget group no subgroup can be valid, so the row is refused without running
        // the query.
        if (m_budget.empty() || sub.Query({text("CDSUBGRPROD", 10)}).Rows.empty()) {
            fail(QStringLiteral("Grupo não cadastrado no grupo de produtos do orçamento: %1.")
                     .arg(show(row.Subgroup)));
        }
        // "*" stands for the whole subgroup and has no PRODUTO row to look up.
        if (row.Product != "*") {
            Sql& prod = prepared(m_productSt, QStringLiteral("SELECT CDGRUPPROD, CDSUBGRPROD FROM PRODUTO"
                                                             " WHERE CDPRODUTO = :P_CDPRODUTO"));
            bind(prod, "P_CDPRODUTO", row.Product);
            const kvl::Packet p = prod.Query({text("CDGRUPPROD", 10), text("CDSUBGRPROD", 10)});
            if (p.Rows.empty()) {
                fail(QStringLiteral("Produto não cadastrado: %1.").arg(show(row.ProductCode)));
            }
            const kvl::Record& found = p.Rows.front();
            // The product must exist and also lie in the row's own group and subgroup: a product
            // of subgroup 02 on a row for subgroup 01 is refused, although the product itself is
            // known.
            if (found.Text(p.IndexOf(QStringLiteral("CDGRUPPROD"))) != row.Group ||
                found.Text(p.IndexOf(QStringLiteral("CDSUBGRPROD"))) != row.Subgroup) {
                fail(QStringLiteral("Produto %1 não pertence ao grupo %2.")
                         .arg(show(row.ProductCode), show(row.Subgroup)));
            }
        }
    }

    // Discount codes of the row's client, stored and written in this delta.
    std::set<int>& codesOf(const std::string& client)
    {
        // Loads a client's codes at the first request and keeps them for the rest of the delta;
        // insert adds the new ones. The returned reference stays valid when other clients are
        // added, because std::map doesn't move its elements. A delete doesn't take its code out of
        // the set.
        auto it = m_codes.find(client);
        if (it != m_codes.end()) {
            return it->second;
        }
        std::set<int>& codes = m_codes[client];
        Sql st(m_session,
               QStringLiteral("SELECT CDPADESCKVLV FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"));
        bind(st, "P_CDCLIENTE", client);
        for (const kvl::Record& r : st.Query({text("CDPADESCKVLV", 4)}).Rows) {
            // Codes that aren't four digits, and "0000", count as 0 and are left out: they can't
            // collide with a generated code, which runs from 0001 to 9999.
            if (const int n = codeNumber(r.Text(0)); n > 0) {
                codes.insert(n);
            }
        }
        return codes;
    }

    // Returns the value of a four-digit code, or 0 for anything else. "0042" goes through 0, 0, 4
    // and ends at 42; "42" fails on its length and "00A1" on its letter.
    static int codeNumber(std::string_view code)
    {
        if (code.size() != 4) {
            return 0;
        }
        int n = 0;
        for (char ch : code) {
            if (ch < '0' || ch > '9') {
                return 0;
            }
            n = n * 10 + (ch - '0');
        }
        return n;
    }

    // After the highest code in use, so that the code of a deleted row, which
    // another desk may still show, is seldom handed out again; gaps are used
    // only once 9999 is taken.
    std::string nextCode(const std::string& client)
    {
        std::set<int>& codes = codesOf(client);
        // With codes 1, 2 and 7 the next is 8, and the first code of a client is 1. With 1, 2 and
        // 9999 the sum is 10000, so the search below starts from 1 and finds 3.
        int n = codes.empty() ? 1 : *codes.rbegin() + 1;
        if (n > 9999) {
            n = 0;
            for (int i = 1; i <= 9999; ++i) {
                if (!codes.count(i)) {
                    n = i;
                    break;
                }
            }
            if (!n) {
                fail(QStringLiteral("O cliente já tem 9999 descontos; não há código livre para um novo."));
            }
        }
        char buf[16];
        // The leading zeros give each code four characters, which codeNumber requires, and make
        // the byte order of ORDER BY agree with the numeric order.
        std::snprintf(buf, sizeof buf, "%04d", n);
        return buf;
    }

    // Asks the table instead of codesOf, because a typed code may contain letters and codesOf
    // keeps only numeric ones. Rows written earlier in the same delta are found as well.
    bool codeInUse(const std::string& client, const std::string& code)
    {
        Sql& st = prepared(m_codeSt, QStringLiteral("SELECT CDPADESCKVLV FROM PADESCKVL"
                                                    " WHERE CDCLIENTE = :P_CDCLIENTE"
                                                    " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        bind(st, "P_CDCLIENTE", client);
        bind(st, "P_CDPADESCKVLV", code);
        return !st.Query({text("CDPADESCKVLV", 4)}).Rows.empty();
    }

    // Codes of the stored rows that hold the row's unique key.
    std::vector<std::string> duplicates(Sql& st, const Row& row)
    {
        // The key is client, group, subgroup, product and presentation; the percentage isn't part
        // of it. The row must have been through checkCatalogue first, or the search would use the
        // group the desk sent.
        bind(st, "P_CDCLIENTE", row.Client);
        bind(st, "P_CDGRUPPROD", row.Group);
        bind(st, "P_CDSUBGRPROD", row.Subgroup);
        bind(st, "P_CDPRODUTO", row.Product);
        bind(st, "P_IDPADESCAPRE", row.Presentation);
        std::vector<std::string> out;
        for (const kvl::Record& r : st.Query({text("CDPADESCKVLV", 4)}).Rows) {
            out.emplace_back(r.Text(0));
        }
        return out;
    }

    // Shared by the check before a write and the one after a refused write, so both mean the same
    // key. RTRIM lets a presentation stored as a blank match the empty text that is bound.
    static QString duplicateSql()
    {
        return QStringLiteral("SELECT CDPADESCKVLV FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"
                              " AND CDGRUPPROD = :P_CDGRUPPROD AND CDSUBGRPROD = :P_CDSUBGRPROD"
                              " AND CDPRODUTO = :P_CDPRODUTO AND RTRIM(IDPADESCAPRE) = :P_IDPADESCAPRE");
    }

    // For updates: the row may find itself. Changing only the percentage of 0003 finds 0003 and
    // passes, while finding 0005 under the same key is refused.
    void refuseDuplicate(const Row& row)
    {
        for (const std::string& code : duplicates(prepared(m_duplicateSt, duplicateSql()), row)) {
            if (code != row.Code) {
                fail(QString::fromUtf8(kDuplicateMessage));
            }
        }
    }

    bool duplicateStored(const Row& row)
    {
        // Runs after the failed transaction, so it can see what another server has committed
        // meanwhile. If this search fails too, the answer is false and Run passes on the original
        // SQL error instead of the new one.
        try {
            Sql st(m_session, duplicateSql());
            for (const std::string& code : duplicates(st, row)) {
                // After a failed insert any match counts, even one with the same code: the row was
                // not stored, so the match belongs to someone else, who may have drawn the same
                // number. After an update the row's own code is still an exception.
                if (m_lastWasInsert || code != row.Code) {
                    return true;
                }
            }
        } catch (const kvl::Exception&) {
        }
        return false;
    }

    // The order matters: checkCatalogue fills in the group, the duplicate search needs that group,
    // and a code is generated only once the row has passed both.
    void insert(const kvl::Record& r)
    {
        Row row = rowFrom(r);
        checkRow(r, m_layout, [&] { checkCatalogue(row); });
        // A blank code or "*" asks for a generated one; any other text is taken as the code the
        // user wants and must be free.
        const bool generate = row.Code.empty() || row.Code == "*";
        if (!generate) {
            if (codeInUse(row.Client, row.Code)) {
                fail(QStringLiteral("Já existe um desconto com o código %1 para o cliente.")
                         .arg(show(row.Code)));
            }
        }
        refuseDuplicateForInsert(row);
        if (generate) {
            row.Code = nextCode(row.Client);
        }
        // Typed codes are noted as well as generated ones. If one insert brings 0050 as the
        // highest code, the next generated code in this delta is 0051.
        if (const int n = codeNumber(row.Code)) {
            codesOf(row.Client).insert(n);
        }
        Sql& st = prepared(m_insertSt, QStringLiteral("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV,"
                                                      " CDGRUPPROD, CDSUBGRPROD, CDPRODUTO, IDPADESCAPRE,"
                                                      " VRPEPADESKVL) VALUES (:P_CDCLIENTE,"
                                                      " :P_CDPADESCKVLV, :P_CDGRUPPROD, :P_CDSUBGRPROD,"
                                                      " :P_CDPRODUTO, :P_IDPADESCAPRE, :P_VRPEPADESKVL)"));
        bindRow(st, row);
        // Set before Execute and cleared after it: if Execute throws, the row stays here for Run
        // to look up.
        m_lastWritten = row;
        m_lastWasInsert = true;
        st.Execute();
        m_lastWritten.reset();
        // An insert has no earlier values, hence the null pointer for the state before. The
        // history is written inside the transaction, so a rollback takes it away together with the
        // row.
        const histdesc::Values after = stored(row);
        histdesc::Record(m_session, histdesc::Op::Insert, row.Client, row.Code, nullptr, &after);
    }

    // Stricter than refuseDuplicate: a new row isn't stored yet, so no match can be the row
    // itself.
    void refuseDuplicateForInsert(const Row& row)
    {
        if (!duplicates(prepared(m_duplicateSt, duplicateSql()), row).empty()) {
            fail(QString::fromUtf8(kDuplicateMessage));
        }
    }

    // Serves both INSERT and UPDATE, which use the same seven parameter names. In the UPDATE,
    // client and code pick the row in the WHERE clause instead of being written.
    static void bindRow(Sql& st, const Row& row)
    {
        bind(st, "P_CDCLIENTE", row.Client);
        bind(st, "P_CDPADESCKVLV", row.Code);
        bind(st, "P_CDGRUPPROD", row.Group);
        bind(st, "P_CDSUBGRPROD", row.Subgroup);
        bind(st, "P_CDPRODUTO", row.Product);
        bind(st, "P_IDPADESCAPRE", row.Presentation);
        st.ParamByName(QStringLiteral("P_VRPEPADESKVL")).SetAsFloat(row.Percent);
    }

    // The stored row still holds the values the desk read, or the change is
    // refused: another desk changed or deleted it in between.
    histdesc::Values requireUnchanged(const kvl::Record& old)
    {
        const std::string client(textOf(old, m_layout["CDCLIENTE"]));
        const std::string code(textOf(old, m_layout["CDPADESCKVLV"]));
        Sql& st = prepared(m_currentSt, QStringLiteral("SELECT CDGRUPPROD, CDSUBGRPROD, CDPRODUTO,"
                                                       " RTRIM(IDPADESCAPRE) AS IDPADESCAPRE,"
                                                       " VRPEPADESKVL FROM PADESCKVL"
                                                       " WHERE CDCLIENTE = :P_CDCLIENTE"
                                                       " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        bind(st, "P_CDCLIENTE", client);
        bind(st, "P_CDPADESCKVLV", code);
        const kvl::Packet p =
            st.Query({text("CDGRUPPROD", 10), text("CDSUBGRPROD", 10), text("CDPRODUTO", 10),
                      text("IDPADESCAPRE", 1), number("VRPEPADESKVL")});
        // A missing key and a row that no longer exists get the same answer as a changed row,
        // because in each case the desk must read again.
        if (client.empty() || code.empty() || p.Rows.empty()) {
            fail(QString::fromUtf8(kStaleMessage));
        }
        const kvl::Record& now = p.Rows.front();
        const auto stored = [&](const char* name) { return now.Text(p.IndexOf(QString::fromLatin1(name))); };
        const int percentAt = p.IndexOf(QStringLiteral("VRPEPADESKVL"));
        const int group = m_layout["CDGRUPPROD"];
        // The group is compared only if the delta carries it. The product is normalised on both
        // sides, so "" and "*" agree. The percentage is compared as an optional: NULL equals NULL
        // but not 0, and two numbers must match exactly, so 10 against 10.5 is refused.
        const bool same =
            (group < 0 || textOf(old, group) == stored("CDGRUPPROD")) &&
            textOf(old, m_layout["CDSUBGRPROD"]) == stored("CDSUBGRPROD") &&
            normProduct(textOf(old, m_layout["CDPRODUTO"])) == normProduct(stored("CDPRODUTO")) &&
            textOf(old, m_layout["IDPADESCAPRE"]) == stored("IDPADESCAPRE") &&
            numberOf(old, m_layout["VRPEPADESKVL"]) ==
                (now.IsNull(percentAt) ? std::nullopt : std::optional<double>(now.Number(percentAt)));
        if (!same) {
            fail(QString::fromUtf8(kStaleMessage));
        }
        // Read by position, so this list must keep the order of the SELECT above: group, subgroup,
        // product, presentation, percentage.
        return {std::string(now.Text(0)), std::string(now.Text(1)), std::string(now.Text(2)),
                std::string(now.Text(3)), now.Number(4)};
    }

    static histdesc::Values stored(const Row& row)
    {
        return {row.Group, row.Subgroup, row.Product, row.Presentation, row.Percent};
    }

    void update(const kvl::Record& old, const kvl::Record& r)
    {
        // Comes first, so that a desk with outdated values is told so before its new values are
        // judged.
        const histdesc::Values before = requireUnchanged(old);
        Row row = rowFrom(r);
        const std::string oldClient(textOf(old, m_layout["CDCLIENTE"]));
        const std::string oldCode(textOf(old, m_layout["CDPADESCKVLV"]));
        // A blank code or "*" here means "keep it", unlike in insert, where it asks for a new one.
        if (row.Code.empty() || row.Code == "*") {
            row.Code = oldCode;
        }
        if (row.Client.empty()) {
            row.Client = oldClient;
        }
        // Client and code identify the row for the UPDATE and for the history. Moving a discount
        // to another client takes a delete and an insert.
        if (row.Client != oldClient) {
            fail(QStringLiteral("O cliente de um desconto gravado não pode ser alterado."));
        }
        if (row.Code != oldCode) {
            fail(QStringLiteral("O código de um desconto gravado não pode ser alterado."));
        }
        checkRow(r, m_layout, [&] { checkCatalogue(row); });
        refuseDuplicate(row);
        Sql& st = prepared(m_updateSt, QStringLiteral("UPDATE PADESCKVL SET CDGRUPPROD = :P_CDGRUPPROD,"
                                                      " CDSUBGRPROD = :P_CDSUBGRPROD,"
                                                      " CDPRODUTO = :P_CDPRODUTO,"
                                                      " IDPADESCAPRE = :P_IDPADESCAPRE,"
                                                      " VRPEPADESKVL = :P_VRPEPADESKVL"
                                                      " WHERE CDCLIENTE = :P_CDCLIENTE"
                                                      " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        bindRow(st, row);
        m_lastWritten = row;
        m_lastWasInsert = false;
        const long long n = st.Execute();
        m_lastWritten.reset();
        // Any count other than one row means the stored row isn't the one that was checked; the
        // exception then undoes the whole delta.
        if (n != 1) {
            fail(QString::fromUtf8(kStaleMessage));
        }
        const histdesc::Values after = stored(row);
        histdesc::Record(m_session, histdesc::Op::Update, row.Client, row.Code, &before, &after);
    }

    // Works from the old values alone: they give the key, and after the comparison the stored
    // values go to the history as the state before, with none after.
    void remove(const kvl::Record& old)
    {
        const histdesc::Values before = requireUnchanged(old);
        Sql& st = prepared(m_deleteSt, QStringLiteral("DELETE FROM PADESCKVL WHERE CDCLIENTE = :P_CDCLIENTE"
                                                      " AND CDPADESCKVLV = :P_CDPADESCKVLV"));
        bind(st, "P_CDCLIENTE", textOf(old, m_layout["CDCLIENTE"]));
        bind(st, "P_CDPADESCKVLV", textOf(old, m_layout["CDPADESCKVLV"]));
        if (st.Execute() != 1) {
            fail(QString::fromUtf8(kStaleMessage));
        }
        histdesc::Record(m_session, histdesc::Op::Delete, textOf(old, m_layout["CDCLIENTE"]),
                         textOf(old, m_layout["CDPADESCKVLV"]), &before, nullptr);
    }

    Session& m_session;
    const kvl::Delta& m_delta;
    Layout m_layout;
    std::string m_budget;
    // Filled by lockClients and only read afterwards.
    std::set<std::string> m_existingClients;
    std::map<std::string, std::set<int>> m_codes;
    std::optional<Row> m_lastWritten; // the write in flight, for a unique key's refusal
    // Tells duplicateStored whether the row's own code may be excused; it has a meaning only while
    // m_lastWritten is set.
    bool m_lastWasInsert = false;
    // One slot for each SQL text, empty until prepared() is first called with it.
    std::unique_ptr<Sql> m_subgroupSt, m_productSt, m_codeSt, m_duplicateSt, m_insertSt, m_currentSt,
        m_updateSt, m_deleteSt;
};

// Arguments as the methods receive them: Windows-1252 text, checked by the dispatcher.
const QString& arg(const kvl::Variant::ArrayType& params, std::size_t i)
{
    return params.at(i).AsString();
}

// Moves the packet into shared, constant storage, so its rows aren't copied; the caller's packet
// must not be used afterwards.
kvl::Variant packetValue(kvl::Packet&& p)
{
    return kvl::Variant(std::make_shared<const kvl::Packet>(std::move(p)));
}

ParamSpec textParam(const char* label, int size)
{
    return ParamSpec{ParamSpec::Kind::Text, QString::fromUtf8(label), size};
}

} // namespace

const std::vector<FieldDef>& ParamOrcaFields()
{
    static const std::vector<FieldDef> f{text("CDGRPRODRELORCA", 10)};
    return f;
}

const std::vector<FieldDef>& ParamDescFields()
{
    // These names follow the order of the columns in kRowSelect. The static list is built at the
    // first call and then returned by reference.
    static const std::vector<FieldDef> f = rowFieldsInOrder(
        {"CDCLIENTE", "NRINSJURCLIE", "NMFANTCLIE", "NMSUBGRPROD", "CDARVPROD", "NMPRODUTO", "IDTPIJURCLIE",
         "CDGRUPPROD", "CDSUBGRPROD", "IDPADESCAPRE", "VRPEPADESKVL", "CDPADESCKVLV", "CDPRODUTO"});
    return f;
}

const std::vector<FieldDef>& ProdutoFields()
{
    static const std::vector<FieldDef> f{text("CDPRODUTO", 10), text("CDARVPROD", 20), text("NMPRODUTO", 50)};
    return f;
}

const std::vector<FieldDef>& ValidaProdutoFields()
{
    static const std::vector<FieldDef> f{text("CDGRUPPROD", 20), text("CDSUBGRPROD", 20),
                                         text("CDPRODUTO", 20)};
    return f;
}

const std::vector<FieldDef>& GeralFields()
{
    // The same thirteen columns as ParamDescFields in another order, so a position valid in one
    // packet isn't valid in the other; look fields up by name.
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

kvl::Packet GetParamDescCli(Session& session, const QString& client)
{
    // An empty client gives the fields without rows, and no statement is run.
    if (client.isEmpty()) {
        return emptyPacket(ParamDescFields());
    }
    // The sort repeats the expressions of the SELECT instead of their aliases, because PostgreSQL
    // accepts an alias in ORDER BY only on its own, not with COLLATE attached. The discount code
    // comes last to settle ties.
    Sql st(session, QString::fromLatin1(kRowSelect) + QStringLiteral(" WHERE P.CDCLIENTE = :P_CDCLIENTE") +
                        orderBy(session, {"P.CDGRUPPROD", "P.CDSUBGRPROD", "COALESCE(R.CDARVPROD, '')",
                                          "RTRIM(P.IDPADESCAPRE)", "P.CDPADESCKVLV"}));
    st.ParamByName(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
    return st.Query(ParamDescFields());
}

void SetParamDesc(Session& session, const kvl::Delta& delta)
{
    // Tested before DeltaApplier is built, so a delta without changes is accepted even if it lacks
    // the required fields.
    if (delta.Changes.empty()) {
        return;
    }
    DeltaApplier(session, delta).Run();
}

kvl::Packet GetProduto(Session& session, const QString& subgroup, const QString& levels, const QString& group)
{
    bool isNumber = true;
    for (QChar c : levels) {
        // Stays true for empty text, which then counts as 0 levels and gives an empty packet. "-1"
        // and "2a" are refused as invalid parameters.
        isNumber = isNumber && c >= u'0' && c <= u'9';
    }
    if (!isNumber) {
        throw EInvalidParams(
            QStringLiteral("O número de níveis deve ser escrito em dígitos: \"%1\".").arg(levels));
    }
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
        // The number of levels is the number of dots plus one: "01.02.003" has two dots and three
        // levels. An empty code has 0 levels and can't match, since wanted is at least 1 here.
        const long parts = code.empty() ? 0 : long(std::count(code.begin(), code.end(), '.')) + 1;
        if (parts == wanted) {
            out.Rows.push_back(std::move(r));
        }
    }
    return out;
}

// The answer is in the rows: an empty packet means that no product with this code lies in the
// given group and subgroup.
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

// The first packet holds the discounts that match the key, the second the same ones without
// paramCode. With 0003 and 0007 stored and paramCode 0003, the first has both and the second only
// 0007, which shows whether another row already uses the key.
std::array<kvl::Packet, 2> GetGeral(Session& session, const QString& client, const QString& subgroup,
                                    const QString& productCode, const QString& presentation,
                                    const QString& paramCode)
{
    std::array<kvl::Packet, 2> out{emptyPacket(GeralFields()), emptyPacket(GeralFields())};
    if (client.isEmpty() || subgroup.isEmpty()) {
        return out;
    }
    const QString budget = budgetGroup(session);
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
    st.ParamByName(QStringLiteral("P_CDGRUPPROD")).SetAsString(budget);
    st.ParamByName(QStringLiteral("P_CDSUBGRPROD")).SetAsString(subgroup);
    // A blank presentation is searched for as such: it finds the rows stored without one, not
    // those of every presentation.
    st.ParamByName(QStringLiteral("P_IDPADESCAPRE")).SetAsString(presentation);
    if (!productCode.isEmpty()) {
        st.ParamByName(QStringLiteral("P_CDARVPROD")).SetAsString(productCode);
    }
    out[0] = st.Query(GeralFields());
    // Converted once, so that the loop compares bytes with bytes.
    const std::string code = kvl::cp1252::FromUnicode(paramCode);
    const int codeAt = out[0].IndexOf(QStringLiteral("CDPADESCKVLV"));
    for (const kvl::Record& r : out[0].Rows) {
        if (r.Text(codeAt) != code) {
            out[1].Rows.push_back(r);
        }
    }
    return out;
}

ModuleDef Module()
{
    ModuleDef m;
    m.Name = QString::fromLatin1(kServerName);
    m.Methods.push_back(
        {QStringLiteral("GetParamDesc"), {}, [](WorkerDatabase& db, const Variant::ArrayType&) {
             return packetValue(GetParamDesc(db.Session()));
         }});
    // Must stay the second entry: RunEncoded is attached below through Methods[1], so a method
    // inserted before this one would receive it instead.
    m.Methods.push_back({QStringLiteral("GetParamDescCli"),
                         {textParam("cliente", 21)},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             return packetValue(GetParamDescCli(db.Session(), arg(p, 0)));
                         }});
    // The load every screen repeats: served from the answer cache while current.
    m.Methods[1].RunEncoded = [](WorkerDatabase& db, const Variant::ArrayType& p) {
        return AnswerCache::Server().ParamDescCli(db.Session(), arg(p, 0));
    };
    m.Methods.push_back({QStringLiteral("SetParamDesc"),
                         {ParamSpec{ParamSpec::Kind::Delta, QStringLiteral("delta"), 0}},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             SetParamDesc(db.Session(), p.at(0).AsDelta());
                             // No rows go back, so a desk that needs the generated codes has to
                             // read the client again.
                             return kvl::Variant();
                         },
                         false});
    // The label "grupo" stands for CDSUBGRPROD and "grupo de produtos" for CDGRUPPROD. Here the
    // subgroup comes first and the group last.
    m.Methods.push_back({QStringLiteral("GetProduto"),
                         {textParam("grupo", 10), textParam("níveis", 3), textParam("grupo de produtos", 10)},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             return packetValue(GetProduto(db.Session(), arg(p, 0), arg(p, 1), arg(p, 2)));
                         }});
    // The group comes before the subgroup here, the reverse of GetProduto.
    m.Methods.push_back(
        {QStringLiteral("GetValidaProduto"),
         {textParam("grupo de produtos", 10), textParam("grupo", 10), textParam("código do produto", 20)},
         [](WorkerDatabase& db, const Variant::ArrayType& p) {
             return packetValue(GetValidaProduto(db.Session(), arg(p, 0), arg(p, 1), arg(p, 2)));
         }});
    m.Methods.push_back(
        {QStringLiteral("GetGeral"),
         {textParam("cliente", 21), textParam("grupo", 10), textParam("código do produto", 20),
          textParam("apresentação", 1), textParam("código do desconto", 4)},
         [](WorkerDatabase& db, const Variant::ArrayType& p) {
             std::array<kvl::Packet, 2> both =
                 GetGeral(db.Session(), arg(p, 0), arg(p, 1), arg(p, 2), arg(p, 3), arg(p, 4));
             // The order of the array is part of the answer: the matching rows first, then those
             // left without the given code.
             Variant::ArrayType a;
             a.push_back(packetValue(std::move(both[0])));
             a.push_back(packetValue(std::move(both[1])));
             return kvl::Variant(std::move(a));
         }});
    return m;
}

} // namespace kvl::appserver::paramdesc
