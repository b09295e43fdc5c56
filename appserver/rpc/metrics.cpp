/*
 * Collects counters and call timings in one process-wide store and renders them as Prometheus
 * text. A CallScope lives as long as the call it measures: its constructor takes the start time,
 * and its destructor books the outcome, duration and answer size under the store's mutex.
 * Refusals, database errors and reconnects are bare atomic increments that never wait for that
 * mutex. Exposition reads the store, then adds figures from the answer cache, the users file and
 * the transport state its caller passes in.
 */
#include "appserver/rpc/metrics.h"

#include "appserver/auth/users.h"
#include "appserver/rpc/answercache.h"
#include "appserver/rpc/promtext.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

namespace kvl::appserver::metrics {

namespace {

// Seconds; a screen load is a few milliseconds, a bulk copy some seconds.
constexpr std::array<double, 13> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,  0.5,    1,     2.5,  5,     10};

// Totals for one object and method, with all outcomes together; dividing Sum by Count gives the
// mean duration in seconds.
struct Latency {
    std::array<unsigned long long, kBounds.size()> Buckets{}; // not cumulative here
    unsigned long long Count = 0;
    double Sum = 0;
    unsigned long long AnswerBytes = 0;
};

// Mutex guards the two maps, which grow as new keys appear. The atomics below them are read and
// written without it.
struct Store {
    std::mutex Mutex;
    std::map<std::tuple<std::string, std::string, std::string>, unsigned long long> Requests;
    std::map<std::pair<std::string, std::string>, Latency> Calls;
    std::array<std::atomic<unsigned long long>, 8> Refusals{};
    std::atomic<unsigned long long> DatabaseErrors{0};
    std::atomic<unsigned long long> Reconnects{0};
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive at once.
Store& store()
{
    static Store s;
    return s;
}

// Entry i labels Refusals[i], so the order must follow the numeric values of Refusal.
constexpr const char* kRefusalNames[] = {"connection_cap", "peer_cap",         "head_timeout",
                                         "read_timeout",   "header_too_large", "body_too_large",
                                         "unauthorized",   "answer_budget"};
// Catches a name added without its counter, or the reverse; it cannot notice two names swapped.
static_assert(std::size(kRefusalNames) == std::tuple_size_v<decltype(Store::Refusals)>);

} // namespace

// The steady clock keeps a change of the system time from distorting the duration.
CallScope::CallScope(QString object) : m_object(std::move(object)), m_start(std::chrono::steady_clock::now())
{
}

// Method, Outcome and AnswerBytes are read only here, so they must hold their final values before
// the scope ends.
CallScope::~CallScope()
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    std::string object = m_object.toStdString();
    std::string method = Method.toStdString();
    Store& s = store();
    const std::lock_guard<std::mutex> lock(s.Mutex);
    // Copies both strings into the key, so it must come before the next statement moves them away.
    ++s.Requests[{object, method, Outcome}];
    Latency& l = s.Calls[{std::move(object), std::move(method)}];
    std::size_t i = 0;
    // Stops at the first bound not below the duration, so a value equal to a bound belongs to it.
    // 0.003 s passes 0.001 and 0.0025 and lands in index 2, the 0.005 bucket.
    while (i < kBounds.size() && seconds > kBounds[i]) {
        ++i;
    }
    // A call longer than 10 s fits no bucket and shows only in Count.
    if (i < kBounds.size()) {
        ++l.Buckets[i];
    }
    ++l.Count;
    l.Sum += seconds;
    l.AnswerBytes += AnswerBytes;
}

void Refused(Refusal why)
{
    ++store().Refusals[std::size_t(why)];
}

void DatabaseError()
{
    ++store().DatabaseErrors;
}

void Reconnect()
{
    ++store().Reconnects;
}

