/*
 * Plans and applies changes to whole discount tables: a list imported for one client, or one
 * client's table copied to others with an optional adjustment. Both go through Lote in a fixed
 * order: Begin reads the budget group and the clients, Prime loads the catalogue, Plan works out
 * the difference for each client, and Finish writes all plans in one transaction or none. A
 * refused row is kept in its plan as an entry without an action, so a simulation can show every
 * problem at once, while a problem with the request itself ends the call through Fail. Export only
 * resolves the client and hands over to paramdesc.
 */
#include "appserver/objects/lotedesc.h"

#include "appserver/objects/histdesc.h"
#include "appserver/objects/paramdesc.h"
#include "appserver/objects/rowchecks.h"
#include "appserver/objects/rowlist.h"
#include "appserver/rpc/failures.h"
#include "appserver/rpc/workerdb.h"
#include "platform/data/cp1252.h"
#include "platform/db/session.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace kvl::appserver::lotedesc {

namespace {

using namespace kvl::appserver::rowchecks;
using kvl::db::Engine;

// Refusals listed in the message of a refused apply; the simulation lists all.
constexpr int kListedRefusals = 20;

// One row the operation wants the client to hold.
struct Entrada {
    int Line = 0;            // of the file; 0 in a copy
    std::string Subgroup;    // CDSUBGRPROD
    std::string ProductCode; // CDARVPROD; empty: the whole group
    std::string Product;     // CDPRODUTO when known (a copy), else looked up
    std::string Presentation;
    // Empty when the cell was null, which is not the same as 0, itself a percentage.
    std::optional<double> Percent;
    QString Note; // a clamped percentage
};

// A stored discount row of a client.
struct Guardada {
    // ProductCode is empty for a whole-group row and also when PRODUTO has no match or no tree
    // code; the users of this type tell the cases apart by Product == "*".
    std::string Code, Group, Subgroup, Product, Presentation, ProductCode;
    double Percent = 0;
};

// One entry of a plan, either a row to write or a refused one. An empty Action is what marks the
// refusal, and DiffPacket, RefusalMessage and Finish all go by it.
struct Mudanca {
    // What the row becomes, as its history record names it; none: refused.
    std::optional<histdesc::Op> Action = histdesc::Op::Insert;
    int Line = 0;
    Row After;               // I, A: the row to store; E: the row deleted
    histdesc::Values Before; // A, E
    double OldPercent = 0;   // A, E
    // Needed because an OldPercent of 0 may be a real stored value.
    bool HasOld = false;
    // Why the row was refused, or the note about a clamped percentage on a row that goes through.
    QString Reason;
};

// Refused counts the entries without an Action. Only Refuse touches both, which keeps them in
// step.
struct Plano {
    std::string Client;
    std::vector<Mudanca> Changes;
    int Refused = 0;
};

// The separator byte keeps field borders visible: without it, group "1" with subgroup "23" and
// group "12" with subgroup "3" would give the same key. The 3 in the reserve is for the
// separators.
std::string uniqueKey(std::string_view group, std::string_view subgroup, std::string_view product,
                      std::string_view presentation)
{
    std::string k;
    k.reserve(group.size() + subgroup.size() + product.size() + presentation.size() + 3);
    k.append(group).append(1, '\x1f').append(subgroup).append(1, '\x1f').append(product).append(1, '\x1f');
    k.append(presentation);
    return k;
}

// The fields the checks read the wanted rows with, as a delta's would be.
const std::vector<FieldDef>& checkFields()
{
    // Plan fills a record by position in this very order, so a column moved here must move there
    // too.
    static const std::vector<FieldDef> f{TextField("CDCLIENTE", 21),   TextField("CDGRUPPROD", 10),
                                         TextField("CDSUBGRPROD", 10), TextField("CDPRODUTO", 10),
                                         TextField("IDPADESCAPRE", 1), NumberField("VRPEPADESKVL"),
                                         TextField("CDPADESCKVLV", 4), TextField("CDARVPROD", 20)};
    return f;
}

const Layout& checkLayout()
{
    // The layout depends on the fields alone, so it is worked out once from a delta without rows.
    static const Layout l = [] {
        kvl::Delta d;
        d.Fields = checkFields();
        return LayoutOf(d);
    }();
    return l;
}

// Fifteen significant digits drop the binary tail of a computed value: 0.1 + 0.2 reads "0,3".
QString percentText(double v)
{
    return QString::number(v, 'g', 15).replace(QLatin1Char('.'), QLatin1Char(','));
}

// Plans and, when asked, writes one operation over its clients.
class Lote {
public:
    Lote(Session& session, bool simular) : m_session(session), m_simular(simular), m_catalogue(session) {}

