#include <cloud_signal/autorita.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace cloud_signal {

namespace {

// Runs the given writer on a fresh memory BIO and copies out its contents by length, since the
// data has no terminator.
std::string pem_di(auto scrivi) {
    BIO* b = BIO_new(BIO_s_mem());
    scrivi(b);
    char* dati = nullptr;
    const long n = BIO_get_mem_data(b, &dati);
    std::string s(dati, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

void estensione(X509* cert, X509* emittente, int nid, const char* valore) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, emittente, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valore);
    if (!e) throw std::runtime_error("estensione X509 rifiutata");
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
}

// A null emittente selects the authority branch: self-issued, CA:TRUE, certificate signing only.
X509* certificato(EVP_PKEY* chiave, const char* nome, long seriale, X509* emittente, EVP_PKEY* chiave_emittente) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), seriale);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 7);
    X509_set_pubkey(c, chiave);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(nome), -1, -1, 0);
    // Without an issuer, the subject name is reused as the issuer name, which makes the
    // certificate self-issued.
    X509_set_issuer_name(c, emittente ? X509_get_subject_name(emittente) : n);
    X509* firmatario = emittente ? emittente : c;
    if (emittente) {
        estensione(c, firmatario, NID_basic_constraints, "critical,CA:FALSE");
        estensione(c, firmatario, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        estensione(c, firmatario, NID_ext_key_usage, "serverAuth");
    } else {
        estensione(c, firmatario, NID_basic_constraints, "critical,CA:TRUE");
        estensione(c, firmatario, NID_key_usage, "critical,keyCertSign,cRLSign");
        estensione(c, firmatario, NID_subject_key_identifier, "hash");
    }
    // Without an issuer key, the certificate is signed with its own key.
    X509_sign(c, chiave_emittente ? chiave_emittente : chiave, EVP_sha256());
    return c;
}

}  // namespace

AutoritaProva crea_autorita() {
    EVP_PKEY* chiave_ca = EVP_EC_gen("P-256");
    EVP_PKEY* chiave_server = EVP_EC_gen("P-256");
    if (!chiave_ca || !chiave_server) throw std::runtime_error("chiavi di prova non generate");
    // Fixed serials 1 and 2, so the two certificates differ within this authority.
    X509* ca = certificato(chiave_ca, "Autorita' di prova Tolva", 1, nullptr, nullptr);
    X509* server = certificato(chiave_server, "127.0.0.1", 2, ca, chiave_ca);
    AutoritaProva a{
        pem_di([&](BIO* b) { PEM_write_bio_X509(b, ca); }),
        pem_di([&](BIO* b) { PEM_write_bio_X509(b, server); }),
        pem_di([&](BIO* b) { PEM_write_bio_PrivateKey(b, chiave_server, nullptr, nullptr, 0, nullptr, nullptr); }),
    };
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(chiave_server);
    EVP_PKEY_free(chiave_ca);
    return a;
}

}  // namespace cloud_signal
