/*
 * Carries HTTP requests over one kept-open TCP connection, with TLS on top when the options ask
 * for it. connect() tries the resolved addresses in turn and then runs the TLS handshake;
 * exchange() checks that the idle connection is still usable, sends one request and reads its
 * answer. Both set a shared deadline that wait() measures against. Failures close the connection
 * and are sorted by whether the request can have reached the server. The TLS context and the last
 * session outlive a connection, so that a reconnect can resume.
 */
#include "platform/net/link.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace kvl::net {

namespace {

// A certificate no trusted authority vouches for: the one refusal that a pin
// stands in for, since the pin names the certificate itself.
bool authorityError(long error)
{
    // Expiry, revocation and name mismatch are left out on purpose: startTls() refuses those even
    // when a pin is set.
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// Why the server's certificate was refused, as the user reads it.
QString verifyReason(long result, const QString& host)
{
    // Tested first, so the switch below sees only refusals that are not about the issuer.
    if (authorityError(result)) {
        return QStringLiteral("O certificado do servidor não foi emitido por uma autoridade confiável "
                              "(confira tls_ca_file nas configurações).");
    }
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QStringLiteral("O certificado do servidor expirou.");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QStringLiteral(
            "O certificado do servidor ainda não é válido (confira o relógio desta máquina).");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QStringLiteral("O certificado do servidor não vale para o nome %1.").arg(host);
    case X509_V_ERR_CERT_REVOKED:
        return QStringLiteral("O certificado do servidor foi revogado.");
    default:
        // Falls back on OpenSSL's own text for the codes not worded above.
        return QStringLiteral("O certificado do servidor foi recusado: %1.")
            .arg(QString::fromLatin1(X509_verify_cert_error_string(result)));
    }
}

// Lowercase hex without separators, 64 characters for SHA-256, or an empty string when the digest
// fails. startTls() compares it with the pin character by character, so the pin must be written
// the same way.
std::string sha256Hex(X509* cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &size) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0xAF gives "a", then "f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

} // namespace

// Tells a connection that broke from an answer that could not be parsed: run() reports the first
// as Lost and the second as BadAnswer. A timeout is not in the list, so callers test for it
// separately.
bool isTransportError(const error_code& ec)
{
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
           ec == asio::error::bad_descriptor || ec == asio::error::shut_down ||
           ec == asio::ssl::error::stream_truncated;
}

RequestHead requestHead(const QString& host, int port, const QString& serverName, const std::string& token)
{
    RequestHead head;
    // A colon in the host means an IPv6 literal, which needs brackets to set it apart from the
    // port: "::1" with 8080 gives "[::1]:8080". The same text becomes the Host header.
    head.where = host.contains(u':') ? QStringLiteral("[%1]:%2").arg(host).arg(port)
                                     : QStringLiteral("%1:%2").arg(host).arg(port);
    head.target = "/rpc/" + serverName.toStdString();
    head.host = head.where.toStdString();
    if (!token.empty())
        head.authorization = "Bearer " + token;
    return head;
}

void Link::setTls(const TlsOptions& options)
{
    // Nothing to do when the options are unchanged and the context is built, or TLS is off and
    // none is needed.
    if (options == m_tlsOptions && (m_tlsContext || !options.enabled))
        return;
    m_tlsOptions = options;
    // The next startTls() builds a new context from these options; a connection already open goes
    // on with the old one.
    m_tlsContext.reset();
}

