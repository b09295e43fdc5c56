/*
 * Fills a database with made-up data: a product catalogue, clients and their discount rows. Fixed
 * word lists and one seeded generator supply the values. WriteSample checks its options, brings
 * the schema up, empties the tables inside a transaction and writes the catalogue. It then lists
 * every discount row a client could hold in the first group and deals distinct picks from that
 * list to each client. The order matters: the combinations are built from the products just
 * written, and the statistics are refreshed after the commit, over the finished rows.
 */
#include "db/sample.h"

#include "db/batch.h"
#include "db/documents.h"
#include "db/schema.h"
#include "platform/data/exceptions.h"
#include "platform/db/session.h"

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kvl::dbtools {

namespace {

using Words = std::vector<const char*>;

// The words here and in the lists below must stay within Windows-1252, because InitSchema declares
// the Firebird text columns in that character set and could not store other characters there.
const Words kTradeKinds = {"Padaria",
                           "Mercearia",
                           "Supermercado",
                           "Açougue",
                           "Restaurante",
                           "Lanchonete",
                           "Empório",
                           "Armazém",
                           "Quitanda",
                           "Pizzaria",
                           "Churrascaria",
                           "Confeitaria",
                           "Mercadinho",
                           "Hortifrúti",
                           "Cantina",
                           "Casa de Carnes",
                           "Padaria e Confeitaria",
                           "Bar e Restaurante",
                           "Mercado",
                           "Sorveteria"};
const Words kTradeNames = {"Pão Dourado",
                           "Boa Vista",
                           "São Jorge",
                           "Bom Preço",
                           "Sabor da Terra",
                           "Estrela do Sul",
                           "Nossa Senhora Aparecida",
                           "Central",
                           "Primavera",
                           "Bela Vista",
                           "do Porto",
                           "Recanto Mineiro",
                           "Sol Nascente",
                           "Santa Luzia",
                           "Dois Irmãos",
                           "Real",
                           "Progresso",
                           "Ouro Verde",
                           "Tropical",
                           "Bom Jesus",
                           "Vitória",
                           "Paraíso",
                           "Colonial",
                           "da Praça",
                           "Família",
                           "Império",
                           "Novo Horizonte",
                           "Três Marias",
                           "Pioneiro",
                           "Aliança",
                           "São João",
                           "Santo Antônio",
                           "Cristo Rei",
                           "Serra Azul",
                           "Pôr do Sol"};
const Words kSurnames = {
    "Silva",     "Santos",    "Oliveira",  "Souza",   "Rodrigues", "Ferreira", "Alves",      "Pereira",
    "Lima",      "Gomes",     "Costa",     "Ribeiro", "Martins",   "Carvalho", "Almeida",    "Lopes",
    "Soares",    "Fernandes", "Vieira",    "Barbosa", "Rocha",     "Dias",     "Nascimento", "Andrade",
    "Moreira",   "Nunes",     "Marques",   "Machado", "Mendes",    "Freitas",  "Cardoso",    "Ramos",
    "Gonçalves", "Santana",   "Teixeira",  "Araújo",  "Magalhães", "Falcão",   "Brandão",    "Conceição",
    "D'Ávila",   "Simões",    "Guimarães", "Peixoto", "Sant'Anna"};
const Words kWomen = {"Maria",    "Ana",   "Francisca", "Antônia", "Adriana", "Juliana", "Márcia", "Fernanda",
                      "Patrícia", "Aline", "Conceição", "Luíza",   "Tereza",  "Cláudia", "Sônia"};
const Words kMen = {"José", "João",   "Antônio",   "Francisco", "Carlos",  "Paulo",  "Pedro", "Lucas",
                    "Luiz", "Marcos", "Sebastião", "Raimundo",  "Joaquim", "Márcio", "Otávio"};
const Words kPersonTrades = {"Mercearia", "Bar",     "Lanchonete", "Quitanda", "Armazém",
                             "Padaria",   "Cantina", "Empório",    "Banca",    "Açougue"};

struct Subgroup {
    const char* name;
    Words families; // empty: the subgroup has no products
};

// The code is written as it stands, while the first part of a product's CDARVPROD comes from the
// group's position, so the two agree only while entry n holds code n. Subgroup codes come from
// position as well. Group and subgroup names go uncut into 40-character columns.
struct Group {
    const char* code;
    const char* name;
    std::vector<Subgroup> subgroups;
};

// The first entry is special: WriteSample treats index 0 as the budget group, and the literal it
// inserts into PARAMORCA repeats this entry's code. Three of its 20 subgroups have no families;
// they get no products but still take part in the "*" discount rows.
const std::vector<Group> kGroups = {
    {"0000000001",
     "Produtos Alimentícios",
     {{"Carnes Bovinas", {"Acém", "Alcatra", "Picanha", "Patinho", "Costela Bovina"}},
      {"Carnes Suínas", {"Lombo Suíno", "Pernil", "Costelinha Suína", "Bisteca", "Panceta"}},
      {"Aves", {"Peito de Frango", "Coxa de Frango", "Asa de Frango", "Peru", "Frango Inteiro"}},
      {"Pescados", {"Tilápia", "Salmão", "Merluza", "Camarão", "Sardinha"}},
      {"Embutidos", {"Linguiça Toscana", "Salsicha", "Calabresa", "Paio", "Chouriço"}},
      {"Laticínios", {"Leite", "Iogurte", "Manteiga", "Requeijão", "Creme de Leite"}},
      {"Queijos", {"Queijo Minas", "Muçarela", "Queijo Prato", "Parmesão", "Provolone"}},
      {"Frios", {"Presunto", "Mortadela", "Salame", "Peito de Peru", "Apresuntado"}},
      {"Massas Frescas", {"Talharim", "Lasanha", "Nhoque", "Ravióli", "Capeletti"}},
      {"Pães e Bolos", {"Pão Francês", "Pão de Forma", "Bolo de Cenoura", "Broa de Milho", "Pão de Queijo"}},
      {"Doces e Sobremesas", {"Doce de Leite", "Goiabada", "Pudim", "Brigadeiro", "Pé de Moleque"}},
      {"Conservas", {"Palmito", "Azeitona", "Milho Verde", "Ervilha", "Pepino em Conserva"}},
      {"Congelados", {"Pizza Congelada", "Hambúrguer", "Empanado", "Batata Pré-Frita", "Polpa de Fruta"}},
      {"Hortifrúti", {"Tomate", "Alface", "Batata", "Cebola", "Banana"}},
      {"Grãos e Cereais", {"Arroz", "Feijão Carioca", "Feijão Preto", "Lentilha", "Aveia"}},
      {"Farinhas", {"Farinha de Trigo", "Farinha de Mandioca", "Fubá", "Polvilho", "Amido de Milho"}},
      {"Óleos e Azeites",
       {"Óleo de Soja", "Azeite de Oliva", "Óleo de Girassol", "Óleo de Milho", "Gordura Vegetal"}},
      {"Temperos e Condimentos", {}},
      {"Molhos", {}},
      {"Salgados", {}}}},
    {"0000000002",
     "Bebidas",
     {{"Refrigerantes", {"Guaraná", "Refrigerante de Cola"}},
      {"Sucos", {"Suco de Laranja", "Suco de Uva"}},
      {"Águas", {"Água Mineral", "Água com Gás"}},
      {"Cervejas", {"Cerveja Pilsen", "Cerveja Puro Malte"}}}},
    {"0000000003",
     "Limpeza",
     {{"Detergentes", {"Detergente Neutro", "Lava-Louças"}},
      {"Desinfetantes", {"Desinfetante", "Água Sanitária"}},
      {"Papéis", {"Papel Toalha", "Guardanapo"}}}},
    {"0000000004",
     "Embalagens",
     {{"Sacolas", {"Sacola Plástica", "Sacola de Papel"}},
      {"Bandejas", {"Bandeja de Isopor", "Bandeja de Alumínio"}}}},
};

const Words kQualifiers = {"Tradicional", "Especial", "Premium", "Light",
                           "Integral",    "Orgânico", "Caseiro", "Extra"};
const Words kPacks = {"250 g", "500 g", "1 kg", "2 kg", "5 kg"};
// An item takes qualifier i % 8 and pack i / 8 % 5, so 40 is the most a family can have before
// names repeat: i = 40 would give "Tradicional 250 g" again, as i = 0 did.
constexpr int kItemsPerBudgetFamily = 40; // 8 qualifiers x 5 packs
constexpr int kItemsPerOtherFamily = 10;
const std::array<const char*, 3> kPresentations = {"P", "C", "D"};

// The width pads but does not cut: 207 gives "0000000207", while a number of more than ten digits
// would come out longer than the VARCHAR(10) code columns.
std::string code10(long long n)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%010lld", n);
    return buffer;
}

std::string code4(int n)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d", n);
    return buffer;
}

