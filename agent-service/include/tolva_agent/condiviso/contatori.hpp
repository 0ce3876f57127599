#pragma once
// The loop's 18 windowed counters: a counted line is written for the first event and then at most
// once per 5 s, ending with the count text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <comune/contatore.hpp>

namespace tolva_agent::servizio {

inline constexpr int INTERVALLO_CONTATORI_S = 5;

// "{} negli ultimi {} s, {} dall'avvio"
std::string testo_conteggio(std::uint64_t conteggio, std::uint64_t totale);

struct ContatoriCiclo {
    comune::Contatore non_accodate_helper;
    comune::Contatore non_accodate_tray;
    comune::Contatore buste_buttate;
    comune::Contatore messaggi_viewer_rifiutati;
    comune::Contatore anomalie_buste;
    comune::Contatore statistiche_helper;
    comune::Contatore cambi_desktop;
    comune::Contatore telemetrie_non_depositate;
    comune::Contatore risposte_sdp;
    comune::Contatore offerte_sdp;
    comune::Contatore sessioni_aperte;
    comune::Contatore sessioni_non_aperte;
    comune::Contatore sessioni_chiuse;
    comune::Contatore consensi_chiesti;
    comune::Contatore esiti_consenso;
    comune::Contatore risposte_consenso_estranee;
    comune::Contatore stati_sessione;
    comune::Contatore richieste_sas;
};

// Counts one event now; the pair (since the last line, since the start) when a line is due.
std::optional<std::pair<std::uint64_t, std::uint64_t>> conta(comune::Contatore& c);
// The same, already rendered as the count text.
std::optional<std::string> conta_testo(comune::Contatore& c);

}  // namespace tolva_agent::servizio
