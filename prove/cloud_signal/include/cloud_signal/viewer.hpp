#pragma once
// What the cloud and a technician's viewer bring to a session, for tests: P-256 keys, the cloud's
// key set and the permits it signs, the DTLS bindings of both sides and the six-digit code, all
// computed here with OpenSSL, apart from the code under test.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloud_signal {

// A P-256 key pair.
class ChiaveP256 {
public:
    ChiaveP256();
    ~ChiaveP256();
    ChiaveP256(ChiaveP256&&) noexcept;
    ChiaveP256& operator=(ChiaveP256&&) noexcept;

    // Standard base64 of the SubjectPublicKeyInfo DER (a permit's ckey).
    std::string spki_base64() const;
    std::string pem_pubblica() const;
    // {"kty":"EC","crv":"P-256","x":...,"y":...,"kid":kid}
    nlohmann::json jwk(const std::string& kid) const;
    // SHA-256 + ECDSA, 64 bytes r then s.
    std::vector<unsigned char> firma(const std::string& messaggio) const;

private:
    struct Dati;
    std::unique_ptr<Dati> d_;
};

std::string base64(const std::vector<unsigned char>& d);
std::string base64url(const std::string& d);

// The cloud's permit issuer: one key with its kid.
class EmittentePermessi {
public:
    explicit EmittentePermessi(std::string kid = "chiave-cloud-1");
    const std::string& kid() const { return kid_; }
    // {"keys":[jwk]}, as the API's GET /jwks serves it.
    std::string jwks() const;
    // A compact ES256 token with typ "tolva-permit+jwt" over the given payload.
    std::string firma(const nlohmann::json& payload) const;

private:
    std::string kid_;
    ChiaveP256 chiave_;
};

// The usual claims of a permit for a device and a session, valid for ten minutes from now.
nlohmann::json claim_permesso(const std::string& device_id, const std::string& sid, const std::string& ckey_base64,
                              const std::string& modo = "consent",
                              std::vector<std::string> diritti = {"control", "view", "clipboard"});

// "tolva-dtls-v1" + sid + role + fingerprint.
std::string messaggio_legame(const std::string& sid, const std::string& ruolo, const std::string& fingerprint);
// HKDF-SHA256 of the two fingerprints, sorted and joined by "|", info "tolva-sas-v1": six digits.
std::string codice_di_sicurezza(std::string a, std::string b);
// A random SHA-256 fingerprint in canonical form.
std::string fingerprint_casuale();
// The SHA-256 fingerprint of an SDP's first fingerprint attribute, upper-cased; nothing without.
std::optional<std::string> fingerprint_di(const std::string& sdp);
// Checks a 64-byte r||s signature (standard base64) against a SubjectPublicKeyInfo PEM.
bool verifica_p256(const std::string& pem, const std::string& messaggio, const std::string& firma_base64);

}  // namespace cloud_signal
