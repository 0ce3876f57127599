#pragma once
// The link's protocol core: a pure step that turns one input (socket opened, frame, timer,
// command) into the ordered list of actions the engine carries out. Hello, signed auth,
// liveness, close codes both ways and the jittered back-off live here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <comune/registro.hpp>

#include <cloud_link/busta.hpp>
#include <cloud_link/chiave.hpp>

namespace cloud_link::motore {

using Durata = std::chrono::nanoseconds;

// Why a link dropped; the order is the protocol's.
enum class MotivoScollegamento : std::uint8_t {
    Caduta,
    MessaggioRifiutato,
    IdentitaRifiutata,
    OrologioSfasato,
    Sostituito,
    Revocato,
    Rimosso,
    TroppeRichieste,
    Silenzio,
    SignalMuto,
    SignalNonValido,
};
std::string_view codice(MotivoScollegamento m);
std::string_view testo(MotivoScollegamento m);
comune::registro::Livello livello(MotivoScollegamento m);
// The reasons after which retrying soon cannot help: the back-off jumps to its maximum.
bool riprova_al_massimo(MotivoScollegamento m);

// ---- Events for the service ------------------------------------------------------------------

namespace evento {
struct Connesso {};
struct Scollegato {
    std::optional<std::uint16_t> codice;
    MotivoScollegamento motivo;
    std::string dettaglio;
    Durata ritardo;  // before the time scale
};
struct Sessione {
    std::string sid;
    std::string tipo;
    ContenutoSessione contenuto;
};
struct SessioneScartata {
    std::string tipo;
    std::string perche;
};
struct InvioFallito {
    std::string tipo;
    std::string dettaglio;
};
struct NonGestito {
    std::string tipo;
};
struct AttesaIdentita {};
}  // namespace evento

using EventoCollegamento = std::variant<evento::Connesso, evento::Scollegato, evento::Sessione, evento::SessioneScartata,
                                        evento::InvioFallito, evento::NonGestito, evento::AttesaIdentita>;

// ---- Inputs (the service's commands are Invia and Ferma) ---------------------------------------

namespace ingresso {
struct SocketAperto {};
struct ConnessioneFallita {
    std::string testo;
};
struct Testo {
    std::string testo;
};
struct Binario {};
struct Pong {};
struct Ping {};
struct Chiuso {
    std::optional<std::uint16_t> codice;
    std::string motivo;
};
struct Timer {
    std::uint8_t id;
};
struct Invia {
    MessaggioInUscita messaggio;
};
struct Ferma {};
}  // namespace ingresso

using IngressoCollegamento =
    std::variant<ingresso::SocketAperto, ingresso::ConnessioneFallita, ingresso::Testo, ingresso::Binario,
                 ingresso::Pong, ingresso::Ping, ingresso::Chiuso, ingresso::Timer, ingresso::Invia, ingresso::Ferma>;

// ---- Actions -------------------------------------------------------------------------------

namespace azione {
struct ApriSocket {};
struct InviaTesto {
    std::string testo;
};
struct InviaPing {};
struct Congedo {
    std::string motivo;
    std::uint16_t codice;
};
struct ButtaSocket {};
struct ArmaTimer {
    Durata durata;
    std::uint8_t id;
};
struct AnnullaTimer {
    std::uint8_t id;
};
struct Emetti {
    EventoCollegamento evento;
};
struct Finito {};
}  // namespace azione

using AzioneCollegamento = std::variant<azione::ApriSocket, azione::InviaTesto, azione::InviaPing, azione::Congedo,
                                        azione::ButtaSocket, azione::ArmaTimer, azione::AnnullaTimer, azione::Emetti,
                                        azione::Finito>;
using Azioni = std::vector<AzioneCollegamento>;

// ---- States ----------------------------------------------------------------------------------

namespace stato {
struct Inattivo {};
struct Connessione {};
struct HelloInviato {};
struct AuthInviato {};
struct Autenticato {};
// A close frame sent after a violation; waiting for the server's.
struct Chiusura {
    std::string testo;
    std::uint16_t codice;
    MotivoScollegamento motivo;
};
struct AttesaCongedo {};
struct Fermo {};
}  // namespace stato

using StatoCollegamento = std::variant<stato::Inattivo, stato::Connessione, stato::HelloInviato, stato::AuthInviato,
                                       stato::Autenticato, stato::Chiusura, stato::AttesaCongedo, stato::Fermo>;

inline constexpr std::uint8_t TIMER_RISPOSTA = 0;
inline constexpr std::uint8_t TIMER_PING = 1;
inline constexpr std::uint8_t TIMER_VITA = 2;
inline constexpr std::uint8_t TIMER_RIPROVA = 3;
inline constexpr std::uint8_t TIMER_CONGEDO = 4;

inline constexpr Durata ATTESA_RISPOSTA = std::chrono::seconds(25);
inline constexpr Durata INTERVALLO_PING = std::chrono::seconds(20);
inline constexpr Durata DURATA_VITA = std::chrono::seconds(45);
inline constexpr Durata ATTESA_CONGEDO = std::chrono::seconds(5);
inline constexpr Durata RIPROVA_MINIMA = std::chrono::seconds(1);
inline constexpr Durata RIPROVA_MASSIMA = std::chrono::seconds(60);

inline constexpr std::uint16_t CHIUSURA_NORMALE = 1000;
inline constexpr std::uint16_t CHIUSURA_VIOLAZIONE = 4400;

// The Unix time in milliseconds.
using Orologio = std::function<std::uint64_t()>;
// A number in [0, 1).
using Caso = std::function<double()>;

struct Protocollo {
    std::string id_dispositivo;
    std::string versione_agent;
    StatoCollegamento stato = stato::Inattivo{};
    Durata attesa_riprova = RIPROVA_MINIMA;
    std::unique_ptr<Firmatario> firmatario;
    Orologio orologio;
    Caso caso;
};

// The first step of a new engine: open the socket.
Azioni inizio(Protocollo& p);
Azioni passo(Protocollo& p, IngressoCollegamento ingresso);
// The common tail of every disconnect.
Azioni dopo_la_caduta(Protocollo& p, MotivoScollegamento motivo, std::optional<std::uint16_t> codice, std::string dettaglio);
// Close 4400 after a violation and wait for the server's close.
Azioni chiudi_per_violazione(Protocollo& p, std::string testo);
// Between half the back-off and the whole of it.
Durata ritardo_di_riprova(Protocollo& p, Durata attesa);

// SipHash-1-3 of an empty input under per-thread keys; a millionth resolution in [0, 0.999999].
double caso();
// SipHash-1-3 of the empty message under the key (k0, k1): the source of `caso`.
std::uint64_t siphash13_vuoto(std::uint64_t k0, std::uint64_t k1);

// The reason a received close code gives while the link is live (table A) or closing after a
// violation (table B, without the comparison with the agent's own code).
MotivoScollegamento motivo_chiusura_viva(std::optional<std::uint16_t> codice);
std::optional<MotivoScollegamento> motivo_chiusura_in_violazione(std::uint16_t codice);

}  // namespace cloud_link::motore
