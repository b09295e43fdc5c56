/*
 * Answers JSON-RPC 2.0 calls: it looks up the module and method, converts the parameters, runs the
 * method on the worker's database and joins the response text by hand. Call parses the body once
 * and hands each request object to one CallRunner, whose Run turns exceptions into an error
 * response or into a result with "ok" false. That split matters to clients: errors mean the call
 * itself went wrong, while a false "ok" carries a message for the user. A well-formed request
 * without an id still runs but gets no response, and if nothing is left to say the reply is a 204.
 * Handshake and Health answer with plain JSON objects outside the JSON-RPC form.
 */
#include "appserver/dispatcher.h"

#include "appserver/failures.h"
#include "appserver/registry.h"
#include "appserver/workerdb.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/jsonexact.h"
#include "platform/db/session.h"

#include <boost/json.hpp>
#include <cmath>
#include <optional>

namespace kvl::appserver {

namespace json = boost::json;

namespace {

// A batch of 1000 runs; one of 1001 gets a single error and none of its requests is run.
constexpr std::size_t kMaxBatch = 1000;

std::string quoted(std::string_view text)
{
    // The serializer adds the quotes and escapes the content, so a quote or line break in a
    // message cannot break the hand-joined JSON around it.
    return json::serialize(json::string_view(text.data(), text.size()));
}

std::string quoted(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return quoted(std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

// The id is inserted as it stands, so it must already be JSON text, such as null, 7 or "a" with
// its quotes.
std::string errorResponse(const std::string& id, int code, const QString& message)
{
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":" + quoted(message) + "}}";
}

// Goes inside "result", not "error": the call was understood, but the operation did not succeed.
std::string failureResult(const QString& message)
{
    return "{\"ok\":false,\"message\":" + quoted(message) + "}";
}

// One copy of the result, which may be a large packet.
std::string resultResponse(const std::string& id, const std::string& result)
{
    static constexpr std::string_view head = "{\"jsonrpc\":\"2.0\",\"id\":";
    static constexpr std::string_view middle = ",\"result\":";
    std::string out;
    // The 1 is for the closing brace; with the exact total reserved, the appends do not
    // reallocate.
    out.reserve(head.size() + id.size() + middle.size() + result.size() + 1);
    out.append(head).append(id).append(middle).append(result).push_back('}');
    return out;
}

// A request refused before its method ran.
struct Refusal {
    int Code;
    QString Message;
};

// A delta whose contents the server cannot accept: the call was sound, so the
// answer is a failure result the user reads.
struct DeltaRefused {
    QString Message;
};

QString paramLabel(std::size_t index, const ParamSpec& param)
{
    // The index counts from 0 and the message from 1, so index 0 reads "Parâmetro 1".
    return QStringLiteral("Parâmetro %1 (%2)").arg(index + 1).arg(param.Label);
}

// A number too large for a double parses as an infinity, which JSON cannot
// carry on; the parser's depth limit bounds the recursion.
bool finiteNumbers(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::double_:
        return std::isfinite(v.get_double());
    case json::kind::array:
        for (const json::value& e : v.get_array()) {
            if (!finiteNumbers(e)) {
                return false;
            }
        }
        return true;
    case json::kind::object:
        for (const auto& m : v.get_object()) {
            if (!finiteNumbers(m.value())) {
                return false;
            }
        }
        return true;
    // Integers, strings, booleans and null cannot hold an infinity.
    default:
        return true;
    }
}

kvl::Variant::ArrayType convertParams(const MethodDef& method, const json::array& params)
{
    // The count must match exactly, so there are no optional parameters. The checks then go from
    // left to right and the message names the first parameter that fails.
    if (params.size() != method.Params.size()) {
        throw Refusal{kInvalidParams, QStringLiteral("%1 espera %2 parâmetro(s); recebeu %3.")
                                          .arg(method.Name)
                                          .arg(method.Params.size())
                                          .arg(params.size())};
    }
    kvl::Variant::ArrayType out;
    out.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ParamSpec& param = method.Params[i];
        const json::value& v = params[i];
        if (param.Type == ParamSpec::Kind::Text) {
            if (!v.is_string()) {
                throw Refusal{kInvalidParams, paramLabel(i, param) + QStringLiteral(": deve ser um texto.")};
            }
            const json::string& s = v.get_string();
            const QString text = QString::fromUtf8(s.data(), qsizetype(s.size()));
            // A result of 0 or more is taken as the index of the offending character, and the
            // message adds 1 for the reader.
            const qsizetype bad = kvl::cp1252::FirstUnrepresentable(text);
            if (bad >= 0) {
                throw Refusal{kInvalidParams,
                              paramLabel(i, param) +
                                  QStringLiteral(": o caractere na posição %1 não é aceito.").arg(bad + 1)};
            }
            // The limit applies to the decoded text, not to its UTF-8 bytes: "ação" counts as 4,
            // though it takes 6 bytes in the body.
            if (text.size() > param.MaxSize) {
                throw Refusal{kInvalidParams,
                              paramLabel(i, param) +
                                  QStringLiteral(": o texto tem %1 caracteres; o máximo é %2.")
                                      .arg(text.size())
                                      .arg(param.MaxSize)};
            }
            out.emplace_back(text);
        } else {
            if (!v.is_object()) {
                throw Refusal{kInvalidParams, paramLabel(i, param) + QStringLiteral(": deve ser um delta.")};
            }
            // Has to come before the serialize below, since an infinity has no JSON form to hand
            // to the decoder.
            if (!finiteNumbers(v)) {
                throw Refusal{kInvalidParams,
                              paramLabel(i, param) +
                                  QStringLiteral(": um número está fora do intervalo aceito.")};
            }
            try {
                // DecodeDelta takes text, so the parsed value is written out again. Only a
                // decoding error becomes DeltaRefused; other exceptions go on to the handlers in
                // Run.
                const std::string text = json::serialize(v);
                out.emplace_back(std::make_shared<const kvl::Delta>(kvl::codec::DecodeDelta(text)));
            } catch (const kvl::EDecodeError& e) {
                throw DeltaRefused{e.Message()};
            }
        }
    }
    return out;
}

// Holds references only, so the module, database, logger and note must outlive it. One runner
// serves a whole batch, which is how the note gathers the method names of all its items.
class CallRunner {
public:
    CallRunner(const ModuleDef& module, WorkerDatabase& db, const Dispatcher::Logger& log, std::string& note)
        : m_module(module), m_db(db), m_log(log), m_note(note)
    {
    }

