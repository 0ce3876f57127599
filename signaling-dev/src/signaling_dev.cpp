/*
 * Starts the viewer's signaling server and bridges its session events into a shared viewer seat
 * and a stream of viewer events for the service. The server's coroutine holds the sending end of a
 * session-event channel, and ponte_viewer drains the receiving end. It stores each new
 * connection's sender and queue record in PostoViewer under that seat's mutex, clears them on
 * departure, and forwards one EventoViewer per event. manda_al_viewer reads the same seat under
 * the same mutex, so a text goes only to the connection currently seated. The rest builds the
 * offer JSON, reads the viewer's answer, and rate-limits and shortens log lines.
 */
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
    // The sender goes to the server's coroutine and the receiver to the bridge, so session events
    // reach the bridge in the order the server sent them.
    auto [mittente, ricevitore] = comune::canale::illimitato<EventoSessione>(ex);
    asio::co_spawn(
        ex,
        [](asio::ip::tcp::endpoint indirizzo, Mittente<EventoSessione> mittente,
           InAscolto in_ascolto) -> asio::awaitable<void> {
            // A server failure, such as a port that cannot be bound, is only logged; the caller of
            // avvia never sees it.
            auto esito = co_await signaling::servi(indirizzo, std::move(mittente), std::move(in_ascolto));
            if (!esito) registro::error(TARGET, fmt::format("signaling: {}", esito.error().testo()));
        }(indirizzo, std::move(mittente), std::move(in_ascolto)),
        asio::detached);
    // Returns before the server is listening; the bound address reaches the caller only through
    // in_ascolto.
    return collega_viewer(ex, std::move(ricevitore));
}

std::pair<std::shared_ptr<PostoViewer>, Ricevitore<EventoViewer>> collega_viewer(const asio::any_io_executor& ex,
                                                                                  Ricevitore<EventoSessione> eventi) {
    // Shared between the bridge and every caller of manda_al_viewer; the fields are read or
    // changed only under m.
    auto posto = std::make_shared<PostoViewer>();
    auto [mittente, ricevitore] = comune::canale::illimitato<EventoViewer>(ex);
    asio::co_spawn(ex, ponte_viewer(std::move(eventi), posto, std::move(mittente)), asio::detached);
    return {posto, std::move(ricevitore)};
}

asio::awaitable<void> ponte_viewer(Ricevitore<EventoSessione> eventi, std::shared_ptr<PostoViewer> posto,
                                   Mittente<EventoViewer> verso_servizio) {
    // Ends when the session-event channel yields nothing, or when the service's receiver is gone.
    while (auto evento = co_await eventi.ricevi()) {
        EventoViewer uscente;
        if (auto* c = std::get_if<SessioneCollegata>(&*evento)) {
            std::optional<Mittente<std::string>> vecchio;  // dropped after the lock
            {
                std::lock_guard lock(posto->m);
                // A new connection replaces whatever sender is seated. sessione_viewer announces a
                // departure before freeing its seat, so the previous departure has already arrived
                // here.
                vecchio = std::exchange(posto->mittente, std::move(c->verso_viewer));
                // The same record the session's attendi_trabocco waits on, so a cap set off in
                // manda_al_viewer closes this connection.
                posto->coda = std::move(c->coda);
            }
            uscente = EventoViewer::collegato();
        } else if (auto* r = std::get_if<SessioneRisposta>(&*evento)) {
            uscente = EventoViewer::risposta(std::move(r->sdp));
        } else {
            // The departure: the seat is emptied, so manda_al_viewer reports that no viewer is
            // connected.
            std::optional<Mittente<std::string>> vecchio;
            {
                std::lock_guard lock(posto->m);
                vecchio = std::exchange(posto->mittente, std::nullopt);
                posto->coda.reset();
            }
            uscente = EventoViewer::scollegato();
        }
        // With the service's receiver gone the bridge stops, and later session events stay unread.
        if (verso_servizio.prova_invio(std::move(uscente)) != comune::canale::EsitoInvio::Inviato) co_return;
    }
}

comune::Risultato<void> manda_al_viewer(PostoViewer& posto, std::string testo) {
    std::lock_guard lock(posto.m);
    if (!posto.mittente) return comune::fallisce("nessun viewer collegato");
    // A seat without a queue record sends without the byte cap.
    if (auto& coda = posto.coda) {
        if (coda->traboccata) return comune::fallisce("la coda verso il viewer è piena, la sua connessione si chiude");
        const std::size_t n = testo.size();
        // fetch_add returns the count before this text. With 900 bytes queued, a 200-byte text and
        // a cap of 1000, the sum 1100 is over, so the addition is undone. scrivi_al_viewer
        // subtracts each text's size once it is written.
        if (coda->byte.fetch_add(n) + n > TETTO_CODA_VIEWER) {
            coda->byte.fetch_sub(n);
            // The flag stays set: every later send fails above, and the alarm wakes
            // attendi_trabocco, which closes the socket.
            coda->traboccata = true;
            coda->troppo_piena.suona();
            return comune::fallisce(
                fmt::format("il viewer non legge: più di {} byte in coda verso di lui, chiudo la sua connessione", TETTO_CODA_VIEWER));
        }
    }
    if (posto.mittente->prova_invio(std::move(testo)) != comune::canale::EsitoInvio::Inviato) return comune::fallisce("il viewer si è scollegato proprio ora");
    return {};
}

