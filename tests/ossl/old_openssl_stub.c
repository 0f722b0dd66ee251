/* Stands in for a libssl and a libcrypto that have only the older of each pair of names. */

static int context;

int SSL_library_init(void) { return 41; }
void* EVP_MD_CTX_create(void) { return &context; }
void EVP_MD_CTX_destroy(int* destroyed) { ++*destroyed; }