std::string Exposition(const Transport& transport)
{
    Store& s = store();
    PromText out;
    {
        // The lock covers just the maps, so finishing calls wait only while these families are
        // written.
        const std::lock_guard<std::mutex> lock(s.Mutex);
        out.Family("kvl_requests_total", "counter",
                   "Pedidos JSON-RPC atendidos, por objeto de servidor, método e resultado.");
        for (const auto& [key, n] : s.Requests) {
            out.Sample(
                "kvl_requests_total",
                {{"object", std::get<0>(key)}, {"method", std::get<1>(key)}, {"outcome", std::get<2>(key)}},
                n);
        }
        out.Family("kvl_request_duration_seconds", "histogram",
                   "Tempo de cada pedido, da análise à resposta pronta, por objeto e método.");
        for (const auto& [key, l] : s.Calls) {
            // Prometheus buckets include all shorter calls: stored counts 2, 0, 3 come out as 2,
            // 2, 5.
            unsigned long long cumulative = 0;
            char le[32];
            for (std::size_t i = 0; i < kBounds.size(); ++i) {
                cumulative += l.Buckets[i];
                std::snprintf(le, sizeof le, "%g", kBounds[i]);
                out.Sample("kvl_request_duration_seconds_bucket",
                           {{"object", key.first}, {"method", key.second}, {"le", le}}, cumulative);
            }
            // Count also holds the calls beyond the last bound, so +Inf equals the _count sample,
            // as a histogram requires.
            out.Sample("kvl_request_duration_seconds_bucket",
                       {{"object", key.first}, {"method", key.second}, {"le", "+Inf"}}, l.Count);
            out.Sample("kvl_request_duration_seconds_sum", {{"object", key.first}, {"method", key.second}},
                       l.Sum);
            out.Sample("kvl_request_duration_seconds_count", {{"object", key.first}, {"method", key.second}},
                       l.Count);
        }
        out.Family("kvl_answer_bytes_total", "counter", "Bytes das respostas, por objeto e método.");
        // A second pass over the same map, because the text format keeps the samples of one family
        // together.
        for (const auto& [key, l] : s.Calls) {
            out.Sample("kvl_answer_bytes_total", {{"object", key.first}, {"method", key.second}},
                       l.AnswerBytes);
        }
    }
    out.Family("kvl_refusals_total", "counter", "Conexões e pedidos recusados, por motivo.");
    // Reasons that never occurred are written too, as 0, while a request series appears only after
    // its first call.
    for (std::size_t i = 0; i < s.Refusals.size(); ++i) {
        out.Sample("kvl_refusals_total", {{"reason", kRefusalNames[i]}}, s.Refusals[i].load());
    }
    out.Family("kvl_database_errors_total", "counter",
               "Comandos ou conexões do banco de dados que falharam.");
    out.Sample("kvl_database_errors_total", {}, s.DatabaseErrors.load());
    out.Family("kvl_database_reconnects_total", "counter",
               "Conexões ao banco de dados abertas de novo por um trabalhador que perdeu a sua.");
    out.Sample("kvl_database_reconnects_total", {}, s.Reconnects.load());

    // One snapshot feeds the five cache families below.
    const AnswerCache::Stats cache = AnswerCache::Server().Snapshot();
    out.Family("kvl_answer_cache_hits_total", "counter", "Respostas servidas do cache de respostas.");
    out.Sample("kvl_answer_cache_hits_total", {}, (unsigned long long)cache.Hits);
    out.Family("kvl_answer_cache_misses_total", "counter",
               "Respostas lidas do banco por não estarem no cache.");
    out.Sample("kvl_answer_cache_misses_total", {}, (unsigned long long)cache.Misses);
    out.Family("kvl_answer_cache_entries", "gauge", "Respostas guardadas no cache.");
    out.Sample("kvl_answer_cache_entries", {}, (unsigned long long)cache.Entries);
    out.Family("kvl_answer_cache_bytes", "gauge", "Bytes das respostas guardadas no cache.");
    out.Sample("kvl_answer_cache_bytes", {}, (unsigned long long)cache.Bytes);
    out.Family("kvl_answer_cache_max_bytes", "gauge", "Limite de bytes do cache (--answer-cache-mb).");
    out.Sample("kvl_answer_cache_max_bytes", {}, (unsigned long long)cache.MaxBytes);

    const users::ReloadCount reloads = users::Reloads();
    out.Family(
        "kvl_users_file_reloads_total", "counter",
        "Leituras do arquivo de usuários depois de uma mudança: aceitas, ou recusadas por erro no arquivo.");
    out.Sample("kvl_users_file_reloads_total", {{"result", "ok"}}, reloads.Taken);
    out.Sample("kvl_users_file_reloads_total", {{"result", "error"}}, reloads.Refused);

    out.Family("kvl_workers", "gauge", "Trabalhadores do banco de dados (--threads).");
    out.Sample("kvl_workers", {}, (unsigned long long)transport.Workers);
    out.Family("kvl_workers_busy", "gauge", "Trabalhadores atendendo um pedido agora.");
    out.Sample("kvl_workers_busy", {}, (unsigned long long)transport.Busy);
    out.Family("kvl_workers_waiting", "gauge", "Passos de pedidos à espera de um trabalhador livre.");
    out.Sample("kvl_workers_waiting", {}, (unsigned long long)transport.Waiting);
    out.Family("kvl_connections_open", "gauge", "Conexões de clientes abertas agora.");
    out.Sample("kvl_connections_open", {}, (unsigned long long)transport.Connections);
    return out.Take();
}

} // namespace kvl::appserver::metrics
