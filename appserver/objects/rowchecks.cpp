/*
 * Checks discount rows, first on their own values and then against the catalogue tables, on three
 * database engines. LayoutOf finds where each field sits in a delta, and CheckValues reads a
 * record through that layout without touching the database. CatalogueChecks answers from maps that
 * Prime fills with one query per kind of lookup, and falls back to a prepared query for a code
 * that was not primed. CheckCatalogue also needs the budget group and the set of known clients,
 * which BudgetGroup and ExistingClients read. A refusal leaves as an EOperationFailure with a
 * message for the user, so the first problem found ends the check.
 */
#include "appserver/objects/rowchecks.h"

#include "appserver/rpc/failures.h"
#include "platform/data/cp1252.h"

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>

namespace kvl::appserver::rowchecks {

// Returns the value of the first byte that is not plain text, or -1 when there is none. Tab and
// line breaks count as control characters here.
int UnplainByte(std::string_view cp1252Bytes)
{
    // The bytes must be read as unsigned: where char is signed, an accented letter such as 0xE9
    // would be -23, fall below 0x20 and be refused.
    for (unsigned char c : cp1252Bytes) {
        if (c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) {
            return c;
        }
    }
    return -1;
}

FieldDef TextField(const char* name, int size)
{
    return FieldDef{QString::fromLatin1(name), TFieldType::ftString, size};
}

FieldDef NumberField(const char* name)
{
    return FieldDef{QString::fromLatin1(name), TFieldType::ftFloat, 0};
}

[[noreturn]] void Fail(const QString& message)
{
    throw EOperationFailure(message);
}

// Maps the entries of kRowFields to column positions in the delta. A negative position means the
// delta lacks the field, which is accepted for all but the five required ones; a field that is
// present must have the right type even when it is optional.
Layout LayoutOf(const kvl::Delta& delta)
{
    Layout l{};
    for (std::size_t i = 0; i < std::size(kRowFields); ++i) {
        const RowField& f = kRowFields[i];
        l.Index[i] = delta.IndexOf(QString::fromLatin1(f.Name));
        if (l.Index[i] >= 0) {
            // A size of 0 in kRowFields marks a number field; any other size is the maximum length
            // of a text field.
            const TFieldType want = f.Size ? TFieldType::ftString : TFieldType::ftFloat;
            if (delta.Fields[std::size_t(l.Index[i])].Type != want) {
                throw EOperationFailure(
                    QStringLiteral("O campo %1 do delta deve ser %2.")
                        .arg(QString::fromLatin1(f.Name),
                             f.Size ? QStringLiteral("texto") : QStringLiteral("número")));
            }
        }
    }
    for (const char* required : {"CDCLIENTE", "CDPADESCKVLV", "CDSUBGRPROD", "CDPRODUTO", "VRPEPADESKVL"}) {
        if (l[required] < 0) {
            throw EOperationFailure(
                QStringLiteral("O delta não traz o campo %1.").arg(QString::fromLatin1(required)));
        }
    }
    return l;
}

// An absent field reads as empty text, so callers can pass a layout position without testing it
// first.
std::string_view TextOf(const kvl::Record& r, int index)
{
    return index >= 0 && index < r.Count() ? r.Text(index) : std::string_view();
}

// Keeps a missing or null number apart from a real 0, which is a valid percentage in CheckValues.
std::optional<double> NumberOf(const kvl::Record& r, int index)
{
    if (index < 0 || index >= r.Count() || r.IsNull(index)) {
        return std::nullopt;
    }
    return r.Number(index);
}

QString Show(std::string_view cp1252Bytes)
{
    return kvl::cp1252::ToUnicode(cp1252Bytes);
}

// A row without a product gets "*", the value CheckCatalogue tests to skip the product lookup.
std::string NormProduct(std::string_view p)
{
    return p.empty() ? std::string("*") : std::string(p);
}

// Checks of a new or changed row that need no database: sizes, the repertoire,
// the presentation and the percentage.
void CheckValues(const kvl::Record& r, const Layout& l)
{
    for (std::size_t i = 0; i < std::size(kRowFields); ++i) {
        const RowField& f = kRowFields[i];
        const int at = l.Index[i];
        if (!f.Size || at < 0 || at >= r.Count()) {
            continue;
        }
        const std::string_view v = r.Text(at);
        // Windows-1252 uses one byte per character, so the byte count can be compared with the
        // field size and shown to the user as a number of characters.
        if (qsizetype(v.size()) > f.Size) {
            Fail(QStringLiteral("%1: o texto tem %2 caracteres; o máximo é %3.")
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
        if (const int c = UnplainByte(v); c >= 0) {
            Fail(QStringLiteral("%1: o texto contém um caractere não aceito (código %2).")
                     .arg(QString::fromUtf8(f.Label))
                     .arg(c));
        }
    }
    // Blank and absent both arrive here as empty text and both pass.
    const std::string_view pres = TextOf(r, l["IDPADESCAPRE"]);
    if (!(pres.empty() || pres == "P" || pres == "C" || pres == "D")) {
        Fail(QStringLiteral("Apresentação inválida: \"%1\". Use P (Preparado), C (Crú), D (Desmontado) "
                            "ou deixe em branco.")
                 .arg(Show(pres)));
    }
    const std::optional<double> pct = NumberOf(r, l["VRPEPADESKVL"]);
    if (!pct) {
        Fail(QStringLiteral("Percentual do desconto deve ser informado."));
    }
    // This must come before the range tests: every comparison with NaN is false, so NaN would pass
    // both of them. The accepted range is 0 to 100, both ends included.
    if (!std::isfinite(*pct)) {
        Fail(QStringLiteral("Desconto %: o valor não é um número válido."));
    }
    if (*pct < 0) {
        Fail(QStringLiteral("Desconto deve ser maior ou igual a zero."));
    }
    if (*pct > 100) {
        Fail(QStringLiteral("O desconto não pode ser superior a 100."));
    }
}
// The statement is built on first use and then kept in its slot. The SQL text is ignored once the
// slot is filled, so a slot must always be used with the same text.
Sql& CatalogueChecks::Prepared(std::unique_ptr<Sql>& slot, const QString& sql)
{
    if (!slot) {
        slot = std::make_unique<Sql>(m_session, sql);
    }
    return *slot;
}

bool CatalogueChecks::SubgroupKnown(const std::string& group, const std::string& subgroup)
{
    // The map is keyed by subgroup alone, so its answers hold only for the group it was primed
    // with. Another group, or a subgroup that was not primed, goes to the database.
    if (!m_primedGroup.empty() && group == m_primedGroup) {
        if (const auto it = m_subgroups.find(subgroup); it != m_subgroups.end()) {
            return it->second;
        }
    }
    Sql& sub = Prepared(m_subgroupSt, QStringLiteral("SELECT CDSUBGRPROD FROM SUBGRUPPROD"
                                                     " WHERE CDGRUPPROD = :P_CDGRUPPROD"
                                                     " AND CDSUBGRPROD = :P_CDSUBGRPROD"));
    sub.BindText("P_CDGRUPPROD", group);
    sub.BindText("P_CDSUBGRPROD", subgroup);
    return !sub.Query({TextField("CDSUBGRPROD", 10)}).Rows.empty();
}

// The reference points either into m_products or to m_looked, which the next lookup of an unprimed
// code overwrites. Copy the result if it must outlive another call.
const CatalogueChecks::Product& CatalogueChecks::FindProduct(const std::string& code)
{
    if (const auto it = m_products.find(code); it != m_products.end()) {
        return it->second;
    }
    Sql& prod = Prepared(m_productSt, QStringLiteral("SELECT CDGRUPPROD, CDSUBGRPROD FROM PRODUTO"
                                                     " WHERE CDPRODUTO = :P_CDPRODUTO"));
    prod.BindText("P_CDPRODUTO", code);
    const kvl::Packet p = prod.Query({TextField("CDGRUPPROD", 10), TextField("CDSUBGRPROD", 10)});
    // Cleared first, so that an unknown code yields Known == false instead of the product found by
    // the previous call.
    m_looked = {};
    if (!p.Rows.empty()) {
        m_looked = {true, code, std::string(p.Rows.front().Text(0)), std::string(p.Rows.front().Text(1))};
    }
    return m_looked;
}

// Changes the row as well as checking it: on success row.Group holds the budget group. The order
// matters, because the subgroup and product checks compare against that filled-in group.
void CatalogueChecks::CheckCatalogue(Row& row, const std::string& budget,
                                     const std::set<std::string>& existingClients)
{
    if (row.Client.empty()) {
        Fail(QStringLiteral("Cliente deve ser informado."));
    }
    if (!existingClients.count(row.Client)) {
        Fail(QStringLiteral("Cliente não cadastrado: %1.").arg(Show(row.Client)));
    }
    if (row.Subgroup.empty()) {
        Fail(QStringLiteral("Grupo deve ser informado."));
    }
    // An empty group is accepted and filled in below; only a group that differs from the budget's
    // is refused.
    if (!row.Group.empty() && row.Group != budget) {
        Fail(QStringLiteral("Grupo de produtos %1 não é o grupo do orçamento.").arg(Show(row.Group)));
    }
    row.Group = budget;
    // With no budget group no subgroup can match, so the row is refused without a query.
    if (budget.empty() || !SubgroupKnown(row.Group, row.Subgroup)) {
        Fail(QStringLiteral("Grupo não cadastrado no grupo de produtos do orçamento: %1.")
                 .arg(Show(row.Subgroup)));
    }
    if (row.Product != "*") {
        const Product& p = FindProduct(row.Product);
        if (!p.Known) {
            Fail(QStringLiteral("Produto não cadastrado: %1.").arg(Show(row.ProductCode)));
        }
        if (p.Group != row.Group || p.Subgroup != row.Subgroup) {
            Fail(QStringLiteral("Produto %1 não pertence ao grupo %2.")
                     .arg(Show(row.ProductCode), Show(row.Subgroup)));
        }
    }
}

// Turns a tree code into the product code. A tree code that Prime looked for and did not find is
// refused from memory; one it was never given is queried here, and that answer is not kept.
std::string CatalogueChecks::ProductOfTree(const std::string& treeCode)
{
    if (const auto it = m_trees.find(treeCode); it != m_trees.end()) {
        if (!it->second.Known) {
            Fail(QStringLiteral("Produto não cadastrado: %1.").arg(Show(treeCode)));
        }
        return it->second.Code;
    }
    Sql& st =
        Prepared(m_treeSt, QStringLiteral("SELECT CDPRODUTO FROM PRODUTO WHERE CDARVPROD = :P_CDARVPROD"));
    st.BindText("P_CDARVPROD", treeCode);
    const kvl::Packet p = st.Query({TextField("CDPRODUTO", 10)});
    if (p.Rows.empty()) {
        Fail(QStringLiteral("Produto não cadastrado: %1.").arg(Show(treeCode)));
    }
    return std::string(p.Rows.front().Text(0));
}

// Gives a JSON array in the set's byte order, for example ["10","2"]. The codes are converted
// because JSON text is UTF-8, and an empty set gives [], which reads back as no rows.
std::string CodeList(const std::set<std::string>& codes)
{
    boost::json::array list;
    list.reserve(codes.size());
    for (const std::string& c : codes) {
        std::string utf8;
        kvl::cp1252::AppendUtf8(utf8, c);
        list.emplace_back(boost::json::string(utf8));
    }
    return boost::json::serialize(list);
}

// Passes a whole set of codes as one parameter, to be read back by the relation CodesOf writes for
// the same parameter name. Outside Firebird the value is JSON text; on Firebird the codes go into
// KVLLISTA and the parameter holds only their list number.
void BindCodes(Session& session, kvl::db::TParams& params, const char* param,
               const std::set<std::string>& codes)
{
    const QString name = QString::fromLatin1(param);
    if (session.Engine() != kvl::db::Engine::Firebird) {
        params.Add(name).SetAsUtf8(CodeList(codes));
        return;
    }
    // One list per parameter name: a statement may read several.
    const long long list = qHash(name) & 0x7fffffff;
    std::optional<kvl::db::Transaction> own;
    // The delete and the inserts belong together, so a transaction is opened when the caller has
    // none.
    if (!session.InTransaction()) {
        own.emplace(session);
    }
    kvl::db::TParams number;
    number.Add(QStringLiteral("N")).SetAsInteger(list);
    session.Execute(QStringLiteral("DELETE FROM KVLLISTA WHERE NRLISTA = :N"), number);
    // Many codes a statement: 64, then 8, then 1 at a time, each of the three
    // statements' text fixed (Firebird 3 has no multi-row VALUES).
    auto it = codes.begin();
    std::size_t left = codes.size();
    // For 150 codes this runs two inserts of 64, leaving 22, then two of 8, leaving 6, then six of
    // 1. The final size of 1 guarantees that nothing is left over.
    for (const std::size_t chunk : {std::size_t(64), std::size_t(8), std::size_t(1)}) {
        if (left < chunk) {
            continue;
        }
        QStringList rows;
        for (std::size_t i = 0; i < chunk; ++i) {
            rows << QStringLiteral("SELECT :N, :V%1 FROM RDB$DATABASE").arg(i);
        }
        const QString sql = QStringLiteral("INSERT INTO KVLLISTA (NRLISTA, CDITEM) ") +
                            rows.join(QStringLiteral(" UNION ALL "));
        // Starts as a copy of the list number parameter, so N stays at index 0 and the codes begin
        // at index 1.
        kvl::db::TParams values = number;
        for (std::size_t i = 0; i < chunk; ++i) {
            values.Add(QStringLiteral("V%1").arg(i));
        }
        // The iterator and the remaining count move together and carry over to the next chunk
        // size, so each code is inserted exactly once.
        for (; left >= chunk; left -= chunk) {
            for (std::size_t i = 0; i < chunk; ++i, ++it) {
                values[int(i) + 1].SetAsCp1252(*it);
            }
            session.Execute(sql, values);
        }
    }
    // Only a transaction opened here is committed; the caller's own stays open for the caller to
    // end.
    if (own) {
        own->Commit();
    }
    params.Add(name).SetAsInteger(list);
}

// Writes the FROM item that turns the parameter bound by BindCodes into rows of one column. On
// SQLite, P_PRODUTOS with alias K and column V becomes (SELECT value AS V FROM
// json_each(:P_PRODUTOS)) K.
QString CodesOf(kvl::db::Engine engine, const char* param, const char* alias, const char* column)
{
    QString relation;
    switch (engine) {
    case kvl::db::Engine::Postgresql:
        relation = QStringLiteral("json_array_elements_text(CAST(:%1 AS json)) AS %2(%3)");
        break;
    case kvl::db::Engine::Firebird:
        relation = QStringLiteral("(SELECT CDITEM AS %3 FROM KVLLISTA WHERE NRLISTA = :%1) %2");
        break;
    case kvl::db::Engine::Sqlite3:
        relation = QStringLiteral("(SELECT value AS %3 FROM json_each(:%1)) %2");
        break;
    }
    return relation.arg(QLatin1String(param), QLatin1String(alias), QLatin1String(column));
}

// SQLite does not reorder the tables of a CROSS JOIN, so the short code list stays the outer loop
// and the catalogue table is searched once per code.
QString JoinWord(kvl::db::Engine engine)
{
    return engine == kvl::db::Engine::Sqlite3 ? QStringLiteral(" CROSS JOIN ") : QStringLiteral(" JOIN ");
}

// MIN settles on one group if PARAMORCA has several rows. The "C" collation makes PostgreSQL
// compare by bytes, so the choice does not depend on the database's locale.
std::string BudgetGroup(Session& session)
{
    const bool pg = session.Engine() == kvl::db::Engine::Postgresql;
    const kvl::Packet p = session.Query(
        pg ? QStringLiteral("SELECT MIN(CDGRPRODRELORCA COLLATE \"C\") AS CDGRPRODRELORCA FROM PARAMORCA")
           : QStringLiteral("SELECT MIN(CDGRPRODRELORCA) AS CDGRPRODRELORCA FROM PARAMORCA"),
        {}, {TextField("CDGRPRODRELORCA", 10)});
    return p.Rows.empty() ? std::string() : std::string(p.Rows.front().Text(0));
}

// Returns the subset of clients that exist. With lock set, the rows stay locked until the
// transaction ends, so the caller needs one open; SQLite has no such clause and gets the plain
// query. The set is walked in sorted order, so two callers locking the same clients take them in
// the same order and do not deadlock over them.
std::set<std::string> ExistingClients(Session& session, const std::set<std::string>& clients, bool lock)
{
    QString sql = QStringLiteral("SELECT CDCLIENTE FROM CLIENTE WHERE CDCLIENTE = :P_CDCLIENTE");
    if (lock && session.Engine() == kvl::db::Engine::Postgresql) {
        sql += QStringLiteral(" FOR UPDATE");
    } else if (lock && session.Engine() == kvl::db::Engine::Firebird) {
        sql += QStringLiteral(" FOR UPDATE WITH LOCK");
    }
    Sql st(session, sql);
    std::set<std::string> out;
    for (const std::string& client : clients) {
        // An empty client is left out of the result, and CheckCatalogue refuses it with its own
        // message.
        if (client.empty()) {
            continue;
        }
        st.BindText("P_CDCLIENTE", client);
        if (!st.Query({TextField("CDCLIENTE", 21)}).Rows.empty()) {
            out.insert(client);
        }
    }
    return out;
}

// Returns the field's position, or -1 for an optional field that is absent. An optional field that
// is present with the wrong type is still refused.
int FieldOf(const kvl::Packet& p, const char* name, TFieldType type, bool required, PacketName named)
{
    const int at = p.IndexOf(QString::fromLatin1(name));
    if (at < 0) {
        if (!required) {
            return -1;
        }
        Fail(QStringLiteral("%1 o campo %2.").arg(QString::fromUtf8(named.Lacks), QString::fromLatin1(name)));
    }
    if (p.Fields[std::size_t(at)].Type != type) {
        Fail(QStringLiteral("O campo %1 %2 deve ser %3.")
                 .arg(QString::fromLatin1(name), QString::fromUtf8(named.Of),
                      type == TFieldType::ftString ? QStringLiteral("texto") : QStringLiteral("número")));
    }
    return at;
}

// Loads the answers for many rows at once, so that the later checks need no query per row. It may
// be called again: products and tree codes add up, while subgroups are dropped when the budget
// group changes.
void CatalogueChecks::Prime(const std::string& budget, const std::set<std::string>& subgroups,
                            const std::set<std::string>& products, const std::set<std::string>& treeCodes)
{
    const kvl::db::Engine engine = m_session.Engine();
    const QString join = JoinWord(engine);
    if (!budget.empty() && !subgroups.empty()) {
        kvl::db::TParams params;
        BindCodes(m_session, params, "P_SUBGRUPOS", subgroups);
        params.Add(QStringLiteral("P_CDGRUPPROD")).SetAsCp1252(budget);
        const kvl::Packet p = m_session.Query(
            QStringLiteral("SELECT S.CDSUBGRPROD FROM ") + CodesOf(engine, "P_SUBGRUPOS") + join +
                QStringLiteral("SUBGRUPPROD S ON S.CDGRUPPROD = :P_CDGRUPPROD AND S.CDSUBGRPROD = K.V"),
            params, {TextField("CDSUBGRPROD", 10)});
        if (m_primedGroup != budget) {
            m_subgroups.clear();
            m_primedGroup = budget;
        }
        // Every requested code is entered as unknown first and corrected by the rows found.
        // Without these entries, a code that does not exist would be queried again for each row
        // that uses it. An answer already held is not overwritten by emplace.
        for (const std::string& s : subgroups) {
            m_subgroups.emplace(s, false);
        }
        for (const kvl::Record& r : p.Rows) {
            m_subgroups[std::string(r.Text(0))] = true;
        }
    }
    if (products.empty() && treeCodes.empty()) {
        return;
    }
    const QString columns =
        QStringLiteral("SELECT R.CDPRODUTO, R.CDARVPROD, R.CDGRUPPROD, R.CDSUBGRPROD FROM ");
    kvl::db::TParams params;
    BindCodes(m_session, params, "P_PRODUTOS", products);
    BindCodes(m_session, params, "P_ARVORES", treeCodes);
    // One statement covers both kinds of code. A product matched by its code and by its tree code
    // comes back twice, which only repeats the same assignments below.
    const kvl::Packet p = m_session.Query(
        columns + CodesOf(engine, "P_PRODUTOS") + join + QStringLiteral("PRODUTO R ON R.CDPRODUTO = K.V") +
            QStringLiteral(" UNION ALL ") + columns + CodesOf(engine, "P_ARVORES") + join +
            QStringLiteral("PRODUTO R ON R.CDARVPROD = K.V"),
        params,
        {TextField("CDPRODUTO", 10), TextField("CDARVPROD", 20), TextField("CDGRUPPROD", 10),
         TextField("CDSUBGRPROD", 10)});
    for (const std::string& c : products) {
        m_products.emplace(c, Product{});
    }
    for (const std::string& c : treeCodes) {
        m_trees.emplace(c, Product{});
    }
    for (const kvl::Record& r : p.Rows) {
        const Product found{true, std::string(r.Text(0)), std::string(r.Text(2)), std::string(r.Text(3))};
        // Products found through a tree code are stored by product code too, so FindProduct can
        // answer from memory for the code that ProductOfTree returned.
        m_products[found.Code] = found;
        // Rows matched by product code also carry a tree code; it is recorded only if it was asked
        // for.
        if (treeCodes.count(std::string(r.Text(1)))) {
            m_trees[std::string(r.Text(1))] = found;
        }
    }
}

// Reads exactly four digits, so "0042" gives 42. Anything else gives 0, as does "0000", so 0 works
// as "not a usable code".
int CodeNumber(std::string_view code)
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
std::string NextCode(const std::set<int>& codes)
{
    // With 1, 2 and 7 in use the next code is "0008"; with 1, 2 and 9999 it is "0003". The set is
    // not changed here, so a caller assigning several codes must add each one before asking for
    // the next.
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
            Fail(QStringLiteral("O cliente já tem 9999 descontos; não há código livre para um novo."));
        }
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", n);
    return buf;
}

// Describes a row for the end of an error message, hence the leading space. It works on rows that
// failed the checks: absent fields show as empty, and an unknown presentation is shown as it came.
QString RowLabel(const kvl::Record& r, const Layout& l)
{
    const std::string_view pres = TextOf(r, l["IDPADESCAPRE"]);
    QString shown = Show(pres);
    if (pres == "P") {
        shown = QStringLiteral("Preparado");
    } else if (pres == "C") {
        shown = QStringLiteral("Crú");
    } else if (pres == "D") {
        shown = QStringLiteral("Desmontado");
    }
    return QStringLiteral(" Linha: grupo \"%1\", produto \"%2\", apresentação \"%3\".")
        .arg(Show(TextOf(r, l["CDSUBGRPROD"])), Show(TextOf(r, l["CDARVPROD"])), shown);
}

} // namespace kvl::appserver::rowchecks
