#pragma once

// TLS session resumption on the server: TLS 1.3 tickets (and 1.2 ones)
// sealed with keys that live in memory only and are replaced every
// rotation. A ticket opens while its key is the current or the previous
// one, so a desk that reconnects within one rotation resumes with one round
// trip; after that, or on another server (each has keys of its own), it
// pays a full handshake.

#include <chrono>
#include <openssl/ssl.h>

namespace kvl::appserver {

// Tickets on ctx, their keys kept by ctx and rotated as said.
void EnableSessionTickets(SSL_CTX* ctx, std::chrono::seconds rotation);

} // namespace kvl::appserver
