#pragma once
// A release key for tests: signs manifests as compact ES256 tokens and gives its key set.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rilasci {

std::string base64url(std::string_view byte);

class ChiaveRilasci {
public:
    // A new P-256 key, or the one in a PEM file.
    explicit ChiaveRilasci(std::string kid);
    static ChiaveRilasci da_pem(const std::string& pem, std::string kid);
    ~ChiaveRilasci();
    ChiaveRilasci(ChiaveRilasci&&) noexcept;

    const std::string& kid() const { return kid_; }
    // {"keys":[{"kty":"EC","crv":"P-256","kid":...,"x":...,"y":...}]}
    std::string jwks() const;
    // The 64-byte r||s ES256 signature of the text.
    std::string firma_grezza(std::string_view testo) const;
    // header.payload.signature with the two JSON texts as given.
    std::string token(std::string_view intestazione, std::string_view carico) const;
    // A standard header (ES256, tolva-release+jwt, this kid) and the payload.
    std::string token(const nlohmann::json& carico) const;

private:
    ChiaveRilasci(std::string kid, void* chiave);
    std::string kid_;
    void* chiave_ = nullptr;  // EVP_PKEY
};

// A manifest payload: version, channel, iat, one package entry.
nlohmann::json carico_manifest(std::string_view versione, std::string_view canale, std::uint64_t iat, std::string_view url,
                               std::string_view sha256, std::uint64_t size, unsigned rollout = 100);

// The double's answer for a manifest: {"manifest": token}.
std::string risposta_manifest(std::string_view token);

std::string sha256_esadecimale(std::string_view byte);

}  // namespace rilasci
