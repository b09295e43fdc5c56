#pragma once

#include "appserver/rpc/registry.h"
#include "platform/data/packet.h"

#include <QString>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kvl::db {
class Session;
}

namespace kvl::appserver {
class AnswerCache;
}

// The server side of the discount parameters: "KVL07310.rdmParamDesc".
// Each operation reads or writes the company database through the session it
// is given; refusals the user reads are EOperationFailure, malformed
// arguments EInvalidParams.
namespace kvl::appserver::paramdesc {

inline constexpr char kServerName[] = "KVL07310.rdmParamDesc";

// Messages the desk shows as they come.
inline constexpr char kStaleMessage[] =
    "O desconto foi alterado ou excluído por outro usuário. Recarregue a lista.";
inline constexpr char kDuplicateMessage[] =
    "Já existe um desconto cadastrado para o cliente, grupo , produto e apresentação informados.";

// Packet layouts, field by field as the desk's data sets define them.
const std::vector<kvl::FieldDef>& ParamOrcaFields();     // CDGRPRODRELORCA
const std::vector<kvl::FieldDef>& ParamDescFields();     // the 13 fields of a discount row
const std::vector<kvl::FieldDef>& ProdutoFields();       // CDPRODUTO, CDARVPROD, NMPRODUTO
const std::vector<kvl::FieldDef>& ValidaProdutoFields(); // CDGRUPPROD, CDSUBGRPROD, CDPRODUTO
const std::vector<kvl::FieldDef>& GeralFields();         // the 13 fields in the duplicate answers' order

// The budget parameters: every PARAMORCA row (one in practice).
kvl::Packet GetParamDesc(kvl::db::Session& session);

// The client's discount rows with names joined from the catalogue, ordered by
// group, subgroup, product code and presentation. Unknown or empty client:
// no rows.
kvl::Packet GetParamDescCli(kvl::db::Session& session, const QString& client);

// GetParamDescCli's answer as JSON, from `cache` while it is current.
std::shared_ptr<const std::string> CachedParamDescCli(AnswerCache& cache, kvl::db::Session& session,
                                                      const QString& client);

// Applies a delta of discount rows in one transaction: every change or none.
void SetParamDesc(kvl::db::Session& session, const kvl::Delta& delta);

// Products of the group and subgroup whose code has `levels` dot-separated
// parts. Empty group or subgroup, or levels "0"/"": no rows.
kvl::Packet GetProduto(kvl::db::Session& session, const QString& subgroup, const QString& levels,
                       const QString& group);

// The product with that code when it belongs to the group and subgroup; else no row.
kvl::Packet GetValidaProduto(kvl::db::Session& session, const QString& group, const QString& subgroup,
                             const QString& productCode);

// [0]: the client's rows that a new row with these values would duplicate;
// [1]: the same less the row whose discount code is paramCode.
std::array<kvl::Packet, 2> GetGeral(kvl::db::Session& session, const QString& client, const QString& subgroup,
                                    const QString& productCode, const QString& presentation,
                                    const QString& paramCode);

// The server object with its six methods, for the registry.
ModuleDef Module();

} // namespace kvl::appserver::paramdesc
