/*
 * Produces signed test releases with OpenSSL. A P-256 key, generated or read from PEM, is held by
 * ChiaveRilasci as an opaque EVP_PKEY; the object owns it and frees it on destruction, and a move
 * leaves the source empty. token joins the base64url header and payload with a dot, signs that
 * text through firma_grezza and appends the base64url signature. firma_grezza turns OpenSSL's DER
 * ECDSA signature into the fixed 64-byte r||s form that ES256 uses, and jwks exports the public
 * point's x and y as 32-byte values. carico_manifest and risposta_manifest build the JSON that the
 * double serves.
 */
#include <rilasci/firma.hpp>

#include <array>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace rilasci {

namespace {

// Recovers the OpenSSL key from the opaque pointer that the header stores.
EVP_PKEY* k(void* p) { return static_cast<EVP_PKEY*>(p); }

void richiedi(bool ok, const char* cosa) {
    if (!ok) throw std::runtime_error(std::string("chiave dei rilasci di prova: ") + cosa);
}

// Left-pads the number with zeros to exactly 32 bytes, the size of a P-256 coordinate or of one
// signature half; a larger number throws instead of being truncated.
std::string bn32(const BIGNUM* n) {
    std::array<unsigned char, 32> b{};
    richiedi(BN_bn2binpad(n, b.data(), 32) == 32, "numero oltre 32 byte");
    return std::string(reinterpret_cast<const char*>(b.data()), 32);
}

}  // namespace

// Unpadded base64url. Each full 3-byte group becomes 4 characters, a trailing single byte gives 2
// characters and two bytes give 3, and no '=' is added. For example, 64 signature bytes give 21
// groups plus 1 byte, so 84 + 2 = 86 characters; 32 bytes give 40 + 3 = 43.
std::string base64url(std::string_view byte) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    const auto u = [&](std::size_t j) { return static_cast<unsigned char>(byte[j]); };
    // Testing i + 3 <= size keeps empty or short inputs from underflowing the bound.
    for (; i + 3 <= byte.size(); i += 3) {
        const unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    if (byte.size() - i == 1) {
        const unsigned v = u(i) << 16;
        out += {A[v >> 18], A[(v >> 12) & 63]};
    } else if (byte.size() - i == 2) {
        const unsigned v = (u(i) << 16) | (u(i + 1) << 8);
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63]};
    }
    return out;
}

// Lower-case hex of the SHA-256 digest, two characters per byte, so always 64 characters.
std::string sha256_esadecimale(std::string_view byte) {
    std::array<unsigned char, 32> h{};
    unsigned int n = 0;
    EVP_Digest(byte.data(), byte.size(), h.data(), &n, EVP_sha256(), nullptr);
    static constexpr char X[] = "0123456789abcdef";
    std::string t;
    for (unsigned char c : h) t += {X[c >> 4], X[c & 15]};
    return t;
}

ChiaveRilasci::ChiaveRilasci(std::string kid, void* chiave) : kid_(std::move(kid)), chiave_(chiave) {}

// EVP_EC_gen returns null on failure, and that throws here, so construction never leaves a null
// key.
ChiaveRilasci::ChiaveRilasci(std::string kid) : kid_(std::move(kid)) {
    chiave_ = EVP_EC_gen("P-256");
    richiedi(chiave_ != nullptr, "EVP_EC_gen");
}

// The memory BIO is freed before the check, so it is released whether or not parsing succeeded.
// Any private key type is accepted here; a non-EC key fails only later, when jwks asks for the EC
// coordinates.
ChiaveRilasci ChiaveRilasci::da_pem(const std::string& pem, std::string kid) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* p = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    richiedi(p != nullptr, "PEM non leggibile");
    return ChiaveRilasci(std::move(kid), p);
}

ChiaveRilasci::~ChiaveRilasci() {
    if (chiave_) EVP_PKEY_free(k(chiave_));
}

// Clearing the source's pointer means only one destructor frees the key.
ChiaveRilasci::ChiaveRilasci(ChiaveRilasci&& o) noexcept : kid_(std::move(o.kid_)), chiave_(o.chiave_) { o.chiave_ = nullptr; }

// Each coordinate is padded to 32 bytes, because one with leading zero bytes would otherwise come
// out shorter than the JWK form requires.
std::string ChiaveRilasci::jwks() const {
    BIGNUM *x = nullptr, *y = nullptr;
    richiedi(EVP_PKEY_get_bn_param(k(chiave_), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1, "x");
    richiedi(EVP_PKEY_get_bn_param(k(chiave_), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1, "y");
    const std::string bx = bn32(x), by = bn32(y);
    BN_free(x);
    BN_free(y);
    nlohmann::json j{{"keys", nlohmann::json::array({{{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid_}, {"x", base64url(bx)}, {"y", base64url(by)}}})}};
    return j.dump();
}

// Signing takes two calls. The first, with a null buffer, only reports the maximum DER size in n.
// The second writes the signature and sets n to its actual length, which can be smaller, so only n
// bytes are parsed afterwards.
std::string ChiaveRilasci::firma_grezza(std::string_view testo) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    richiedi(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k(chiave_)) == 1, "DigestSignInit");
    std::size_t n = 0;
    richiedi(EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(testo.data()), testo.size()) == 1, "DigestSign");
    std::string der(n, '\0');
    richiedi(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &n, reinterpret_cast<const unsigned char*>(testo.data()),
                            testo.size()) == 1,
             "DigestSign");
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // The DER sequence of r and s is decoded and each half is left-padded to 32 bytes, giving the
    // 64-byte JWS signature.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    richiedi(sig != nullptr, "firma DER");
    const std::string rs = bn32(ECDSA_SIG_get0_r(sig)) + bn32(ECDSA_SIG_get0_s(sig));
    ECDSA_SIG_free(sig);
    return rs;
}

std::string ChiaveRilasci::token(std::string_view intestazione, std::string_view carico) const {
    // The signed text is the two base64url parts with their dot, exactly as they appear in the
    // token, so the given header and payload bytes are signed as they are.
    const std::string firmato = base64url(intestazione) + "." + base64url(carico);
    return firmato + "." + base64url(firma_grezza(firmato));
}

std::string ChiaveRilasci::token(const nlohmann::json& carico) const {
    // nlohmann::json sorts object keys by default, so the header dumps as alg, kid, typ.
    const nlohmann::json testa{{"alg", "ES256"}, {"typ", "tolva-release+jwt"}, {"kid", kid_}};
    return token(testa.dump(), carico.dump());
}

nlohmann::json carico_manifest(std::string_view versione, std::string_view canale, std::uint64_t iat, std::string_view url,
                               std::string_view sha256, std::uint64_t size, unsigned rollout) {
    // The file entry's name is the version with .msi appended; for example, 1.2.3 gives 1.2.3.msi.
    return {{"iss", "tolva-rilasci"},
            {"iat", iat},
            {"channel", canale},
            {"version", versione},
            {"rolloutPercent", rollout},
            {"files", nlohmann::json::array({{{"name", std::string(versione) + ".msi"}, {"url", url}, {"sha256", sha256}, {"size", size}}})}};
}

std::string risposta_manifest(std::string_view token) { return nlohmann::json{{"manifest", token}}.dump(); }

}  // namespace rilasci
