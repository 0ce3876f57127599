// What the helper sends once it is ready, as far as the cloud session manager leaves it here.
#include <tolva_agent/laboratorio/laboratorio.hpp>

#include <fmt/format.h>

#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/registro_win.hpp>
#include <piattaforma/sas.hpp>

namespace tolva_agent::servizio {

namespace registro = comune::registro;
using ipc_win::Busta;

namespace {

// Log target shared by every message this file writes.
constexpr std::string_view TARGET = "tolva_agent::servizio";
constexpr std::string_view CHIAVE_SAS = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";
constexpr std::string_view VALORE_SAS = "SoftwareSASGeneration";
constexpr int ERRORE_FILE_NON_TROVATO = 2;

std::string nome_completo_sas() { return fmt::format(R"(HKLM\{}\{})", CHIAVE_SAS, VALORE_SAS); }

// The DWORD, nothing when it is absent, or the Windows error of the read.
std::expected<std::optional<std::uint32_t>, int> leggi_politica_sas() {
    namespace reg = piattaforma::registro;
    // The key is opened for query only, in the 64-bit registry view, so a 32-bit build reads the
    // same key as a 64-bit one.
    auto chiave = reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_SAS, reg::KEY_QUERY_VALUE | reg::KEY_WOW64_64KEY);
    if (!chiave) {
        // An error without a Windows code becomes -1, which is reported as a read error rather
        // than taken as absent.
        const int codice = chiave.error().codice().value_or(-1);
        // A missing key means the policy is not set. That gives an empty optional, not an error.
        if (codice == ERRORE_FILE_NON_TROVATO) return std::optional<std::uint32_t>{};
        return std::unexpected(codice);
    }
    auto v = chiave->leggi_dword(VALORE_SAS);
    if (!v) {
        const int codice = v.error().codice().value_or(-1);
        // A missing value under an existing key is treated the same way: not set, not an error.
        if (codice == ERRORE_FILE_NON_TROVATO) return std::optional<std::uint32_t>{};
        return std::unexpected(codice);
    }
    return std::optional<std::uint32_t>{*v};
}

// Handles a Ctrl+Alt+Del request from the helper. It reads the policy and sends the SAS only when
// the policy value is 1 or 3. On a read error or any other value, including an absent value, it
// warns the viewer with code sas-negato and leaves the session open.
void ctrl_alt_canc(PostoViewer& posto, ContatoriCiclo& contatori) {
    // riga is set only when this request is due a log line. The request is handled the same way
    // either way.
    const auto riga = conta_testo(contatori.richieste_sas);
    const auto politica = leggi_politica_sas();
    if (!politica) {
        const auto errore = fmt::format("lettura di {}: errore {} di Windows", nome_completo_sas(), politica.error());
        if (riga) registro::warn(TARGET, fmt::format("servizio: sas non mandato, la policy non si legge: {} ({})", errore, *riga));
        avvisa_viewer(posto, "sas-negato", errore);
        return;
    }
    // Traced: value 3 sends. Value 2 falls through and the refusal says "vale 2". An absent value
    // gives an empty optional, and the refusal says "non c'è".
    if (*politica && (**politica == 1 || **politica == 3)) {
        piattaforma::sas::manda_sas(false);
        if (riga) registro::info(TARGET, fmt::format("servizio: sas mandato ({})", *riga));
        return;
    }
    const auto rifiuto = fmt::format(
        "Ctrl+Alt+Canc non si può mandare: la policy {} {}, e a un servizio serve 1 (servizi) oppure 3 (servizi e accessibilità). La sessione resta aperta",
        nome_completo_sas(), *politica ? fmt::format("vale {}", **politica) : std::string("non c'è"));
    if (riga) registro::warn(TARGET, fmt::format("servizio: {} ({})", rifiuto, *riga));
    avvisa_viewer(posto, "sas-negato", rifiuto);
}

}  // namespace

