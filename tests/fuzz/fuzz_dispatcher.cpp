// The request dispatcher over a real SQLite database holding the test
// fixture. Whatever the body, the answer is JSON-RPC (or nothing, for
// notifications), and no request is an internal fault of the server.
#include "appserver/objects/objects.h"
#include "appserver/rpc/dispatcher.h"
#include "appserver/rpc/registry.h"
#include "appserver/rpc/workerdb.h"
#include "db/fixture.h"
#include "platform/db/session.h"

#include <QTemporaryDir>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

struct World {
    QTemporaryDir dir;
    kvl::appserver::Registry registry = kvl::appserver::MakeRegistry();
    std::unique_ptr<kvl::appserver::Dispatcher> dispatcher;
    std::unique_ptr<kvl::appserver::WorkerDatabase> db;
    std::size_t runs = 0;

    World()
    {
        kvl::DatabaseSettings settings;
        settings.Driver = QStringLiteral("sqlite3");
        settings.Name = dir.filePath(QStringLiteral("company.db"));
        {
            kvl::db::Session session(settings, kvl::db::Session::OpenMode::Create);
            kvl::dbtools::WriteFixture(session);
        }
        dispatcher = std::make_unique<kvl::appserver::Dispatcher>(
            registry, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        db = std::make_unique<kvl::appserver::WorkerDatabase>(settings);
        // Saves by the thousand: durability is not what is fuzzed here.
        db->Session().Execute(QStringLiteral("PRAGMA synchronous = OFF"));
    }

    // Saves that succeed change the fixture; now and then it is written afresh
    // so that the inputs keep meeting the rows they were found with.
    void Refresh()
    {
        if (++runs % 5000 == 0) {
            kvl::dbtools::WriteFixture(db->Session());
        }
    }
};

World* world = nullptr;

[[noreturn]] void fault(const char* what, std::string_view input, const std::string& answer)
{
    std::fprintf(stderr, "dispatcher fault: %s\ninput: %.*s\nanswer: %s\n", what, int(input.size()),
                 input.data(), answer.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    world->Refresh();
    const kvl::appserver::Reply r = world->dispatcher->Call("KVL07310.rdmParamDesc", body, *world->db);
    if (r.Status == 204) {
        if (!r.Body.empty()) {
            fault("a body with 204", body, r.Body);
        }
    } else {
        if (r.Status != 200) {
            fault("an HTTP status other than 200 or 204", body, r.Body);
        }
        boost::system::error_code ec;
        boost::json::parse(r.Body, ec);
        if (ec) {
            fault("an answer that is not JSON", body, r.Body);
        }
        if (r.Body.find("\"code\":-32603") != std::string::npos) {
            fault("an internal error", body, r.Body);
        }
    }
    // The object name comes from the request path: any bytes.
    const kvl::appserver::Reply h = world->dispatcher->Handshake(body);
    if (h.Status != 200 && h.Status != 404) {
        fault("a handshake status other than 200 or 404", body, h.Body);
    }
    return 0;
}
