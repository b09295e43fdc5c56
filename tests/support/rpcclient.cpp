/*
 * Builds JSON-RPC 2.0 requests as text, sends them through one HttpClient and turns each reply
 * into an RpcAnswer. Call wraps its parameters in an envelope and hands it to Post; Post and Get
 * both add the headers and end in decode. The accessors of RpcAnswer look into Json at each call
 * and Data() returns a reference, so keep the answer alive while using it.
 */
#include "tests/support/rpcclient.h"

#include "platform/data/codec.h"
#include "platform/data/exceptions.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kvl::test {

namespace {

const kvl::Variant& result(const kvl::Variant& json)
{
    return json[QStringLiteral("result")];
}

} // namespace

bool RpcAnswer::IsError() const
{
    return Json[QStringLiteral("error")].GetType() == kvl::Variant::Type::Object;
}

// An error whose code is not a number gives 0 too, so ask IsError() rather than compare with 0.
int RpcAnswer::ErrorCode() const
{
    const kvl::Variant& code = Json[QStringLiteral("error")][QStringLiteral("code")];
    return code.GetType() == kvl::Variant::Type::Number ? int(code.AsNumber()) : 0;
}

// A value of another type counts as false: {"ok":1} is not Ok.
bool RpcAnswer::Ok() const
{
    const kvl::Variant& ok = result(Json)[QStringLiteral("ok")];
    return ok.GetType() == kvl::Variant::Type::Bool && ok.AsBool();
}

QString RpcAnswer::Message() const
{
    const kvl::Variant& m = IsError() ? Json[QStringLiteral("error")][QStringLiteral("message")]
                                      : result(Json)[QStringLiteral("message")];
    return m.GetType() == kvl::Variant::Type::String ? m.AsString() : QString();
}

const kvl::Variant& RpcAnswer::Data() const
{
    return result(Json)[QStringLiteral("data")];
}

const kvl::Packet& RpcAnswer::DataPacket() const
{
    return Data().AsPacket();
}

RpcClient::RpcClient(const QString& host, int port, QString object)
    : m_http(host.toStdString(), port), m_target("/rpc/" + object.toStdString())
{
}

std::string RpcClient::headers() const
{
    return Token.empty() ? std::string() : "Authorization: Bearer " + Token + "\r\n";
}

RpcAnswer RpcClient::decode(HttpResponse&& response) const
{
    RpcAnswer a;
    a.HttpStatus = response.Status;
    a.Body = std::move(response.Body);
    // An empty body, as with a 204, leaves both Json Null and DecodeError empty; a malformed one
    // sets DecodeError.
    if (!a.Body.empty()) {
        try {
            a.Json = kvl::codec::DecodeVariant(a.Body);
        } catch (const kvl::Exception& e) {
            a.DecodeError = e.Message();
        }
    }
    return a;
}

RpcAnswer RpcClient::Call(const QString& method, const std::string& paramsJson)
{
    // method and paramsJson go in unescaped, so paramsJson must already be valid JSON. Ids run 1,
    // 2, 3 over the client's calls; a direct Post uses none.
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(m_nextId++) + ",\"method\":\"" +
                             method.toStdString() + "\",\"params\":" + paramsJson + "}";
    return Post(body);
}

RpcAnswer RpcClient::Post(const std::string& body)
{
    return decode(m_http.Post(m_target, body, headers()));
}

RpcAnswer RpcClient::Get(const std::string& target)
{
    return decode(m_http.Get(target, headers()));
}

std::string TextParams(const QStringList& texts)
{
    QJsonArray a;
    for (const QString& t : texts) {
        a.append(t);
    }
    return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}

std::string DeltaParams(const kvl::Delta& delta)
{
    return "[" + kvl::codec::EncodeDelta(delta) + "]";
}

} // namespace kvl::test
