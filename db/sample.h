#pragma once

#include <cstdint>

namespace kvl::db {
class Session;
}

namespace kvl::dbtools {

struct SampleOptions {
    int Clients = 1000;
    int RowsPerClient = 10;
    int BigClientRows = 0; // client "0000000001" gets this many rows instead, when above 0
    std::uint64_t Seed = 1;
};

struct SampleSummary {
    long long Clients = 0;
    long long Groups = 0;
    long long Subgroups = 0;
    long long Products = 0;
    long long Discounts = 0;
};

// The most discount rows one client can have: four-character codes.
constexpr int kMaxRowsPerClient = 9999;

// Replaces every row of the database with generated data, in one transaction
// (see docs/database.md for what it holds). The schema is created first.
SampleSummary WriteSample(kvl::db::Session& session, const SampleOptions& options);

} // namespace kvl::dbtools
