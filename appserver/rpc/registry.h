#pragma once

#include "platform/data/packet.h"

#include <QString>
#include <QStringView>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvl::appserver {

class WorkerDatabase;

// What a positional parameter must be. Text is checked for its size (in
// characters) and for the Windows-1252 repertoire before the method runs; a
// packet or a delta is decoded (field sizes, repertoire) before the method runs.
struct ParamSpec {
    enum class Kind { Text, Delta, Packet };
    Kind Type = Kind::Text;
    QString Label;   // names the parameter in messages
    int MaxSize = 0; // Text only
};

// A method runs on the worker's database and gives the data part of the
// server result; it throws EOperationFailure for a refusal the user reads.
using Operation = std::function<kvl::Variant(WorkerDatabase& db, const kvl::Variant::ArrayType& params)>;

// A packet as an operation's data part, shared rather than copied.
inline kvl::Variant PacketData(kvl::Packet&& p)
{
    return kvl::Variant(std::make_shared<const kvl::Packet>(std::move(p)));
}

// A method whose data part comes already encoded as JSON (a cached answer).
using EncodedOperation = std::function<std::shared_ptr<const std::string>(
    WorkerDatabase& db, const kvl::Variant::ArrayType& params)>;

struct MethodDef {
    QString Name;
    std::vector<ParamSpec> Params;
    Operation Run;
    // A read may run again on a new connection when the old one turned out
    // dead (the database restarted since the last call); a write never does.
    bool ReadOnly = true;
    // When set, called instead of Run.
    EncodedOperation RunEncoded = {};
};

// A server object, called by name: "KVL07310.rdmParamDesc".
struct ModuleDef {
    QString Name;
    std::vector<MethodDef> Methods;
    const MethodDef* FindMethod(QStringView name) const; // exact name
};

class Registry {
public:
    void Add(ModuleDef module);
    const ModuleDef* Find(QStringView name) const; // exact name
    const std::vector<ModuleDef>& Modules() const noexcept { return m_modules; }

private:
    std::vector<ModuleDef> m_modules;
};

} // namespace kvl::appserver
