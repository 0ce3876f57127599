/*
 * Creates and holds a throwaway P-256 signing identity and signs messages deterministically with
 * it. identita_effimera draws a random scalar from the private generator, and da_scalare accepts a
 * caller's scalar; both accept only scalars in [1, n-1]. Both then derive the public point, build
 * a public key and a PEM SPKI from its coordinates, and keep the scalar in a Scalare that wipes it
 * on destruction. firma derives its nonce from the scalar and message hash with HMAC-SHA256 and
 * returns r then s as 64 big-endian bytes. Each call builds and frees its own OpenSSL context and
 * group.
 */
#include <cloud_link/chiave.hpp>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <vector>

namespace cloud_link::chiave {

namespace {

using cripto::Byte;
using cripto::Byte32;

struct Contesto {
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* gruppo = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ~Contesto() {
        EC_GROUP_free(gruppo);
        BN_CTX_free(ctx);
    }
    const BIGNUM* ordine() const { return EC_GROUP_get0_order(gruppo); }
};

// Owns one BIGNUM, cannot be copied, and clears it when freed; the span constructor reads
// big-endian bytes.
struct Bn {
    BIGNUM* p = BN_new();
    Bn() = default;
    explicit Bn(std::span<const Byte> be) : p(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)) {}
    ~Bn() { BN_clear_free(p); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    operator BIGNUM*() const { return p; }
};

// Left-pads to 32 big-endian bytes, so a value of 1 becomes 31 zero bytes followed by 0x01.
Byte32 in_byte(const BIGNUM* v) {
    Byte32 out{};
    BN_bn2binpad(v, out.data(), 32);
    return out;
}

// Hashes the parts joined in order, then wipes the joined buffer because callers pass the private
// scalar in it.
Byte32 hmac(const Byte32& chiave, std::initializer_list<std::span<const Byte>> parti) {
    std::vector<Byte> dati;
    for (auto p : parti) dati.insert(dati.end(), p.begin(), p.end());
    Byte32 out{};
    unsigned int n = 0;
    HMAC(EVP_sha256(), chiave.data(), 32, dati.data(), dati.size(), out.data(), &n);
    OPENSSL_cleanse(dati.data(), dati.size());
    return out;
}

// The public point d·G as its two coordinates.
std::pair<Byte32, Byte32> punto_pubblico(const Contesto& c, const BIGNUM* d) {
    EC_POINT* q = EC_POINT_new(c.gruppo);
    EC_POINT_mul(c.gruppo, q, d, nullptr, nullptr, c.ctx);
    Bn x, y;
    EC_POINT_get_affine_coordinates(c.gruppo, q, x, y, c.ctx);
    EC_POINT_free(q);
    return {in_byte(x), in_byte(y)};
}

}  // namespace

struct IdentitaEffimera::Scalare {
    Byte32 d{};
    // Zeroes the private scalar whenever the identity is destroyed.
    ~Scalare() { OPENSSL_cleanse(d.data(), d.size()); }
};

IdentitaEffimera::IdentitaEffimera(std::unique_ptr<Scalare> d, cripto::ChiavePubblica pub, std::string pem)
    : d_(std::move(d)), pubblica_(std::move(pub)), pem_(std::move(pem)) {}

IdentitaEffimera::~IdentitaEffimera() = default;

// RFC 6979 section 3.2 with SHA-256 and qlen = hlen = 256, then the ECDSA equations.
cripto::Firma64 IdentitaEffimera::firma(std::span<const Byte> messaggio) const {
    Contesto c;
    const BIGNUM* n = c.ordine();
    const Byte32 h1 = cripto::sha256(messaggio);
    Bn e(h1);  // bits2int(h1); qlen = 256 so no shift
    // Reducing the hash mod n gives both e for the signature equation and the octets fed to the
    // nonce HMACs.
    BN_nnmod(e, e, n, c.ctx);
    const Byte32 h1o = in_byte(e);  // bits2octets(h1)
    Bn x(d_->d);
    BN_set_flags(x, BN_FLG_CONSTTIME);

    Byte32 v, k;
    v.fill(0x01);
    k.fill(0x00);
    const Byte zero[1] = {0x00}, uno[1] = {0x01};
    // K and V are seeded twice from the scalar and reduced hash, with separator 0x00 and then
    // 0x01, before any candidate is drawn.
    k = hmac(k, {v, zero, d_->d, h1o});
    v = hmac(k, {v});
    k = hmac(k, {v, uno, d_->d, h1o});
    v = hmac(k, {v});

    cripto::Firma64 firma{};
    for (;;) {
        v = hmac(k, {v});
        Bn kn(v);
        BN_set_flags(kn, BN_FLG_CONSTTIME);
        // Only a candidate in [1, n-1] is used; otherwise K and V are reseeded with 0x00 and the
        // loop draws again.
        if (!BN_is_zero(kn) && BN_cmp(kn, n) < 0) {
            EC_POINT* r_punto = EC_POINT_new(c.gruppo);
            EC_POINT_mul(c.gruppo, r_punto, kn, nullptr, nullptr, c.ctx);
            Bn rx, r, s, kinv, t;
            EC_POINT_get_affine_coordinates(c.gruppo, r_punto, rx, nullptr, c.ctx);
            EC_POINT_free(r_punto);
            // r is the x coordinate of k·G mod n, and s = k⁻¹·(e + r·d) mod n.
            BN_nnmod(r, rx, n, c.ctx);
            BN_mod_inverse(kinv, kn, n, c.ctx);
            BN_mod_mul(t, r, x, n, c.ctx);
            BN_mod_add(t, t, e, n, c.ctx);
            BN_mod_mul(s, kinv, t, n, c.ctx);
            // A zero r or s also forces a fresh candidate through the reseed below.
            if (!BN_is_zero(r) && !BN_is_zero(s)) {
                const Byte32 rb = in_byte(r), sb = in_byte(s);
                std::copy(rb.begin(), rb.end(), firma.begin());
                std::copy(sb.begin(), sb.end(), firma.begin() + 32);
                break;
            }
        }
        k = hmac(k, {v, zero});
        v = hmac(k, {v});
    }
    // Wipes the nonce state, since K and V can reproduce the nonce.
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(v.data(), v.size());
    return firma;
}

std::shared_ptr<IdentitaEffimera> IdentitaEffimera::da_scalare(const Byte32& d) {
    Contesto c;
    Bn dn(d);
    // A zero scalar or one not below the order yields nullptr instead of an identity.
    if (BN_is_zero(dn) || BN_cmp(dn, c.ordine()) >= 0) return nullptr;
    const auto [x, y] = punto_pubblico(c, dn);
    auto pub = cripto::ChiavePubblica::da_coordinate(x, y);
    if (!pub) return nullptr;
    auto s = std::make_unique<Scalare>();
    s->d = d;
    std::string pem = cripto::pem_spki(cripto::spki_p256(x, y));
    return std::shared_ptr<IdentitaEffimera>(new IdentitaEffimera(std::move(s), std::move(*pub), std::move(pem)));
}

comune::Risultato<std::shared_ptr<IdentitaEffimera>> identita_effimera() {
    Contesto c;
    auto s = std::make_unique<IdentitaEffimera::Scalare>();
    for (;;) {
        // Random bytes are redrawn until they fall in [1, n-1]; a generator failure ends the call
        // with an error.
        if (RAND_priv_bytes(s->d.data(), 32) != 1)
            return comune::fallisce("il generatore casuale del sistema non risponde: " + cripto::errore_openssl());
        Bn dn(s->d);
        if (!BN_is_zero(dn) && BN_cmp(dn, c.ordine()) < 0) break;
    }
    Bn dn(s->d);
    const auto [x, y] = punto_pubblico(c, dn);
    auto pub = cripto::ChiavePubblica::da_coordinate(x, y);
    if (!pub) return comune::fallisce("la chiave pubblica effimera non si codifica: " + cripto::errore_openssl());
    std::string pem = cripto::pem_spki(cripto::spki_p256(x, y));
    return std::shared_ptr<IdentitaEffimera>(new IdentitaEffimera(std::move(s), std::move(*pub), std::move(pem)));
}

}  // namespace cloud_link::chiave