    // The clients, each once, locked in one order for every server (as
    // SetParamDesc locks them) when the operation writes.
    void Begin(const std::vector<std::string>& clients)
    {
        // Opened before the first read so that the reads and locks below belong to the
        // transaction. A simulation leaves m_tx empty, and Finish touches it only when writing.
        if (!m_simular) {
            m_tx.emplace(m_session);
        }
        // Both Prime and Plan use this value, so Begin has to run before them.
        m_budget = BudgetGroup(m_session);
        // The set drops repeated clients and sorts them; the sorting gives two overlapping calls
        // the same order of locks, so they do not wait on each other in a circle. The last
        // argument asks for the locks and is false in a simulation.
        m_existing =
            ExistingClients(m_session, std::set<std::string>(clients.begin(), clients.end()), !m_simular);
    }

    std::vector<Guardada> Stored(const std::string& client)
    {
        // Has no condition on the group: rows outside the budget group are read too and take part
        // in the plan. For whole-group rows the join is switched off by the '*' test.
        Sql st(m_session, QStringLiteral("SELECT P.CDPADESCKVLV, P.CDGRUPPROD, P.CDSUBGRPROD, P.CDPRODUTO,"
                                         " RTRIM(P.IDPADESCAPRE) AS IDPADESCAPRE, P.VRPEPADESKVL,"
                                         " COALESCE(R.CDARVPROD, '') AS CDARVPROD FROM PADESCKVL P"
                                         " LEFT JOIN PRODUTO R ON R.CDPRODUTO = P.CDPRODUTO"
                                         " AND P.CDPRODUTO <> '*'"
                                         " WHERE P.CDCLIENTE = :P_CDCLIENTE ORDER BY P.CDPADESCKVLV"));
        st.BindText("P_CDCLIENTE", client);
        const kvl::Packet p =
            st.Query({TextField("CDPADESCKVLV", 4), TextField("CDGRUPPROD", 10), TextField("CDSUBGRPROD", 10),
                      TextField("CDPRODUTO", 10), TextField("IDPADESCAPRE", 1), NumberField("VRPEPADESKVL"),
                      TextField("CDARVPROD", 20)});
        std::vector<Guardada> out;
        out.reserve(p.Rows.size());
        for (const kvl::Record& r : p.Rows) {
            // Columns 6 and 5 are swapped on purpose, as Guardada holds ProductCode ahead of
            // Percent.
            out.push_back({std::string(r.Text(0)), std::string(r.Text(1)), std::string(r.Text(2)),
                           std::string(r.Text(3)), std::string(r.Text(4)), std::string(r.Text(6)),
                           r.Number(5)});
        }
        return out;
    }

    // Reads the catalogue the wanted rows name once, for the checks of all
    // of them and of every client.
    void Prime(const std::vector<Entrada>& wanted)
    {
        std::set<std::string> subgroups, products, trees;
        for (const Entrada& e : wanted) {
            subgroups.insert(e.Subgroup);
            // A copied row already knows its CDPRODUTO and is looked up by that; an imported one
            // has only its tree code. "*" and a row with neither code mean the whole group, for
            // which the subgroup is enough.
            if (!e.Product.empty()) {
                if (e.Product != "*") {
                    products.insert(e.Product);
                }
            } else if (!e.ProductCode.empty()) {
                trees.insert(e.ProductCode);
            }
        }
        m_catalogue.Prime(m_budget, subgroups, products, trees);
    }

