#pragma once
// The small cryptographic tools the link needs, on OpenSSL: strict base64, SHA-256, P-256 public
// keys from their coordinates or their SubjectPublicKeyInfo, and ES256 signature checks.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace cloud_link::cripto {

using Byte = std::uint8_t;
using Byte32 = std::array<Byte, 32>;
using Firma64 = std::array<Byte, 64>;

// Standard base64 with "=" padding.
std::string base64(std::span<const Byte> dati);
// Standard base64: padding required and canonical, no trailing bits set.
comune::Risultato<std::vector<Byte>> da_base64(std::string_view testo);
// base64url without padding: "=" refused, no trailing bits set.
comune::Risultato<std::vector<Byte>> da_base64url(std::string_view testo);

Byte32 sha256(std::span<const Byte> dati);
inline std::span<const Byte> byte_di(std::string_view s) {
    return {reinterpret_cast<const Byte*>(s.data()), s.size()};
}

// The fixed head of a P-256 SubjectPublicKeyInfo: id-ecPublicKey, prime256v1, uncompressed point.
inline constexpr std::array<Byte, 27> TESTA_SPKI_P256 = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// The 91-byte DER SubjectPublicKeyInfo of the point (x, y); checks nothing.
std::array<Byte, 91> spki_p256(const Byte32& x, const Byte32& y);
// SubjectPublicKeyInfo DER as PEM: 64-character lines, a line feed after each.
std::string pem_spki(std::span<const Byte> der);

// A P-256 public key (shared, immutable).
class ChiavePubblica {
public:
    // Only a point on the curve makes a key.
    static std::optional<ChiavePubblica> da_coordinate(const Byte32& x, const Byte32& y);
    // Exactly the 91 bytes spki_p256 builds, for a point on the curve.
    static std::optional<ChiavePubblica> da_spki(std::span<const Byte> der);

    const Byte32& x() const { return x_; }
    const Byte32& y() const { return y_; }
    std::array<Byte, 91> spki() const { return spki_p256(x_, y_); }

    // ES256: SHA-256 of the message, then the r‖s signature, with r and s in 1..n-1.
    bool verifica(std::span<const Byte> messaggio, std::span<const Byte> firma) const;

    bool operator==(const ChiavePubblica& o) const { return x_ == o.x_ && y_ == o.y_; }

private:
    ChiavePubblica(Byte32 x, Byte32 y, std::shared_ptr<EVP_PKEY> k) : x_(x), y_(y), k_(std::move(k)) {}
    Byte32 x_{}, y_{};
    std::shared_ptr<EVP_PKEY> k_;
};

// r and s of a 64-byte signature both lie in 1..n-1 of the P-256 group order.
bool firma_nei_limiti(std::span<const Byte> firma);

// The OpenSSL error queue as one text (emptied).
std::string errore_openssl();

}  // namespace cloud_link::cripto
