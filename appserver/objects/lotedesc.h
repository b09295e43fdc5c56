#pragma once

#include "appserver/rpc/registry.h"
#include "platform/data/packet.h"

#include <QString>
#include <vector>

namespace kvl::db {
class Session;
}

// Bulk work on the discount rows: "KVL07313.rdmLoteDesc". Export one client's
// rows, import a client's rows from a list, copy one client's rows to others
// with an adjustment. Each write either simulates (stores nothing, answers
// the diff) or stores the whole operation in one transaction, through the
// same row checks as SetParamDesc and with one history record per row.
namespace kvl::appserver::lotedesc {

inline constexpr char kServerName[] = "KVL07313.rdmLoteDesc";

// Most lines of one import and most clients of one copy.
inline constexpr int kMaxLinhas = 20000;
inline constexpr int kMaxDestinos = 1000;
// Most rows one apply writes (inserts, changes and deletes together): on
// SQLite the write lock is held for the whole call, and this keeps it near a
// second. One client's table (at most 9,999 rows replaced) always fits.
inline constexpr int kMaxGravacoes = 20000;

enum class Modo {
    Mesclar,   // adds and changes, keeps the rows the list does not name
    Substituir // the client's rows become exactly the list
};

// How a copy changes the percentages: points added, or a factor.
struct Ajuste {
    enum class Tipo { Nenhum, Pontos, Fator };
    Tipo Forma = Tipo::Nenhum;
    double Valor = 0;
};

// "" none; "-2" or "+1,5" points; "x0,95" (or "×0.95") a factor. Else EInvalidParams.
Ajuste ParseAjuste(const QString& text);
// "mesclar" | "substituir"; else EInvalidParams.
Modo ParseModo(const QString& text);

// The lines of an import: NRLINHA float (the line of the file, for messages;
// optional), CDSUBGRPROD 10 (the group), CDARVPROD 20 (the product's code,
// empty for the whole group), IDPADESCAPRE 1, VRPEPADESKVL float.
const std::vector<kvl::FieldDef>& LinhaFields();
// The clients of a copy: CDCLIENTE 21 (a code, or a CPF/CNPJ).
const std::vector<kvl::FieldDef>& DestinoFields();
// The diff: CDCLIENTE 21, IDACAO 1 ("I" insert, "A" change, "E" delete,
// "R" refused), NRLINHA float (null in a copy), CDPADESCKVLV 4, CDSUBGRPROD 10,
// CDARVPROD 20, IDPADESCAPRE 1, VRPEPADESKVLANT float, VRPEPADESKVLNOV float,
// DSMOTIVO 200 (why a row was refused, or the note of a clamped percentage).
const std::vector<kvl::FieldDef>& DiffFields();
// The summary of a diff too large for the answer budget, one row per client:
// CDCLIENTE 21, then floats QTINCLUIR, QTALTERAR, QTEXCLUIR, QTRECUSADA,
// QTAJUSTADA (percentages held within 0..100), QTLISTADA (the client's rows
// the diff lists, its first ones). A last resort, one row with an empty
// CDCLIENTE: every client's counts together.
const std::vector<kvl::FieldDef>& ResumoFields();

// The client as a code, or a CPF/CNPJ with or without punctuation; refuses an
// unknown or ambiguous one.
std::string ResolveClient(kvl::db::Session& session, const QString& given);

// The client's rows as the screen loads them.
kvl::Packet GetExporta(kvl::db::Session& session, const QString& client);

// The answer of both writes: the diff packet when it fits the caller's
// answer room (AnswerRoom()), else [the diff's first rows of each client,
// the summary].

// Imports the lines into the client. Refused lines refuse all: with simular
// the diff lists them; without, nothing is stored and the refusal names them.
kvl::Variant SetImporta(kvl::db::Session& session, const QString& client, const kvl::Packet& linhas,
                        Modo modo, bool simular);

// Copies the origin's rows to each destination, the percentages adjusted,
// rounded to two decimals and held within 0..100 (with a note per row held).
// Writes at most kMaxGravacoes rows: past them nothing is stored and the
// refusal says how to split the destinations.
kvl::Variant SetCopia(kvl::db::Session& session, const QString& origem, const kvl::Packet& destinos,
                      const Ajuste& ajuste, Modo modo, bool simular);

// The server object with its three methods, for the registry.
ModuleDef Module();

} // namespace kvl::appserver::lotedesc
