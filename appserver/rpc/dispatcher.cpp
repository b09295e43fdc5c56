/*
 * Turns a JSON-RPC body into a reply one member at a time, so that the steps of a batch can run on
 * different workers. Begin finds the module and builds a Job, whose constructor parses the body;
 * each Step hands one member to CallRunner, which checks it, converts its parameters, runs the
 * method on the given database and maps what was thrown to an answer. Finish then gives up the
 * reply. A byte budget shared by the members of a batch decides whether the next one runs.
 * Handshake and Health answer outside this path.
 */
#include "appserver/rpc/dispatcher.h"

#include "appserver/auth/users.h"
#include "appserver/rpc/answerroom.h"
#include "appserver/rpc/deadline.h"
#include "appserver/rpc/failures.h"
#include "appserver/rpc/metrics.h"
#include "appserver/rpc/registry.h"
#include "appserver/rpc/workerdb.h"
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

constexpr std::size_t kMaxBatch = 1000;
// Room a batch keeps for a write's answer, so that a write that ran is
// never reported as refused for the size of its answer.
constexpr std::size_t kWriteRoom = 4096;

// serialize adds the surrounding quotes and the escapes, so the text can be spliced into the JSON
// built by hand below. It converts no encoding: the bytes are taken as UTF-8.
std::string quoted(std::string_view text)
{
    return json::serialize(json::string_view(text.data(), text.size()));
}

std::string quoted(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return quoted(std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

// The id is spliced in as JSON text, not quoted here: a string id must arrive with its quotes, and
// a request whose id could not be read passes null.
std::string errorResponse(const std::string& id, int code, const QString& message)
{
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":" + quoted(message) + "}}";
}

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
    out.reserve(head.size() + id.size() + middle.size() + result.size() + 1);
    out.append(head).append(id).append(middle).append(result).push_back('}');
    return out;
}

QString tooLarge(std::size_t limit)
{
    return QStringLiteral("Resposta grande demais: passaria do limite de %1 bytes do servidor.").arg(limit);
}

QString notRun(std::size_t limit)
{
    return QStringLiteral("Pedido não executado: as respostas do lote já chegam ao limite de %1 bytes do "
                          "servidor. Envie-o de novo em outro lote.")
        .arg(limit);
}

QString paramLabel(std::size_t index, const ParamSpec& param)
{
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
    default:
        return true;
    }
}

// Runs before the method touches the database, so a bad list leaves nothing half done. The count
// must match exactly, as there are no optional parameters. A wrong type, character or length
// throws EInvalidParams, which becomes a JSON-RPC error; contents that fail to decode throw
// EOperationFailure, which becomes a result with ok false.
kvl::Variant::ArrayType convertParams(const MethodDef& method, const json::array& params)
{
    if (params.size() != method.Params.size()) {
        throw EInvalidParams(QStringLiteral("%1 espera %2 parâmetro(s); recebeu %3.")
                                 .arg(method.Name)
                                 .arg(method.Params.size())
                                 .arg(params.size()));
    }
    kvl::Variant::ArrayType out;
    out.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ParamSpec& param = method.Params[i];
        const json::value& v = params[i];
        if (param.Type == ParamSpec::Kind::Text) {
            if (!v.is_string()) {
                throw EInvalidParams(paramLabel(i, param) + QStringLiteral(": deve ser um texto."));
            }
            const json::string& s = v.get_string();
            const QString text = QString::fromUtf8(s.data(), qsizetype(s.size()));
            // The index counts from 0 and the message from 1: a bad first character gives 0 and is
            // reported as position 1. A negative index means that the whole text fits the code
            // page.
            const qsizetype bad = kvl::cp1252::FirstUnrepresentable(text);
            if (bad >= 0) {
                throw EInvalidParams(
                    paramLabel(i, param) +
                    QStringLiteral(": o caractere na posição %1 não é aceito.").arg(bad + 1));
            }
            // QString counts UTF-16 units. The check above has already turned away characters
            // outside the code page, so here one unit is one character. A text of exactly MaxSize
            // passes.
            if (text.size() > param.MaxSize) {
                throw EInvalidParams(paramLabel(i, param) +
                                     QStringLiteral(": o texto tem %1 caracteres; o máximo é %2.")
                                         .arg(text.size())
                                         .arg(param.MaxSize));
            }
            out.emplace_back(text);
        } else {
            // A delta or a packet: a JSON object decoded whole before the method runs.
            const bool packet = param.Type == ParamSpec::Kind::Packet;
            if (!v.is_object()) {
                throw EInvalidParams(paramLabel(i, param) + (packet
                                                                 ? QStringLiteral(": deve ser um pacote.")
                                                                 : QStringLiteral(": deve ser um delta.")));
            }
            if (!finiteNumbers(v)) {
                throw EInvalidParams(paramLabel(i, param) +
                                     QStringLiteral(": um número está fora do intervalo aceito."));
            }
            try {
                if (packet) {
                    out.emplace_back(std::make_shared<const kvl::Packet>(kvl::codec::DecodePacketValue(v)));
                } else {
                    out.emplace_back(std::make_shared<const kvl::Delta>(kvl::codec::DecodeDeltaValue(v)));
                }
            } catch (const kvl::EDecodeError& e) {
                // The call was sound; the contents are what the user reads about.
                throw EOperationFailure(packet ? paramLabel(i, param) + QStringLiteral(": ") + e.Message()
                                               : e.Message());
            }
        }
    }
    return out;
}

