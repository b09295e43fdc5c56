/*
 * Finds, for one client and a list of order lines, the stored discount that applies to each line
 * and the reason for it. GetDescontoPedido runs the steps in a fixed order: the lines are
 * validated in memory, the budget group and the client are read, the codes are resolved to
 * products in one query, and the candidate discount rows are fetched in a second. The answer is
 * then put together from two in-memory maps, so the number of statements does not grow with the
 * number of lines. Any refusal leaves through Fail, and the steps after it count on the checks
 * before them.
 */
#include "appserver/objects/consultadesc.h"

#include "appserver/objects/rowchecks.h"
#include "appserver/rpc/failures.h"
#include "appserver/rpc/workerdb.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace kvl::appserver::consultadesc {

namespace {

using kvl::FieldDef;
using kvl::TFieldType;
using kvl::db::Engine;
using kvl::db::Session;
using rowchecks::BindCodes;
using rowchecks::BudgetGroup;
using rowchecks::CodesOf;
using rowchecks::ExistingClients;
using rowchecks::Fail;
using rowchecks::FieldOf;
using rowchecks::JoinWord;
using rowchecks::NumberField;
using rowchecks::PacketName;
using rowchecks::Show;
using rowchecks::TextField;

// One limit serves the length check and the declared width of the code columns, so a code that
// passes the check also fits the query result and the answer.
constexpr int kMaxCodigo = 20;
// Whole numbers up to this size are exact in a double, which is what lets checkLinhas compare them
// with floor and find repeats in a std::set<double>.
constexpr double kMaxNrLinha = 999999;

bool plainCode(std::string_view v)
{
    // The result is compared with zero and not used as a truth value: 0 counts as a hit, here
    // taken as an unaccepted first byte.
    return rowchecks::UnplainByte(v) < 0;
}

// One checked order line.
struct Linha {
    // Stays a double because it is echoed with AddNumber; checkLinhas lets through only whole
    // numbers from 1 to kMaxNrLinha.
    double Numero = 0;
    std::string Codigo;       // as sent: CDARVPROD or CDPRODUTO
    std::string Apresentacao; // P, C or D
};

constexpr PacketName kLinhas{"As linhas do pedido não trazem", "das linhas do pedido"};

// Every line checked before the database is asked: a bad line costs nothing.
std::vector<Linha> checkLinhas(const kvl::Packet& linhas)
{
    // Comes before the loop so that an oversized packet costs neither the row checks nor a long
    // code list in the queries.
    if (linhas.Rows.size() > std::size_t(kMaxLinhas)) {
        Fail(QStringLiteral("O pedido tem %1 linhas; a consulta aceita no máximo %2 linhas por vez.")
                 .arg(linhas.Rows.size())
                 .arg(kMaxLinhas));
    }
    const int nr = FieldOf(linhas, "NRLINHA", TFieldType::ftFloat, true, kLinhas);
    const int cd = FieldOf(linhas, "CDARVPROD", TFieldType::ftString, true, kLinhas);
    const int ap = FieldOf(linhas, "IDPADESCAPRE", TFieldType::ftString, true, kLinhas);
    std::vector<Linha> out;
    out.reserve(linhas.Rows.size());
    std::set<double> seen;
    for (std::size_t i = 0; i < linhas.Rows.size(); ++i) {
        const kvl::Record& r = linhas.Rows[i];
        const double n = r.Number(nr);
        // 0, 1.5, 1000000 and null are refused, 1 and 999999 pass. The message names the row by
        // its position, i + 1, because its own number is unusable; later messages use the number
        // itself.
        if (r.IsNull(nr) || !std::isfinite(n) || n < 1 || n > kMaxNrLinha || n != std::floor(n)) {
            Fail(QStringLiteral("Linha %1 do pedido: o número da linha deve ser um inteiro de 1 a %2.")
                     .arg(i + 1)
                     .arg(kMaxNrLinha, 0, 'f', 0));
        }
        const QString linha = QStringLiteral("Linha %1").arg(n, 0, 'f', 0);
        // The answer rows carry this number, so a repeat would give two answers that the number
        // cannot tell apart.
        if (!seen.insert(n).second) {
            Fail(linha + QStringLiteral(": o número da linha aparece mais de uma vez no pedido."));
        }
        // A view into the packet's record; the bytes are copied only when the finished line is
        // pushed to `out`.
        const std::string_view codigo = r.Text(cd);
        if (codigo.empty()) {
            Fail(linha + QStringLiteral(": o código do produto deve ser informado."));
        }
        if (codigo.size() > std::size_t(kMaxCodigo)) {
            Fail(linha + QStringLiteral(": o código do produto tem %1 caracteres; o máximo é %2.")
                             .arg(codigo.size())
                             .arg(kMaxCodigo));
        }
        if (!plainCode(codigo)) {
            Fail(linha + QStringLiteral(": o código do produto contém um caractere não aceito."));
        }
        const std::string_view apresentacao = r.Text(ap);
        // The match is exact: an empty value or a lower-case "p" is refused, so the later lookup
        // can use the letter as a key without normalising it.
        if (!(apresentacao == "P" || apresentacao == "C" || apresentacao == "D")) {
            Fail(linha + QStringLiteral(": apresentação inválida: \"%1\". Use P (Preparado), C (Crú) ou "
                                        "D (Desmontado).")
                             .arg(Show(apresentacao)));
        }
        out.push_back({n, std::string(codigo), std::string(apresentacao)});
    }
    return out;
}

// Codigo is CDPRODUTO and Arvore is CDARVPROD. Grupo decides whether the product takes part in the
// discounts at all; Subgrupo and Codigo form the lookup key.
struct Produto {
    std::string Codigo, Arvore, Nome, Grupo, Subgrupo;
};

// What holds for the whole order and not for a single line, read once per call.
struct Contexto {
    std::string Orcamento; // the budget group; empty without PARAMORCA rows
    bool ClienteExiste = false;
};

// ExistingClients takes a set and gives back those it found, so a set of one client answers the
// question by being empty or not. The `false` asks for no row locks, as this object only reads.
Contexto contexto(Session& session, const QString& client)
{
    const std::string cliente = kvl::cp1252::FromUnicode(client);
    Contexto c;
    c.Orcamento = BudgetGroup(session);
    c.ClienteExiste = !ExistingClients(session, {cliente}, false).empty();
    return c;
}

// The products the lines name, by code as sent. A code that is one
// product's CDARVPROD and another's CDPRODUTO names the first: the tree code
// is what the desk's mask types.
std::unordered_map<std::string, Produto> produtos(Session& session, const std::vector<Linha>& linhas)
{
    // A set, so ten lines of the same product bind its code once.
    std::set<std::string> codigos;
    for (const Linha& l : linhas) {
        codigos.insert(l.Codigo);
    }
    const Engine engine = session.Engine();
    // Builds one half of the UNION. Both arguments are literals of this function; the codes
    // themselves travel as bound parameters and never enter the SQL text.
    const auto part = [engine](const char* order, const char* column) {
        return QStringLiteral(
                   "SELECT K.V AS CDINFORMADO, %1 AS NRORDEM, R.CDPRODUTO, R.CDARVPROD, R.NMPRODUTO,"
                   " R.CDGRUPPROD, R.CDSUBGRPROD FROM ")
                   .arg(QString::fromLatin1(order)) +
               CodesOf(engine, "P_CODIGOS") + JoinWord(engine) +
               QStringLiteral("PRODUTO R ON R.%1 = K.V").arg(QString::fromLatin1(column));
    };
    // NRORDEM tells the halves apart in the result: 0 for a match on CDARVPROD, 1 for a match on
    // CDPRODUTO. Both halves read the same P_CODIGOS list, which is why it is bound once.
    const QString sql = part("0", "CDARVPROD") + QStringLiteral(" UNION ALL ") + part("1", "CDPRODUTO");
    kvl::db::TParams params;
    BindCodes(session, params, "P_CODIGOS", codigos);
    const kvl::Packet p =
        session.Query(sql, params,
                      {TextField("CDINFORMADO", kMaxCodigo), NumberField("NRORDEM"),
                       TextField("CDPRODUTO", 10), TextField("CDARVPROD", 20), TextField("NMPRODUTO", 50),
                       TextField("CDGRUPPROD", 10), TextField("CDSUBGRPROD", 10)});
    std::unordered_map<std::string, Produto> out;
    std::set<std::string> byTree;
    // The statement has no ORDER BY, so either match may arrive first. A tree match that comes
    // first is remembered in byTree and the later one is skipped; one that comes second overwrites
    // the entry. Columns are read by position and must follow the SELECT.
    for (const kvl::Record& r : p.Rows) {
        const std::string informado(r.Text(0));
        const bool tree = r.Number(1) == 0;
        if (!tree && byTree.count(informado)) {
            continue;
        }
        if (tree) {
            byTree.insert(informado);
        }
        out[informado] = Produto{std::string(r.Text(2)), std::string(r.Text(3)), std::string(r.Text(4)),
                                 std::string(r.Text(5)), std::string(r.Text(6))};
    }
    return out;
}

// Keeps the whole stored row and not just its percentage, because the answer shows which row the
// percentage came from.
struct Desconto {
    std::string Cliente, Codigo, Grupo, Subgrupo, Produto;
    double Percentual = 0;
};

// (subgroup, product or "*", presentation) -> the row.
using Chave = std::tuple<std::string, std::string, std::string>;

// The client's rows that can apply to the lines, in one statement: for each
// product of the budget group its own rows and its subgroup's rows without a
// product, looked up by the table's unique key.
std::map<Chave, Desconto> descontos(Session& session, const QString& client, const std::string& orcamento,
                                    const std::vector<const Produto*>& doOrcamento)
{
    // An ordered map, since the standard library has no hash for a tuple key.
    std::map<Chave, Desconto> out;
    std::set<std::string> codigos, subgrupos;
    for (const Produto* p : doOrcamento) {
        codigos.insert(p->Codigo);
        subgrupos.insert(p->Subgrupo);
    }
    // Also covers a missing budget group: the caller then passes no products, and no statement
    // runs.
    if (codigos.empty()) {
        return out;
    }
    const Engine engine = session.Engine();
    // RTRIM turns a presentation stored as blanks into an empty text, the form the loop below
    // tests for.
    const QString cols =
        QStringLiteral("SELECT P.CDCLIENTE, P.CDPADESCKVLV, P.CDGRUPPROD, P.CDSUBGRPROD, P.CDPRODUTO,"
                       " RTRIM(P.IDPADESCAPRE) AS IDPADESCAPRE, P.VRPEPADESKVL");
    const QString where =
        QStringLiteral(" WHERE P.CDCLIENTE = :P_CDCLIENTE AND P.CDGRUPPROD = :P_CDGRUPPROD");
    // The products' own rows, then their subgroups' rows without a product.
    const QString join = JoinWord(engine);
    // The first half goes through PRODUTO, so a product's own row counts only when its CDSUBGRPROD
    // is the one the product has now. The second half needs no product, only the subgroup and the
    // '*' mark. Client and group are named in both halves but added as parameters once.
    const QString sql =
        cols + QStringLiteral(" FROM ") + CodesOf(engine, "P_PRODUTOS") + join +
        QStringLiteral("PRODUTO R ON R.CDPRODUTO = K.V") + join +
        QStringLiteral("PADESCKVL P ON P.CDSUBGRPROD = R.CDSUBGRPROD AND P.CDPRODUTO = R.CDPRODUTO") + where +
        QStringLiteral(" UNION ALL ") + cols + QStringLiteral(" FROM ") + CodesOf(engine, "P_SUBGRUPOS") +
        join + QStringLiteral("PADESCKVL P ON P.CDSUBGRPROD = K.V AND P.CDPRODUTO = '*'") + where;
    kvl::db::TParams params;
    BindCodes(session, params, "P_PRODUTOS", codigos);
    BindCodes(session, params, "P_SUBGRUPOS", subgrupos);
    params.Add(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
    params.Add(QStringLiteral("P_CDGRUPPROD")).SetAsCp1252(orcamento);
    const kvl::Packet p =
        session.Query(sql, params,
                      {TextField("CDCLIENTE", 21), TextField("CDPADESCKVLV", 4), TextField("CDGRUPPROD", 10),
                       TextField("CDSUBGRPROD", 10), TextField("CDPRODUTO", 10), TextField("IDPADESCAPRE", 1),
                       NumberField("VRPEPADESKVL")});
    for (const kvl::Record& r : p.Rows) {
        const std::string_view guardada = r.Text(5);
        // A row stored without a presentation is shown, and applies, as "P";
        // a row stored with "P" itself is the explicit one and wins.
        const std::string apresentacao = guardada.empty() ? std::string("P") : std::string(guardada);
        const Chave chave{std::string(r.Text(3)), std::string(r.Text(4)), apresentacao};
        // Rows come in no set order. An explicit "P" after a blank one overwrites it in the
        // assignment below; a blank one after an explicit "P" is dropped here.
        if (guardada.empty() && out.count(chave)) {
            continue;
        }
        out[chave] = Desconto{std::string(r.Text(0)), std::string(r.Text(1)), std::string(r.Text(2)),
                              std::string(r.Text(3)), std::string(r.Text(4)), r.Number(6)};
    }
    return out;
}

} // namespace

// Built once on first use and shared afterwards, so the returned reference stays valid for the
// life of the program.
const std::vector<FieldDef>& LinhaFields()
{
    static const std::vector<FieldDef> f{NumberField("NRLINHA"), TextField("CDARVPROD", kMaxCodigo),
                                         TextField("IDPADESCAPRE", 1)};
    return f;
}

// The order is binding: GetDescontoPedido adds its eleven values by position, in both the known
// and the unknown product branch.
const std::vector<FieldDef>& DescontoFields()
{
    static const std::vector<FieldDef> f{
        NumberField("NRLINHA"),       TextField("CDARVPROD", kMaxCodigo), TextField("NMPRODUTO", 50),
        TextField("IDPADESCAPRE", 1), NumberField("VRPEPADESKVL"),        TextField("CDCLIENTE", 21),
        TextField("CDPADESCKVLV", 4), TextField("CDGRUPPROD", 10),        TextField("CDSUBGRPROD", 10),
        TextField("CDPRODUTO", 10),   TextField("DSMOTIVO", 40)};
    return f;
}

kvl::Packet GetDescontoPedido(Session& session, const QString& client, const kvl::Packet& linhas)
{
    const std::vector<Linha> pedido = checkLinhas(linhas);
    // The trim serves only this test; the client is looked up as it was sent.
    if (client.trimmed().isEmpty()) {
        Fail(QStringLiteral("Cliente deve ser informado."));
    }
    const Contexto ctx = contexto(session, client);
    if (!ctx.ClienteExiste) {
        Fail(QStringLiteral("Cliente não cadastrado: %1.").arg(client));
    }
    kvl::Packet out;
    out.Fields = DescontoFields();
    // An order without lines still has its client checked, then gets a packet with fields and no
    // rows.
    if (pedido.empty()) {
        return out;
    }
    const std::unordered_map<std::string, Produto> catalogo = produtos(session, pedido);
    // Points into `catalogo`, which is const and outlives these pointers.
    std::vector<const Produto*> doOrcamento;
    for (const auto& [codigo, produto] : catalogo) {
        // The emptiness test matters: without it, a product with an empty group would equal a
        // missing budget group.
        if (!ctx.Orcamento.empty() && produto.Grupo == ctx.Orcamento) {
            doOrcamento.push_back(&produto);
        }
    }
    const std::map<Chave, Desconto> linhasDesconto = descontos(session, client, ctx.Orcamento, doOrcamento);

    // These two reasons hold accented letters, so their UTF-8 source text is converted to
    // Windows-1252, once for all lines. The other reasons are plain ASCII and need no conversion.
    const std::string motivoNaoCadastrado = kvl::cp1252::FromUnicode(QString::fromUtf8(kMotivoNaoCadastrado));
    const std::string motivoFora = kvl::cp1252::FromUnicode(QString::fromUtf8(kMotivoForaDoGrupo));
    out.Rows.reserve(pedido.size());
    kvl::RecordBuilder b(int(out.Fields.size()));
    for (const Linha& l : pedido) {
        b.AddNumber(l.Numero);
        const auto found = catalogo.find(l.Codigo);
        if (found == catalogo.end()) {
            b.AddText(l.Codigo);
            b.AddText({});
            b.AddText(l.Apresentacao);
            b.AddNull(); // no percentage applies to what does not exist
            // The five columns of the discount row, CDCLIENTE to CDPRODUTO.
            for (int i = 0; i < 5; ++i) {
                b.AddText({});
            }
            b.AddText(motivoNaoCadastrado);
            out.Rows.push_back(b.Finish());
            continue;
        }
        const Produto& p = found->second;
        // The answer gives the product's tree code even when the line was sent with its CDPRODUTO,
        // so a caller should pair answers with lines by NRLINHA.
        b.AddText(p.Arvore);
        b.AddText(p.Nome);
        b.AddText(l.Apresentacao);
        const Desconto* d = nullptr;
        const char* motivo = kMotivoSemDesconto;
        // The first match wins; nothing is added up or compared. With 5 on the product's row and
        // 10 on its subgroup's row, the answer is 5. The presentation must match in both lookups,
        // so a "C" line never falls back to a "P" row.
        if (ctx.Orcamento.empty() || p.Grupo != ctx.Orcamento) {
            // Null stands for "outside the budget group"; the end of the loop swaps in the
            // converted text.
            motivo = nullptr;
        } else if (auto it = linhasDesconto.find({p.Subgrupo, p.Codigo, l.Apresentacao});
                   it != linhasDesconto.end()) {
            d = &it->second;
            motivo = kMotivoProduto;
        } else if (auto it = linhasDesconto.find({p.Subgrupo, "*", l.Apresentacao});
                   it != linhasDesconto.end()) {
            d = &it->second;
            motivo = kMotivoGrupo;
        }
        // A known product without a discount gets 0, while an unknown one got null above.
        b.AddNumber(d ? d->Percentual : 0.0);
        b.AddText(d ? d->Cliente : std::string());
        b.AddText(d ? d->Codigo : std::string());
        b.AddText(d ? d->Grupo : std::string());
        b.AddText(d ? d->Subgrupo : std::string());
        b.AddText(d ? d->Produto : std::string());
        b.AddText(motivo ? std::string(motivo) : motivoFora);
        out.Rows.push_back(b.Finish());
    }
    return out;
}

ModuleDef Module()
{
    ModuleDef m;
    m.Name = QString::fromLatin1(kServerName);
    // The lambda reads its arguments by position, so they must keep the order of this parameter
    // list.
    m.Methods.push_back({QStringLiteral("GetDescontoPedido"),
                         Access::Read,
                         {TextParam("cliente", 21), PacketParam("linhas")},
                         [](WorkerDatabase& db, const kvl::Variant::ArrayType& p) {
                             return PacketData(
                                 GetDescontoPedido(db.Session(), TextArg(p, 0), p.at(1).AsPacket()));
                         }});
    return m;
}

} // namespace kvl::appserver::consultadesc
