#include <cloud_api/certificati.hpp>

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cloud_api {

namespace {

// Deleter for unique_ptr, with one overload per OpenSSL type, so each holder frees its object with
// the matching call.
struct Libera {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* c) const { X509_free(c); }
    void operator()(BIO* b) const { BIO_free(b); }
};

void richiedi(bool ok, const char* cosa) {
    if (!ok) throw std::runtime_error(std::string("certificati di prova: ") + cosa);
}

// The memory BIO's data is not NUL-terminated, so the returned length sets how much is copied.
std::string testo_di(BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<std::size_t>(n));
}

// The context names the issuer, which keyid:always needs to find the issuer's subject key
// identifier; nodb means no configuration database is consulted.
void estensione(X509* c, X509* emittente, int nid, const char* valore) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, emittente, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valore);
    richiedi(e != nullptr, "estensione");
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
}

// A null emittente makes the certificate self-signed: its own subject becomes the issuer and it is
// signed with chiave_emittente.
std::unique_ptr<X509, Libera> certificato(const char* nome, EVP_PKEY* chiave, X509* emittente, EVP_PKEY* chiave_emittente,
                                          bool autorita) {
    std::unique_ptr<X509, Libera> c(X509_new());
    // Versions count from zero, so 2 means an X.509 v3 certificate, which the extensions require.
    X509_set_version(c.get(), 2);
    unsigned char seriale[8];
    RAND_bytes(seriale, sizeof seriale);
    // Clearing the top bit keeps the 8-byte serial below 2^63, so it stays positive and needs no
    // extra leading zero in DER.
    seriale[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(seriale, sizeof seriale, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // Valid from one hour ago to seven days (604800 seconds) ahead, so small clock differences do
    // not reject it.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
    X509_set_pubkey(c.get(), chiave);
    X509_NAME* soggetto = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(soggetto, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(nome), -1, -1, 0);
    X509* firmatario = emittente ? emittente : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(firmatario));
    if (autorita) {
        estensione(c.get(), firmatario, NID_basic_constraints, "critical,CA:TRUE");
        estensione(c.get(), firmatario, NID_key_usage, "critical,keyCertSign,cRLSign");
        estensione(c.get(), firmatario, NID_subject_key_identifier, "hash");
    } else {
        estensione(c.get(), firmatario, NID_basic_constraints, "critical,CA:FALSE");
        estensione(c.get(), firmatario, NID_key_usage, "critical,digitalSignature");
        estensione(c.get(), firmatario, NID_ext_key_usage, "serverAuth");
        estensione(c.get(), firmatario, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // keyid:always requires the issuer to carry a subject key identifier, which the authority
        // gets from "hash"; the authority must therefore be built first.
        estensione(c.get(), firmatario, NID_authority_key_identifier, "keyid:always");
    }
    // For the authority, chiave_emittente is its own key; for the server it is the authority's.
    richiedi(X509_sign(c.get(), chiave_emittente, EVP_sha256()) > 0, "firma");
    return c;
}

}  // namespace

CertificatiDiProva CertificatiDiProva::nuovi() {
    // EVP_EC_gen returns null on failure, checked together with the other key on the next line.
    std::unique_ptr<EVP_PKEY, Libera> chiave_ca(EVP_EC_gen("P-256"));
    std::unique_ptr<EVP_PKEY, Libera> chiave_server(EVP_EC_gen("P-256"));
    richiedi(chiave_ca && chiave_server, "chiavi");
    auto ca = certificato("CA di prova Tolva", chiave_ca.get(), nullptr, chiave_ca.get(), true);
    auto server = certificato("127.0.0.1", chiave_server.get(), ca.get(), chiave_ca.get(), false);

    CertificatiDiProva out;
    std::unique_ptr<BIO, Libera> b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), ca.get());
    out.ca_pem = testo_di(b.get());
    // A fresh BIO for each object, so each PEM string holds exactly one item.
    b.reset(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), server.get());
    out.server_pem = testo_di(b.get());
    b.reset(BIO_new(BIO_s_mem()));
    // The private key is written unencrypted (no cipher, no passphrase).
    PEM_write_bio_PrivateKey(b.get(), chiave_server.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.chiave_server_pem = testo_di(b.get());
    return out;
}

}  // namespace cloud_api