// Cuts UTF-8 text to at most max characters.
std::string fit(std::string text, int max)
{
    int chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so only the other bytes are
        // counted, and the cut falls just before the first byte of character max + 1. For "Pão"
        // and max 2 the count passes 2 at byte 3, which leaves "Pã" whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > max) {
            text.resize(i);
            break;
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The output of mt19937_64 is fixed by the C++ standard, whereas the standard distributions may
// differ between libraries, so a plain remainder gives the same numbers for a seed everywhere.
// Each draw advances the shared state: adding or removing one changes what is drawn after it.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_engine(seed) {}
    // For n = 0 it returns 0 without drawing, which avoids a division by zero. Pick still needs a
    // list that is not empty, since it reads the element at the result.
    std::uint64_t Below(std::uint64_t n) { return n ? m_engine() % n : 0; }
    const char* Pick(const Words& words) { return words[Below(words.size())]; }

private:
    std::mt19937_64 m_engine;
};

struct Names {
    std::string trade;
    std::string company;
};

Names companyNames(Random& r)
{
    const std::string kind = r.Pick(kTradeKinds);
    const std::string name = r.Pick(kTradeNames);
    const std::string s1 = r.Pick(kSurnames);
    const std::string s2 = r.Pick(kSurnames);
    Names out;
    out.trade = kind + " " + name;
    switch (r.Below(7)) {
    case 0:
        out.company = "Comercial " + s1 + " & Filhos Ltda";
        break;
    case 1:
        out.company = s1 + " " + s2 + " Alimentos Ltda";
        break;
    case 2:
        out.company = "Distribuidora " + s1 + " Ltda";
        break;
    case 3:
        out.company = s1 + " & Cia. Ltda";
        break;
    case 4:
        out.company = kind + " " + name + " Ltda - ME";
        break;
    case 5:
        out.company = "Irmãos " + s1 + " Comércio de Alimentos Ltda";
        break;
    default:
        out.company = "Comércio de Alimentos " + name + " S.A.";
        break;
    }
    // The longest pair, "Padaria e Confeitaria Nossa Senhora Aparecida", has 45 characters and
    // fits as a trade name. With " Ltda - ME" it has 55, so the company name is cut to end at
    // "Ltda".
    out.trade = fit(out.trade, 50);
    out.company = fit(out.company, 50);
    return out;
}