ERpcRefusal invalidRequest(const QString& why)
{
    return ERpcRefusal(kInvalidRequest, QStringLiteral("Requisição inválida: ") + why);
}

// Runs single requests for a Job and keeps no state between them but the note. It holds references
// to the module, the dispatcher and the note, so all three must outlive it.
class CallRunner {
public:
    CallRunner(const ModuleDef& module, const Dispatcher& dispatcher, std::string& note)
        : m_module(module), m_dispatcher(dispatcher), m_note(note)
    {
    }

    struct Outcome {
        std::optional<std::string> Response; // nothing for a notification
        std::size_t Built = 0;               // bytes of the result built, answered or not
        bool Overflowed = false;             // its answer did not fit: the budget is spent
    };

    // The response to one request object. idText: the id's text when it is a
    // number. room: what is left of the answer budget; a call is run only
    // while there is room.
    Outcome Run(const json::value& request, const std::string& idText, std::size_t room, WorkerDatabase& db)
    {
        metrics::CallScope meter(m_module.Name);
        // RunOne and its handlers write through m_meter, so it has to be set first. It points at a
        // local and is valid only until Run returns.
        m_meter = &meter;
        Outcome out = RunOne(request, idText, room, db);
        meter.AnswerBytes = out.Response ? out.Response->size() : out.Built;
        return out;
    }

private:
    // Checks run from the envelope inwards: id, version, method name, parameters, budget, then the
    // call. The id is read first so that later errors can carry it. The handlers below turn
    // exceptions derived from std::exception or kvl::Exception into an Outcome, so one failing
    // member does not stop the rest of a batch.
    Outcome RunOne(const json::value& request, const std::string& idText, std::size_t room,
                   WorkerDatabase& db)
    {
        Outcome out;
        std::string id = "null";
        bool notification = false;
        try {
            if (!request.is_object()) {
                throw invalidRequest(QStringLiteral("deve ser um objeto JSON."));
            }
            const json::object& obj = request.get_object();
            if (const json::value* idv = obj.if_contains("id")) {
                // 1e999 parses as infinity, which the answer could not echo as JSON.
                if (!(idv->is_string() || idv->is_number() || idv->is_null()) ||
                    (idv->is_double() && !std::isfinite(idv->get_double()))) {
                    throw invalidRequest(QStringLiteral("\"id\" deve ser texto, número ou null."));
                }
                // A numeric id goes back in the characters it was sent with: 1.0 returns as 1.0,
                // where serializing the parsed double could write it in another form. Without the
                // source text, the parsed value is serialized.
                id = idv->is_number() && !idText.empty() ? idText : json::serialize(*idv);
            } else {
                notification = true;
            }
            const json::value* version = obj.if_contains("jsonrpc");
            if (!version || !version->is_string() || version->get_string() != "2.0") {
                // Without a valid envelope the object is no notification even if it lacks an id,
                // so it is answered with id null. An unknown method or unsuitable parameters leave
                // the flag set, and such a notification fails silently.
                notification = false;
                throw invalidRequest(QStringLiteral("\"jsonrpc\" deve ser \"2.0\"."));
            }
            const json::value* method = obj.if_contains("method");
            if (!method || !method->is_string()) {
                notification = false;
                throw invalidRequest(QStringLiteral("\"method\" deve ser o nome do método."));
            }
            const json::string& name = method->get_string();
            const QString methodName = QString::fromUtf8(name.data(), qsizetype(name.size()));
            Note(methodName);
            static const json::array kNoParams;
            // A request without params behaves as one with an empty list, so a method that takes
            // none can be called either way.
            const json::array* params = &kNoParams;
            if (const json::value* p = obj.if_contains("params")) {
                if (p->is_object()) {
                    throw EInvalidParams(QStringLiteral(
                        "Parâmetros nomeados não são aceitos; envie-os em ordem, numa lista."));
                }
                if (!p->is_array()) {
                    notification = false;
                    throw invalidRequest(QStringLiteral("\"params\" deve ser uma lista."));
                }
                params = &p->get_array();
            }
            const MethodDef* def = m_module.FindMethod(methodName);
            if (!def) {
                throw ERpcRefusal(
                    kMethodNotFound,
                    QStringLiteral("Método não encontrado: %1.%2.").arg(m_module.Name, methodName));
            }
            m_meter->Method = def->Name;
            const kvl::Variant::ArrayType args = convertParams(*def, *params);
            const std::size_t limit = m_dispatcher.Limits().MaxAnswerBytes;
            // A read may start with a single byte left, as its answer can still be replaced by a
            // refusal without harm. A write cannot be taken back, so it needs its reserve
            // beforehand: with 3000 bytes left a read runs and a write is refused without running.
            if (room < (def->Reads() ? 1 : kWriteRoom)) {
                throw ERpcRefusal(kAnswerTooLarge, notRun(limit));
            }
            // The framing around the data part: {"jsonrpc":"2.0","id":…,"result":{"ok":true,"data":…}}
            const std::size_t framing = 64 + id.size();
            std::string result;
            {
                // The fixed text takes 52 characters, so 64 leaves some margin. With id 7 the
                // framing is 65, and a room of 10000 gives the method 9935. The comparison keeps
                // the unsigned subtraction from wrapping to a huge room when less than the framing
                // is left.
                AnswerRoomScope answerRoom(room > framing ? room - framing : 0);
                result = Invoke(*def, args, db);
            }
            out.Built = result.size();
            // Searching backwards from position 0 tests the prefix alone, without scanning a large
            // packet. The text must match the start of what failureResult builds; change both
            // together or refusals are metered as ok.
            m_meter->Outcome = result.rfind("{\"ok\":false", 0) == 0 ? "failure" : "ok";
            if (notification) {
                // No envelope is sent, so the bare result is measured. The flag makes the Job stop
                // running further members, although nothing is answered here.
                out.Overflowed = def->Reads() && result.size() > room;
                return out;
            }
            out.Response = resultResponse(id, result);
            if (def->Reads() && out.Response->size() > room) {
                // Set before the throw because out lives outside the try block and keeps the flag,
                // while the handler replaces the oversized response with a short error. A write's
                // answer is sent even when it exceeds the room, since its effect already stands.
                out.Overflowed = true;
                throw ERpcRefusal(kAnswerTooLarge, tooLarge(limit));
            }
        } catch (const ERpcRefusal& r) {
            m_meter->Outcome = "refused";
            // Two cases arrive with this code: a call not run for lack of room, and a read whose
            // finished answer did not fit. Both count as refusals by the budget.
            if (r.Code() == kAnswerTooLarge) {
                metrics::Refused(metrics::Refusal::AnswerBudget);
            }
            if (!notification) {
                out.Response = errorResponse(id, r.Code(), r.Message());
            }
        } catch (const EOperationFailure& e) {
            m_meter->Outcome = "failure";
            if (!notification) {
                // A refusal by the method itself travels as a result with ok false, not as a
                // JSON-RPC error, so the client can tell it from a malformed call.
                out.Response = resultResponse(id, failureResult(e.Message()));
            }
        } catch (const kvl::Exception& e) {
            m_meter->Outcome = "error";
            if (!notification) {
                out.Response = errorResponse(id, kOperationError, e.Message());
            }
        } catch (const std::exception& e) {
            m_meter->Outcome = "internal";
            // The exception's own text goes to the log; the caller gets a fixed sentence that
            // reveals nothing of the internals.
            m_dispatcher.Log(std::string("internal error: ") + e.what());
            if (!notification) {
                out.Response = errorResponse(id, kInternalError, QStringLiteral("Erro interno do servidor."));
            }
        }
        return out;
    }

