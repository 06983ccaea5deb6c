// gencert: a new EC key and a self-signed certificate for this node, written
// as PEM files to <home>/runtime/keys.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "c_handle.h"

using EvpPkeyPtr = node::CHandle<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = node::CHandle<BIO, BIO_free>;
using X509Ptr = node::CHandle<X509, X509_free>;

// The working record of one run.
struct mkcert_info {
    EvpPkeyPtr pkey;
    BioPtr outbio;   // progress, success and write-failure lines
    BioPtr bio_err;  // generation failure lines
    X509Ptr x;
    int err = 0;  // system error number of a failed disk write; the exit status then
};

int mkcert_makecert();
// Writes the key file, then the certificate file; true on success.
bool mkcert_write_to_disk(mkcert_info *stuff);
// Adds one extension made from its text form; one that cannot be made is left out.
int mkcert_add_ext(X509 *cert, int nid, const char *value);
