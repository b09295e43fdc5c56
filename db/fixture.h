#pragma once

#include <string>

namespace kvl::db {
class Session;
}

// A small fixed data set for tests, described row by row in
// docs/database.md. Other suites rely on it: change it only with the document.
namespace kvl::dbtools {

namespace fixture {
inline constexpr const char* kBudgetGroup = "0000000001";    // PARAMORCA.CDGRPRODRELORCA
inline constexpr const char* kOtherGroup = "0000000002";     // "Bebidas", not the budget group
inline constexpr const char* kDiscountClient = "0000000001"; // the client with discount rows
inline constexpr const char* kPersonClient = "0000000002";   // CPF, 'F'
inline constexpr const char* kSharedClientA = "0000000003";  // shares its number with B
inline constexpr const char* kSharedClientB = "0000000004";
inline constexpr const char* kPlainClient = "0000000005";   // company without discount rows
inline constexpr const char* kEmptySubgroup = "0000000004"; // budget subgroup without products
inline constexpr int kClients = 5;
inline constexpr int kDiscountRows = 4;
} // namespace fixture

// Replaces every row of the database with the fixture, in one transaction.
// The schema is created first.
void WriteFixture(kvl::db::Session& session);

} // namespace kvl::dbtools
