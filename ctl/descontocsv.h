#pragma once

#include "platform/data/exceptions.h"
#include "platform/data/packet.h"

#include <QByteArray>
#include <QString>
#include <vector>

// A client's discount table as a Brazilian spreadsheet writes it: ";" between
// fields, decimal comma, UTF-8 with a byte-order mark, CRLF, a header line of
// Portuguese column names.
namespace kvl::ctl {

// A line the file cannot be read at: nothing of the file is used.
class ECsvError : public kvl::Exception {
public:
    ECsvError(int line, const QString& message);
    int Line() const noexcept { return m_line; }

private:
    int m_line;
};

struct LinhaCsv {
    int Line = 0;         // of the file, the header being line 1
    QString Grupo;        // the subgroup code
    QString Produto;      // the product's code, empty for the whole group
    QString Apresentacao; // "", "P", "C" or "D" (the server checks it)
    double Desconto = 0;
};

// The rows of an export (the discount rows' packet) as the file's bytes.
QByteArray WriteCsv(const kvl::Packet& rows);

// The lines of a file: with or without the byte-order mark, UTF-8 (or, when
// it is not valid UTF-8, Windows-1252 as older spreadsheets save it), CRLF or
// LF, decimals with comma or point, quoted or not. Columns are found by their
// header name; others are ignored. Throws ECsvError naming the first bad line.
std::vector<LinhaCsv> ReadCsv(const QByteArray& bytes);

// The lines as the import's packet: NRLINHA, CDSUBGRPROD, CDARVPROD,
// IDPADESCAPRE, VRPEPADESKVL. Throws ECsvError for a text the server could
// not take (too long, a character outside Windows-1252).
kvl::Packet LinesPacket(const std::vector<LinhaCsv>& lines);

// "12,5": the percentage with a decimal comma, as short as it stays exact,
// never with an exponent.
QString FormatPercent(double value);

} // namespace kvl::ctl
