// Packet codec figures: decoding into records against Boost.JSON parsing the same
// text, encoding against Boost.JSON serializing it, and the bytes a row costs.
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvl::FieldDef;
using kvl::TFieldType;

kvl::Packet discountPacket(int rows)
{
    kvl::Packet p;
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
                                            "Óleo de Soja 900ml", "Manteiga com Sal 200g",
                                            "Feijão Carioca 1kg", "Arroz Parboilizado 5kg"};
    static const char* const kPresentations[] = {"P", "C", "D"};
    const std::string client = kvl::cp1252::FromUtf8("Padaria e Confeitaria São João");
    kvl::RecordBuilder b(13);
    char buf[64];
    for (int i = 0; i < rows; ++i) {
        b.AddText("0000000001");
        b.AddText("12345678000195");
        b.AddText(client);
        b.AddText(kvl::cp1252::FromUtf8(kGroups[i % 5]));
        std::snprintf(buf, sizeof buf, "1.%02d.%03d.%04d", i % 7 + 1, i % 113, i);
        b.AddText(buf);
        b.AddText(kvl::cp1252::FromUtf8(kProducts[i % 6]));
        b.AddText("J");
        b.AddText("0000000001");
        std::snprintf(buf, sizeof buf, "%010d", i % 40 + 1);
        b.AddText(buf);
        b.AddText(kPresentations[i % 3]);
        b.AddNumber(double(i % 400) / 8.0 + 0.05 * (i % 3));
        std::snprintf(buf, sizeof buf, "%04d", i % 10000);
        b.AddText(buf);
        std::snprintf(buf, sizeof buf, "%010d", 4000 + i);
        b.AddText(buf);
        p.Rows.push_back(b.Finish());
    }
    return p;
}

template <typename F>
double medianMs(int repeat, F f)
{
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void line(const char* name, double value, const char* unit, const char* baseline, double baselineValue)
{
    std::printf("{\"name\":\"%s\",\"value\":%.3f,\"unit\":\"%s\",\"baseline\":\"%s\",\"baseline_value\":%.3f,"
                "\"ratio\":%.2f}\n",
                name, value, unit, baseline, baselineValue, baselineValue > 0 ? value / baselineValue : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    int rows = 10000;
    int repeat = 15;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::puts("Usage: bench_codec [--rows N] [--repeat N]\n"
                      "Prints one JSON line per figure: packet decode and encode against Boost.JSON\n"
                      "on the same text, and the bytes a discount row costs in memory.");
            return 0;
        }
        if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) {
            rows = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "bench_codec: unknown argument %s (see --help)\n", argv[i]);
            return 2;
        }
    }

    const kvl::Packet packet = discountPacket(rows);
    const std::string text = kvl::codec::EncodePacket(packet);

    std::size_t sink = 0;
    const double parseMs = medianMs(repeat, [&] {
        boost::json::monotonic_resource arena;
        const boost::json::value v = boost::json::parse(text, &arena);
        sink += v.as_object().size();
    });
    const double decodeMs = medianMs(repeat, [&] {
        const kvl::Packet p = kvl::codec::DecodePacket(text);
        sink += p.Rows.size();
    });

    const boost::json::value parsed = boost::json::parse(text);
    const double serializeMs = medianMs(repeat, [&] { sink += boost::json::serialize(parsed).size(); });
    const double encodeMs = medianMs(repeat, [&] { sink += kvl::codec::EncodePacket(packet).size(); });

    std::size_t heap = 0;
    std::size_t payload = 0;
    for (const kvl::Record& r : packet.Rows) {
        heap += r.HeapSize() + sizeof(kvl::Record);
        for (int i = 0; i < r.Count(); ++i) {
            payload += r.Text(i).size();
        }
    }

    char name[64];
    std::snprintf(name, sizeof name, "packet_decode_%d", rows);
    line(name, decodeMs, "ms", "boost_json_parse", parseMs);
    std::snprintf(name, sizeof name, "packet_encode_%d", rows);
    line(name, encodeMs, "ms", "boost_json_serialize", serializeMs);
    line("record_bytes_13", double(heap) / rows, "bytes", "value_bytes", double(payload) / rows);
    return sink == 0 ? 1 : 0;
}
