/*
 * Bridges the Windows machine identity into the link's own types. carica_identita_di_macchina
 * loads it from a folder and maps each outcome onto its collegamento counterpart: no identity, an
 * error, or a loaded identity whose key is wrapped in a signer that signs inside the key storage.
 * The two-argument avvia passes this loader to the general one.
 */
#include <cloud_link/identita_macchina.hpp>

#include <identita_win/chiave.hpp>
#include <identita_win/identita.hpp>

namespace cloud_link::collegamento {

namespace {

// The persisted key signs inside the key storage.
class FirmatarioMacchina final : public Firmatario {
public:
    explicit FirmatarioMacchina(identita_win::ChiaveMacchina chiave) : chiave_(std::move(chiave)) {}
    comune::Risultato<cripto::Firma64> firma(std::span<const cripto::Byte> messaggio) override {
        return identita_win::chiave::firma(chiave_, messaggio);
    }

private:
    identita_win::ChiaveMacchina chiave_;
};

}  // namespace

EsitoIdentita carica_identita_di_macchina(const std::filesystem::path& cartella, bool chiave_di_macchina) {
    auto esito = identita_win::identita::carica_identita(cartella, chiave_di_macchina);
    if (std::holds_alternative<identita_win::NessunaIdentita>(esito)) return SenzaIdentita{};
    if (auto* e = std::get_if<identita_win::ErroreIdentita>(&esito)) {
        // Every error kind other than Manomessa becomes ChiaveNonApribile.
        const auto tipo = e->tipo == identita_win::ErroreIdentita::Tipo::Manomessa ? ErroreIdentita::Tipo::Manomessa
                                                                                    : ErroreIdentita::Tipo::ChiaveNonApribile;
        return ErroreIdentita{tipo, std::move(e->errore)};
    }
    auto& pronta = std::get<identita_win::IdentitaCaricata>(esito);
    // The provider name is read before the key is moved into the signer.
    std::string custode = pronta.chiave.provider();
    return IdentitaCaricata{std::move(pronta.device_id),
                            std::make_unique<FirmatarioMacchina>(std::move(pronta.chiave)), std::move(custode)};
}

Collegamento avvia(boost::asio::any_io_executor ex, ConfigurazioneCollegamento config) {
    return avvia(std::move(ex), std::move(config), carica_identita_di_macchina);
}

}  // namespace cloud_link::collegamento
