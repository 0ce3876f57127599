/*
 * Turns a manifest-check failure, held as a variant of failure kinds, into a fixed
 * machine-readable code and an Italian message for people. `codice` maps the variant's position to
 * a text; `testo` formats each kind's own fields into its message.
 */
#include <aggiornamenti_core/errore_manifest.hpp>

#include <fmt/format.h>

#include <comune/visita.hpp>

namespace aggiornamenti_core {

// The codes must stay in the same order as the variant's alternatives, because the alternative's
// index picks the entry.
std::string_view ErroreManifest::codice() const {
    static constexpr std::string_view CODICI[] = {"busta_jwt",     "alg_non_ammesso",  "typ_non_ammesso", "kid_mancante",
                                                  "kid_sconosciuto", "firma_non_valida", "iss_non_ammesso", "iat_nel_futuro",
                                                  "iat_troppo_vecchio", "campo_mancante", "campo_storto",   "canale_diverso"};
    return CODICI[tipo.index()];
}

// `comune::Visita` joins the lambdas into one overload set, so each kind gets its own message with
// its fields filled in.
std::string ErroreManifest::testo() const {
    using E = ErroreManifest;
    return std::visit(
        comune::Visita{
            [](const E::BustaJwt& e) { return fmt::format("la busta del JWT non va bene: {}", e.dettaglio); },
            [](const E::AlgNonAmmesso& e) { return fmt::format("l'alg e' \"{}\" invece di ES256", e.alg); },
            [](const E::TypNonAmmesso& e) {
                // The message names both accepted typ values, the current one and the one used by
                // older manifests.
                return fmt::format("il typ e' \"{}\" invece di {} (o {}, per i manifest firmati prima)", e.typ, TYP_RILASCI, TYP_VECCHIO);
            },
            [](const E::KidMancante&) { return std::string("l'intestazione non ha il kid"); },
            [](const E::KidSconosciuto& e) {
                return fmt::format("il kid \"{}\" non e' fra le chiavi dei rilasci incorporate in questo binario", e.kid);
            },
            [](const E::FirmaNonValida&) { return std::string("la firma non torna"); },
            [](const E::IssNonAmmesso& e) { return fmt::format("l'iss e' \"{}\" invece di {}", e.iss, ISS_RILASCI); },
            [](const E::IatNelFuturo& e) { return fmt::format("l'iat e' {} s nel futuro, oltre i {} ammessi", e.secondi, IAT_FUTURO_MASSIMO_S); },
            [](const E::IatTroppoVecchio& e) { return fmt::format("l'iat e' di {} s fa, oltre i {} ammessi", e.secondi, IAT_ETA_MASSIMA_S); },
            [](const E::CampoMancante& e) { return fmt::format("manca il campo `{}`", e.campo); },
            [](const E::CampoStorto& e) { return fmt::format("il campo `{}` non va bene: {}", e.campo, e.dettaglio); },
            [](const E::CanaleDiverso& e) { return fmt::format("il manifest e' del canale \"{}\" e questo PC sta su \"{}\"", e.manifest, e.pc); },
        },
        tipo);
}

}  // namespace aggiornamenti_core
