#pragma once
// The link's signers: the interface both keys implement, and the throw-away identity of an
// on-call assistance, which signs with a deterministic nonce (RFC 6979).
#include <memory>
#include <span>
#include <string>

#include <comune/errore.hpp>

#include <cloud_link/cripto.hpp>

namespace cloud_link {

// Signs message bytes: SHA-256, then ECDSA P-256, 64 bytes r then s.
class Firmatario {
public:
    virtual ~Firmatario() = default;
    virtual comune::Risultato<cripto::Firma64> firma(std::span<const cripto::Byte> messaggio) = 0;
};

}  // namespace cloud_link

namespace cloud_link::chiave {

// A P-256 key that lives in memory for one assistance; never written anywhere. The private
// scalar is overwritten when the last handle goes.
class IdentitaEffimera {
public:
    ~IdentitaEffimera();
    IdentitaEffimera(const IdentitaEffimera&) = delete;
    IdentitaEffimera& operator=(const IdentitaEffimera&) = delete;

    // SubjectPublicKeyInfo PEM of the public key.
    const std::string& pem_pubblica() const { return pem_; }
    const cripto::ChiavePubblica& pubblica() const { return pubblica_; }
    // Deterministic ECDSA P-256 over SHA-256; cannot fail. Safe from any thread.
    cripto::Firma64 firma(std::span<const cripto::Byte> messaggio) const;

    // For tests of the signer: an identity from a known scalar (1..n-1), else nothing.
    static std::shared_ptr<IdentitaEffimera> da_scalare(const cripto::Byte32& d);

private:
    struct Scalare;
    IdentitaEffimera(std::unique_ptr<Scalare> d, cripto::ChiavePubblica pub, std::string pem);
    friend comune::Risultato<std::shared_ptr<IdentitaEffimera>> identita_effimera();

    std::unique_ptr<Scalare> d_;
    cripto::ChiavePubblica pubblica_;
    std::string pem_;
};

// A fresh identity, its scalar drawn uniformly from 1..n-1 from the system's random source.
comune::Risultato<std::shared_ptr<IdentitaEffimera>> identita_effimera();

// The ephemeral key as the link's signer; shares the identity with the assistance record.
class FirmatarioEffimero final : public Firmatario {
public:
    explicit FirmatarioEffimero(std::shared_ptr<const IdentitaEffimera> identita) : identita_(std::move(identita)) {}
    comune::Risultato<cripto::Firma64> firma(std::span<const cripto::Byte> messaggio) override {
        return identita_->firma(messaggio);
    }

private:
    std::shared_ptr<const IdentitaEffimera> identita_;
};

}  // namespace cloud_link::chiave
