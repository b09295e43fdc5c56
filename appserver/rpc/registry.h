#pragma once

#include "platform/data/packet.h"

#include <QString>
#include <QStringView>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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

// What a method does to the database. There is no default: a write that
// forgot to say so would be allowed to read-only users and resent after a
// reconnect.
enum class Access { Read, Write };

// The parameter kinds, as the methods' definitions name them.
inline ParamSpec TextParam(const char* label, int maxSize)
{
    return ParamSpec{ParamSpec::Kind::Text, QString::fromUtf8(label), maxSize};
}
inline ParamSpec PacketParam(const char* label)
{
    return ParamSpec{ParamSpec::Kind::Packet, QString::fromUtf8(label), 0};
}
inline ParamSpec DeltaParam(const char* label)
{
    return ParamSpec{ParamSpec::Kind::Delta, QString::fromUtf8(label), 0};
}

// A text parameter, checked before the method ran.
inline const QString& TextArg(const kvl::Variant::ArrayType& params, std::size_t i)
{
    return params.at(i).AsString();
}

struct MethodDef {
    MethodDef(QString name, Access access, std::vector<ParamSpec> params, Operation run)
        : Name(std::move(name)), Kind(access), Params(std::move(params)), Run(std::move(run))
    {
    }

    QString Name;
    // A read may run again on a new connection when the old one turned out
    // dead (the database restarted since the last call); a write never does,
    // and a caller without the right to change may not run it.
    Access Kind;
    std::vector<ParamSpec> Params;
    Operation Run;
    // When set, called instead of Run.
    EncodedOperation RunEncoded = {};

    bool Reads() const noexcept { return Kind == Access::Read; }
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