    // What the client's rows become with these wanted rows.
    Plano Plan(const std::string& client, const std::vector<Entrada>& wanted, Modo modo)
    {
        Plano plan;
        plan.Client = client;
        const std::vector<Guardada> stored = Stored(client);
        std::unordered_map<std::string, std::size_t> byKey;
        std::set<int> codes;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const Guardada& g = stored[i];
            byKey.emplace(uniqueKey(g.Group, g.Subgroup, g.Product, g.Presentation), i);
            // A code that gives 0 is left out, so NextCode works only from codes that have a
            // number.
            if (const int n = CodeNumber(g.Code)) {
                codes.insert(n);
            }
        }
        // Marks the stored rows that a wanted row names; in Substituir the unmarked ones are
        // deleted.
        std::vector<bool> kept(stored.size(), false);
        std::unordered_map<std::string, int> seen; // key -> the line that named it first
        const Layout& l = checkLayout();
        kvl::RecordBuilder builder(int(checkFields().size()));
        for (const Entrada& e : wanted) {
            Mudanca m;
            m.Line = e.Line;
            Row& row = m.After;
            row.Client = client;
            row.Subgroup = e.Subgroup;
            row.Presentation = e.Presentation;
            row.ProductCode = e.ProductCode.empty() ? std::string("*") : e.ProductCode;
            // The 0 only fills the row. The check below gets the null itself, through the builder,
            // and decides on it.
            row.Percent = e.Percent.value_or(0);
            // A placeholder until the row takes the code of the stored row it matches or a new one
            // from NextCode.
            row.Code = "*";
            m.Reason = e.Note;
            // Failures are caught row by row, so one bad line does not hide the problems of the
            // next. Only EOperationFailure is turned into a refusal; any other exception ends the
            // whole call.
            try {
                builder.AddText(client);
                // The group stays blank because an Entrada has none; the target group comes from
                // the budget and not from the list or the origin.
                builder.AddText({});
                builder.AddText(e.Subgroup);
                builder.AddText(e.Product.empty() ? std::string_view("*") : std::string_view(e.Product));
                builder.AddText(e.Presentation);
                if (e.Percent) {
                    builder.AddNumber(*e.Percent);
                } else {
                    builder.AddNull();
                }
                builder.AddText("*");
                builder.AddText(e.ProductCode);
                // Finish runs before CheckValues can throw, so a refused row still leaves the
                // builder ready for the next one.
                CheckValues(builder.Finish(), l);
                // A known product is taken as it is, no code at all means the whole group, and
                // only a bare tree code needs the lookup. It comes after CheckValues, so just
                // values that passed are looked up.
                row.Product = !e.Product.empty()      ? e.Product
                              : e.ProductCode.empty() ? std::string("*")
                                                      : m_catalogue.ProductOfTree(e.ProductCode);
                // This loop never sets row.Group, and this is the only call that is given the row,
                // so the key below must be built after it.
                m_catalogue.CheckCatalogue(row, m_budget, m_existing);
            } catch (const EOperationFailure& f) {
                Refuse(plan, m, f.Message());
                continue;
            }
            const std::string key = uniqueKey(row.Group, row.Subgroup, row.Product, row.Presentation);
            if (const auto [at, fresh] = seen.emplace(key, e.Line); !fresh) {
                Refuse(plan, m,
                       at->second > 0 ? QStringLiteral("Linha repetida: igual à linha %1.").arg(at->second)
                                      : QStringLiteral("Linha repetida."));
                continue;
            }
            if (const auto it = byKey.find(key); it != byKey.end()) {
                const Guardada& g = stored[it->second];
                // Set before the comparison below: an unchanged row is skipped there and would
                // otherwise be deleted in Substituir.
                kept[it->second] = true;
                // Nothing to write, so the row leaves no entry in the diff and no history record.
                if (g.Percent == row.Percent) {
                    continue;
                }
                m.Action = histdesc::Op::Update;
                // An update keeps the stored code, by which UpdateRows finds the row.
                row.Code = g.Code;
                m.Before = {g.Group, g.Subgroup, g.Product, g.Presentation, g.Percent};
                m.OldPercent = g.Percent;
                m.HasOld = true;
            } else {
                m.Action = histdesc::Op::Insert;
                try {
                    row.Code = NextCode(codes);
                } catch (const EOperationFailure& f) {
                    Refuse(plan, m, f.Message());
                    continue;
                }
                // Takes the number at once, so that the next new row of the same plan does not get
                // the same code.
                codes.insert(CodeNumber(row.Code));
            }
            plan.Changes.push_back(std::move(m));
        }
        // Mesclar leaves unnamed rows alone. A line refused by the checks marks nothing as kept,
        // so a simulation may show its stored row as a deletion too; a real run with a refusal
        // writes nothing.
        if (modo == Modo::Substituir) {
            for (std::size_t i = 0; i < stored.size(); ++i) {
                if (kept[i]) {
                    continue;
                }
                const Guardada& g = stored[i];
                Mudanca m;
                m.Action = histdesc::Op::Delete;
                // The deleted row goes into After so that DeleteRows, WriteHistory and DiffPacket
                // find client and code in one place for all three actions. Without a tree code the
                // product itself is shown, which is "*" for a whole group.
                m.After = Row{client,
                              g.Code,
                              g.Group,
                              g.Subgroup,
                              g.Product,
                              g.Presentation,
                              g.ProductCode.empty() ? g.Product : g.ProductCode,
                              g.Percent};
                m.Before = {g.Group, g.Subgroup, g.Product, g.Presentation, g.Percent};
                m.OldPercent = g.Percent;
                m.HasOld = true;
                plan.Changes.push_back(std::move(m));
            }
        }
        return plan;
    }