    // The response to one request object, or nothing for a notification.
    std::optional<std::string> Run(const json::value& request)
    {
        // Used in the answer when the request fails before a valid id has been read.
        std::string id = "null";
        bool notification = false;
        try {
            if (!request.is_object()) {
                throw Refusal{kInvalidRequest,
                              QStringLiteral("Requisição inválida: deve ser um objeto JSON.")};
            }
            const json::object& obj = request.get_object();
            if (const json::value* idv = obj.if_contains("id")) {
                // 1e999 parses as infinity, which the answer could not echo as JSON.
                if (!(idv->is_string() || idv->is_number() || idv->is_null()) ||
                    (idv->is_double() && !std::isfinite(idv->get_double()))) {
                    throw Refusal{
                        kInvalidRequest,
                        QStringLiteral("Requisição inválida: \"id\" deve ser texto, número ou null.")};
                }
                // Serialized once here, so a text id keeps its quotes and each later response can
                // insert it unchanged.
                id = json::serialize(*idv);
            } else {
                // Only a missing id makes a notification; "id": null is present and therefore gets
                // an answer.
                notification = true;
            }
            const json::value* version = obj.if_contains("jsonrpc");
            if (!version || !version->is_string() || version->get_string() != "2.0") {
                // Without a valid version this is not a notification but a malformed request, so
                // it is answered even if it has no id, then with "id": null.
                notification = false;
                throw Refusal{kInvalidRequest,
                              QStringLiteral("Requisição inválida: \"jsonrpc\" deve ser \"2.0\".")};
            }
            const json::value* method = obj.if_contains("method");
            if (!method || !method->is_string()) {
                notification = false;
                throw Refusal{kInvalidRequest,
                              QStringLiteral("Requisição inválida: \"method\" deve ser o nome do método.")};
            }
            const json::string& name = method->get_string();
            const QString methodName = QString::fromUtf8(name.data(), qsizetype(name.size()));
            // Noted before the lookup, so names that turn out to be unknown are recorded too.
            note(methodName);
            // Stands in for missing params, so a method without parameters accepts both an absent
            // list and an empty one.
            static const json::array kNoParams;
            const json::array* params = &kNoParams;
            if (const json::value* p = obj.if_contains("params")) {
                // Named parameters are valid JSON-RPC, so the notification flag is kept and a
                // request without an id stays unanswered, unlike the malformed params below.
                if (p->is_object()) {
                    throw Refusal{kInvalidParams,
                                  QStringLiteral(
                                      "Parâmetros nomeados não são aceitos; envie-os em ordem, numa lista.")};
                }
                if (!p->is_array()) {
                    notification = false;
                    throw Refusal{kInvalidRequest,
                                  QStringLiteral("Requisição inválida: \"params\" deve ser uma lista.")};
                }
                params = &p->get_array();
            }
            const MethodDef* def = m_module.FindMethod(methodName);
            if (!def) {
                throw Refusal{kMethodNotFound,
                              QStringLiteral("Método não encontrado: %1.%2.").arg(m_module.Name, methodName)};
            }
            // All parameters are converted before the method starts, so a refused one means that
            // nothing has run.
            const kvl::Variant::ArrayType args = convertParams(*def, *params);
            std::string result = invoke(*def, args);
            // The method has already run, with its effects; only the response is dropped.
            if (notification) {
                return std::nullopt;
            }
            return resultResponse(id, result);
        } catch (const Refusal& r) {
            // C++ takes the first handler that matches, so the order counts: placed higher, the
            // one for kvl::Exception would also catch the types derived from it.
            if (notification) {
                return std::nullopt;
            }
            return errorResponse(id, r.Code, r.Message);
        } catch (const DeltaRefused& r) {
            if (notification) {
                return std::nullopt;
            }
            // Sent as a result with "ok" false, so the client shows the text to the user instead
            // of treating it as a protocol error.
            return resultResponse(id, failureResult(r.Message));
        } catch (const EInvalidParams& e) {
            if (notification) {
                return std::nullopt;
            }
            return errorResponse(id, kInvalidParams, e.Message());
        } catch (const kvl::Exception& e) {
            if (notification) {
                return std::nullopt;
            }
            return errorResponse(id, kOperationError, e.Message());
        } catch (const std::exception& e) {
            // The detail goes to the log only, for notifications too, and the client gets a fixed
            // text. The logger may be unset, hence the test.
            if (m_log) {
                m_log(std::string("internal error: ") + e.what());
            }
            if (notification) {
                return std::nullopt;
            }
            return errorResponse(id, kInternalError, QStringLiteral("Erro interno do servidor."));
        }
    }

private:
    void note(const QString& method)
    {
        // The length is tested before adding, so a note can pass 200 by one name. The next call
        // then appends ",..." and later ones see the final '.' and add nothing, which keeps a
        // batch of 1000 from growing the note without bound.
        if (m_note.size() > 200) {
            if (m_note.back() != '.') {
                m_note += ",...";
            }
            return;
        }
        if (!m_note.empty()) {
            m_note += ',';
        }
        m_note += method.left(64).toStdString();
    }

