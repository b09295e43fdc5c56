// Writes the fuzzers' first inputs: FOLDER/dispatcher and FOLDER/codec.
#include "tests/support/requests.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// Puts the crafted requests unchanged into both folders, and the codec seeds into both as well:
// bare for codec, wrapped as the params of a SetParamDesc call for dispatcher. Called with
// anything but one argument it prints the usage to stderr and returns 2.
int main(int argc, char** argv)
{
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr, "Usage: fuzz_seeds FOLDER\n");
        return argc == 2 ? 0 : 2;
    }
    namespace fs = std::filesystem;
    const fs::path root(argv[1]);
    int n = 0;
    // One counter serves both folders: the first request becomes dispatcher/seed-0001 and
    // codec/seed-0002.
    auto write = [&n](const fs::path& folder, const std::string& bytes) {
        fs::create_directories(folder);
        char name[32];
        std::snprintf(name, sizeof name, "seed-%04d", ++n);
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    for (const kvl::rel::CraftedRequest& r : kvl::rel::CraftedRequests()) {
        write(root / "dispatcher", r.Body);
        write(root / "codec", r.Body);
    }
    for (const std::string& s : kvl::rel::CodecSeeds()) {
        write(root / "codec", s);
        write(root / "dispatcher",
              R"({"jsonrpc":"2.0","id":1,"method":"SetParamDesc","params":[)" + s + "]}");
    }
    std::printf("%d seeds in %s\n", n, root.string().c_str());
    return 0;
}