    // Stores every plan, or refuses them all when one row was refused.
    kvl::Packet Finish(const std::vector<Plano>& plans)
    {
        // Summed over all clients first: a single refused row of the last client also stops the
        // changes of the first.
        int refused = 0;
        for (const Plano& p : plans) {
            refused += p.Refused;
        }
        if (!m_simular) {
            if (refused) {
                Fail(RefusalMessage(plans, refused));
            }
            // The lists point into `plans`, which does not change until this method returns.
            std::vector<const Mudanca*> inserts, updates, deletes;
            for (const Plano& p : plans) {
                // An entry without an Action would equal neither Insert nor Update and land among
                // the deletes; the refusal test above rules that out.
                for (const Mudanca& m : p.Changes) {
                    (m.Action == histdesc::Op::Insert   ? inserts
                     : m.Action == histdesc::Op::Update ? updates
                                                        : deletes)
                        .push_back(&m);
                }
            }
            // Deletes first: a replaced table frees its codes and keys before
            // the new rows take them.
            DeleteRows(deletes);
            UpdateRows(updates);
            InsertRows(inserts);
            // The history goes in before the commit, so a failure here also keeps the discount
            // rows from being committed.
            WriteHistory(deletes, updates, inserts);
            m_tx->Commit();
        }
        // Built from the plans and not read back, so a real run returns the same form of diff as
        // its simulation.
        return DiffPacket(plans);
    }

private:
    // Moves `m` into the plan, so the caller must go on to the next row without using it again.
    static void Refuse(Plano& plan, Mudanca& m, const QString& reason)
    {
        m.Action.reset();
        m.Reason = reason;
        ++plan.Refused;
        plan.Changes.push_back(std::move(m));
    }

    static QString RefusalMessage(const std::vector<Plano>& plans, int refused)
    {
        QString out = QStringLiteral("Nada foi gravado: %1 linha(s) recusada(s).").arg(refused);
        int listed = 0;
        for (const Plano& p : plans) {
            for (const Mudanca& m : p.Changes) {
                // Passes over accepted rows, and over everything once the limit is reached.
                if (m.Action || listed == kListedRefusals) {
                    continue;
                }
                ++listed;
                out += QStringLiteral("\nCliente %1").arg(Show(p.Client));
                // A copied row has no line in a file, so it is named by its group and product.
                if (m.Line > 0) {
                    out += QStringLiteral(", linha %1").arg(m.Line);
                } else {
                    out += QStringLiteral(", grupo %1, produto %2")
                               .arg(Show(m.After.Subgroup), Show(m.After.ProductCode));
                }
                out += QStringLiteral(": ") + m.Reason;
            }
        }
        // With 27 refusals, 20 are listed and the message ends in "… e mais 7."
        if (refused > listed) {
            out += QStringLiteral("\n… e mais %1.").arg(refused - listed);
        }
        return out;
    }

    static histdesc::Values StoredValues(const Row& row)
    {
        return {row.Group, row.Subgroup, row.Product, row.Presentation, row.Percent};
    }

    void InsertRows(const std::vector<const Mudanca*>& rows)
    {
        using rowlist::Kind;
        // Seven columns, L.C0 to L.C6 in the statement below; the calls in the loop must keep to
        // the same order and kinds.
        rowlist::Rows list(
            {Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Number},
            rows.size());
        for (const Mudanca* m : rows) {
            const Row& r = m->After;
            list.Text(r.Client)
                .Text(r.Code)
                .Text(r.Group)
                .Text(r.Subgroup)
                .Text(r.Product)
                .Text(r.Presentation);
            list.Number(r.Percent).EndRow();
        }
        list.Execute(m_session,
                     QStringLiteral("INSERT INTO PADESCKVL (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD,"
                                    " CDPRODUTO, IDPADESCAPRE, VRPEPADESKVL)"
                                    " SELECT L.C0, L.C1, L.C2, L.C3, L.C4, L.C5, L.C6 FROM %ROWS%"));
    }

