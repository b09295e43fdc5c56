#pragma once

#include <cstddef>
#include <string_view>

// The discount row: the table PADESCKVL's columns and the names joined from
// the catalogue, with their sizes, as the server checks them and the schema
// creates them. The screen's form keeps its own field list as its design;
// a test holds the two in agreement.
namespace kvl::tables::discount {

inline constexpr char kTable[] = "PADESCKVL";

struct Column {
    const char* Name;
    int Size;           // characters; 0: the percentage, a number
    const char* Label;  // as the user knows it, for messages
    bool Stored;        // a column of PADESCKVL (else joined from the catalogue)
    bool Fixed = false; // CHAR rather than VARCHAR
};

inline constexpr Column kColumns[] = {
    {"CDCLIENTE", 21, "Cliente", true},
    {"NRINSJURCLIE", 20, "Inscrição jurídica do cliente", false},
    {"NMFANTCLIE", 50, "Nome do cliente", false},
    {"NMSUBGRPROD", 40, "Nome do grupo", false},
    {"CDARVPROD", 20, "Código do produto", false},
    {"NMPRODUTO", 50, "Nome do produto", false},
    {"IDTPIJURCLIE", 1, "Tipo de pessoa do cliente", false},
    {"CDGRUPPROD", 10, "Grupo de produtos", true},
    {"CDSUBGRPROD", 10, "Grupo", true},
    {"IDPADESCAPRE", 1, "Apresentação", true, true},
    {"VRPEPADESKVL", 0, "Desconto %", true},
    {"CDPADESCKVLV", 4, "Código do desconto", true},
    {"CDPRODUTO", 10, "Produto", true},
};

inline constexpr const Column* Find(std::string_view name)
{
    for (const Column& c : kColumns) {
        if (name == c.Name) {
            return &c;
        }
    }
    return nullptr;
}

} // namespace kvl::tables::discount
