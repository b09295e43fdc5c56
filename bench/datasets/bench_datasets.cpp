// Data set figures: loading a decoded packet into the discount rows' data set
// against Boost.JSON parsing the same text, building a delta against copying
// the changed records, and the heap a loaded row costs beyond its text.
#include "bench/support/benchfigure.h"
#include "platform/data/clientdataset.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

namespace bench = kvl::bench;
using kvl::TFieldType;

// One table of these shapes defines the data set's fields, the packet's fields and, by index,
// which values of a loaded row count as text. All three stay in step only while they share its
// order.
struct FieldShape {
    const char* Name;
    TFieldType Type;
    int Size;
};

// The discount rows, in the screen's field order.
const FieldShape kFields[] = {
    {"CDCLIENTE", TFieldType::ftString, 21},   {"NRINSJURCLIE", TFieldType::ftString, 20},
    {"NMFANTCLIE", TFieldType::ftString, 50},  {"NMSUBGRPROD", TFieldType::ftString, 40},
    {"CDARVPROD", TFieldType::ftString, 20},   {"NMPRODUTO", TFieldType::ftString, 50},
    {"IDTPIJURCLIE", TFieldType::ftString, 1}, {"CDGRUPPROD", TFieldType::ftString, 10},
    {"CDSUBGRPROD", TFieldType::ftString, 10}, {"IDPADESCAPRE", TFieldType::ftString, 1},
    {"VRPEPADESKVL", TFieldType::ftFloat, 0},  {"CDPADESCKVLV", TFieldType::ftString, 4},
    {"CDPRODUTO", TFieldType::ftString, 10},
};

void defineDiscountFields(kvl::TClientDataSet& ds)
{
    for (const FieldShape& f : kFields) {
        // Casting both calls to void gives the conditional one type, whatever the calls return.
        // Any type other than ftString becomes a float field, whose Size is not used.
        f.Type == TFieldType::ftString ? void(ds.AddStringField(f.Name, f.Size))
                                       : void(ds.AddFloatField(f.Name));
    }
}

// Returns the encoded text rather than the packet, because the load and the parse figures both
// start from text. As in the table above, the Add calls below go by position.
std::string discountJson(int rows)
{
    kvl::Packet p;
    for (const FieldShape& f : kFields) {
        p.Fields.push_back({f.Name, f.Type, f.Size});
    }
    static const char* const kGroups[] = {"Farinhas Especiais", "Açúcares e Adoçantes", "Óleos Vegetais",
                                          "Laticínios", "Grãos e Cereais"};
    static const char* const kProducts[] = {"Farinha de Trigo Tipo 1 5kg", "Açúcar Cristal 2kg",
                                            "Óleo de Soja 900ml", "Manteiga com Sal 200g",
                                            "Feijão Carioca 1kg"};
    const std::string client = kvl::cp1252::FromUtf8("Padaria e Confeitaria São João");
    kvl::RecordBuilder b(13);
    char buf[64];
    for (int i = 0; i < rows; ++i) {
        b.AddText("0000000001");
        b.AddText("12345678000195");
        b.AddText(client);
        b.AddText(kvl::cp1252::FromUtf8(kGroups[i % 5]));
        // Taking the row modulo 10000 keeps this at 13 characters for any row: i = 12345 gives
        // 1.05.028.2345.
        std::snprintf(buf, sizeof buf, "1.%02d.%03d.%04d", i % 7 + 1, i % 113, i % 10000);
        b.AddText(buf);
        b.AddText(kvl::cp1252::FromUtf8(kProducts[i % 5]));
        b.AddText("J");
        b.AddText("0000000001");
        std::snprintf(buf, sizeof buf, "%010d", i % 40 + 1);
        b.AddText(buf);
        b.AddText(i % 3 == 0 ? "P" : i % 3 == 1 ? "C" : "D");
        // Quarters from 0 to 99.75, all exact in binary; row 399 has 99.75 and row 400 starts
        // again at 0.
        b.AddNumber(double(i % 400) / 4.0);
        std::snprintf(buf, sizeof buf, "%04d", i % 10000);
        b.AddText(buf);
        std::snprintf(buf, sizeof buf, "%010d", 4000 + i);
        b.AddText(buf);
        p.Rows.push_back(b.Finish());
    }
    return kvl::codec::EncodePacket(p);
}

