#pragma once
// The PC's machine key: a persisted ECDSA P-256 key in the key storage, TPM first and the software
// provider as fallback. The private key never leaves its provider: we ask it to sign digests and to
// export the public point.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>
#include <piattaforma/chiavi.hpp>

namespace identita_win {

using comune::Errore;
using comune::Risultato;

inline constexpr std::string_view NOME_CHIAVE_DISPOSITIVO = "TolvaDarevuvDeviceV1";
inline constexpr std::string_view PROVIDER_TPM = piattaforma::chiavi::MS_PLATFORM_CRYPTO_PROVIDER;
inline constexpr std::string_view PROVIDER_SOFTWARE = piattaforma::chiavi::MS_KEY_STORAGE_PROVIDER;

// One candidate holder of the key.
struct Custode {
    std::string_view provider;
    bool chiave_di_macchina = true;
};

// The candidates every caller uses, in this order.
inline constexpr std::array<Custode, 2> CUSTODI = {Custode{PROVIDER_TPM, true}, Custode{PROVIDER_SOFTWARE, true}};

// Where the key lives, written "tpm" or "software".
enum class Custodia { Tpm, Software };
std::string_view testo_custodia(Custodia c);
// Only the two exact texts.
Risultato<Custodia> custodia_da_testo(std::string_view testo);
// "tpm" only for the platform provider's exact name.
Custodia custodia_di(std::string_view provider);

// An open persisted key. One owner; dropping it frees the key handle, then the provider handle.
class ChiaveMacchina {
public:
    ChiaveMacchina(std::string provider, piattaforma::chiavi::Maniglia maniglia_provider,
                   piattaforma::chiavi::Maniglia maniglia_chiave);
    ChiaveMacchina(ChiaveMacchina&& altra) noexcept;
    ChiaveMacchina& operator=(ChiaveMacchina&& altra) noexcept;
    ChiaveMacchina(const ChiaveMacchina&) = delete;
    ChiaveMacchina& operator=(const ChiaveMacchina&) = delete;
    ~ChiaveMacchina();

    const std::string& provider() const { return provider_; }
    piattaforma::chiavi::Maniglia maniglia() const { return chiave_; }

private:
    friend void chiudi_maniglie(ChiaveMacchina& c) noexcept;
    std::string provider_;
    piattaforma::chiavi::Maniglia provider_maniglia_ = 0;
    piattaforma::chiavi::Maniglia chiave_ = 0;
};

// What custody gives back.
struct ChiaveCustodita {
    ChiaveMacchina chiave;
    bool software = false;
    // Why an earlier candidate could not hold the key (the first failure only).
    std::optional<std::string> motivo;
};

using Firma = std::array<std::uint8_t, 64>;

struct PuntoPubblico {
    std::array<std::uint8_t, 32> x;
    std::array<std::uint8_t, 32> y;
};

namespace chiave {

Risultato<piattaforma::chiavi::Maniglia> apri_custode(const Custode& custode);
// Opens an existing key; never creates.
Risultato<ChiaveMacchina> apri(std::string_view nome, const Custode& custode);
// Opens the key, or creates and finalizes it when the opening fails for any reason.
Risultato<ChiaveMacchina> apri_o_crea(std::string_view nome, const Custode& custode);
// Tries the candidates in order; a WARN "custode non disponibile" for each that fails.
Risultato<ChiaveCustodita> custodisci(std::string_view nome, std::span<const Custode> custodi);
// SHA-256 of the message here, then ECDSA P-256 in the provider: 64 bytes, r then s.
Risultato<Firma> firma(const ChiaveMacchina& chiave, std::span<const std::uint8_t> messaggio);
Risultato<Firma> firma(const ChiaveMacchina& chiave, std::string_view messaggio);
Risultato<PuntoPubblico> esporta_punto(const ChiaveMacchina& chiave);
// Releases the handles now; failures are ignored.
void chiudi(ChiaveMacchina chiave);

}  // namespace chiave

namespace chiave_pubblica {

// SubjectPublicKeyInfo DER of a P-256 point: the fixed 27-byte header, X, Y.
std::array<std::uint8_t, 91> spki_p256(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y);
// The 178-character PEM text of that DER ("-----BEGIN PUBLIC KEY-----\n" ... "\n").
std::string spki_pem(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y);
Risultato<std::string> pem_pubblica(const ChiaveMacchina& chiave);

}  // namespace chiave_pubblica

// Standard base64 with padding (88 characters for a signature).
std::string base64(std::span<const std::uint8_t> dati);

}  // namespace identita_win
