/*
 * Provides test-side P-256 cryptography for a signalling flow. A freshly generated key can be
 * exported as SPKI base64, PEM or a JWK, and it signs with ES256, returning the raw 64-byte r||s
 * form. EmittentePermessi wraps one such key to publish a one-key JWKS and sign compact JWTs with
 * it, so its tokens verify against the set it publishes. Free helpers build permit claims and the
 * DTLS binding message, derive a six-digit code from two strings, read or fabricate SHA-256
 * fingerprints, and check an r||s signature against a PEM public key.
 */
#include <cloud_signal/viewer.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace cloud_signal {

// Owns the EVP_PKEY; EVP_PKEY_free ignores null, so destroying a Dati whose key was never
// generated is harmless.
struct ChiaveP256::Dati {
    EVP_PKEY* k = nullptr;
    ~Dati() { EVP_PKEY_free(k); }
};

// Each object gets a new key pair; if generation fails the constructor throws and no object
// exists.
ChiaveP256::ChiaveP256() : d_(std::make_unique<Dati>()) {
    d_->k = EVP_EC_gen("P-256");
    if (!d_->k) throw std::runtime_error("chiave P-256 non generata");
}
ChiaveP256::~ChiaveP256() = default;
// A moved-from key has a null d_, so none of its methods may be called afterwards.
ChiaveP256::ChiaveP256(ChiaveP256&&) noexcept = default;
ChiaveP256& ChiaveP256::operator=(ChiaveP256&&) noexcept = default;

