#pragma once

// TLS 1.2 connections to a KMIP server: a client context from the PEM texts a KMIP store
// configuration keeps, and a connection from it to one address and port. The server must present
// a certificate that verifies against the CA chain; its name is not compared with the address,
// since configured addresses need not be names the certificates carry. Any thread; a context or
// connection belongs to one thread at a time and to the caller after success.

#include <cstdint>

#include "vekt/export.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace vekt::fs {

// 0 with a ready context, or -1 with `*pCtx` left alone (unreadable key or certificate) or null.
VEKT_EXPORT int initialize_KMIP_connection(SSL_CTX** pCtx, const uint8_t* client_certificate_bytes,
                                           long client_certificate_bytes_len,
                                           const uint8_t* client_key_bytes,
                                           long client_key_bytes_len,
                                           const uint8_t* ca_certificate_bytes,
                                           long ca_certificate_bytes_len);
// Adds every certificate of a PEM text to the context's trust store. 0 or -1.
VEKT_EXPORT int load_kmip_cert_chain_from_memory(SSL_CTX* context,
                                                 const uint8_t* ca_certificate_bytes,
                                                 long ca_certificate_bytes_len);
// 0 with a connected, handshaken chain in `*pBio`, or -1 with it null.
VEKT_EXPORT int connect_to_KMIP_server(SSL_CTX* ctx, BIO** pBio, const char* server_address,
                                       const char* server_port);

}  // namespace vekt::fs