    void Note(const QString& method)
    {
        // Keeps the note short for batches of up to 1000 members. Once it is longer than 200 bytes
        // no more names go in and one ellipsis is added, whose final dot tells later calls that it
        // is already there.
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
    std::string Invoke(const MethodDef& def, const kvl::Variant::ArrayType& args, WorkerDatabase& db)
    {
        // Checked for each method that does not read, before any database work. CurrentCaller
        // gives the caller that Step put in scope, so Invoke must run inside that scope.
        if (!def.Reads() && CurrentCaller().Access != Right::Edicao) {
            return failureResult(QString::fromUtf8(kNoRightMessage));
        }
        QString message;
        // Declared outside the loop, so that the one Call spans a repeated read as well.
        const WorkerDatabase::Call timed(db);
        for (int attempt = 0;; ++attempt) {
            try {
                if (def.RunEncoded) {
                    // The data is finished JSON and is copied in as it stands, without decoding or
                    // encoding it again. The 20 spare bytes cover the 18 characters before it and
                    // the closing brace.
                    const std::shared_ptr<const std::string> data = def.RunEncoded(db, args);
                    std::string out;
                    out.reserve(data->size() + 20);
                    out.append("{\"ok\":true,\"data\":").append(*data).push_back('}');
                    return out;
                }
                const kvl::Variant data = def.Run(db, args);
                // A write that returned normally is taken as evidence that the database accepts
                // commits, which clears the mark an unconfirmed one left. Watch may be null, when
                // no watcher follows this worker.
                if (!def.Reads() && db.Watch()) {
                    db.Watch()->WriteConfirmed();
                }
                return "{\"ok\":true,\"data\":" + kvl::codec::EncodeVariant(data) + "}";
            } catch (const EOperationFailure& e) {
                message = e.Message();
            } catch (const kvl::db::ECommitUnknown& e) {
                // Not repeated: the commit may have taken effect although its confirmation was
                // lost, and a second run could apply the write twice. The mark set here makes
                // Health ask for a test commit.
                metrics::DatabaseError();
                m_dispatcher.Log("database: gravação sem confirmação: " + e.Message().toStdString());
                db.AfterFailure();
                if (db.Watch()) {
                    db.Watch()->WriteUnconfirmed();
                }
                message = QString::fromUtf8(kOutcomeUnknownMessage);
            } catch (const kvl::ESqlError& e) {
                metrics::DatabaseError();
                // AfterFailure stands first in the condition so that it runs after each such
                // error, for writes too. Only a read goes round again, and only once: attempt 0
                // may continue, attempt 1 falls through to the message.
                if (db.AfterFailure() && def.Reads() && attempt == 0) {
                    continue;
                }
                // The database's own text names its host, port, user and
                // database: the log has it, the caller a short text.
                m_dispatcher.Log("database: " + e.Message().toStdString());
                // The busy case is tested by type first. For the others Connected is asked after
                // AfterFailure has run, so the text reflects the state of the connection at that
                // point.
                message =
                    QString::fromUtf8(dynamic_cast<const kvl::db::EDatabaseBusy*>(&e) ? kDatabaseBusyMessage
                                      : db.Connected()                                ? kDatabaseFailedMessage
                                                                                      : kDatabaseDownMessage);
            }
            break;
        }
        return failureResult(message);
    }

    const ModuleDef& m_module;
    const Dispatcher& m_dispatcher;
    std::string& m_note;
    metrics::CallScope* m_meter = nullptr; // the member being run
};

// Carries one HTTP body from parsing to reply. Between steps all progress is in its members, so
// consecutive steps may come from different threads but must not overlap, as nothing here locks.
// It must stay at one address: m_batch points into m_request and m_runner refers to m_reply.
class Job final : public CallJob {
public:
    Job(const ModuleDef& module, const Dispatcher& dispatcher, std::string_view body, Caller caller)
        : m_runner(module, dispatcher, m_reply.Note), m_limit(dispatcher.Limits().MaxAnswerBytes),
          m_caller(std::move(caller))
    {
        boost::system::error_code ec;
        kvl::jsonexact::MemberNumbers ids{"id", {}};
        // Besides the value, the parser collects the source text of the id members, which RunOne
        // echoes for numeric ids. A body that does not parse completes the job here, so no worker
        // has to step it.
        m_request = kvl::jsonexact::Parse(body, ec, &m_memory, {}, nullptr, &ids);
        if (ec) {
            Complete(errorResponse("null", kParseError,
                                   QStringLiteral("Erro de análise: o corpo não é JSON válido.")));
            return;
        }
        if (m_request.is_array()) {
            const json::array& batch = m_request.get_array();
            if (batch.empty()) {
                Complete(errorResponse("null", kInvalidRequest,
                                       QStringLiteral("Requisição inválida: lote vazio.")));
                return;
            }
            // A body of tiny junk requests would otherwise be answered a hundredfold.
            if (batch.size() > kMaxBatch) {
                Complete(errorResponse(
                    "null", kInvalidRequest,
                    QStringLiteral("Requisição inválida: lote com mais de %1 pedidos.").arg(kMaxBatch)));
                return;
            }
            m_batch = &batch;
            m_out = "[";
        }
        m_ids = std::move(ids.Texts);
    }

