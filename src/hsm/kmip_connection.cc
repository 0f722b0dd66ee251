#include "hsm/kmip_connection.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/strings.h"
#include "hsm/hsm_log.h"
#include "ossl/ossl.h"

namespace vekt::fs {
namespace {

// A memory BIO holding `bytes`, or null after the mismatch entry.
BIO* MemoryWith(const uint8_t* bytes, long length) {
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (bio == nullptr) return nullptr;
  const int written =
      length > INT_MAX || length < 0 ? -1 : ossl::BIO_write(bio, bytes, static_cast<int>(length));
  if (written != length) {
    HSM_LOG(ERROR, "Expected to write %ld, actual %d", length, written);
    ossl::BIO_free(bio);
    return nullptr;
  }
  return bio;
}

}  // namespace

int initialize_KMIP_connection(SSL_CTX** pCtx, const uint8_t* client_certificate_bytes,
                               long client_certificate_bytes_len, const uint8_t* client_key_bytes,
                               long client_key_bytes_len, const uint8_t* ca_certificate_bytes,
                               long ca_certificate_bytes_len) {
  BIO* bio = MemoryWith(client_key_bytes, client_key_bytes_len);
  if (bio == nullptr) return -1;
  EVP_PKEY* key = ossl::PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ossl::BIO_free(bio);
  if (key == nullptr) {
    HSM_LOG(ERROR, "Unable  to obtain client private key");
    return -1;
  }
  bio = MemoryWith(client_certificate_bytes, client_certificate_bytes_len);
  if (bio == nullptr) {
    ossl::EVP_PKEY_free(key);
    return -1;
  }
  X509* cert = ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ossl::BIO_free(bio);
  if (cert == nullptr) {
    ossl::EVP_PKEY_free(key);
    HSM_LOG(ERROR, "Unable  to obtain client certificate");
    return -1;
  }
  SSL_CTX* context = ossl::SSL_CTX_new(ossl::TLSv1_2_client_method());
  *pCtx = context;
  const auto fail = [&](const char* message) {
    HSM_LOG(ERROR, "%s", message);
    ossl::X509_free(cert);
    ossl::EVP_PKEY_free(key);
    ossl::SSL_CTX_free(context);
    *pCtx = nullptr;
    return -1;
  };
  if (context == nullptr) return fail("Cannot create SSL context");
  if (ossl::SSL_CTX_use_certificate(context, cert) != 1) {
    return fail("Loading the client certificate failed");
  }
  ossl::X509_free(cert);
  cert = nullptr;
  if (ossl::SSL_CTX_use_PrivateKey(context, key) != 1) return fail("Loading the client key failed");
  ossl::EVP_PKEY_free(key);
  key = nullptr;
  if (load_kmip_cert_chain_from_memory(context, ca_certificate_bytes, ca_certificate_bytes_len) !=
      0) {
    return fail("Loading the CA certificate chain failed");
  }
  ossl::SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return 0;
}

int load_kmip_cert_chain_from_memory(SSL_CTX* context, const uint8_t* ca_certificate_bytes,
                                     long ca_certificate_bytes_len) {
  if (context == nullptr || ca_certificate_bytes_len < 0 || ca_certificate_bytes_len > INT_MAX) {
    return -1;
  }
  X509_STORE* store = ossl::SSL_CTX_get_cert_store(context);
  BIO* bio =
      ossl::BIO_new_mem_buf(ca_certificate_bytes, static_cast<int>(ca_certificate_bytes_len));
  if (bio == nullptr) return -1;
  // What an earlier call left in this thread's error queue is no failure of this one.
  while (ossl::ERR_get_error() != 0) {
  }
  STACK_OF(X509_INFO)* entries = ossl::PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  if (entries == nullptr) {
    ossl::BIO_free(bio);
    return -1;
  }
  const auto* stack = reinterpret_cast<OPENSSL_STACK*>(entries);
  int result = 0;
  const int count = ossl::OPENSSL_sk_num(stack);
  for (int i = 0; i < count && result == 0; ++i) {
    const auto* entry = static_cast<X509_INFO*>(ossl::OPENSSL_sk_value(stack, i));
    if (entry->x509 == nullptr) continue;
    if (ossl::X509_STORE_add_cert(store, entry->x509) == 0 || ossl::ERR_peek_error() != 0) {
      result = -1;
    }
  }
  ossl::OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(entries),
                            reinterpret_cast<OPENSSL_sk_freefunc>(ossl::X509_INFO_free));
  ossl::BIO_free(bio);
  return result;
}

int connect_to_KMIP_server(SSL_CTX* ctx, BIO** pBio, const char* server_address,
                           const char* server_port) {
  BIO* bio = ossl::BIO_new_ssl_connect(ctx);
  *pBio = bio;
  if (bio == nullptr) {
    HSM_LOG(ERROR, "BIO_new_ssl_connect failed");
    return -1;
  }
  SSL* ssl = nullptr;
  ossl::BIO_ctrl(bio, BIO_C_GET_SSL, 0, &ssl);
  if (ssl != nullptr) ossl::SSL_ctrl(ssl, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
  ossl::BIO_ctrl(bio, BIO_C_SET_CONNECT, 0, const_cast<char*>(server_address));
  ossl::BIO_ctrl(bio, BIO_C_SET_CONNECT, 1, const_cast<char*>(server_port));
  errno = 0;
  if (ossl::BIO_ctrl(bio, BIO_C_DO_STATE_MACHINE, 0, nullptr) == 1) {
    HSM_LOG(INFO, "Connection to KMIP server %s:%s is successful", server_address, server_port);
    return 0;
  }
  const int err = errno;
  HSM_LOG(ERROR, "BIO_do_connect failed, error %s", ErrnoText(err).c_str());
  ossl::BIO_free_all(bio);
  *pBio = nullptr;
  return -1;
}

}  // namespace vekt::fs
