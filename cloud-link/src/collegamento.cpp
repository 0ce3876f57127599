#include <cloud_link/collegamento.hpp>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <comune/registro.hpp>
#include <comune/tempo.hpp>
#include <identita_win/identita.hpp>
#include <piattaforma/cambi_cartella.hpp>

// GCC 12 destroys a braced temporary twice when it is handed to a coroutine inside co_await:
// values sent through the channels are named first.

namespace cloud_link::collegamento {

namespace {

namespace reg = comune::registro;
constexpr std::string_view TARGET = "cloud_link::collegamento";
constexpr std::string_view TARGET_CHIAVE = "cloud_link::chiave";

using ComandiServizio = std::shared_ptr<Ricevitore<IngressoCollegamento>>;

// Relays commands service -> engine and events engine -> service until the engine ends.
asio::awaitable<void> inoltra(std::string device_id, motore::MotoreAvviato m, Mittente<EventoCollegamento> verso_servizio,
                              ComandiServizio dal_servizio) {
    auto ex = co_await asio::this_coro::executor;
    // However this task ends (its owner may interrupt it), the engine ends with it.
    struct FineMotore {
        Compito motore;
        ~FineMotore() { motore.interrompi(); }
    } fine_motore{m.compito};
    // Commands: Invia passes on, Ferma or a closed channel asks the engine to take leave.
    asio::co_spawn(
        ex,
        [dal_servizio, comandi = m.comandi]() mutable -> asio::awaitable<void> {
            while (auto c = co_await dal_servizio->ricevi()) {
                if (std::holds_alternative<motore::ingresso::Ferma>(*c)) break;
                co_await comandi.invia(std::move(*c));  // an engine that has ended is no matter
            }
            IngressoCollegamento ferma = motore::ingresso::Ferma{};
            co_await comandi.invia(std::move(ferma));
        },
        asio::detached);

    bool servizio_in_ascolto = true;
    while (auto e = co_await m.eventi.ricevi()) {
        if (std::holds_alternative<motore::evento::Connesso>(*e))
            reg::info(TARGET, "cloud-link: autenticato dal signal", {{"deviceId", device_id}});
        if (!servizio_in_ascolto) continue;
        if (!co_await verso_servizio.invia(std::move(*e))) {
            servizio_in_ascolto = false;
            IngressoCollegamento ferma = motore::ingresso::Ferma{};
            co_await m.comandi.invia(std::move(ferma));
        }
    }
    co_await m.compito.attendi();
    dal_servizio->chiudi();
}

std::string_view codice_errore(ErroreIdentita::Tipo t) {
    return t == ErroreIdentita::Tipo::Manomessa ? "identita_manomessa" : "chiave_non_apribile";
}

// Loads the identity until one is usable; nothing when the service stopped the link meanwhile.
// While there is no file, the next load waits for the file to change in the data folder (a look
// on a timer would find the same nothing); an unusable identity is tried again every
// `ricontrollo`, as is every wait when the folder cannot be watched.
asio::awaitable<std::optional<IdentitaCaricata>> attendi_identita(const ConfigurazioneCollegamento& config,
                                                                   const CaricaIdentita& carica, ComandiServizio comandi) {
    auto ex = co_await asio::this_coro::executor;
    auto sveglia = std::make_shared<comune::canale::Sveglia>(ex);
    auto cambiata = std::make_shared<std::atomic<bool>>(false);
    // Watched before the first load, so that a file written right after it is not missed.
    auto osservatore = piattaforma::cambi_cartella::Osservatore::avvia(
        ex, config.cartella, {identita_win::identita::percorso_identita(config.cartella).filename().string()},
        [cambiata, debole = std::weak_ptr(sveglia)] {
            cambiata->store(true);
            if (auto s = debole.lock()) s->suona();
        });
    comandi->osserva(sveglia);
    struct Lascia {
        ComandiServizio& comandi;
        std::shared_ptr<comune::canale::Sveglia>& sveglia;
        ~Lascia() { comandi->non_osservare(sveglia); }
    } lascia{comandi, sveglia};

    bool detto = false;
    for (;;) {
        cambiata->store(false);
        EsitoIdentita esito = carica(config.cartella, config.chiave_di_macchina);
        if (auto* pronta = std::get_if<IdentitaCaricata>(&esito)) co_return std::move(*pronta);
        const bool senza_file = std::holds_alternative<SenzaIdentita>(esito);
        if (senza_file) {
            if (!std::exchange(detto, true))
                reg::info(TARGET_CHIAVE, "cloud-link: questo PC non e' arruolato: aspetto l'identita' prima di collegarmi");
        } else {
            const auto& errore = std::get<ErroreIdentita>(esito);
            reg::error(TARGET_CHIAVE, "cloud-link: identita' presente ma inutilizzabile, riprovo",
                       {{"codice", codice_errore(errore.tipo)}, {"errore", errore.errore.testo()}});
        }
        const bool osservata = osservatore && (*osservatore)->attivo();
        const auto scadenza = senza_file && osservata ? std::nullopt
                                                      : std::optional(std::chrono::steady_clock::now() + config.ricontrollo_identita);
        for (;;) {
            auto r = comandi->prova_a_ricevere();
            if (std::holds_alternative<Chiuso>(r)) co_return std::nullopt;
            if (auto* c = std::get_if<IngressoCollegamento>(&r)) {
                if (auto* invia = std::get_if<motore::ingresso::Invia>(c)) {
                    // Nothing to send it on yet; stopping the link for it would lose the identity wait.
                    reg::warn(TARGET, "cloud-link: messaggio per il signal lasciato cadere: il collegamento aspetta ancora l'identita'",
                              {{"tipo", motore::tipo_uscita(invia->messaggio)}});
                    continue;
                }
                co_return std::nullopt;
            }
            if (cambiata->load()) break;
            if (!co_await sveglia->aspetta(scadenza)) break;
        }
    }
}

asio::awaitable<void> corri(ConfigurazioneCollegamento config, CaricaIdentita carica, ComandiServizio comandi,
                            Mittente<EventoCollegamento> eventi) {
    // The probe: only its "no file" answer matters, and only for the one event.
    {
        EsitoIdentita prova = carica(config.cartella, config.chiave_di_macchina);
        if (std::holds_alternative<SenzaIdentita>(prova)) {
            EventoCollegamento attesa = motore::evento::AttesaIdentita{};
            co_await eventi.invia(std::move(attesa));
        }
    }
    auto identita = co_await attendi_identita(config, carica, comandi);
    if (!identita) co_return;
    reg::info(TARGET, "cloud-link: identita' pronta, mi collego",
              {{"deviceId", identita->device_id}, {"custode", identita->custode}, {"signal", config.endpoint}});
    auto ex = co_await asio::this_coro::executor;
    motore::ConfigurazioneMotore cm{config.endpoint, identita->device_id, config.versione_agente, std::move(identita->chiave),
                                    config.tls, config.scala_tempo};
    auto m = motore::avvia_motore(ex, std::move(cm), comune::ora_ms, motore::caso);
    co_await inoltra(identita->device_id, std::move(m), std::move(eventi), std::move(comandi));
}

asio::awaitable<void> corri_assistenza(std::string device_id, motore::ConfigurazioneMotore cm, ComandiServizio comandi,
                                       Mittente<EventoCollegamento> eventi) {
    reg::info(TARGET, "cloud-link: identita' effimera pronta, mi collego per un'assistenza",
              {{"deviceId", device_id}, {"signal", cm.endpoint}});
    auto ex = co_await asio::this_coro::executor;
    auto m = motore::avvia_motore(ex, std::move(cm), comune::ora_ms, motore::caso);
    co_await inoltra(std::move(device_id), std::move(m), std::move(eventi), std::move(comandi));
}

}  // namespace

Collegamento avvia(asio::any_io_executor ex, ConfigurazioneCollegamento config, CaricaIdentita carica) {
    auto strand = asio::make_strand(ex);
    auto eventi = comune::canale::limitato<EventoCollegamento>(strand, motore::CAPIENZA_EVENTI);
    auto comandi = comune::canale::limitato<IngressoCollegamento>(strand, motore::CAPIENZA_COMANDI);
    auto ricevitore = std::make_shared<Ricevitore<IngressoCollegamento>>(std::move(comandi.second));
    Compito compito = Compito::avvia(strand, corri(std::move(config), std::move(carica), ricevitore, std::move(eventi.first)));
    return Collegamento{std::move(eventi.second), std::move(comandi.first), std::move(compito)};
}

Collegamento avvia_assistenza(asio::any_io_executor ex, std::string device_id, std::string versione,
                              std::unique_ptr<Firmatario> firmatario, std::string endpoint, ConfigurazioneTls tls,
                              double scala_tempo) {
    auto strand = asio::make_strand(ex);
    auto eventi = comune::canale::limitato<EventoCollegamento>(strand, motore::CAPIENZA_EVENTI);
    auto comandi = comune::canale::limitato<IngressoCollegamento>(strand, motore::CAPIENZA_COMANDI);
    auto ricevitore = std::make_shared<Ricevitore<IngressoCollegamento>>(std::move(comandi.second));
    motore::ConfigurazioneMotore cm{std::move(endpoint), device_id, std::move(versione), std::move(firmatario), std::move(tls),
                                    scala_tempo};
    Compito compito = Compito::avvia(strand, corri_assistenza(std::move(device_id), std::move(cm), ricevitore,
                                                              std::move(eventi.first)));
    return Collegamento{std::move(eventi.second), std::move(comandi.first), std::move(compito)};
}

}  // namespace cloud_link::collegamento