// ordered_json keeps "sdp" before "type" in the output, and -1 gives a single line with no
// indentation.
std::string offerta_per_viewer(std::string_view sdp) {
    nlohmann::ordered_json offerta;
    offerta["sdp"] = std::string(sdp);
    offerta["type"] = "offer";
    // Invalid UTF-8 from the helper is replaced rather than refused: this cannot fail.
    return offerta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Reads an answer without building the text: only the strings of the top level's "type" and "sdp"
// are kept, what lies below is checked and passed over, and a top level that is not an object
// stops the reading at once. A repeated key keeps its last value, as a whole parse would.
class LettoreRisposta : public nlohmann::json_sax<nlohmann::json> {
public:
    // Each holds the last top-level value for its key: the string, or nullopt when that value was
    // not a string.
    std::optional<std::string> tipo, sdp;

    // A non-string value clears the matching field, so a later non-string value for a key
    // overrides an earlier string.
    bool null() override { return valore(std::nullopt); }
    bool boolean(bool) override { return valore(std::nullopt); }
    bool number_integer(number_integer_t) override { return valore(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return valore(std::nullopt); }
    bool number_float(number_float_t, const string_t&) override { return valore(std::nullopt); }
    bool string(string_t& v) override { return valore(std::move(v)); }
    bool binary(binary_t&) override { return valore(std::nullopt); }
    bool start_object(std::size_t) override { return entra(true); }
    bool start_array(std::size_t) override { return entra(false); }
    bool end_object() override { return esci(); }
    bool end_array() override { return esci(); }
    bool key(string_t& k) override {
        // Deeper keys leave chiave_ alone. Values below the top level reach valore at a depth
        // above 1, so they never touch tipo or sdp.
        if (profondita_ == 1) chiave_ = k == "type" ? Chiave::Tipo : k == "sdp" ? Chiave::Sdp : Chiave::Altra;
        return true;
    }
    // Returning false makes sax_parse return false, which risposta_del_viewer treats as a wrong
    // text.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Chiave { Altra, Tipo, Sdp };

    bool valore(std::optional<std::string> v) {
        if (profondita_ == 0) return false;  // a top level that is not an object
        if (profondita_ == 1) {
            if (chiave_ == Chiave::Tipo) tipo = std::move(v);
            if (chiave_ == Chiave::Sdp) sdp = std::move(v);
        }
        return true;
    }
    bool entra(bool oggetto) {
        if (profondita_ == 0 && !oggetto) return false;
        // A container as a top-level value clears its key, so {"sdp":"x","sdp":{}} leaves sdp
        // empty.
        if (profondita_ == 1 && !valore(std::nullopt)) return false;
        ++profondita_;
        return true;
    }
    bool esci() {
        --profondita_;
        return true;
    }

    std::size_t profondita_ = 0;
    Chiave chiave_ = Chiave::Altra;
};

}  // namespace

std::optional<std::string> risposta_del_viewer(std::string_view testo) {
    // The parser would take a NUL for the end of the text and ignore what follows: refused whole,
    // as the strict reader does.
    if (testo.find('\0') != std::string_view::npos) return std::nullopt;
    LettoreRisposta lettore;
    // Not JSON, not an object, or something after the value: nothing, as for any other wrong text.
    if (!nlohmann::json::sax_parse(testo.begin(), testo.end(), &lettore, nlohmann::json::input_format_t::json, true, false))
        return std::nullopt;
    // For example, {"type":"answer","sdp":""} gives nothing, and so does a missing "type".
    if (lettore.tipo != "answer" || !lettore.sdp || lettore.sdp->empty()) return std::nullopt;
    return std::move(lettore.sdp);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> conta_scarto(ContatoreProtetto& c) {
    // Connections run on separate strands, so the shared counter is updated only under its lock.
    std::lock_guard lock(c.m);
    return c.contatore.conta(1, std::chrono::steady_clock::now());
}

std::string anteprima(std::string_view testo) {
    constexpr std::size_t MASSIMO = 120;
    const std::size_t caratteri = comune::utf8::lunghezza_scalari(testo);
    // Length is counted in Unicode scalars, not bytes: a 200-character text becomes its first 120
    // characters, then "... (200 caratteri)".
    std::string risultato = caratteri > MASSIMO
                                ? fmt::format("{}... ({} caratteri)", comune::utf8::taglia_caratteri(testo, MASSIMO),
                                              caratteri)
                                : std::string(testo);
    // Line breaks become spaces so that the preview stays on one log line.
    for (char& c : risultato)
        if (c == '\n') c = ' ';
    return risultato;
}

}  // namespace signaling_dev