    bool Done() const override { return m_done; }

    void Step(WorkerDatabase& db) override
    {
        if (m_done) {
            return;
        }
        // Steps run on whichever worker is free; each runs as the request's caller.
        const CallerScope scope(m_caller);
        // A notification's result counts too: its work was done all the same.
        const std::size_t used = std::max(m_out.size(), m_spent);
        // With a limit of 1000, 300 bytes in m_out and 450 in m_spent, 550 are left. m_out can
        // also be the larger, as it holds the bracket and commas: two answers of 100 bytes make it
        // 202 against 200. A write may have gone past the limit, hence the comparison before
        // subtracting.
        const std::size_t room = m_limit > used && !m_exhausted ? m_limit - used : 0;
        const std::string& idText = m_next < m_ids.size() ? m_ids[m_next] : kNone;
        if (!m_batch) {
            CallRunner::Outcome o = m_runner.Run(m_request, idText, room, db);
            if (o.Response) {
                Complete(std::move(*o.Response));
            } else {
                // A lone notification gets no body at all, not even an error.
                m_reply.Status = 204;
                m_done = true;
            }
            return;
        }
        CallRunner::Outcome o = m_runner.Run((*m_batch)[m_next], idText, room, db);
        // A read that did not fit adds just its short refusal here, which might leave room for
        // more; that is why the overflow is remembered separately.
        m_spent += o.Response ? o.Response->size() : o.Built;
        // Past the first member that did not fit, none runs: the work is bounded too.
        m_exhausted = m_exhausted || o.Overflowed;
        if (o.Response) {
            // The comma depends on an earlier answer, not on the position: if the first of three
            // members is a notification, the array still starts with the second one's answer.
            if (m_any) {
                m_out += ',';
            }
            m_out += *o.Response;
            m_any = true;
        }
        // The index moves on even when the member failed, so each member is run or refused once.
        // If none produced an answer, the opening bracket is dropped and the status is 204, since
        // JSON-RPC allows no empty array as a reply.
        if (++m_next == m_batch->size()) {
            if (m_any) {
                m_out += ']';
                Complete(std::move(m_out));
            } else {
                m_reply.Status = 204;
                m_done = true;
            }
        }
    }

