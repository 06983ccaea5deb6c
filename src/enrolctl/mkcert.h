// gencert: a new EC key and a self-signed certificate for this node, written
// as PEM files to <home>/runtime/keys.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};

// The working record of one run.
struct mkcert_info {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
    std::unique_ptr<BIO, BioFree> outbio;   // progress, success and write-failure lines
    std::unique_ptr<BIO, BioFree> bio_err;  // generation failure lines
    std::unique_ptr<X509, X509Free> x;
    int err = 0;  // system error number of a failed disk write; the exit status then
};

int mkcert_makecert();
// Writes the key file, then the certificate file; true on success.
bool mkcert_write_to_disk(mkcert_info *stuff);
// Adds one extension made from its text form; one that cannot be made is left out.
int mkcert_add_ext(X509 *cert, int nid, const char *value);
