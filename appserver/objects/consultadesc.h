#pragma once

#include "appserver/rpc/registry.h"
#include "platform/data/packet.h"

#include <QString>
#include <vector>

namespace kvl::db {
class Session;
}

// The server side of the discount look-up for order entry:
// "KVL07312.rdmConsultaDesc". It only reads; the rule it applies is written
// in docs/protocol.md.
namespace kvl::appserver::consultadesc {

inline constexpr char kServerName[] = "KVL07312.rdmConsultaDesc";

// Lines of one call; more are refused before the database is asked.
inline constexpr int kMaxLinhas = 1000;

// The reasons of an answer line.
inline constexpr char kMotivoProduto[] = "desconto do produto";
inline constexpr char kMotivoGrupo[] = "desconto do grupo";
inline constexpr char kMotivoSemDesconto[] = "sem desconto";
inline constexpr char kMotivoForaDoGrupo[] = "fora do grupo do orçamento";
inline constexpr char kMotivoNaoCadastrado[] = "Produto não cadastrado.";

// The order's lines: NRLINHA float, CDARVPROD 20 (the product's CDARVPROD or
// its CDPRODUTO), IDPADESCAPRE 1 ("P", "C" or "D").
const std::vector<kvl::FieldDef>& LinhaFields();

// One answer per line, in the lines' order: NRLINHA, CDARVPROD, NMPRODUTO,
// IDPADESCAPRE, VRPEPADESKVL, then the row that gave the percentage
// (CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO; empty when
// none did) and DSMOTIVO.
const std::vector<kvl::FieldDef>& DescontoFields();

// The discount that applies to each line for the client. Refuses (with
// EOperationFailure) an empty or unknown client, more than kMaxLinhas lines
// and any malformed line, before reading a discount row.
kvl::Packet GetDescontoPedido(kvl::db::Session& session, const QString& client, const kvl::Packet& linhas);

// The server object with its one method, for the registry.
ModuleDef Module();

} // namespace kvl::appserver::consultadesc
