// Packet codec figures: decoding into records against Boost.JSON parsing the same
// text, encoding against Boost.JSON serializing it, and the bytes a row costs.
#include "bench/support/benchfigure.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/packetreader.h"

#include <boost/json.hpp>
#include <cstdio>
#include <string>

namespace {

namespace bench = kvl::bench;
using kvl::FieldDef;
using kvl::TFieldType;

// Builds the packet that the figures share. Each row depends on i alone, so runs with the same row
// count time the same data, and zero rows still give a packet with its field list.
kvl::Packet discountPacket(int rows)
{
    kvl::Packet p;
    // RecordBuilder takes values by position, without names, so the thirteen Add calls in the loop
    // must keep this order, with AddNumber for the one ftFloat field, the eleventh.
    p.Fields = {
        {"CDCLIENTE", TFieldType::ftString, 21},   {"NRINSJURCLIE", TFieldType::ftString, 20},
        {"NMFANTCLIE", TFieldType::ftString, 50},  {"NMSUBGRPROD", TFieldType::ftString, 40},
        {"CDARVPROD", TFieldType::ftString, 20},   {"NMPRODUTO", TFieldType::ftString, 50},
        {"IDTPIJURCLIE", TFieldType::ftString, 1}, {"CDGRUPPROD", TFieldType::ftString, 10},
        {"CDSUBGRPROD", TFieldType::ftString, 10}, {"IDPADESCAPRE", TFieldType::ftString, 1},
        {"VRPEPADESKVL", TFieldType::ftFloat, 0},  {"CDPADESCKVLV", TFieldType::ftString, 4},
        {"CDPRODUTO", TFieldType::ftString, 10},
    };
    static const char* const kGroups[] = {"Farinhas Especiais", "Açúcares e Adoçantes", "Óleos Vegetais",
                                          "Laticínios", "Grãos e Cereais"};
    static const char* const kProducts[] = {"Farinha de Trigo Tipo 1 5kg", "Açúcar Cristal 2kg",
                                            "Óleo de Soja 900ml",          "Manteiga com Sal 200g",
                                            "Feijão Carioca 1kg",          "Arroz Parboilizado 5kg"};
    static const char* const kPresentations[] = {"P", "C", "D"};
    const std::string client = kvl::cp1252::FromUtf8("Padaria e Confeitaria São João");
    kvl::RecordBuilder b(13);
    char buf[64];
    for (int i = 0; i < rows; ++i) {
        b.AddText("0000000001");
        b.AddText("12345678000195");
        b.AddText(client);
        b.AddText(kvl::cp1252::FromUtf8(kGroups[i % 5]));
        // i = 200 gives 1.05.087.0200. The last group is not cut at four digits, but even a
        // ten-digit i makes only 19 characters, within the field's 20.
        std::snprintf(buf, sizeof buf, "1.%02d.%03d.%04d", i % 7 + 1, i % 113, i);
        b.AddText(buf);
        b.AddText(kvl::cp1252::FromUtf8(kProducts[i % 6]));
        b.AddText("J");
        b.AddText("0000000001");
        std::snprintf(buf, sizeof buf, "%010d", i % 40 + 1);
        b.AddText(buf);
        b.AddText(kPresentations[i % 3]);
        // Two rows in three get 0.05 or 0.1 added, which binary cannot hold exactly: i = 6 gives
        // 0.75, i = 7 gives 0.875 + 0.05 = 0.925.
        b.AddNumber(double(i % 400) / 8.0 + 0.05 * (i % 3));
        // The remainder keeps this at the field's four characters: row 12345 gets 2345, so codes
        // repeat after 10000 rows.
        std::snprintf(buf, sizeof buf, "%04d", i % 10000);
        b.AddText(buf);
        std::snprintf(buf, sizeof buf, "%010d", 4000 + i);
        b.AddText(buf);
        p.Rows.push_back(b.Finish());
    }
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_codec");
    if (args.Help("Usage: bench_codec [--rows N] [--repeat N]\n"
                  "Prints one JSON line per figure: packet decode (the codec) and read (the desk's\n"
                  "streaming reader) and encode against Boost.JSON on the same text, the reader\n"
                  "against the codec, and the bytes a discount row costs in memory.")) {
        return 0;
    }
    const int rows = args.Int("--rows", 10000);
    const int repeat = args.Int("--repeat", 15);
    if (!args.AllKnown()) {
        return 2;
    }

    const kvl::Packet packet = discountPacket(rows);
    const std::string text = kvl::codec::EncodePacket(packet);

    // Each timed call adds something from its result here and the exit status depends on the sum,
    // so the optimizer cannot drop the work as unused.
    std::size_t sink = 0;
    const double parseMs = bench::MedianMs(repeat, [&] {
        // The parsed value takes its memory from this arena and does not own it. Declared first,
        // the arena is destroyed last, after the value that points into it.
        boost::json::monotonic_resource arena;
        const boost::json::value v = boost::json::parse(text, &arena);
        sink += v.as_object().size();
    });
    const double decodeMs = bench::MedianMs(repeat, [&] {
        const kvl::Packet p = kvl::codec::DecodePacket(text);
        sink += p.Rows.size();
    });

    const double readMs = bench::MedianMs(repeat, [&] {
        // Gives the same Packet type from the same text as the codec, so this time can be set
        // against both parseMs and decodeMs.
        const kvl::Packet p = kvl::packetreader::DecodePacket(text);
        sink += p.Rows.size();
    });
    // If the reader had passed this text on, readMs would be the codec's time under another name.
    // The check comes before the first PrintFigure, so such a run prints no figures at all.
    if (!kvl::packetreader::ReadsDirectly(text)) {
        std::fprintf(stderr, "bench_codec: the reader handed the packet to the codec\n");
        return 1;
    }

    // Parsed once outside the timing, into default memory, because the values parsed in the timed
    // runs died with their arenas.
    const boost::json::value parsed = boost::json::parse(text);
    const double serializeMs =
        bench::MedianMs(repeat, [&] { sink += boost::json::serialize(parsed).size(); });
    const double encodeMs = bench::MedianMs(repeat, [&] { sink += kvl::codec::EncodePacket(packet).size(); });

    std::size_t heap = 0;
    std::size_t payload = 0;
    for (const kvl::Record& r : packet.Rows) {
        // HeapSize is joined by the size of the record object itself, which sits in the Rows
        // vector. Spare capacity of that vector is not counted.
        heap += r.HeapSize() + sizeof(kvl::Record);
        for (int i = 0; i < r.Count(); ++i) {
            payload += r.Text(i).size();
        }
    }

    const std::string n = std::to_string(rows);
    bench::PrintFigure("packet_decode_" + n, decodeMs, "ms", "boost_json_parse", parseMs);
    bench::PrintFigure("packet_read_" + n, readMs, "ms", "boost_json_parse", parseMs);
    bench::PrintFigure("packet_read_vs_decode_" + n, readMs, "ms", "packet_decode", decodeMs);
    bench::PrintFigure("packet_encode_" + n, encodeMs, "ms", "boost_json_serialize", serializeMs);
    // Both sums are divided as doubles, so the averages per row keep their fractions.
    bench::PrintFigure("record_bytes_13", double(heap) / rows, "bytes", "value_bytes",
                       double(payload) / rows);
    return sink == 0 ? 1 : 0;
}
