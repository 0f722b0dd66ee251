// A host that uses libvektclient beside the real OpenSSL: prints the page at the URL in argv[1],
// trusting the certificate in argv[2].

#include <curl/curl.h>
#include <openssl/rand.h>

#include "ossl/ossl_dyn.h"

int main(int argc, char** argv) {
  unsigned char byte;
  if (argc != 3 || !initOssl() || RAND_bytes(&byte, 1) != 1) return 100;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return result;
}