// After one run to warm the caches.
template <typename F> double medianMs(int runs, F&& f)
{
    // This call is not timed, so f runs once more than runs says and must be repeatable. A
    // duration that f returns is ignored here.
    f();
    return bench::MedianMs(runs, f);
}

std::size_t heapInUse()
{
    // glibc's count of heap bytes in use. Memory that was freed but is still held by malloc is not
    // part of it, which is what makes a difference of two readings usable.
    return mallinfo2().uordblks;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_datasets");
    if (args.Help("Usage: bench_datasets [--rows N] [--changes N] [--runs N]\n"
                  "Prints JSON lines: packet_load_N (decode + load into the 13-field discount data set,\n"
                  "against Boost.JSON parsing the same text), delta_N (building the delta of N changes,\n"
                  "against copying the same records), bytes_per_row (heap per loaded row beyond\n"
                  "its text bytes, against the text bytes) and pages_append_N (a list of N rows\n"
                  "fetched in pages of 200, each page appended, against loading every page so far\n"
                  "again at each page).")) {
        return 0;
    }
    const int rows = args.Int("--rows", 10000);
    // Held to the row count: 500 rows with the default 1000 changes give 500. The figure's name
    // and the check on ChangeCount use this lowered value.
    const int changes = std::min(args.Int("--changes", 1000), rows);
    const int runs = args.Int("--runs", 15);
    const std::string json = discountJson(rows);

    kvl::TClientDataSet ds;
    defineDiscountFields(ds);
    // Both the decoding and the loading are timed. Each run replaces the rows of the run before.
    const double load = medianMs(runs, [&] { ds.SetData(kvl::codec::DecodePacket(json)); });
    const double parse = medianMs(runs, [&] {
        boost::json::value v = boost::json::parse(json);
        // Reading the result keeps the parse from being unused work, and a text of the wrong shape
        // stops the program.
        if (!v.is_object()) {
            std::abort();
        }
    });
    bench::PrintFigure("packet_load_" + std::to_string(rows), load, "ms", "boost_json_parse", parse);

    // Edits, inserts and deletes spread over the rows, in the proportions of a day's work.
    ds.SetData(kvl::codec::DecodePacket(json));
    std::vector<kvl::Record> changed;
    for (int c = 0; c < changes; ++c) {
        // Spreads the changes from the first row nearly to the last: with 10000 rows and 1000
        // changes, c = 500 gives 500 * 9999 / 1000 = 4999, and SetRecNo, counting from 1, gets
        // 5000. The product is taken as long long because large counts would overflow an int.
        const int row = int((long long)c * (ds.RecordCount() - 1) / changes);
        ds.SetRecNo(row + 1);
        // Of every five changes three are edits, the fourth an insert and the fifth a delete, so
        // 1000 changes make 600, 200 and 200.
        if (c % 5 == 3) {
            ds.Insert();
            ds.FieldByName("CDCLIENTE").SetAsString("0000000001");
            ds.FieldByName("CDPADESCKVLV").SetAsString("*");
            ds.FieldByName("VRPEPADESKVL").SetAsFloat(5);
            ds.Post();
        } else if (c % 5 == 4) {
            // The record is copied before Delete, while it is still the current row. The continue
            // then skips the push_back below, which would add a row that was not changed.
            changed.push_back(ds.RowAt(ds.CurrentRow()));
            ds.Delete();
            continue;
        } else {
            ds.Edit();
            ds.FieldByName("VRPEPADESKVL").SetAsFloat(double(c % 100) + 0.5);
            ds.Post();
        }
        // Edits and inserts are copied after Post, so the list holds their new values.
        changed.push_back(ds.RowAt(ds.CurrentRow()));
    }
    // The delta figure carries the number of changes in its name, so it is only printed when the
    // data set logged exactly that many.
    if (ds.ChangeCount() != changes) {
        std::fprintf(stderr, "bench_datasets: %d changes logged, %d made\n", ds.ChangeCount(), changes);
        return 1;
    }
    std::size_t sink = 0;
    // Four times the usual runs, so the default 15 becomes 60 for both this and the copy.
    const double delta = medianMs(runs * 4, [&] { sink += ds.GetDelta().Changes.size(); });
    const double copy = medianMs(runs * 4, [&] {
        // The yardstick is a plain copy of the same changed records, with its release included, as
        // the delta's is.
        std::vector<kvl::Record> c = changed;
        sink += c.size();
    });
    bench::PrintFigure("delta_" + std::to_string(changes), delta, "ms", "copy_records", copy);

    // A list that comes in pages of 200 (the history's): each page appended
    // to the data set, against all pages so far loaded again at each one.
    {
        constexpr int kPage = 200;
        const kvl::Packet all = kvl::codec::DecodePacket(json);
        std::vector<kvl::Packet> pages;
        for (int at = 0; at < rows; at += kPage) {
            kvl::Packet page;
            page.Fields = all.Fields;
            // The end is held to the row count, so the last page may be short: 450 rows make pages
            // of 200, 200 and 50.
            page.Rows.assign(all.Rows.begin() + at, all.Rows.begin() + std::min(rows, at + kPage));
            pages.push_back(std::move(page));
        }
        kvl::TClientDataSet list;
        defineDiscountFields(list);
        const double append = medianMs(runs, [&] {
            // Loading moves the pages away, so each run needs copies of its own. They are made
            // before the clock starts, and the lambda returns only the time after that.
            std::vector<kvl::Packet> copies = pages;
            const auto t0 = bench::Clock::now();
            // The first page goes in through SetData, which clears out the list left by the
            // previous run; the rest are appended. front() needs at least one page, so at least
            // one row.
            list.SetData(std::move(copies.front()));
            for (std::size_t i = 1; i < copies.size(); ++i) {
                list.AppendData(std::move(copies[i]));
            }
            return bench::Clock::now() - t0;
        });
        // Kept now, because the reload below fills the same list again and the check needs both
        // counts.
        const int appended = list.RecordCount();
        const double reload = medianMs(runs, [&] {
            kvl::Packet sofar;
            sofar.Fields = all.Fields;
            for (const kvl::Packet& page : pages) {
                sofar.Rows.insert(sofar.Rows.end(), page.Rows.begin(), page.Rows.end());
                // sofar is passed without a move because the next round adds to it. With 10000
                // rows this loads 200 + 400 + ... + 10000 = 255000 rows, where appending loads
                // 10000.
                list.SetData(sofar);
            }
        });
        if (appended != rows || list.RecordCount() != rows) {
            std::fprintf(stderr, "bench_datasets: %d and %d rows listed, %d sent\n", appended,
                         list.RecordCount(), rows);
            return 1;
        }
        bench::PrintFigure("pages_append_" + std::to_string(rows), append, "ms", "reload_every_page", reload);
    }

    // Heap held by the loaded rows, beyond the text they hold.
    ds.Close();
    malloc_trim(0);
    // Read after ds was closed, so that its rows are not in the starting figure. The JSON text
    // exists already and so cancels out.
    const std::size_t before = heapInUse();
    {
        kvl::TClientDataSet fresh;
        defineDiscountFields(fresh);
        fresh.SetData(kvl::codec::DecodePacket(json));
        // The decoded packet was a temporary and is gone by this line, so the growth is what fresh
        // keeps, its field definitions included.
        const std::size_t after = heapInUse();
        std::size_t textBytes = 0;
        for (int r = 0; r < fresh.RecordCount(); ++r) {
            const kvl::Record& rec = fresh.RowAt(r);
            for (int i = 0; i < rec.Count(); ++i) {
                // Only strings count as text. What the float takes therefore stays in the extra
                // bytes that the figure reports.
                if (kFields[i].Type == TFieldType::ftString) {
                    textBytes += rec.Text(i).size();
                }
            }
        }
        const double perRowText = double(textBytes) / rows;
        // The sizes are unsigned, so subtracting a larger before would wrap to a huge number; 0 is
        // used instead.
        const double perRow = after > before ? double(after - before) / rows : 0;
        bench::PrintFigure("bytes_per_row", perRow - perRowText, "bytes", "text_bytes_per_row", perRowText);
    }
    return sink == 0 ? 1 : 0;
}
