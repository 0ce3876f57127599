#pragma once
// The process-wide update progress record that the desktop application shows.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tolva_agent::aggiornamenti {

struct EsitoGiro;

enum class FaseAggiornamento : std::uint8_t {
    Fermo = 0,
    Controllo = 1,
    Aggiornato = 2,
    Scarico = 3,
    Verifica = 4,
    InAttesa = 5,
    Installazione = 6,
    Completato = 7,
    Errore = 8,
    Spento = 9,
};

std::string_view nome_fase(FaseAggiornamento f);

struct Avanzamento {
    std::string versione_nuova;
    std::string messaggio;
    std::string da;
    std::uint64_t fatti = 0;
    std::uint64_t totale = 0;
    FaseAggiornamento fase = FaseAggiornamento::Fermo;
    bool operator==(const Avanzamento&) const = default;
};

inline constexpr std::string_view TESTO_SPENTI = "Gli aggiornamenti automatici sono spenti su questo computer.";

void imposta_fase(FaseAggiornamento fase, std::string_view versione, std::string_view messaggio);
void imposta_fase_testo(FaseAggiornamento fase, std::string_view versione, std::string messaggio);
void segna_completato(std::string_view da, std::string_view a);
void segna_scarico(std::string_view versione, std::uint64_t fatti, std::uint64_t totale);
// "controllo" from a quiet phase; true when it changed the record.
bool prenota_controllo();
Avanzamento fotografia_avanzamento();
std::string testo_attesa(std::string_view codice);
std::pair<FaseAggiornamento, std::string> fase_da_esito(const EsitoGiro& esito);

}  // namespace tolva_agent::aggiornamenti

namespace tolva_agent::aggiornamenti {

// GIRO_ADESSO: the desktop application's update-now request to the service loop. A signal given
// while nobody waits is kept as one permit; several count as one.
void segnala_giro_adesso();
// Takes the permit; true when there was one.
bool prendi_giro_adesso();
// Who is rung when the signal comes (the loop's wake-up); empty to stop.
void alla_segnalazione(std::function<void()> sveglia);

// RIAVVIO_NECESSARIO: Windows holds product files to replace at the next reboot.
bool riavvio_necessario();
void imposta_riavvio_necessario(bool valore);

}  // namespace tolva_agent::aggiornamenti