// One draw decides both the list of first names and the word before the name, so Maria can give
// "Bar da Maria" and José "Bar do José". The trade name repeats the first name of the company
// field.
Names personNames(Random& r)
{
    const bool woman = r.Below(2) == 0;
    const std::string first = r.Pick(woman ? kWomen : kMen);
    Names out;
    out.company = fit(first + " " + r.Pick(kSurnames) + " " + r.Pick(kSurnames), 50);
    out.trade = fit(std::string(r.Pick(kPersonTrades)) + (woman ? " da " : " do ") + first, 50);
    return out;
}

// Holds indexes instead of texts. The product index points into budgetProducts, so that vector
// must not be reordered once the combinations are built.
struct Combo {
    int subgroup; // index into the budget group's subgroups
    int product;  // index into budgetProducts, -1 for "*"
    int presentation;
};

} // namespace

SampleSummary WriteSample(kvl::db::Session& session, const SampleOptions& o)
{
    // Both checks come before the first statement, so bad options leave the database as it was. A
    // BigClientRows of 0 passes and means that client 1 gets RowsPerClient like the others.
    if (o.Clients < 1)
        throw EDatabaseError(QStringLiteral("O número de clientes deve ser pelo menos 1."));
    if (o.RowsPerClient < 0 || o.RowsPerClient > kMaxRowsPerClient || o.BigClientRows < 0 ||
        o.BigClientRows > kMaxRowsPerClient)
        throw EDatabaseError(QStringLiteral("O número de descontos por cliente deve estar entre 0 e %1.")
                                 .arg(kMaxRowsPerClient));

    InitSchema(session);
    kvl::db::Transaction transaction(session);
    ClearData(session);
    SampleSummary summary;
    Random random(o.Seed);

    // The widths in this text, 1, 2, 3 and 4 digits, are those of the dotted codes built below, as
    // in 1.01.001.0001.
    session.Execute(QStringLiteral("INSERT INTO PICTURE (IDPICTURE, DSPICTURE) VALUES (0, '9.99.999.9999')"));
    session.Execute(QStringLiteral("INSERT INTO PARAMORCA (CDGRPRODRELORCA) VALUES ('0000000001')"));

    struct Product {
        std::string code;
        int subgroup;
    };
    std::vector<Product> budgetProducts;
    {
        BatchInserter groups(session, QStringLiteral("GRUPPROD"),
                             {QStringLiteral("CDGRUPPROD"), QStringLiteral("NMGRUPPROD")});
        BatchInserter subgroups(
            session, QStringLiteral("SUBGRUPPROD"),
            {QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"), QStringLiteral("NMSUBGRPROD")});
        BatchInserter products(session, QStringLiteral("PRODUTO"),
                               {QStringLiteral("CDPRODUTO"), QStringLiteral("CDARVPROD"),
                                QStringLiteral("NMPRODUTO"), QStringLiteral("CDGRUPPROD"),
                                QStringLiteral("CDSUBGRPROD")});
        // One counter runs through all groups, which keeps CDPRODUTO unique across the table.
        // Subgroup codes start again at 1 in each group and are unique only together with the
        // group code.
        long long nextProduct = 1;
        for (std::size_t g = 0; g < kGroups.size(); ++g) {
            const Group& group = kGroups[g];
            const bool budget = g == 0;
            groups.Text(group.code).Text(group.name).EndRow();
            for (std::size_t s = 0; s < group.subgroups.size(); ++s) {
                const Subgroup& sub = group.subgroups[s];
                const std::string subCode = code10(static_cast<long long>(s + 1));
                subgroups.Text(group.code).Text(subCode).Text(sub.name).EndRow();
                if (sub.families.empty())
                    continue;
                char level2[16];
                std::snprintf(level2, sizeof level2, "%d.%02d", int(g + 1), int(s + 1));
                // The first calls write 0000000001 "1.01" Carnes Bovinas, 0000000002 "1.01.001"
                // Acém and 0000000003 "1.01.001.0001" Acém Tradicional 250 g. A subgroup with five
                // families in the first group takes 1 + 5 x 41 = 206 codes, so Carnes Suínas
                // starts at 0000000207.
                auto add = [&](const std::string& arv, const std::string& name) {
                    const std::string code = code10(nextProduct++);
                    products.Text(code).Text(arv).Text(fit(name, 50)).Text(group.code).Text(subCode).EndRow();
                    if (budget)
                        budgetProducts.push_back({code, int(s)});
                };
                add(level2, sub.name);
                for (std::size_t f = 0; f < sub.families.size(); ++f) {
                    char level3[24];
                    std::snprintf(level3, sizeof level3, "%s.%03d", level2, int(f + 1));
                    add(level3, sub.families[f]);
                    const int items = budget ? kItemsPerBudgetFamily : kItemsPerOtherFamily;
                    for (int i = 0; i < items; ++i) {
                        char level4[32];
                        std::snprintf(level4, sizeof level4, "%s.%04d", level3, i + 1);
                        add(level4, std::string(sub.families[f]) + " " +
                                        kQualifiers[std::size_t(i) % kQualifiers.size()] + " " +
                                        kPacks[std::size_t(i) / kQualifiers.size() % kPacks.size()]);
                    }
                }
            }
        }
        groups.Flush();
        subgroups.Flush();
        products.Flush();
        summary.Groups = groups.Inserted();
        summary.Subgroups = subgroups.Inserted();
        summary.Products = products.Inserted();
    }

    // Every row a client may hold in the budget group: one per product (or
    // "*" for the whole subgroup) and presentation.
    const Group& budget = kGroups[0];
    // With the present lists, 20 subgroups x 3 presentations give 60 "*" rows and 3502 products x
    // 3 give 10506, so there are 10566 combinations, more than kMaxRowsPerClient.
    std::vector<Combo> combos;
    for (int s = 0; s < int(budget.subgroups.size()); ++s)
        for (int p = 0; p < int(kPresentations.size()); ++p)
            combos.push_back({s, -1, p});
    for (int i = 0; i < int(budgetProducts.size()); ++i)
        for (int p = 0; p < int(kPresentations.size()); ++p)
            combos.push_back({budgetProducts[std::size_t(i)].subgroup, i, p});

    BatchInserter clients(session, QStringLiteral("CLIENTE"),
                          {QStringLiteral("CDCLIENTE"), QStringLiteral("NRINSJURCLIE"),
                           QStringLiteral("NMFANTCLIE"), QStringLiteral("NMRAZSOCCLIE"),
                           QStringLiteral("IDTPIJURCLIE")});
    BatchInserter discounts(session, QStringLiteral("PADESCKVL"),
                            {QStringLiteral("CDCLIENTE"), QStringLiteral("CDPADESCKVLV"),
                             QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"),
                             QStringLiteral("CDPRODUTO"), QStringLiteral("IDPADESCAPRE"),
                             QStringLiteral("VRPEPADESKVL")});
    // Multiplying by a number prime to ten permutes the codes: no two
    // clients get the same number by chance.
    const std::uint64_t offset = random.Below(1000000000ull);
    std::string sharedNumber;
    // Starts as 0, 1, 2 and so on and is not reset between clients. Swaps keep it a permutation,
    // and any permutation serves as the start of the next client's shuffle.
    std::vector<int> order(combos.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    for (int c = 1; c <= o.Clients; ++c) {
        const std::string client = code10(c);
        // Every fourth client is a person. Clients 2 and 3 are both companies, so the number they
        // share is of the kind both need.
        const bool person = c % 4 == 0;
        // The widening to 64 bits must come before the product: for client 8 it is already
        // 3099363912, too large for an int. The remainder leaves at most nine digits for MakeCpf
        // and eight for MakeCnpj.
        std::string number =
            person ? MakeCpf(std::uint32_t((std::uint64_t(c) * 387420489ull + offset) % 1000000000ull))
                   : MakeCnpj(std::uint32_t((std::uint64_t(c) * 43046721ull + offset) % 100000000ull));
        if (c == 2)
            sharedNumber = number;
        if (c == 3)
            number = sharedNumber; // clients 2 and 3 share one registration number
        const Names names = person ? personNames(random) : companyNames(random);
        clients.Text(client)
            .Text(number)
            .Text(names.trade)
            .Text(names.company)
            .Text(person ? "F" : "J")
            .EndRow();

        // The limit of combos.size() keeps the shuffle inside the list. With more rows than
        // combinations, order.size() - k would reach 0 and position k would lie past the end.
        const int rows = std::min<int>(c == 1 && o.BigClientRows > 0 ? o.BigClientRows : o.RowsPerClient,
                                       int(combos.size()));
        // A partial shuffle picks rows distinct under the unique key.
        for (int k = 0; k < rows; ++k) {
            const std::size_t j = std::size_t(k) + random.Below(order.size() - std::size_t(k));
            std::swap(order[std::size_t(k)], order[j]);
            const Combo& combo = combos[std::size_t(order[std::size_t(k)])];
            const std::string sub = code10(combo.subgroup + 1);
            // Row codes count from 0001 for each client in the order dealt. A product index of -1
            // writes "*". The number lies between 0 and 100 in steps of a half: a draw of 125
            // gives 62.5.
            discounts.Text(client)
                .Text(code4(k + 1))
                .Text(budget.code)
                .Text(sub)
                .Text(combo.product < 0 ? std::string("*") : budgetProducts[std::size_t(combo.product)].code)
                .Text(kPresentations[std::size_t(combo.presentation)])
                .Number(double(random.Below(201)) / 2.0)
                .EndRow();
        }
    }
    // Both flushes come before the counts are read and before the commit, so that rows still
    // waiting in a batch belong to both.
    clients.Flush();
    discounts.Flush();
    summary.Clients = clients.Inserted();
    summary.Discounts = discounts.Inserted();
    transaction.Commit();
    Analyze(session);
    return summary;
}

} // namespace kvl::dbtools