    // Moves the reply out, so it is to be called once, after Done returns true.
    Reply Finish() override { return std::move(m_reply); }

private:
    void Complete(std::string body)
    {
        m_reply.Body = std::move(body);
        m_done = true;
    }

    static inline const std::string kNone;
    // Declared before m_runner, whose constructor receives a reference to its Note; members are
    // built in the order of declaration.
    Reply m_reply;
    CallRunner m_runner;
    std::size_t m_limit;
    // Declared before m_request, which is parsed into this memory: members are destroyed in
    // reverse, so the value goes before the storage it uses.
    json::monotonic_resource m_memory;
    json::value m_request;
    const json::array* m_batch = nullptr;
    std::vector<std::string> m_ids;
    std::size_t m_next = 0;
    std::string m_out;
    std::size_t m_spent = 0; // answers and notifications' results together
    bool m_any = false;
    bool m_exhausted = false;
    bool m_done = false;
    Caller m_caller;
};

// A job whose answer is known before any member runs.
class Answered final : public CallJob {
public:
    explicit Answered(Reply reply) : m_reply(std::move(reply)) {}
    bool Done() const override { return true; }
    void Step(WorkerDatabase&) override {}
    Reply Finish() override { return std::move(m_reply); }

private:
    Reply m_reply;
};

} // namespace

