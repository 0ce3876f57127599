#pragma once
// Everything tolva-connect asks of the service: six requests, each on its own connection and
// under its own time limit, every failure folded into a value of the answer's shape.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <comune/errore.hpp>
#include <ipc_win/busta.hpp>
#include <ipc_win/pipe.hpp>

namespace tolva_darevuv::servizio {

namespace ti = tolva::internal;

// Durations of the requests. Tests shrink the limits with `scala_limiti`; the texts keep the
// nominal seconds.
struct Tempi {
    ipc_win::pipe::AttesaApertura apertura{};
    double scala_limiti = 1.0;
};

inline constexpr std::chrono::seconds LIMITE_STATO{10};
inline constexpr std::chrono::seconds LIMITE_ARRUOLA{90};
inline constexpr std::chrono::seconds LIMITE_ALTRE{30};

// Why a status request has no answer; the two lead to different reports.
struct ErroreStato {
    struct Irraggiungibile {  // the pipe was not opened
        std::string testo;
    };
    struct SenzaRisposta {  // opened, but no valid answer in time
        std::string testo;
    };
    std::variant<Irraggiungibile, SenzaRisposta> v;
};

struct EsitoCollegamento {
    struct Collegato {
        std::string device_id;
        std::string nome;
    };
    struct NonCollegato {
        std::string codice;  // servizio_fermo, gia_arruolato, tpm, token_rifiutato, altro
        std::string errore;  // never empty
    };
    std::variant<Collegato, NonCollegato> v;
};

struct TipoAssistenza {
    struct Chiedi {};
    struct Annulla {};
    struct Resta {
        bool resta = false;
    };
    std::variant<Chiedi, Annulla, Resta> v;
};

// The computer's status as tolva-connect shows it.
struct RapportoStato {
    bool arruolato = false;
    std::optional<std::string> device_id;
    std::optional<std::string> nome;
    std::string hostname;
    std::string servizio;  // "attivo", "fermo" or "assente"
    std::string modo = "consent";
    std::string di_chi;
    std::string studio;
    std::string versione;
    bool aggiornamenti = false;
    std::optional<ti::SessioneInCorso> sessione;
};

// Opens the service's pipe, and only towards a server that runs as LocalSystem: whoever holds the
// name while the service is stopped must learn nothing, a token least of all. Every failure
// carries the context "apertura della pipe <nome>".
boost::asio::awaitable<comune::Risultato<ipc_win::ClientPipe>> apri(std::string nome_pipe,
                                                                    ipc_win::pipe::AttesaApertura attesa = {});

// One envelope out, envelopes in until a body of the awaited kind: others are skipped, a
// body-less one ends the exchange. No time limit of its own.
template <class Risposta>
boost::asio::awaitable<comune::Risultato<Risposta>> scambia(ipc_win::ClientPipe& pipe, ti::Busta richiesta);

boost::asio::awaitable<std::expected<ti::StatoComputer, ErroreStato>> chiedi_stato(std::string nome_pipe,
                                                                                   Tempi tempi = {});
boost::asio::awaitable<EsitoCollegamento> arruola(std::string nome_pipe, std::string token,
                                                  std::optional<std::string> nome, bool senza_conferma,
                                                  Tempi tempi = {});
boost::asio::awaitable<ti::StatoAssistenza> assistenza(std::string nome_pipe, TipoAssistenza tipo, Tempi tempi = {});
boost::asio::awaitable<ti::EsitoScollega> scollega(std::string nome_pipe, Tempi tempi = {});
boost::asio::awaitable<ti::EsitoAggiornaAdesso> aggiorna_adesso(std::string nome_pipe, bool solo_avanzamento,
                                                                Tempi tempi = {});
boost::asio::awaitable<ti::EsitoModo> imposta_modo(std::string nome_pipe, bool senza_conferma, Tempi tempi = {});

EsitoCollegamento esito_arruolamento(const ti::EsitoArruolamento& risposta);
RapportoStato rapporto_da_risposta(const ti::StatoComputer& risposta, std::string hostname);
// The report of a service that did not answer: `servizio` "fermo" or "assente".
RapportoStato rapporto_di_ripiego(std::string servizio, std::string hostname);

// True when the data folder's policy.toml is there (any entry of that name).
bool prodotto_installato(const std::filesystem::path& cartella_dati);
std::string nome_computer();

}  // namespace tolva_darevuv::servizio