    // Every row must still be there: the counts tell a row another desk
    // removed since the plan.
    void UpdateRows(const std::vector<const Mudanca*>& rows)
    {
        using rowlist::Kind;
        rowlist::Rows list({Kind::Text, Kind::Text, Kind::Number}, rows.size());
        for (const Mudanca* m : rows) {
            list.Text(m->After.Client).Text(m->After.Code).Number(m->After.Percent).EndRow();
        }
        // Firebird has no UPDATE ... FROM: its statement runs once per row,
        // the row's values named as they are, and finds the row by its key.
        const bool fb = m_session.Engine() == Engine::Firebird;
        // Only the percentage changes. Group, subgroup, product and presentation form the key by
        // which Plan matched the row, so they are equal already.
        const long long changed = list.Execute(
            m_session,
            fb ? QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = :R_0_2"
                                " WHERE CDCLIENTE = :R_0_0 AND CDPADESCKVLV = :R_0_1")
               : QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = L.C2 FROM %ROWS%"
                                " WHERE PADESCKVL.CDCLIENTE = L.C0 AND PADESCKVL.CDPADESCKVLV = L.C1"));
        // Fewer changed rows than listed ones means the plan no longer fits the table. Fail leaves
        // before Commit, so the statements that did run are not committed.
        if (changed != list.Count()) {
            Fail(QString::fromUtf8(paramdesc::kStaleMessage));
        }
    }

    void DeleteRows(const std::vector<const Mudanca*>& rows)
    {
        using rowlist::Kind;
        rowlist::Rows list({Kind::Text, Kind::Text}, rows.size());
        for (const Mudanca* m : rows) {
            list.Text(m->After.Client).Text(m->After.Code).EndRow();
        }
        // Firebird compares no row values: once per row, by the key.
        const long long deleted = list.Execute(
            m_session,
            m_session.Engine() == Engine::Firebird
                ? QStringLiteral("DELETE FROM PADESCKVL WHERE CDCLIENTE = :R_0_0 AND CDPADESCKVLV = :R_0_1")
                : QStringLiteral("DELETE FROM PADESCKVL WHERE (CDCLIENTE, CDPADESCKVLV) IN"
                                 " (SELECT L.C0, L.C1 FROM %ROWS%)"));
        // The same test as in UpdateRows: a row that was already gone makes the plan stale and
        // stops the whole operation.
        if (deleted != list.Count()) {
            Fail(QString::fromUtf8(paramdesc::kStaleMessage));
        }
    }

    // One record per stored row, in the order the rows were written.
    void WriteHistory(const std::vector<const Mudanca*>& deletes, const std::vector<const Mudanca*>& updates,
                      const std::vector<const Mudanca*>& inserts)
    {
        std::vector<histdesc::Values> after;
        // Required, not just faster: `changes` keeps pointers to elements of `after`, and a
        // reallocation would leave them dangling. The two loops below push exactly this many, so
        // the capacity is never exceeded.
        after.reserve(updates.size() + inserts.size());
        std::vector<histdesc::Change> changes;
        changes.reserve(deletes.size() + updates.size() + inserts.size());
        for (const Mudanca* m : deletes) {
            // Before is pointed to inside the plan, which outlives this call; only the new values
            // need a copy of their own, because Row is a different type from Values.
            changes.push_back({histdesc::Op::Delete, m->After.Client, m->After.Code, &m->Before, nullptr});
        }
        for (const Mudanca* m : updates) {
            after.push_back(StoredValues(m->After));
            changes.push_back(
                {histdesc::Op::Update, m->After.Client, m->After.Code, &m->Before, &after.back()});
        }
        for (const Mudanca* m : inserts) {
            after.push_back(StoredValues(m->After));
            changes.push_back({histdesc::Op::Insert, m->After.Client, m->After.Code, nullptr, &after.back()});
        }
        histdesc::Record(m_session, changes);
    }

    static kvl::Packet DiffPacket(const std::vector<Plano>& plans)
    {
        kvl::Packet p;
        p.Fields = DiffFields();
        // The ten values of each row follow DiffFields by position; an absent one must still be
        // added, as null or empty text.
        kvl::RecordBuilder b(int(p.Fields.size()));
        for (const Plano& plan : plans) {
            for (const Mudanca& m : plan.Changes) {
                b.AddText(plan.Client);
                // The row's column: the history's letter, R for a refused row.
                b.AddText(std::string(1, m.Action ? char(*m.Action) : 'R'));
                if (m.Line > 0) {
                    b.AddNumber(m.Line);
                } else {
                    b.AddNull();
                }
                // A refused row still has its "*" placeholder, which is no code to show.
                b.AddText(!m.Action ? std::string_view() : std::string_view(m.After.Code));
                // A refused row may hold longer text than its column, exactly as it was sent, so
                // the texts are cut to the widths in DiffFields.
                b.AddText(m.After.Subgroup.substr(0, 10));
                b.AddText(m.After.ProductCode == "*" ? std::string() : m.After.ProductCode.substr(0, 20));
                b.AddText(m.After.Presentation.substr(0, 1));
                if (m.HasOld) {
                    b.AddNumber(m.OldPercent);
                } else {
                    b.AddNull();
                }
                // A deleted row has no new percentage, and a refused one may hold an infinity or
                // NaN, which goes out as null.
                if (m.Action == histdesc::Op::Delete || (!m.Action && !std::isfinite(m.After.Percent))) {
                    b.AddNull();
                } else {
                    b.AddNumber(m.After.Percent);
                }
                // Cut while still Unicode, so the limit counts characters and falls within the 200
                // of DSMOTIVO.
                b.AddText(kvl::cp1252::FromUnicode(m.Reason.left(200)));
                p.Rows.push_back(b.Finish());
            }
        }
        return p;
    }

    Session& m_session;
    bool m_simular;
    // Empty in a simulation. A call that ends early destroys it uncommitted together with the
    // Lote.
    std::optional<kvl::db::Transaction> m_tx;
    std::string m_budget;
    std::set<std::string> m_existing;
    // Shared by the plans of all clients, so what Prime loaded once serves each of them.
    CatalogueChecks m_catalogue;
};

constexpr PacketName kPacote{"O pacote não traz", "do pacote"};