Dispatcher::Dispatcher(const Registry& registry, Logger log, CallLimits limits)
    : m_registry(registry), m_log(std::move(log)), m_limits(limits)
{
}

void Dispatcher::Log(const std::string& line) const
{
    if (m_log) {
        m_log(line);
    }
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

// Parsing happens in this call, while methods wait for Step. The job refers to the module and to
// this dispatcher, so both must outlive it. A null caller becomes a default Caller.
std::unique_ptr<CallJob> Dispatcher::Begin(std::string_view object, std::string_view body,
                                           const Caller* caller) const
{
    const QString name = QString::fromUtf8(object.data(), qsizetype(object.size()));
    const ModuleDef* module = m_registry.Find(name);
    if (!module) {
        return std::make_unique<Answered>(
            Reply{404,
                  errorResponse("null", kMethodNotFound,
                                QStringLiteral("Objeto de servidor não registrado: %1.").arg(name)),
                  {}});
    }
    return std::make_unique<Job>(*module, *this, body, caller ? *caller : Caller{});
}

// Runs the steps back to back on one worker's database. A job already complete, such as one for an
// unknown module, goes straight to Finish.
Reply Dispatcher::Call(std::string_view object, std::string_view body, WorkerDatabase& db,
                       const Caller* caller) const
{
    const std::unique_ptr<CallJob> job = Begin(object, body, caller);
    while (!job->Done()) {
        job->Step(db);
    }
    return job->Finish();
}

Reply Dispatcher::Health(WorkerDatabase& db, bool ready) const
{
    Deadlines* watch = db.Watch();
    // A probe's commit that hangs must not hold the answer long: a load
    // balancer's check gives up within seconds.
    const int limit = watch ? watch->LimitMs() : 0;
    // A limit of 15000 gives 2000 ms, one of 500 stays 500, and no deadline or no watcher also
    // gives 2000. The Call lives until the return, so it covers both the probe and the test
    // commit.
    const WorkerDatabase::Call timed(db, std::chrono::milliseconds(limit > 0 ? std::min(limit, 2000) : 2000));
    QString message;
    if (!db.Probe(&message)) {
        Log("database: " + message.toStdString());
        return {503,
                "{\"status\":\"unavailable\",\"message\":" + quoted(QString::fromUtf8(kDatabaseDownMessage)) +
                    "}",
                {}};
    }
    QString reason;
    // When workers are already waiting past the deadline the answer is settled, and no test commit
    // is added to the load. The limit is shown in seconds: 1500 ms reads as 1.5.
    const int stuck = watch ? watch->Stuck() : 0;
    if (stuck > 0) {
        reason = QStringLiteral("%1 trabalhador(es) sem resposta do banco de dados há mais de %2 s")
                     .arg(stuck)
                     .arg(double(limit) / 1000.0);
    } else {
        // A write not confirmed is proven again here: it clears once a test
        // commit returns, so the server comes back without a save to try it.
        const bool prove = ready || (watch && watch->WritesUnconfirmed());
        // Writable runs in either case and may fill in the reason, but the mark is cleared only
        // when a proof was asked for and succeeded; a check without a proof says nothing about
        // commits.
        if (db.Writable(prove, &reason) && prove && watch) {
            watch->WriteConfirmed();
        }
    }
    if (!reason.isEmpty()) {
        return {503, "{\"status\":\"degraded\",\"reason\":" + quoted(reason) + "}", {}};
    }
    return {200,
            "{\"status\":\"" + std::string(ready ? "ready" : "ok") +
                "\",\"database\":" + quoted(db.Settings().Driver) + "}",
            {}};
}

} // namespace kvl::appserver
