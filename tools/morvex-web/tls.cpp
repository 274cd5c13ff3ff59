// The certificate and key for HTTPS, read and checked before the server
// starts, so that a missing, unreadable or mismatched pair stops it with a
// word saying which file and why (libwebsockets reads them again itself).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "web.h"

namespace web {

namespace {

// The TLS library's reason for the last failure, its queue emptied.
std::string tlsreason() {
    unsigned long e = ERR_peek_last_error();
    std::string why = e != 0 ? ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : "unknown error"
                             : "not in PEM form";
    ERR_clear_error();
    return why;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The file opened for reading, or none after writing why.
File openfile(const char* what, const std::string& path) {
    File f(fopen(path.c_str(), "r"), fclose);
    if (!f) fprintf(stderr, "morvex-web: the %s %s cannot be read: %s\n", what, path.c_str(), strerror(errno));
    return f;
}

}  // namespace

int checkcertificate(const Settings& s) {
    if (!s.tls()) return 0;
    File cf = openfile("certificate", s.certificate);
    if (!cf) return -1;
    File kf = openfile("key", s.key);
    if (!kf) return -1;
    // A key under a passphrase is refused rather than asked for.
    auto nopassphrase = [](char*, int, int, void*) { return 0; };
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(cf.get(), nullptr, nopassphrase, nullptr), X509_free);
    if (!cert) {
        fprintf(stderr, "morvex-web: the certificate %s holds no certificate in PEM form: %s\n", s.certificate.c_str(),
                tlsreason().c_str());
        return -1;
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(kf.get(), nullptr, nopassphrase, nullptr),
                                                       EVP_PKEY_free);
    if (!key) {
        fprintf(stderr, "morvex-web: the key %s holds no private key in PEM form without a passphrase: %s\n",
                s.key.c_str(), tlsreason().c_str());
        return -1;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        fprintf(stderr, "morvex-web: the key %s does not belong to the certificate %s\n", s.key.c_str(),
                s.certificate.c_str());
        ERR_clear_error();
        return -1;
    }
    return 0;
}

}  // namespace web
