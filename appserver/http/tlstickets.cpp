/*
 * Seals and opens TLS session tickets for an SSL_CTX with a pair of rotating keys.
 * EnableSessionTickets hangs a TicketKeys on the context, and OpenSSL then calls ticketKey during
 * handshakes, which finds that object again through the context. To seal, it takes the current
 * key, and that request is also what triggers rotation: there is no timer. To open, it looks the
 * key up by the name the ticket carries. One mutex guards both slots, and callers work on a copy
 * taken under it.
 */
#include "appserver/http/tlstickets.h"

#include <array>
#include <cstring>
#include <mutex>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kvl::appserver {

namespace {

using Clock = std::chrono::steady_clock;

struct TicketKey {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> aes{};
    std::array<unsigned char, 32> hmac{};
    Clock::time_point made;
    bool set = false;
};

class TicketKeys {
public:
    explicit TicketKeys(std::chrono::seconds rotation) : m_rotation(rotation) {}
    ~TicketKeys()
    {
        OPENSSL_cleanse(&m_current, sizeof m_current);
        OPENSSL_cleanse(&m_previous, sizeof m_previous);
    }

    // The key that seals new tickets, made anew once it is a rotation old.
    bool Current(TicketKey& out)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        if (!m_current.set || now - m_current.made >= m_rotation) {
            TicketKey fresh;
            // The new key is built aside and stored only when all three draws succeed, so a failed
            // draw leaves both slots as they were.
            if (RAND_bytes(fresh.name.data(), int(fresh.name.size())) != 1 ||
                RAND_priv_bytes(fresh.aes.data(), int(fresh.aes.size())) != 1 ||
                RAND_priv_bytes(fresh.hmac.data(), int(fresh.hmac.size())) != 1)
                return false;
            fresh.made = now;
            // Ages count from each key's own making. With a rotation of 3600 s, a key made at 0
            // and replaced at 5000 moves to the previous slot and opens tickets until 7200;
            // replaced at 7300 it is dropped and that slot is left unset.
            fresh.set = true;
            // A current key that went unused for two rotations opens nothing any more.
            m_previous = m_current.set && now - m_current.made < 2 * m_rotation ? m_current : TicketKey{};
            m_current = fresh;
        }
        out = m_current;
        return true;
    }

    // The key named: 2 when there is one (the ticket opens, and a new one
    // sealed by the current key replaces it: a desk uses each ticket once),
    // 0 none (a full handshake).
    int Find(const unsigned char* name, TicketKey& out)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        const auto named = [&](const TicketKey& k) {
            return k.set && std::memcmp(k.name.data(), name, k.name.size()) == 0;
        };
        if (named(m_current) && now - m_current.made < 2 * m_rotation) {
            out = m_current;
            return 2;
        }
        if (named(m_previous) && now - m_previous.made < 2 * m_rotation) {
            out = m_previous;
            return 2;
        }
        return 0;
    }

private:
    std::mutex m_mutex;
    std::chrono::seconds m_rotation;
    TicketKey m_current, m_previous;
};

int keysIndex()
{
    // The static registers the index once per process, even when threads race to it. The lambda is
    // the free callback: OpenSSL runs it when the context is freed, and that ends the TicketKeys.
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TicketKeys*>(ptr); });
    return index;
}

bool setMac(EVP_MAC_CTX* hctx, TicketKey& key)
{
    char digest[] = "SHA256";
    // These entries hold pointers, not copies, so digest and key must stay alive until the set
    // call returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

int ticketKey(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* hctx,
              int encrypt)
{
    auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
    if (!keys)
        return 0;
    TicketKey key;
    // OpenSSL reads the result: negative is an error, 0 goes on without the ticket, 1 accepts, and
    // 2 on opening also issues a replacement.
    int result = 1;
    if (encrypt) {
        if (!keys->Current(key) || RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1)
            return -1;
        std::memcpy(name, key.name.data(), key.name.size());
        if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1)
            result = -1;
    } else {
        result = keys->Find(name, key);
        if (result != 0 && EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1)
            result = -1;
    }
    if (result > 0 && !setMac(hctx, key))
        result = -1;
    OPENSSL_cleanse(&key, sizeof key);
    return result;
}

} // namespace

void EnableSessionTickets(SSL_CTX* ctx, std::chrono::seconds rotation)
{
    SSL_CTX_set_ex_data(ctx, keysIndex(), new TicketKeys(rotation));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKey);
    SSL_CTX_set_num_tickets(ctx, 1);
    // A ticket lives as long as its key seals new ones; stateless, so no
    // server-side cache of sessions.
    SSL_CTX_set_timeout(ctx, static_cast<long>(rotation.count()));
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
}

} // namespace kvl::appserver
