/*
 * Puts the shared minimum version, cipher lists and groups on an OpenSSL context; && stops at the
 * first setter that fails, leaving the earlier ones applied.
 */
#include "platform/tls/tlsprofile.h"

#include <openssl/ssl.h>

namespace kvl::tls {

static_assert(kMinVersion == TLS1_2_VERSION);

bool ApplyProfile(ssl_ctx_st* ctx)
{
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(ctx, kCipherList) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, kCipherSuites) == 1 && SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
}

} // namespace kvl::tls
