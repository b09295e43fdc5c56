// The CSV reader of kvl-ctl importar. A file is read or refused with the line
// at fault, never anything else; what it reads, written again as an export
// (names as the cells a spreadsheet would take as formulas included), reads
// back to the same values.
#include "ctl/descontocsv.h"
#include "platform/data/cp1252.h"

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what, const QByteArray& input)
{
    std::fprintf(stderr, "csv fault: %s\ninput: %s\n", what, input.toPercentEncoding().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    std::vector<kvl::ctl::LinhaCsv> lines;
    try {
        lines = kvl::ctl::ReadCsv(input);
        kvl::ctl::LinesPacket(lines);
    } catch (const kvl::ctl::ECsvError& e) {
        if (e.Line() < 1 || e.Message().isEmpty()) {
            fault("a refusal without its line", input);
        }
        return 0;
    }
    int previous = 1;
    for (const kvl::ctl::LinhaCsv& l : lines) {
        if (l.Line <= previous) {
            fault("lines out of order", input);
        }
        previous = l.Line;
    }
    // The export of what was read, the group and product texts standing in
    // for the names too.
    kvl::Packet p;
    p.Fields = {{QStringLiteral("CDSUBGRPROD"), kvl::TFieldType::ftString, 40},
                {QStringLiteral("NMSUBGRPROD"), kvl::TFieldType::ftString, 40},
                {QStringLiteral("CDARVPROD"), kvl::TFieldType::ftString, 40},
                {QStringLiteral("NMPRODUTO"), kvl::TFieldType::ftString, 40},
                {QStringLiteral("IDPADESCAPRE"), kvl::TFieldType::ftString, 10},
                {QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0}};
    kvl::RecordBuilder b(6);
    for (const kvl::ctl::LinhaCsv& l : lines) {
        b.AddText(kvl::cp1252::FromUnicode(l.Grupo));
        b.AddText(kvl::cp1252::FromUnicode(l.Produto));
        b.AddText(kvl::cp1252::FromUnicode(l.Produto));
        b.AddText(kvl::cp1252::FromUnicode(l.Grupo));
        b.AddText(kvl::cp1252::FromUnicode(l.Apresentacao));
        b.AddNumber(l.Desconto);
        p.Rows.push_back(b.Finish());
    }
    const QByteArray written = kvl::ctl::WriteCsv(p);
    std::vector<kvl::ctl::LinhaCsv> again;
    try {
        again = kvl::ctl::ReadCsv(written);
    } catch (const kvl::ctl::ECsvError& e) {
        std::fprintf(stderr, "reading the export back: %s\n", e.Message().toUtf8().constData());
        fault("an export that does not read back", input);
    }
    if (again.size() != lines.size()) {
        fault("an export that reads back to another number of lines", input);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const kvl::ctl::LinhaCsv& a = lines[i];
        const kvl::ctl::LinhaCsv& z = again[i];
        if (a.Grupo != z.Grupo || a.Produto != z.Produto || a.Apresentacao != z.Apresentacao ||
            a.Desconto != z.Desconto) {
            fault("an export that reads back to other values", input);
        }
    }
    return 0;
}
