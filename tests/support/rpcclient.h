#pragma once

#include "platform/data/packet.h"
#include "tests/support/httpclient.h"

#include <QString>
#include <QStringList>
#include <string>

namespace kvl::test {

// One answer of the server, decoded: the JSON-RPC envelope, and inside it the
// server result {"ok":..., "data" | "message"} with its packets as Packets.
struct RpcAnswer {
    int HttpStatus = 0;
    std::string Body;
    kvl::Variant Json;   // the whole body; Null when it was not JSON
    QString DecodeError; // why Json is Null

    bool IsError() const;                  // a JSON-RPC error object
    int ErrorCode() const;                 // 0 when not an error
    bool Ok() const;                       // result.ok
    QString Message() const;               // result.message, or error.message
    const kvl::Variant& Data() const;      // result.data
    const kvl::Packet& DataPacket() const; // result.data as a packet (throws when it is not)
};

// Calls on one server object over one kept-alive connection.
class RpcClient {
public:
    RpcClient(const QString& host, int port, QString object = QStringLiteral("KVL07310.rdmParamDesc"));

    // paramsJson: the JSON array of positional parameters, e.g. R"(["0000000001"])".
    RpcAnswer Call(const QString& method, const std::string& paramsJson = "[]");
    RpcAnswer Post(const std::string& body); // any body, as it is
    RpcAnswer Get(const std::string& target);

    // Sent with every request when set.
    std::string Token;
    HttpClient& Http() noexcept { return m_http; }

private:
    RpcAnswer decode(HttpResponse&& response) const;
    std::string headers() const;

    HttpClient m_http;
    std::string m_target;
    int m_nextId = 1;
};

// JSON text for parameters: a list of texts, and a delta as one parameter.
std::string TextParams(const QStringList& texts);
std::string DeltaParams(const kvl::Delta& delta);

} // namespace kvl::test
