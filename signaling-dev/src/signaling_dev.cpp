#include <signaling_dev/signaling_dev.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <comune/registro.hpp>
#include <comune/utf8.hpp>

#include <signaling_dev/signaling.hpp>

namespace signaling_dev {

namespace asio = boost::asio;
namespace registro = comune::registro;

std::pair<std::shared_ptr<PostoViewer>, Ricevitore<EventoViewer>> avvia(const asio::any_io_executor& ex,
                                                                         asio::ip::tcp::endpoint indirizzo,
                                                                         InAscolto in_ascolto) {
    auto [mittente, ricevitore] = comune::canale::illimitato<EventoSessione>(ex);
    asio::co_spawn(
        ex,
        [](asio::ip::tcp::endpoint indirizzo, Mittente<EventoSessione> mittente,
           InAscolto in_ascolto) -> asio::awaitable<void> {
            auto esito = co_await signaling::servi(indirizzo, std::move(mittente), std::move(in_ascolto));
            if (!esito) registro::error(TARGET, fmt::format("signaling: {}", esito.error().testo()));
        }(indirizzo, std::move(mittente), std::move(in_ascolto)),
        asio::detached);
    return collega_viewer(ex, std::move(ricevitore));
}

std::pair<std::shared_ptr<PostoViewer>, Ricevitore<EventoViewer>> collega_viewer(const asio::any_io_executor& ex,
                                                                                  Ricevitore<EventoSessione> eventi) {
    auto posto = std::make_shared<PostoViewer>();
    auto [mittente, ricevitore] = comune::canale::illimitato<EventoViewer>(ex);
    asio::co_spawn(ex, ponte_viewer(std::move(eventi), posto, std::move(mittente)), asio::detached);
    return {posto, std::move(ricevitore)};
}

asio::awaitable<void> ponte_viewer(Ricevitore<EventoSessione> eventi, std::shared_ptr<PostoViewer> posto,
                                   Mittente<EventoViewer> verso_servizio) {
    while (auto evento = co_await eventi.ricevi()) {
        EventoViewer uscente;
        if (auto* c = std::get_if<SessioneCollegata>(&*evento)) {
            std::optional<Mittente<std::string>> vecchio;  // dropped after the lock
            {
                std::lock_guard lock(posto->m);
                vecchio = std::exchange(posto->mittente, std::move(c->verso_viewer));
                posto->coda = std::move(c->coda);
            }
            uscente = EventoViewer::collegato();
        } else if (auto* r = std::get_if<SessioneRisposta>(&*evento)) {
            uscente = EventoViewer::risposta(std::move(r->sdp));
        } else {
            std::optional<Mittente<std::string>> vecchio;
            {
                std::lock_guard lock(posto->m);
                vecchio = std::exchange(posto->mittente, std::nullopt);
                posto->coda.reset();
            }
            uscente = EventoViewer::scollegato();
        }
        if (verso_servizio.prova_invio(std::move(uscente)) != comune::canale::EsitoInvio::Inviato) co_return;
    }
}

comune::Risultato<void> manda_al_viewer(PostoViewer& posto, std::string testo) {
    std::lock_guard lock(posto.m);
    if (!posto.mittente) return comune::fallisce("nessun viewer collegato");
    if (auto& coda = posto.coda) {
        if (coda->traboccata) return comune::fallisce("la coda verso il viewer è piena, la sua connessione si chiude");
        const std::size_t n = testo.size();
        if (coda->byte.fetch_add(n) + n > TETTO_CODA_VIEWER) {
            coda->byte.fetch_sub(n);
            coda->traboccata = true;
            coda->troppo_piena.suona();
            return comune::fallisce(
                fmt::format("il viewer non legge: più di {} byte in coda verso di lui, chiudo la sua connessione", TETTO_CODA_VIEWER));
        }
    }
    if (posto.mittente->prova_invio(std::move(testo)) != comune::canale::EsitoInvio::Inviato) return comune::fallisce("il viewer si è scollegato proprio ora");
    return {};
}

std::string offerta_per_viewer(std::string_view sdp) {
    nlohmann::ordered_json offerta;
    offerta["sdp"] = std::string(sdp);
    offerta["type"] = "offer";
    // Invalid UTF-8 from the helper is replaced rather than refused: this cannot fail.
    return offerta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> risposta_del_viewer(std::string_view testo) {
    const auto valore = nlohmann::json::parse(testo, nullptr, /*allow_exceptions=*/false);
    if (!valore.is_object()) return std::nullopt;  // also a text that is not JSON (discarded)
    const auto tipo = valore.find("type");
    if (tipo == valore.end() || !tipo->is_string() || tipo->get_ref<const std::string&>() != "answer")
        return std::nullopt;
    const auto sdp = valore.find("sdp");
    if (sdp == valore.end() || !sdp->is_string() || sdp->get_ref<const std::string&>().empty()) return std::nullopt;
    return sdp->get<std::string>();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> conta_scarto(ContatoreProtetto& c) {
    std::lock_guard lock(c.m);
    return c.contatore.conta(1, std::chrono::steady_clock::now());
}

std::string anteprima(std::string_view testo) {
    constexpr std::size_t MASSIMO = 120;
    const std::size_t caratteri = comune::utf8::lunghezza_scalari(testo);
    std::string risultato = caratteri > MASSIMO
                                ? fmt::format("{}... ({} caratteri)", comune::utf8::taglia_caratteri(testo, MASSIMO),
                                              caratteri)
                                : std::string(testo);
    for (char& c : risultato)
        if (c == '\n') c = ' ';
    return risultato;
}

}  // namespace signaling_dev
