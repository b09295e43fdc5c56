#pragma once

#include "host/crv/crv_export.h"
#include "platform/data/packet.h"

#include <QString>
#include <initializer_list>

namespace kvl {
class TDBGrid;
}

namespace crv {

// Error box through the application's interaction seam. With abort true the
// silent abort follows (kvl::EAbort): control does not come back and the
// callers' clean-up runs. With abort false the box is all, and it returns.
KVL_CRV_EXPORT void MensErro(const QString& text, bool abort = true);

// The data part of a server result {"ok":true,"data":D}: a packet, an array
// of packets, or null (also when "data" is absent).
//
// A failure result {"ok":false,"message":M} and a result of any other shape
// are refused. With showError true the refusal is an error box (M, or
// "Resposta inválida do servidor de aplicação.") followed by the silent
// abort, as MensErro; with showError false nothing is shown and the refusal
// is thrown (kvl::EServerError with M, kvl::EDecodeError for a bad shape).
//
// expectedPackets 0 takes any of the three data shapes; a positive number
// asks for an array of exactly that many packets and refuses anything else
// as a bad shape.
KVL_CRV_EXPORT kvl::Variant CheckResultServ(const kvl::Variant& result, bool showError = true,
                                            int expectedPackets = 0);

// True for the empty text and for text made of white space only.
KVL_CRV_EXPORT bool EmptyString(const QString& text);

// A code in its stored form for length: blanks around it dropped and, when
// what is left is all digits, zeros put in front up to length ("12", 10 gives
// "0000000012"). A longer code, or one holding anything but digits, comes back
// trimmed and otherwise unchanged, so that looking it up fails openly instead
// of finding a code it was cut to. The empty code stays empty.
KVL_CRV_EXPORT QString Ajusta(const QString& code, int length);

// Person types of a registration number.
inline constexpr char kPessoaFisica = 'F';   // CPF, 11 digits
inline constexpr char kPessoaJuridica = 'J'; // CNPJ, 14 digits
inline constexpr char kPessoaOutra = 'O';    // any other count of digits, none included

// Rewrites number in place into its stored form, the digits only, and returns
// its person type: "F" for 11 digits, "J" for 14, "O" otherwise.
KVL_CRV_EXPORT QString Ajusta_Inscricao(QString& number);

// Edit mask for registration numbers of personType (letter case and blanks
// around it ignored): "F" the CPF mask "000.000.000-00;0;_", "J" the CNPJ
// mask "00.000.000/0000-00;0;_", anything else up to 20 digits
// "99999999999999999999;0; ". A number stored under its type's mask reads back
// unchanged through it.
KVL_CRV_EXPORT QString PictPess(const QString& personType);

// Index of the grid column bound to fieldName (letter case ignored), -1 when
// no column is.
KVL_CRV_EXPORT int IndiceCol(const kvl::TDBGrid& grid, const QString& fieldName);

// A read-only grid column: the field it shows, its title (UTF-8) and width.
struct KVL_CRV_EXPORT TColuna {
    const char* Field;
    const char* Caption;
    int Width;
};

// Adds the columns to grid, in their order, each read-only.
KVL_CRV_EXPORT void AddColumns(kvl::TDBGrid& grid, std::initializer_list<TColuna> columns);

} // namespace crv
