#pragma once

// Crafted requests for the live server, and what each must get. The bad-input
// suite runs them; the fuzzers take them as their first inputs.

#include <string>
#include <vector>

namespace kvl::rel {

struct CraftedRequest {
    std::string Name;
    std::string Body;   // POSTed to Target
    std::string Target; // "/rpc/KVL07310.rdmParamDesc" unless told
    int Status = 200;
    // Per answer object, joined with ", ": "E-32700" (the error code), "fail"
    // (a failure result), "rows:N" (a result whose packets hold N rows in
    // all), "ok"; "" for no body (204).
    std::string Expect;
    // A row of client 0000000001 the request stores, as
    // "code|subgroup|product|presentation|percent"; empty: it stores nothing.
    std::string Stores;
    // The request reaches the database's statements: it runs on every engine.
    bool Database = false;
};

std::vector<CraftedRequest> CraftedRequests();

// Packets and deltas as the wire carries them, for the codec fuzzer.
std::vector<std::string> CodecSeeds();

// A JSON string holding text (UTF-8).
std::string JsonString(const std::string& utf8);

} // namespace kvl::rel