std::string base64(const std::vector<unsigned char>& d) {
    // Four output characters per started group of three bytes, e.g. 5 bytes give 4*((5+2)/3) = 8
    // characters, padding included.
    std::string out(4 * ((d.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d.data(), static_cast<int>(d.size()));
    return out;
}

// Converts standard base64 to the unpadded URL alphabet used in JWTs, e.g. "ab" encodes to "YWI="
// and becomes "YWI".
std::string base64url(const std::string& d) {
    std::string s = base64(std::vector<unsigned char>(d.begin(), d.end()));
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

namespace {

// EVP_DecodeBlock counts padding as zero bytes, so its length is always a multiple of three; the
// trailing '=' count is subtracted, e.g. "YWI=" decodes to 3 bytes, trimmed to 2. Invalid input
// yields an empty vector.
std::vector<unsigned char> da_base64(const std::string& s) {
    std::vector<unsigned char> out(s.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    if (s.ends_with("==")) len -= 2;
    else if (s.ends_with("=")) len -= 1;
    out.resize(len);
    return out;
}

// DER SubjectPublicKeyInfo; i2d_PUBKEY allocates the buffer, which is copied and then released
// with OPENSSL_free.
std::vector<unsigned char> spki(EVP_PKEY* k) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(k, &der);
    std::vector<unsigned char> v(der, der + n);
    OPENSSL_free(der);
    return v;
}

std::string testo(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

std::string ChiaveP256::spki_base64() const { return base64(spki(d_->k)); }

// The PEM text is written to a memory BIO and copied out before the BIO, which owns that memory,
// is freed.
std::string ChiaveP256::pem_pubblica() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, d_->k);
    char* dati = nullptr;
    const long n = BIO_get_mem_data(b, &dati);
    std::string s(dati, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

nlohmann::json ChiaveP256::jwk(const std::string& kid) const {
    // The uncompressed point closes the SubjectPublicKeyInfo: 0x04, x, y.
    const auto der = spki(d_->k);
    // x is the 32 bytes before the last 32, and y is the last 32.
    const std::string x(der.end() - 64, der.end() - 32), y(der.end() - 32, der.end());
    return {{"kty", "EC"}, {"crv", "P-256"}, {"x", base64url(x)}, {"y", base64url(y)}, {"kid", kid}};
}

// The first EVP_DigestSign call, with a null buffer, yields the maximum DER size, and the second
// sets n to the real length. The DER ECDSA-Sig is then unpacked, and r and s are left-padded to 32
// bytes each, as JWS ES256 requires.
std::vector<unsigned char> ChiaveP256::firma(const std::string& messaggio) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, d_->k);
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(messaggio.data()), messaggio.size());
    std::vector<unsigned char> der(n);
    EVP_DigestSign(md, der.data(), &n, reinterpret_cast<const unsigned char*>(messaggio.data()), messaggio.size());
    EVP_MD_CTX_free(md);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    std::vector<unsigned char> rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

EmittentePermessi::EmittentePermessi(std::string kid) : kid_(std::move(kid)) {}

std::string EmittentePermessi::jwks() const {
    return nlohmann::json{{"keys", nlohmann::json::array({chiave_.jwk(kid_)})}}.dump();
}

// The signature covers the ASCII text "header.payload", so the returned token is
// header.payload.signature, each part base64url-encoded.
std::string EmittentePermessi::firma(const nlohmann::json& payload) const {
    const nlohmann::json testa = {{"alg", "ES256"}, {"typ", "tolva-permit+jwt"}, {"kid", kid_}};
    const std::string ingresso = base64url(testa.dump()) + "." + base64url(payload.dump());
    return ingresso + "." + base64url(testo(chiave_.firma(ingresso)));
}

nlohmann::json claim_permesso(const std::string& device_id, const std::string& sid, const std::string& ckey_base64,
                              const std::string& modo, std::vector<std::string> diritti) {
    // The counter keeps jti distinct for permits made in the same second, e.g. "permesso-1000-1",
    // then "permesso-1000-2".
    static std::uint64_t progressivo = 0;
    // iat is in Unix seconds, and exp is 600 seconds later, e.g. iat 1000 gives exp 1600.
    const auto ora = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {{"iss", "tolva-cloud"},
            {"aud", device_id},
            {"sub", "tecnico-1"},
            {"tid", "studio-1"},
            {"sid", sid},
            {"cid", "client-1"},
            {"ckey", ckey_base64},
            {"rights", diritti},
            {"mode", modo},
            {"viewerName", "Tecnico di Prova"},
            {"orgName", "Studio di Prova"},
            {"iat", ora},
            {"exp", ora + 600},
            {"jti", fmt::format("permesso-{}-{}", ora, ++progressivo)}};
}

std::string messaggio_legame(const std::string& sid, const std::string& ruolo, const std::string& fingerprint) {
    // Plain concatenation with no separators between the fields.
    return "tolva-dtls-v1" + sid + ruolo + fingerprint;
}

std::string codice_di_sicurezza(std::string a, std::string b) {
    // Ordering the inputs makes the code symmetric, so both peers derive the same digits whichever
    // string they pass first.
    if (b < a) std::swap(a, b);
    const std::string ikm = a + "|" + b;
    unsigned char out[4] = {};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    char info[] = "tolva-sas-v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_derive(ctx, out, sizeof out, params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // The first four derived bytes are read big-endian and reduced modulo one million,
    // zero-padded, e.g. n = 42 gives "000042".
    const std::uint32_t n = (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) | (std::uint32_t{out[2]} << 8) | out[3];
    return fmt::format("{:06}", n % 1'000'000);
}

std::string fingerprint_casuale() {
    unsigned char b[32];
    RAND_bytes(b, sizeof b);
    std::string s;
    // 32 bytes as uppercase hex pairs joined by colons make 95 characters, 64 hex digits plus 31
    // colons.
    for (int i = 0; i < 32; ++i) s += fmt::format("{}{:02X}", i ? ":" : "", b[i]);
    return s;
}

std::optional<std::string> fingerprint_di(const std::string& sdp) {
    const std::string attributo = "a=fingerprint:sha-256 ";
    const auto p = sdp.find(attributo);
    if (p == std::string::npos) return std::nullopt;
    // 95 characters is the length of a colon-separated SHA-256 fingerprint. Uppercasing matches
    // the form fingerprint_casuale produces, and a shorter tail is returned as it is.
    std::string v = sdp.substr(p + attributo.size(), 95);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return v;
}

// Returns false unless the signature decodes to exactly 64 bytes and the PEM yields a key.
// Otherwise r||s is rebuilt into DER, because EVP_DigestVerify expects ECDSA signatures in DER.
bool verifica_p256(const std::string& pem, const std::string& messaggio, const std::string& firma_base64) {
    const auto firma = da_base64(firma_base64);
    if (firma.size() != 64) return false;
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!k) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(firma.data(), 32, nullptr), BN_bin2bn(firma.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<std::size_t>(n),
                                     reinterpret_cast<const unsigned char*>(messaggio.data()), messaggio.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    return ok;
}

}  // namespace cloud_signal
