/*
 * Replaces the database content with a handful of fixed rows. WriteFixture has the schema created,
 * opens one transaction, clears the old rows and fills the tables, with the rows that others name
 * going in first: clients, groups, subgroups, products and last the discounts. A single commit at
 * the end covers the clearing and the filling. Several of the codes written here are repeated as
 * constants in db/fixture.h, so the two must change together.
 */
#include "db/fixture.h"

#include "db/batch.h"
#include "db/documents.h"
#include "db/schema.h"
#include "platform/db/session.h"

namespace kvl::dbtools {

namespace {

// Every value goes in as text, in the order of `columns`; each inner vector therefore needs
// exactly one value per column, and nothing here checks that.
void insert(kvl::db::Session& session, const char* table, QStringList columns,
            const std::vector<std::vector<std::string>>& rows)
{
    BatchInserter batch(session, QString::fromLatin1(table), std::move(columns), 16);
    for (const auto& row : rows) {
        for (const std::string& value : row)
            batch.Text(value);
        batch.EndRow();
    }
    batch.Flush();
}

} // namespace

void WriteFixture(kvl::db::Session& session)
{
    InitSchema(session);
    kvl::db::Transaction transaction(session);
    // Runs after the transaction is open, so the removal of the old rows is committed together
    // with the new ones.
    ClearData(session);

    const std::string cnpjBakery = MakeCnpj(11222333);  // 11222333000181
    const std::string cpfGrocer = MakeCpf(123456789);   // 12345678909
    const std::string cnpjButcher = MakeCnpj(47125863); // shared by two clients
    const std::string cnpjMarket = MakeCnpj(82630194);
    insert(
        session, "CLIENTE",
        {QStringLiteral("CDCLIENTE"), QStringLiteral("NRINSJURCLIE"), QStringLiteral("NMFANTCLIE"),
         QStringLiteral("NMRAZSOCCLIE"), QStringLiteral("IDTPIJURCLIE")},
        {{"0000000001", cnpjBakery, "Padaria Pão Dourado", "Panificadora Pão Dourado Ltda", "J"},
         {"0000000002", cpfGrocer, "Mercearia da Conceição", "Maria da Conceição Araújo", "F"},
         {"0000000003", cnpjButcher, "Açougue D'Ávila", "D'Ávila & Filhos Comércio de Carnes Ltda", "J"},
         {"0000000004", cnpjButcher, "Açougue D'Ávila - Filial Centro",
          "D'Ávila & Filhos Comércio de Carnes Ltda", "J"},
         {"0000000005", cnpjMarket, "Supermercado São João", "Comercial São João de Alimentos S.A.", "J"}});
    insert(session, "GRUPPROD", {QStringLiteral("CDGRUPPROD"), QStringLiteral("NMGRUPPROD")},
           {{"0000000001", "Produtos Alimentícios"}, {"0000000002", "Bebidas"}});
    // Subgroup codes repeat between groups: 0000000001 is "Carnes Bovinas" in group 0000000001 and
    // "Refrigerantes" in group 0000000002. Only the pair of codes identifies a subgroup.
    insert(session, "SUBGRUPPROD",
           {QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"), QStringLiteral("NMSUBGRPROD")},
           {{"0000000001", "0000000001", "Carnes Bovinas"},
            {"0000000001", "0000000002", "Aves e Suínos"},
            {"0000000001", "0000000003", "Laticínios"},
            {"0000000001", "0000000004", "Temperos e Condimentos"},
            {"0000000002", "0000000001", "Refrigerantes"},
            {"0000000002", "0000000005", "Sucos"}});
    // The first two rows are the upper levels 1.01 and 1.01.001 of the code tree; the others are
    // full codes of four levels. No product uses subgroup 0000000004, which kEmptySubgroup relies
    // on.
    insert(session, "PRODUTO",
           {QStringLiteral("CDPRODUTO"), QStringLiteral("CDARVPROD"), QStringLiteral("NMPRODUTO"),
            QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD")},
           {{"0000000001", "1.01", "Carnes Bovinas", "0000000001", "0000000001"},
            {"0000000002", "1.01.001", "Cortes Dianteiros", "0000000001", "0000000001"},
            {"0000000003", "1.01.001.0001", "Acém Resfriado kg", "0000000001", "0000000001"},
            {"0000000004", "1.01.001.0002", "Paleta Bovina kg", "0000000001", "0000000001"},
            {"0000000005", "1.02.001.0001", "Filé de Frango kg", "0000000001", "0000000002"},
            {"0000000006", "1.02.002.0001", "Lombo Suíno kg", "0000000001", "0000000002"},
            {"0000000007", "1.03.001.0001", "Queijo Minas Frescal kg", "0000000001", "0000000003"},
            {"0000000008", "2.01.001.0001", "Guaraná 2 L", "0000000002", "0000000001"}});
    // The mask has the shape of the full product codes above, such as 1.01.001.0001.
    session.Execute(QStringLiteral("INSERT INTO PICTURE (IDPICTURE, DSPICTURE) VALUES (0, '9.99.999.9999')"));
    session.Execute(QStringLiteral("INSERT INTO PARAMORCA (CDGRPRODRELORCA) VALUES ('0000000001')"));

    // insert() writes text only, and the last column here is a number, so the discounts use a
    // batch of their own.
    BatchInserter discounts(session, QStringLiteral("PADESCKVL"),
                            {QStringLiteral("CDCLIENTE"), QStringLiteral("CDPADESCKVLV"),
                             QStringLiteral("CDGRUPPROD"), QStringLiteral("CDSUBGRPROD"),
                             QStringLiteral("CDPRODUTO"), QStringLiteral("IDPADESCAPRE"),
                             QStringLiteral("VRPEPADESKVL")},
                            8);
    struct Discount {
        const char *code, *subgroup, *product, *presentation;
        double percent;
    };
    // All four rows belong to client 0000000001 and group 0000000001, the budget group set above.
    // The first has "*" where the others name a product, and each named product lies in the
    // subgroup of its row.
    for (const Discount& d : {Discount{"0001", "0000000001", "*", "P", 10},
                              Discount{"0002", "0000000001", "0000000003", "C", 12.5},
                              Discount{"0003", "0000000002", "0000000005", "D", 5},
                              Discount{"0004", "0000000003", "0000000007", "P", 100}}) {
        discounts.Text("0000000001").Text(d.code).Text("0000000001").Text(d.subgroup).Text(d.product);
        discounts.Text(d.presentation).Number(d.percent).EndRow();
    }
    // Must come before Commit, so that the discount rows are part of the same transaction.
    discounts.Flush();
    transaction.Commit();
}

} // namespace kvl::dbtools