void Link::close()
{
    // Said shut down, so that OpenSSL keeps the session resumable; a close
    // notice would go unread by a server that is gone or closing.
    if (m_tls && SSL_is_init_finished(m_tls->native_handle()))
        SSL_set_shutdown(m_tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    m_tls.reset();
    if (m_socket.is_open()) {
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    // Bytes left from this connection must not be parsed as the start of the next one's answer.
    m_buffer.clear();
}

error_code Link::connect(const std::string& host, std::uint16_t port, milliseconds timeout)
{
    close();
    // One deadline for the whole attempt, not one per address.
    m_deadline = Clock::now() + timeout;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(m_ioc);
        const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
        if (ec)
            return ec;
        for (const auto& entry : results)
            endpoints.push_back(entry.endpoint());
    }
    for (const tcp::endpoint& endpoint : endpoints) { // as a name resolves: IPv6 and IPv4
        ec = connectTo(endpoint);
        // After a timeout the shared deadline has passed, so another address would have no time
        // left.
        if (!ec || ec == beast::error::timeout)
            break;
    }
    if (ec) {
        close();
        return ec;
    }
    // Sends small requests at once instead of holding them back to be merged.
    m_socket.set_option(tcp::no_delay(true), ec);
    m_fresh = true;
    // Must be set before startTls(), which uses it to decide whether the kept session belongs to
    // this server.
    m_connectedTo = host + ":" + std::to_string(port);
    const auto peer = m_socket.remote_endpoint(ec);
    m_coding.loopbackPeer = !ec && peer.address().is_loopback();
    m_coding.serverTakesZstd = false; // until this server says so
    // Failures of the socket option or the peer lookup do not fail the connection; at worst the
    // peer counts as not loopback.
    ec.clear();
    if (m_tlsOptions.enabled) {
        if ((ec = startTls(host))) {
            close();
            return ec;
        }
    }
    return {};
}

// Tells whether the connection is unfit for another request, without waiting or reading from the
// socket.
bool Link::peerGone()
{
    // Between exchanges no bytes should be pending. Leftovers would be taken for the next answer,
    // so such a link counts as gone too.
    if (!isOpen() || m_buffer.size() > 0 || (m_tls && SSL_pending(m_tls->native_handle()) > 0))
        return true;
    pollfd p{};
    p.fd = m_socket.native_handle();
    p.events = POLLIN | POLLRDHUP;
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // A TLS server's session ticket follows the handshake unasked: on a link
    // not used yet, only a hang-up says the peer is gone. The first answer
    // reads the ticket before its own bytes.
    if (r > 0 && m_tls && m_fresh)
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    // On an idle link, readable means a hang-up or bytes nobody asked for; a failed poll also
    // counts as gone.
    return r != 0;
}

namespace {

// Where a connection names its link (Asio keeps its own pointer in the app data).
int linkIndex()
{
    // Registered once per process and shared by all links; the static's initialization is
    // thread-safe.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

// OpenSSL calls this when a new session is ready, possibly well after the handshake under TLS 1.3.
// Returning 1 takes over the reference passed in, and 0 leaves it with OpenSSL.
int Link::keepSession(SSL* ssl, SSL_SESSION* session)
{
    auto* link = static_cast<Link*>(SSL_get_ex_data(ssl, linkIndex()));
    if (!link)
        return 0;
    // A later ticket replaces the earlier one. The host and port are stored with it, so that it is
    // offered only to the same server.
    link->m_session.reset(session);
    link->m_sessionFor = link->m_connectedTo;
    return 1; // ours now
}

// Does not connect by itself: a closed or dead link gives NotSent, and the caller must call
// connect() before trying again.
Exchange Link::exchange(http::verb verb, const RequestHead& head, std::string body, milliseconds timeout)
{
    Exchange x;
    if (peerGone()) {
        close();
        x.outcome = Outcome::NotSent;
        x.error = asio::error::eof;
        return x;
    }

    // 11 is Beast's notation for HTTP/1.1.
    http::request<http::string_body> request{verb, head.target, 11};
    request.set(http::field::host, head.host);
    request.set(http::field::user_agent, "kvl-desk");
    if (!head.authorization.empty())
        request.set(http::field::authorization, head.authorization);
    if (verb == http::verb::post) {
        request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
    }
    EncodeRequest(request, m_coding);
    request.keep_alive(true);
    // Comes after EncodeRequest because it derives Content-Length from the body as it stands.
    request.prepare_payload();

    // Covers writing the request and reading the answer together.
    m_deadline = Clock::now() + timeout;
    if (m_tls) {
        run(*m_tls, request, x);
    } else {
        Stream stream{*this};
        run(stream, request, x);
    }
    // From here on peerGone() takes any readable byte as a sign that the link is unusable.
    m_fresh = false;
    return x;
}

// Shared by the plain and TLS paths. It fills in the caller's Exchange and returns it; on success
// the outcome is left as it was initialized.
template <class S> Exchange& Link::run(S& stream, http::request<http::string_body>& request, Exchange& x)
{
    // Reset for each request, since the write failure below reads it to tell NotSent from the
    // rest.
    m_sent = 0;
    error_code written;
    http::write(stream, request, written);
    if (written) {
        close();
        x.error = written;
        // Bytes never handed to the kernel cannot have reached the server.
        x.outcome = m_sent == 0                        ? Outcome::NotSent
                    : written == beast::error::timeout ? Outcome::TimedOut
                                                       : Outcome::Lost;
        return x;
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    error_code read;
    // Beast reads no more than the buffer's free room at a time: without
    // room a large answer arrives in thousands of small reads.
    m_buffer.reserve(kReadChunk);
    http::read(stream, m_buffer, parser, read);
    if (read) {
        close();
        x.error = read;
        // The request was written in full, so the server may have acted on it: none of these
        // outcomes is NotSent.
        x.outcome = read == beast::error::timeout ? Outcome::TimedOut
                    : isTransportError(read)      ? Outcome::Lost
                                                  : Outcome::BadAnswer;
        return x;
    }
    auto& response = parser.get();
    // The parser's limit applies to the body as transmitted, so the limit is handed to the
    // decoding as well.
    if (!DecodeAnswer(response, kMaxAnswerBytes, m_coding)) {
        close();
        x.outcome = Outcome::BadAnswer;
        return x;
    }
    // An HTTP error status is not a failure here; the caller gets it along with the body.
    x.status = static_cast<int>(response.result_int());
    x.body = std::move(response.body());
    if (!response.keep_alive())
        close();
    return x;
}

// Blocks until the socket is ready for the given events or m_deadline passes. The time left is
// worked out anew on each turn, so interruptions by signals do not extend it.
error_code Link::wait(short events)
{
    for (;;) {
        const auto left = m_deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return beast::error::timeout;
        // Rounded up, so that the last poll does not wake just before the deadline.
        const auto leftMs = std::chrono::ceil<milliseconds>(left).count();
        pollfd p{};
        p.fd = m_socket.native_handle();
        p.events = events;
        // The cap keeps the cast within int. 1 << 30 ms is about 12 days; a longer wait, like any
        // poll that returns 0, goes round the loop again.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(leftMs, 1 << 30)));
        if (r > 0)
            return {}; // ready, or an error or hang-up that the next call reports
        if (r < 0 && errno != EINTR)
            return error_code(errno, boost::system::system_category());
    }
}

error_code Link::connectTo(const tcp::endpoint& endpoint)
{
    // Each address gets a new socket, since the next one may be of another family and a failed one
    // should not be reused.
    close();
    error_code ec;
    m_socket.open(endpoint.protocol(), ec);
    if (!ec)
        m_socket.non_blocking(true, ec);
    if (ec)
        return ec;
    // The socket's own connect would wait without a bound on a
    // non-blocking socket; connect(2) and a bounded wait instead.
    if (::connect(m_socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
        return {};
    // After EINTR the connection attempt goes on in the background, just as with EINPROGRESS, so
    // both are waited for.
    if (errno != EINPROGRESS && errno != EINTR)
        return error_code(errno, boost::system::system_category());
    if ((ec = wait(POLLOUT)))
        return ec;
    // Writable only means that the attempt has ended. SO_ERROR holds its result, and 0 turns into
    // an error_code that means success.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return error_code(errno, boost::system::system_category());
    return error_code(error, boost::system::system_category());
}

// Builds the context that later connections reuse until setTls() drops it. On failure m_tlsContext
// stays empty, so the next connection tries again.
error_code Link::makeContext()
{
    namespace ssl = asio::ssl;
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    error_code ec;
    if (m_tlsOptions.caFile.empty())
        ctx->set_default_verify_paths(ec);
    else
        ctx->load_verify_file(m_tlsOptions.caFile, ec);
    if (ec) {
        m_tlsFailure = QStringLiteral("Não foi possível ler as autoridades certificadoras %1.")
                           .arg(QString::fromStdString(m_tlsOptions.caFile));
        return ec;
    }
    // Sessions kept by the link itself (keepSession), not by OpenSSL's cache.
    SSL_CTX_set_session_cache_mode(ctx->native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->native_handle(), &Link::keepSession);
    m_tlsContext = std::move(ctx);
    // A resumed session skips the certificate exchange, so one made under the former context must
    // not carry over to the new one.
    m_session.reset();
    return {};
}

// The caller must close the link on any error returned here. m_tlsFailure then holds the text for
// the user, or is empty when there is none, as after a timeout.
error_code Link::startTls(const std::string& host)
{
    m_tlsFailure.clear();
    error_code ec;
    if (!m_tlsContext && (ec = makeContext()))
        return ec;
    m_tls.emplace(Stream{*this}, *m_tlsContext);
    SSL* ssl = m_tls->native_handle();
    // Set before the handshake, because keepSession() finds its link through it and may be called
    // while the handshake runs.
    SSL_set_ex_data(ssl, linkIndex(), this);
    m_tlsResumed = false;
    // Kept until the server sends a new ticket, which it does on each resumption.
    if (m_session && m_sessionFor == m_connectedTo)
        SSL_set_session(ssl, m_session.get());
    const QString shownHost = QString::fromStdString(host);
    error_code parse;
    // Only the parse result matters: a name is checked against the certificate's names, a literal
    // address against its IP entries.
    asio::ip::make_address(host, parse);
    if (parse) {
        SSL_set_tlsext_host_name(ssl, host.c_str()); // SNI: names only
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    const bool pinned = !m_tlsOptions.pin.empty();
    m_tls->set_verify_mode(asio::ssl::verify_peer, ec);
    m_tls->set_verify_callback(
        [pinned](bool preverified, asio::ssl::verify_context& ctx) {
            if (preverified)
                return true;
            const int error = X509_STORE_CTX_get_error(ctx.native_handle());
            // With a pin, a self-signed certificate passes here and is compared after the
            // handshake, while an expired one is still refused. Clearing the error keeps it from
            // showing up as the verify result.
            if (pinned && authorityError(error)) {
                X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_OK);
                return true;
            }
            return false;
        },
        ec);
    m_tls->handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
        const long result = SSL_get_verify_result(ssl);
        // Tested first, as a handshake cut short by the deadline says nothing about the
        // certificate.
        if (ec == beast::error::timeout)
            m_tlsFailure.clear();
        else if (result != X509_V_OK)
            m_tlsFailure = verifyReason(result, shownHost);
        else if (ec.category() == asio::error::get_ssl_category() ||
                 ec.category() == asio::ssl::error::get_stream_category())
            m_tlsFailure = QStringLiteral("A negociação TLS com o servidor falhou (ele fala TLS nesta "
                                          "porta?): %1.")
                               .arg(QString::fromStdString(ec.message()));
        return ec;
    }
    m_tlsResumed = SSL_session_reused(ssl) == 1;
    if (pinned) {
        // A borrowed pointer that must not be freed. The session keeps the peer's certificate, so
        // the pin is checked on resumed connections too.
        X509* cert = SSL_get0_peer_certificate(ssl);
        // A failed digest gives an empty string, which cannot equal the pin, since a pin that is
        // set is not empty.
        if (!cert || sha256Hex(cert) != m_tlsOptions.pin) {
            m_tlsFailure = QStringLiteral("O certificado do servidor não é o esperado: sua impressão digital "
                                          "SHA-256 não confere com tls_pin_sha256.");
            // The code only signals failure; the reason is in m_tlsFailure. connect() then closes
            // the link before any request is sent.
            return asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error);
        }
    }
    return {};
}

} // namespace kvl::net