// Dispatches one envelope from the helper by its body. Each case returns on its own, and logging
// in each case is gated by its own counter, so the work is done even when no line is written.
void busta_dall_helper(Busta busta, PostoViewer& posto, agent_telemetria::outbox::Outbox* outbox, ContatoriCiclo& contatori) {
    switch (busta.corpo_case()) {
        case Busta::kSignalingOut: {
            // The SDP text is cleaned as UTF-8 before it is forwarded. The size logged is that of
            // the cleaned text.
            const std::string sdp = comune::utf8::ripulito(busta.signaling_out().payload());
            // The send result is only used for the log line. An offer that does not reach the
            // viewer is not retried.
            auto inviata = signaling_dev::manda_al_viewer(posto, signaling_dev::offerta_per_viewer(sdp));
            if (auto n = conta_testo(contatori.offerte_sdp)) {
                if (inviata)
                    registro::info(TARGET, fmt::format("servizio: offerta SDP dall'helper girata al viewer, l'ultima di {} byte ({})", sdp.size(), *n));
                else
                    registro::warn(TARGET, fmt::format("servizio: l'offerta SDP non è arrivata al viewer ({}), l'ultima di {} byte ({})",
                                                       inviata.error().testo(), sdp.size(), *n));
            }
            return;
        }
        case Busta::kSasRequest: ctrl_alt_canc(posto, contatori); return;
        case Busta::kSessionState:
            if (auto n = conta_testo(contatori.stati_sessione))
                registro::info(TARGET, fmt::format("servizio: stato della sessione: {} ({})", busta.session_state().state(), *n));
            return;
        case Busta::kHelperStats:
            // n->first is the count in the last INTERVALLO_CONTATORI_S seconds and n->second the
            // count since start. Only the statistics of the envelope that triggers the line are
            // printed.
            if (auto n = conta(contatori.statistiche_helper)) {
                const auto& s = busta.helper_stats();
                registro::info(TARGET, fmt::format("servizio: statistiche dell'helper (ultime di {} negli ultimi {} s, {} dall'avvio): fps_captured={} "
                                                   "kbps_encoded={} kbps_wire={} input_rejected={} (corpi non consegnati: rifiuti del validatore, "
                                                   "buste illeggibili, perdite di coda; le SendInput fallite stanno sulla riga aggregata dell'helper)",
                                                   n->first, INTERVALLO_CONTATORI_S, n->second, s.fps_captured(), s.kbps_encoded(),
                                                   s.kbps_wire(), s.input_rejected()));
            }
            return;
        case Busta::kDesktopChanged:
            // Desktop changes use the same windowed counter. The line shows the from and to
            // desktops and the gap in milliseconds.
            if (auto n = conta(contatori.cambi_desktop)) {
                const auto& d = busta.desktop_changed();
                registro::info(TARGET, fmt::format("servizio: cambio di desktop da {} a {} in {} ms ({} negli ultimi {} s, {} dall'avvio; le righe "
                                                   "`desktop:` che le misure leggono stanno nel registro dell'helper)",
                                                   d.from(), d.to(), d.gap_ms(), n->first, INTERVALLO_CONTATORI_S, n->second));
            }
            return;
        // Heartbeats need no action here.
        case Busta::kHeartbeat: return;
        // Telemetry goes to the outbox. Envelopes that cannot be stored are counted in
        // telemetrie_non_depositate.
        case Busta::kTelemetria: deposita_telemetria(busta.telemetria(), outbox, contatori.telemetrie_non_depositate); return;
        // Any other body is counted as an anomaly, and only the name of the latest one is logged.
        default:
            if (auto n = conta_testo(contatori.anomalie_buste))
                registro::warn(TARGET, fmt::format("servizio: buste inattese dall'helper, l'ultima era {} ({})", nome_busta(busta), *n));
    }
}

}  // namespace tolva_agent::servizio
