/*
 * Tests the settings the page would be served with and words each problem as one line. page_faults
 * gathers the lines: it takes the token from page_token, has acceptable_token judge it, and has
 * check_tls_files load the certificate and key into an OpenSSL context that is dropped afterwards.
 * Both checkers stop at their first fault and leave it in `error`. OpenSSL keeps its errors in a
 * queue per thread, so the queue is emptied between steps to keep an old entry from explaining a
 * new failure.
 */
#include "tools/runner/page_checks.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "tools/common/files.h"
#include "tools/web/http_rules.h"
#include "tools/web/request.h"

namespace runner {

namespace {

// A PEM file holds a certificate chain or a key of a few kilobytes.
constexpr long long kMaxPemBytes = 1024 * 1024;

// Takes the newest entry of the queue, then empties it, so a second call for the same failure
// would find nothing. Code 0 means an empty queue.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return code != 0 ? std::string(text) : std::string("no PEM data found");
}

// These deleters let unique_ptr release the OpenSSL objects on each early return; it does not call
// them for null.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};

// Said when OpenSSL asks for a pass phrase: nobody is asked, the key is refused.
int refuse_pass_phrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // The callback returns the length of the pass phrase, or -1 for failure, which ends the read
  // without a key. `asked` then tells this case from a damaged file.
  return -1;
}

}  // namespace

std::string page_token(const Options& o) {
  if (!o.token.empty()) return o.token;
  const char* env = std::getenv("VELMORA_TOKEN");
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return env == nullptr ? std::string() : std::string(env);
}

bool acceptable_token(const std::string& token, std::string& error) {
  if (token.size() < web::kMinToken) {
    error = "the control token is shorter than " + std::to_string(web::kMinToken) +
            " characters: give a longer one";
    return false;
  }
  for (const char c : token) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Compared as unsigned, so bytes above 0x7f have the same value whether char is signed or not:
    // a UTF-8 lead byte 0xC3 is 195 and is refused.
    if (u <= 0x20 || u >= 0x7f) {
      error = "the control token may hold only printable characters other than the space "
              "(ASCII ! to ~): give another";
      return false;
    }
  }
  return true;
}

bool check_tls_files(const std::string& cert, const std::string& key, std::string& error) {
  // A memory BIO reads these strings in place without a copy, so they must outlive `bio` and stay
  // unchanged.
  std::string cert_text, key_text;
  if (!tools::read_small_file(cert, "the TLS certificate", kMaxPemBytes, cert_text, error) ||
      !tools::read_small_file(key, "the TLS key", kMaxPemBytes, key_text, error))
    return false;
  ERR_clear_error();
  const std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    error = "cannot set up TLS: " + openssl_reason();
    return false;
  }
  // The chain: the first certificate is the server's, the rest go with it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
  std::unique_ptr<X509, CertFree> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  // The context takes its own reference to the certificate, so `leaf` still frees the one held
  // here.
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    error = "cannot use the TLS certificate " + cert + ": " + openssl_reason();
    return false;
  }
  for (;;) {
    X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (more == nullptr) break;
    // On success the context owns `more`, so it is freed by hand only on failure. A file of three
    // certificates passes here twice, after the leaf.
    if (SSL_CTX_add0_chain_cert(ctx.get(), more) != 1) {
      X509_free(more);
      error = "cannot use the TLS certificate " + cert + ": " + openssl_reason();
      return false;
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  bool asked = false;
  bio.reset(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  const std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, &asked));
  if (!pkey) {
    error = asked ? "the TLS key " + key + " is protected by a pass phrase, which nobody is "
                        "asked for: give the key without one (openssl pkey -in KEY -out PLAIN)"
                  : "cannot use the TLS key " + key + ": " + openssl_reason();
    // The pass phrase message does not call openssl_reason, so the queue is emptied here.
    ERR_clear_error();
    return false;
  }
  // The key is compared with the certificate loaded above, so the certificate has to be set first.
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    error = "the TLS key " + key + " does not belong to the certificate " + cert + ": " +
            openssl_reason();
    return false;
  }
  return true;
}

std::vector<std::string> page_faults(const Options& o) {
  std::vector<std::string> faults;
  std::string host, error;
  int port = 0;
  const std::string listen = o.listen.empty() ? "127.0.0.1:8080" : o.listen;
  if (!web::parse_listen(listen, host, port, error)) {
    faults.push_back(error);
    // The loopback rules below need the host, so a bad address is reported alone.
    return faults;
  }
  const bool off_loopback = !web::is_loopback(host);
  // One file is enough to count as asking for HTTPS: a certificate without a key gets the "needs
  // both" line and not the one about an open address as well.
  const bool tls = !o.tls_cert.empty() || !o.tls_key.empty();
  const std::string token = page_token(o);
  // An address off the loopback with no token, TLS files or --insecure-http gets two lines, this
  // one and the HTTPS one. On the loopback an empty token is accepted.
  if (off_loopback && token.empty())
    faults.push_back("--listen " + listen + " is off the loopback: give a --token TOKEN for it "
                     "(or listen on 127.0.0.1)");
  if (!token.empty() && !acceptable_token(token, error)) faults.push_back(error);
  if (tls && (o.tls_cert.empty() || o.tls_key.empty()))
    faults.push_back("HTTPS needs both --tls-cert FILE and --tls-key FILE");
  else if (tls && !check_tls_files(o.tls_cert, o.tls_key, error))
    faults.push_back(error);
  if (off_loopback && !tls && !o.insecure_http)
    faults.push_back("--listen " + listen + " is off the loopback: give --tls-cert FILE and "
                     "--tls-key FILE for HTTPS (or --insecure-http to send the token in clear)");
  for (const std::string& name : o.allow_hosts)
    if (!web::valid_host_name(name))
      faults.push_back("--allow-host takes a host name or address, not '" + web::one_line(name, 64) + "'");
  return faults;
}

}  // namespace runner