std::vector<Entrada> entriesOf(const kvl::Packet& linhas)
{
    if (linhas.Rows.size() > std::size_t(kMaxLinhas)) {
        Fail(QStringLiteral("A lista tem %1 linhas; no máximo %2 por vez.")
                 .arg(linhas.Rows.size())
                 .arg(kMaxLinhas));
    }
    // The one optional column; a negative index says that the packet does not have it.
    const int line = FieldOf(linhas, "NRLINHA", TFieldType::ftFloat, false, kPacote);
    const int sub = FieldOf(linhas, "CDSUBGRPROD", TFieldType::ftString, true, kPacote);
    const int prod = FieldOf(linhas, "CDARVPROD", TFieldType::ftString, true, kPacote);
    const int pres = FieldOf(linhas, "IDPADESCAPRE", TFieldType::ftString, true, kPacote);
    const int pct = FieldOf(linhas, "VRPEPADESKVL", TFieldType::ftFloat, true, kPacote);
    std::vector<Entrada> out;
    out.reserve(linhas.Rows.size());
    for (std::size_t i = 0; i < linhas.Rows.size(); ++i) {
        const kvl::Record& r = linhas.Rows[i];
        Entrada e;
        const double n = line >= 0 && !r.IsNull(line) ? r.Number(line) : double(i + 1);
        // The range is tested before the cast, since converting a double that does not fit an int
        // is undefined. A 7 stays 7, while 0, 2.5 or NaN in the third row becomes 3, its position.
        e.Line = n >= 1 && n <= 1e9 && std::floor(n) == n ? int(n) : int(i + 1);
        // Product stays empty here, which makes Prime and Plan look the tree code up in the
        // catalogue.
        e.Subgroup = r.Text(sub);
        e.ProductCode = r.Text(prod);
        e.Presentation = r.Text(pres);
        if (!r.IsNull(pct)) {
            e.Percent = r.Number(pct);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Rounds to two decimals, halves away from zero: 12.34 with the factor 0.95 is 11.723 and gives
// 11.72; 12.5 with -2 points gives 10.5. The rounding also applies without an adjustment, and the
// result may leave 0 to 100, which SetCopia deals with.
double adjusted(double percent, const Ajuste& a)
{
    double v = percent;
    if (a.Forma == Ajuste::Tipo::Pontos) {
        v = percent + a.Valor;
    } else if (a.Forma == Ajuste::Tipo::Fator) {
        v = percent * a.Valor;
    }
    return std::round(v * 100) / 100;
}

// There is no default: a blank or a lower-case "s" is refused, because the value decides whether
// anything is written.
bool simularOf(const QString& text)
{
    if (text == QLatin1String("S")) {
        return true;
    }
    if (text == QLatin1String("N")) {
        return false;
    }
    throw EInvalidParams(QStringLiteral("simular deve ser \"S\" ou \"N\": \"%1\".").arg(text));
}

} // namespace

Ajuste ParseAjuste(const QString& given)
{
    QString t = given.trimmed();
    Ajuste a;
    // No text gives a default Ajuste and is not an error.
    if (t.isEmpty()) {
        return a;
    }
    // "x", "X" or the multiplication sign makes it a factor: "x0,95" multiplies by 0.95, while
    // "-2" takes two points off.
    if (t.startsWith(QLatin1Char('x')) || t.startsWith(QLatin1Char('X')) || t.startsWith(QChar(0x00D7))) {
        a.Forma = Ajuste::Tipo::Fator;
        t = t.mid(1).trimmed();
    } else {
        a.Forma = Ajuste::Tipo::Pontos;
    }
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    // Only plain decimals: no exponent, no "inf" or "nan".
    for (QChar c : t) {
        if (!(c.isDigit() || c == u'.' || c == u'+' || c == u'-')) {
            throw EInvalidParams(
                QStringLiteral("Ajuste inválido: \"%1\". Use pontos (-2) ou um fator (x0,95).").arg(given));
        }
    }
    a.Valor = t.toDouble(&ok);
    // Catches what the character test lets through, such as "-2-" or a lone sign. A negative
    // factor is refused, a negative number of points is not; the limit of 1000 holds for both.
    if (!ok || !std::isfinite(a.Valor) || (a.Forma == Ajuste::Tipo::Fator && a.Valor < 0) ||
        std::fabs(a.Valor) > 1000) {
        throw EInvalidParams(
            QStringLiteral("Ajuste inválido: \"%1\". Use pontos (-2) ou um fator (x0,95).").arg(given));
    }
    return a;
}

// Only the exact lower-case words count, with no fallback, since one of the two modes deletes
// rows.
Modo ParseModo(const QString& text)
{
    if (text == QLatin1String("mesclar")) {
        return Modo::Mesclar;
    }
    if (text == QLatin1String("substituir")) {
        return Modo::Substituir;
    }
    throw EInvalidParams(QStringLiteral("Modo inválido: \"%1\". Use mesclar ou substituir.").arg(text));
}

const std::vector<FieldDef>& LinhaFields()
{
    static const std::vector<FieldDef> f{NumberField("NRLINHA"), TextField("CDSUBGRPROD", 10),
                                         TextField("CDARVPROD", 20), TextField("IDPADESCAPRE", 1),
                                         NumberField("VRPEPADESKVL")};
    return f;
}

const std::vector<FieldDef>& DestinoFields()
{
    static const std::vector<FieldDef> f{TextField("CDCLIENTE", 21)};
    return f;
}

// DiffPacket fills these by position and cuts its texts to these widths.
const std::vector<FieldDef>& DiffFields()
{
    static const std::vector<FieldDef> f{TextField("CDCLIENTE", 21),     TextField("IDACAO", 1),
                                         NumberField("NRLINHA"),         TextField("CDPADESCKVLV", 4),
                                         TextField("CDSUBGRPROD", 10),   TextField("CDARVPROD", 20),
                                         TextField("IDPADESCAPRE", 1),   NumberField("VRPEPADESKVLANT"),
                                         NumberField("VRPEPADESKVLNOV"), TextField("DSMOTIVO", 200)};
    return f;
}

// Accepts a client's code or its registration number and returns the CDCLIENTE. Both are looked up
// before the choice is made, because the same digits can be one client's code and another's
// registration.
std::string ResolveClient(Session& session, const QString& given)
{
    const QString t = given.trimmed();
    if (t.isEmpty()) {
        Fail(QStringLiteral("Cliente deve ser informado."));
    }
    const std::string code = kvl::cp1252::FromUnicode(t);
    Sql byCode(session, QStringLiteral("SELECT CDCLIENTE FROM CLIENTE WHERE CDCLIENTE = :P_CDCLIENTE"));
    byCode.BindText("P_CDCLIENTE", code);
    const bool isCode = !byCode.Query({TextField("CDCLIENTE", 21)}).Rows.empty();
    // A CPF or CNPJ: 11 or 14 digits, perhaps with its punctuation.
    std::string digits;
    bool document = true;
    for (QChar c : t) {
        // isDigit also accepts digits of other scripts, which would not survive the cast to char;
        // these count as "not a document".
        if (c.isDigit() && c.unicode() < 128) {
            digits += char(c.unicode());
        } else if (!(c == u'.' || c == u'/' || c == u'-' || c == u' ')) {
            document = false;
        }
    }
    std::vector<std::string> byDocument;
    // Punctuation was dropped above, so the search uses the bare digits however they were typed.
    if (document && (digits.size() == 11 || digits.size() == 14)) {
        Sql st(session, QStringLiteral("SELECT CDCLIENTE FROM CLIENTE WHERE NRINSJURCLIE = :P_NRINSJURCLIE"
                                       " ORDER BY CDCLIENTE"));
        st.BindText("P_NRINSJURCLIE", digits);
        for (const kvl::Record& r : st.Query({TextField("CDCLIENTE", 21)}).Rows) {
            byDocument.emplace_back(r.Text(0));
        }
    }
    if (isCode) {
        // Finding the same client both ways is no conflict; a different one is refused, as either
        // choice could change the wrong table.
        for (const std::string& other : byDocument) {
            if (other != code) {
                Fail(QStringLiteral("\"%1\" é o código de um cliente e a inscrição de outro (%2); informe o "
                                    "código do cliente.")
                         .arg(t, Show(other)));
            }
        }
        return code;
    }
    // With several clients under one registration the call refuses and does not pick the first, so
    // front() below is the only match.
    if (byDocument.size() > 1) {
        Fail(QStringLiteral("Há %1 clientes com a inscrição %2; informe o código do cliente.")
                 .arg(byDocument.size())
                 .arg(t));
    }
    if (byDocument.empty()) {
        Fail(QStringLiteral("Cliente não cadastrado: %1.").arg(t));
    }
    return byDocument.front();
}

kvl::Packet GetExporta(Session& session, const QString& client)
{
    // The client is resolved first, so an export also takes a registration number, as the import
    // does.
    return paramdesc::GetParamDescCli(session, Show(ResolveClient(session, client)));
}

kvl::Packet SetImporta(Session& session, const QString& client, const kvl::Packet& linhas, Modo modo,
                       bool simular)
{
    // Reads the packet before anything else, so one with missing columns or too many lines costs
    // no query.
    const std::vector<Entrada> wanted = entriesOf(linhas);
    const std::string code = ResolveClient(session, client);
    Lote lote(session, simular);
    lote.Begin({code});
    lote.Prime(wanted);
    std::vector<Plano> plans;
    plans.push_back(lote.Plan(code, wanted, modo));
    return lote.Finish(plans);
}

kvl::Packet SetCopia(Session& session, const QString& origem, const kvl::Packet& destinos,
                     const Ajuste& ajuste, Modo modo, bool simular)
{
    const int at = FieldOf(destinos, "CDCLIENTE", TFieldType::ftString, true, kPacote);
    if (destinos.Rows.empty()) {
        Fail(QStringLiteral("Informe ao menos um cliente de destino."));
    }
    if (destinos.Rows.size() > std::size_t(kMaxDestinos)) {
        Fail(QStringLiteral("São %1 clientes de destino; no máximo %2 por vez.")
                 .arg(destinos.Rows.size())
                 .arg(kMaxDestinos));
    }
    const std::string from = ResolveClient(session, origem);
    std::vector<std::string> targets;
    std::set<std::string> seen;
    for (const kvl::Record& r : destinos.Rows) {
        const std::string to = ResolveClient(session, Show(r.Text(at)));
        // Compared after both were resolved, so the origin is recognised even when one side gave
        // the code and the other the registration number. The repeat test below gains from the
        // same order.
        if (to == from) {
            Fail(QStringLiteral("O cliente %1 é a origem da cópia; não pode ser também um destino.")
                     .arg(Show(to)));
        }
        if (!seen.insert(to).second) {
            Fail(QStringLiteral("O cliente %1 aparece mais de uma vez nos destinos.").arg(Show(to)));
        }
        targets.push_back(to);
    }
    Lote lote(session, simular);
    std::vector<std::string> all = targets;
    // The origin goes through Begin with the targets, so a real run holds its lock too while its
    // rows are read and copied.
    all.push_back(from);
    lote.Begin(all);
    std::vector<Entrada> wanted;
    for (const Guardada& g : lote.Stored(from)) {
        Entrada e;
        e.Subgroup = g.Subgroup;
        e.Product = g.Product;
        // Only shown in messages and in the diff, as Product is already known: empty for a whole
        // group, else the tree code, or the CDPRODUTO when there is none.
        e.ProductCode = g.Product == "*" ? std::string() : g.ProductCode.empty() ? g.Product : g.ProductCode;
        e.Presentation = g.Presentation;
        double v = adjusted(g.Percent, ajuste);
        // A result out of range is held at the limit and noted, not refused: 3 with -5 points
        // gives -2, is stored as 0 and carries "ajustado de -2 para 0".
        if (v < 0 || v > 100) {
            const double held = v < 0 ? 0 : 100;
            e.Note = QStringLiteral("ajustado de %1 para %2").arg(percentText(v), percentText(held));
            v = held;
        }
        e.Percent = v;
        wanted.push_back(std::move(e));
    }
    // All targets get the same wanted rows, so one read of the catalogue is enough for every plan.
    lote.Prime(wanted);
    std::vector<Plano> plans;
    // Every target is planned before Finish writes the first row, which is what lets a refusal for
    // one stop them all.
    for (const std::string& to : targets) {
        plans.push_back(lote.Plan(to, wanted, modo));
    }
    return lote.Finish(plans);
}

ModuleDef Module()
{
    ModuleDef m;
    m.Name = QString::fromLatin1(kServerName);
    m.Methods.push_back({QStringLiteral("GetExporta"),
                         Access::Read,
                         {TextParam("cliente", 21)},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             return PacketData(GetExporta(db.Session(), TextArg(p, 0)));
                         }});
    // Registered as a write even though "S" in the last argument makes it a simulation, since the
    // access is fixed per method and not per call.
    m.Methods.push_back(
        {QStringLiteral("SetImporta"),
         Access::Write,
         {TextParam("cliente", 21), PacketParam("linhas"), TextParam("modo", 10), TextParam("simular", 1)},
         [](WorkerDatabase& db, const Variant::ArrayType& p) {
             // Mode and flag are parsed before SetImporta runs, so a wrong word is refused before
             // any query.
             const Modo modo = ParseModo(TextArg(p, 2));
             const bool simular = simularOf(TextArg(p, 3));
             return PacketData(SetImporta(db.Session(), TextArg(p, 0), p.at(1).AsPacket(), modo, simular));
         }});
    m.Methods.push_back({QStringLiteral("SetCopia"),
                         Access::Write,
                         {TextParam("origem", 21), PacketParam("destinos"), TextParam("ajuste", 20),
                          TextParam("modo", 10), TextParam("simular", 1)},
                         [](WorkerDatabase& db, const Variant::ArrayType& p) {
                             // The adjustment is parsed once here and reaches SetCopia as a value,
                             // so every copied row gets the same one.
                             const Ajuste ajuste = ParseAjuste(TextArg(p, 2));
                             const Modo modo = ParseModo(TextArg(p, 3));
                             const bool simular = simularOf(TextArg(p, 4));
                             return PacketData(SetCopia(db.Session(), TextArg(p, 0), p.at(1).AsPacket(),
                                                        ajuste, modo, simular));
                         }});
    return m;
}

} // namespace kvl::appserver::lotedesc