    // The server result: the data part, or the refusal the user reads.
    std::string invoke(const MethodDef& def, const kvl::Variant::ArrayType& args)
    {
        QString message;
        // Runs the method at most twice: the only way round again is the continue below, which
        // needs attempt 0.
        for (int attempt = 0;; ++attempt) {
            try {
                // RunEncoded hands over finished JSON, which is inserted without encoding it
                // again; it must be valid JSON and not a null pointer.
                if (def.RunEncoded) {
                    const std::shared_ptr<const std::string> data = def.RunEncoded(m_db, args);
                    std::string out;
                    // The wrapper adds 19 characters, 18 before the data and the closing brace, so
                    // 20 is enough to avoid a second allocation.
                    out.reserve(data->size() + 20);
                    out.append("{\"ok\":true,\"data\":").append(*data).push_back('}');
                    return out;
                }
                const kvl::Variant data = def.Run(m_db, args);
                return "{\"ok\":true,\"data\":" + kvl::codec::EncodeVariant(data) + "}";
            } catch (const EOperationFailure& e) {
                // A refusal by the operation itself is not retried, as it is an answer and not a
                // database failure.
                message = e.Message();
            } catch (const kvl::ESqlError& e) {
                // AfterFailure stands first so that it is called for each SQL error, writes and
                // second attempts included. Only a read-only method is repeated, because a write
                // that reported an error might already have taken effect.
                if (m_db.AfterFailure() && def.ReadOnly && attempt == 0) {
                    continue;
                }
                message = e.Message();
            }
            // Reached only from the two handlers, since success returns; other exceptions leave
            // for Run.
            break;
        }
        return failureResult(message);
    }

