#pragma once

struct ssl_ctx_st;

// The "intermediate" profile of the major TLS configuration guides, as every
// end of a connection of this system offers it: TLS 1.3 with its three
// suites, and TLS 1.2 with ECDHE key exchange and AEAD ciphers only (no CBC,
// no RSA key exchange, no finite-field DHE).
namespace kvl::tls {

// TLS 1.2 suites, in the order offered.
inline constexpr char kCipherList[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites.
inline constexpr char kCipherSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups.
inline constexpr char kGroups[] = "X25519:prime256v1:secp384r1";
// TLS 1.2, as OpenSSL numbers it (TLS1_2_VERSION).
inline constexpr int kMinVersion = 0x0303;

// Sets the profile on a client or server context: the lowest version, the
// suites and the groups. False when OpenSSL refuses one of them.
bool ApplyProfile(ssl_ctx_st* ctx);

} // namespace kvl::tls
