// gencert: EC P-256 key, self-signed X.509 v3 certificate, PEM files.
#include "mkcert.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "commands.h"
#include "replace_file.h"
#include "startup.h"

namespace {

constexpr long kValiditySeconds = 315532800L;  // 3652 days
constexpr char kOrganization[] = "Automatically created by Vastel Drovik Install";

using BignumPtr = node::CHandle<BIGNUM, BN_free>;
using Asn1IntegerPtr = node::CHandle<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1Ia5StringPtr = node::CHandle<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using GeneralNamesPtr = node::CHandle<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = node::CHandle<GENERAL_NAME, GENERAL_NAME_free>;
using X509ExtensionPtr = node::CHandle<X509_EXTENSION, X509_EXTENSION_free>;

void initCrypto() {
    OPENSSL_INIT_SETTINGS *settings = OPENSSL_INIT_new();
    if (settings) OPENSSL_INIT_set_config_appname(settings, "vasteldrovik");
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                        settings);
    OPENSSL_INIT_free(settings);
}

// The alternative name is one URI entry "DNS:<host>" (value "URI:DNS:<host>" cut
// to 255 characters). Built directly rather than from the text form so that a
// comma in the host name cannot add entries of its own.
void addAltName(X509 *cert, const char *host) {
    const std::string value = (std::string("URI:DNS:") + host).substr(0, 255);
    const std::string uri = value.substr(4);

    GeneralNamesPtr names(GENERAL_NAMES_new());
    GeneralNamePtr name(GENERAL_NAME_new());
    Asn1Ia5StringPtr text(ASN1_IA5STRING_new());
    if (!names || !name || !text || !ASN1_STRING_set(text.get(), uri.data(), static_cast<int>(uri.size())))
        return;
    GENERAL_NAME_set0_value(name.get(), GEN_URI, text.release());
    if (!sk_GENERAL_NAME_push(names.get(), name.get())) return;
    name.release();  // now owned by names
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND);
}

// Lines on the error channel, the status on the output channel, the status returned.
int genFailed(mkcert_info &info, const char *what, int code) {
    if (info.bio_err) BIO_printf(info.bio_err.get(), "%s", what);
    if (info.outbio) BIO_printf(info.outbio.get(), "mkcert failed - %d.\n", code);
    return code;
}

int makeCertificate(mkcert_info &info) {
    info.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!info.pkey) return genFailed(info, "Error generating the ECC key.Error getting ssl key.", 89);
    BIO_printf(info.outbio.get(), "ECC Key size: %d bit\n", EVP_PKEY_get_bits(info.pkey.get()));
    BIO_printf(info.outbio.get(), "ECC Key type: %s\n", "P-256");

    constexpr int kObjectFailed = 90;
    info.x.reset(X509_new());
    X509 *x = info.x.get();
    if (!x || !X509_set_version(x, 2))
        return genFailed(info, "Error generating X509 certificate.", kObjectFailed);

    BignumPtr bn(BN_new());
    if (!bn) return genFailed(info, "Error allocating random serial number.", 140);
    if (!BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
        return genFailed(info, "Error generating random serial number.", 141);
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!serial) return genFailed(info, "Error allocating serial number.", 142);

    // These fail only when memory runs out: the certificate object cannot be built.
    if (!X509_set_serialNumber(x, serial.get()) || !X509_gmtime_adj(X509_getm_notBefore(x), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(x), kValiditySeconds) || !X509_set_pubkey(x, info.pkey.get()))
        return genFailed(info, "Error generating X509 certificate.", kObjectFailed);

    X509_NAME *subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(thiscn_hostname), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(kOrganization), -1, -1, 0);
    if (!X509_set_issuer_name(x, subject))
        return genFailed(info, "Error generating X509 certificate.", kObjectFailed);

    mkcert_add_ext(x, OBJ_txt2nid("subjectKeyIdentifier"), "hash");
    mkcert_add_ext(x, OBJ_txt2nid("authorityKeyIdentifier"), "keyid, issuer:always");
    mkcert_add_ext(x, OBJ_txt2nid("basicConstraints"), "critical, CA:TRUE, pathlen:0");
    mkcert_add_ext(
        x, OBJ_txt2nid("keyUsage"),
        "critical, nonRepudiation, digitalSignature, keyEncipherment, dataEncipherment, keyCertSign");
    mkcert_add_ext(x, OBJ_txt2nid("extendedKeyUsage"), "critical, serverAuth, clientAuth");
    addAltName(x, thiscn_hostname);

    if (X509_sign(x, info.pkey.get(), EVP_sha256()) <= 0) return genFailed(info, "Error SAH256 signing.", 92);
    return 0;
}

}  // namespace

int mkcert_add_ext(X509 *cert, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const X509ExtensionPtr ex(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ex) {
        ERR_clear_error();
        return 0;
    }
    return X509_add_ext(cert, ex.get(), -1);
}

bool mkcert_write_to_disk(mkcert_info *stuff) {
    const std::string dir = std::string(pmi.install_dir) + "/runtime/keys/";
    const std::string keyPath = dir + "qvopriv.pem";
    const std::string certPath = dir + "qvocert.pem";
    BIO *out = stuff->outbio.get();

    const auto fail = [&](const char *format, const std::string &path, int e) {
        BIO_printf(out, format, path.c_str(), e);
        stuff->err = e != 0 ? e : EIO;
        return false;
    };

    // Both files are written beside their final names and put in place only when
    // both are complete, so a failure leaves the previous pair as it was.
    ReplacementFile key(keyPath, 0600);
    if (!key.open()) return fail("failed to open file - %s. %d.\n", keyPath, key.error());
    if (!PEM_write_PrivateKey(key.stream(), stuff->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return fail("Unable to write private key to disk - %s. %d.\n", keyPath, errno);
    if (!key.finish()) return fail("Unable to write private key to disk - %s. %d.\n", keyPath, key.error());

    ReplacementFile cert(certPath, ReplacementFile::defaultMode());
    if (!cert.open()) return fail("Unable to open certificate - %s. %d.\n", certPath, cert.error());
    if (!PEM_write_X509(cert.stream(), stuff->x.get()))
        return fail("Unable to write certificate to disk - %s. %d.\n", certPath, errno);
    if (!cert.finish())
        return fail("Unable to write certificate to disk - %s. %d.\n", certPath, cert.error());

    if (!key.commit()) return fail("Unable to write private key to disk - %s. %d.\n", keyPath, key.error());
    if (!cert.commit())
        return fail("Unable to write certificate to disk - %s. %d.\n", certPath, cert.error());
    return true;
}

int mkcert_makecert() {
    initCrypto();
    mkcert_info info;
    info.outbio.reset(BIO_new_fp(stdout, BIO_NOCLOSE));
    info.bio_err.reset(BIO_new_fp(stderr, BIO_NOCLOSE));

    int rc = makeCertificate(info);
    if (rc == 0) {
        if (mkcert_write_to_disk(&info)) {
            BIO_printf(info.outbio.get(), "Successfully created certificate.");
        } else {
            BIO_printf(info.outbio.get(), "failed to write to disk - %d.\n", info.err);
            rc = info.err;
        }
    }
    if (info.outbio) (void)BIO_flush(info.outbio.get());
    return rc;
}