    const ModuleDef& m_module;
    WorkerDatabase& m_db;
    const Dispatcher::Logger& m_log;
    std::string& m_note;
};

} // namespace

Dispatcher::Dispatcher(const Registry& registry, Logger logInternalError)
    : m_registry(registry), m_log(std::move(logInternalError))
{
}

std::string Dispatcher::MessageBody(std::string_view message)
{
    return "{\"message\":" + quoted(message) + "}";
}

Reply Dispatcher::Handshake(std::string_view object) const
{
    const QString name = QString::fromUtf8(object.data(), qsizetype(object.size()));
    const ModuleDef* module = m_registry.Find(name);
    if (!module) {
        // No call has been made here, so the body is a plain message object, where Call answers
        // the same case with a JSON-RPC error.
        return {404,
                MessageBody(QStringLiteral("Objeto de servidor não registrado: %1.").arg(name).toStdString()),
                {}};
    }
    std::string body = "{\"server\":" + quoted(module->Name) + ",\"methods\":[";
    for (std::size_t i = 0; i < module->Methods.size(); ++i) {
        if (i) {
            body += ',';
        }
        body += quoted(module->Methods[i].Name);
    }
    body += "]}";
    return {200, std::move(body), {}};
}

Reply Dispatcher::Call(std::string_view object, std::string_view body, WorkerDatabase& db) const
{
    const QString name = QString::fromUtf8(object.data(), qsizetype(object.size()));
    const ModuleDef* module = m_registry.Find(name);
    if (!module) {
        return {404,
                errorResponse("null", kMethodNotFound,
                              QStringLiteral("Objeto de servidor não registrado: %1.").arg(name)),
                {}};
    }
    Reply reply;
    // Declared before the parsed value, which lives in this memory, so it is destroyed after it.
    // The memory is given back in one piece at the end of the call.
    json::monotonic_resource memory;
    boost::system::error_code ec;
    const json::value request = kvl::jsonexact::Parse(body, ec, &memory);
    if (ec) {
        // Nothing could be parsed, so there is no id to echo and "null" takes its place. Status
        // keeps the default that Reply gives it.
        reply.Body =
            errorResponse("null", kParseError, QStringLiteral("Erro de análise: o corpo não é JSON válido."));
        return reply;
    }
    // The runner writes into reply.Note as it goes, so the note is filled even when the reply ends
    // as a 204.
    CallRunner runner(*module, db, m_log, reply.Note);
    if (request.is_array()) {
        const json::array& batch = request.get_array();
        if (batch.empty()) {
            reply.Body =
                errorResponse("null", kInvalidRequest, QStringLiteral("Requisição inválida: lote vazio."));
            return reply;
        }
        // A body of tiny junk requests would otherwise be answered a hundredfold.
        if (batch.size() > kMaxBatch) {
            reply.Body = errorResponse(
                "null", kInvalidRequest,
                QStringLiteral("Requisição inválida: lote com mais de %1 pedidos.").arg(kMaxBatch));
            return reply;
        }
        std::string out = "[";
        bool any = false;
        for (const json::value& item : batch) {
            // Items run one after the other on the same database. One that fails yields its own
            // error response and the rest still run.
            if (std::optional<std::string> r = runner.Run(item)) {
                // The comma depends on responses written, not on the position: with a notification
                // in the middle of three items, the output is the first and third with one comma
                // between them.
                if (any) {
                    out += ',';
                }
                out += *r;
                any = true;
            }
        }
        if (!any) {
            // An empty array is not a valid batch response, so a batch of notifications alone gets
            // no body.
            reply.Status = 204;
            return reply;
        }
        reply.Body = out + "]";
        return reply;
    }
    if (std::optional<std::string> r = runner.Run(request)) {
        reply.Body = std::move(*r);
    } else {
        reply.Status = 204;
    }
    return reply;
}

Reply Dispatcher::Health(WorkerDatabase& db) const
{
    QString message;
    // On failure the message passed in becomes the text of the 503 body; on success it is not
    // used.
    if (db.Probe(&message)) {
        return {200, "{\"status\":\"ok\",\"database\":" + quoted(db.Settings().Driver) + "}", {}};
    }
    return {503, "{\"status\":\"unavailable\",\"message\":" + quoted(message) + "}", {}};
}

} // namespace kvl::appserver
