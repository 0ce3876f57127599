#pragma once
// A cloud link as its owner holds it: the link task, which finds the identity to present, starts
// the engine with it and relays commands in and events out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include <comune/errore.hpp>

#include <cloud_link/chiave.hpp>
#include <cloud_link/compito.hpp>
#include <cloud_link/motore.hpp>

namespace cloud_link::collegamento {

using motore::ConfigurazioneTls;
using motore::EventoCollegamento;
using motore::IngressoCollegamento;

struct ConfigurazioneCollegamento {
    std::filesystem::path cartella;  // where identita.json lies
    std::string endpoint;            // already ending in "/agent"
    std::string versione_agente;     // the running agent's version, sent in hello
    std::chrono::nanoseconds ricontrollo_identita = std::chrono::seconds(30);  // not scaled
    ConfigurazioneTls tls;
    double scala_tempo = 1.0;
    bool chiave_di_macchina = true;
    std::string ca_propria;  // handed back to the service; the link does not use it
};

struct Collegamento {
    Ricevitore<EventoCollegamento> eventi;
    Mittente<IngressoCollegamento> comandi;
    Compito compito;
};

// What loading the machine identity gives (the identity component does the loading).
struct SenzaIdentita {};
struct IdentitaCaricata {
    std::string device_id;
    std::unique_ptr<Firmatario> chiave;  // the open machine key
    std::string custode;                 // the key storage provider that holds it
};
struct ErroreIdentita {
    enum class Tipo { Manomessa, ChiaveNonApribile } tipo;
    comune::Errore errore;
};
using EsitoIdentita = std::variant<SenzaIdentita, IdentitaCaricata, ErroreIdentita>;
// Blocking: a small file read and a key opening.
using CaricaIdentita = std::function<EsitoIdentita(const std::filesystem::path& cartella, bool chiave_di_macchina)>;

// The permanent link: waits for a usable machine identity, then connects. Returns at once.
Collegamento avvia(boost::asio::any_io_executor ex, ConfigurazioneCollegamento config, CaricaIdentita carica);

// An assistance link with an identity handed over by the caller; connects at once.
Collegamento avvia_assistenza(boost::asio::any_io_executor ex, std::string device_id, std::string versione,
                              std::unique_ptr<Firmatario> firmatario, std::string endpoint, ConfigurazioneTls tls,
                              double scala_tempo);

}  // namespace cloud_link::collegamento
