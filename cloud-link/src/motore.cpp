/*
 * Runs the connection to the signal service as one coroutine on a strand that turns inputs into
 * protocol steps. Commands, frames from the socket and results of connection attempts all reach a
 * single inbox. Each input passes through passo on the Protocollo state, and the returned actions
 * run strictly in order. Timers are kept as deadlines in a map and are served by the same wait
 * that reads the inbox. Socket generations and attempt ids let late messages from a replaced
 * socket or attempt be recognised and dropped. avvia_motore builds the channels on one strand and
 * starts the task, which releases the engine when it ends.
 */
#include <cloud_link/motore.hpp>

#include <cmath>
#include <deque>
#include <map>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <comune/visita.hpp>
#include <piattaforma/descrittori.hpp>

// GCC 12 sees uninitialised storage in the action lists built from initialiser lists of variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// GCC 12 destroys a braced temporary twice when it is handed to a coroutine inside co_await:
// values sent through the channels are named first.

namespace cloud_link::motore {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace reg = comune::registro;
using Orario = std::chrono::steady_clock::time_point;
using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;

// This log target is used for every message the engine writes.
constexpr std::string_view TARGET = "cloud_link::motore";

// ---- What reaches the engine's one inbox ----------------------------------------------------

struct DalSocket {
    // The socket generation current when the reader started. interpreta discards the message once
    // generazione_ has moved on.
    std::uint64_t generazione;
    IngressoCollegamento ingresso;  // Testo, Binario, Ping, Pong or Chiuso
};
struct EsitoConnessione {
    // Copy of id_tentativo_ when the attempt was spawned. A result whose id is no longer current
    // is dropped, and its socket is closed.
    std::uint64_t tentativo;
    std::shared_ptr<Ws> ws;  // null on failure
    std::string errore;
};
struct Comando {
    IngressoCollegamento ingresso;
};
// Sent by the relay once the command channel has ended, and turned into Ferma.
struct ComandiChiusi {};
using Interno = std::variant<DalSocket, EsitoConnessione, Comando, ComandiChiusi>;

// Formats a duration as fractional seconds for log text, for example 1500 ms becomes "1.5".
std::string secondi(Durata d) { return fmt::format("{}", std::chrono::duration<double>(d).count()); }

// ---- Opening the connection ------------------------------------------------------------------

struct Indirizzo {
    std::string host;       // without brackets
    std::string porta;
    std::string host_http;  // as written in the address, for the Host header
    std::string percorso;
};

std::optional<Indirizzo> analizza(std::string_view endpoint) {
    constexpr std::string_view SCHEMA = "wss://";
    if (!endpoint.starts_with(SCHEMA)) return std::nullopt;
    std::string_view resto = endpoint.substr(SCHEMA.size());
    const auto barra = resto.find('/');
    Indirizzo i;
    i.percorso = barra == std::string_view::npos ? "/" : std::string(resto.substr(barra));
    std::string_view autorita = resto.substr(0, barra);
    i.host_http = std::string(autorita);
    if (autorita.starts_with('[')) {
        const auto chiusa = autorita.find(']');
        if (chiusa == std::string_view::npos) return std::nullopt;
        i.host = std::string(autorita.substr(1, chiusa - 1));
        std::string_view dopo = autorita.substr(chiusa + 1);
        // After the closing bracket, anything that does not start with ':' is ignored and the
        // default port is used.
        i.porta = dopo.starts_with(':') ? std::string(dopo.substr(1)) : "443";
    } else {
        // The last colon is taken as the port separator, so a bare IPv6 address without brackets
        // is split at its final colon.
        const auto due_punti = autorita.rfind(':');
        i.host = std::string(autorita.substr(0, due_punti));
        i.porta = due_punti == std::string_view::npos ? "443" : std::string(autorita.substr(due_punti + 1));
    }
    if (i.host.empty() || i.porta.empty()) return std::nullopt;
    return i;
}

ConfigurazioneTls tls_di_difetto() {
    // Uses the system's default trust store and refuses anything older than TLS 1.2.
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    c->set_default_verify_paths();
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
}

// One attempt in progress: cancelling it closes what it has opened.
struct Tentativo {
    explicit Tentativo(asio::any_io_executor ex) : resolver(ex), scadenza(ex) {}
    tcp::resolver resolver;
    asio::steady_timer scadenza;
    std::shared_ptr<Ws> ws;
    bool scaduto = false;
    // Set by FineTentativo when connetti returns, so a timer callback that is already queued does
    // nothing.
    bool concluso = false;  // a deadline that fires late must leave the open connection alone
    void interrompi() {
        // Cancelling the resolver and closing the TCP socket make the pending step finish with an
        // error. connetti then sees scaduto and reports the time-out.
        resolver.cancel();
        if (ws) beast::get_lowest_layer(*ws).close();
    }
};

asio::awaitable<EsitoConnessione> connetti(std::shared_ptr<Tentativo> t, std::uint64_t id, std::string endpoint,
                                           ConfigurazioneTls tls, Durata limite) {
    auto ex = co_await asio::this_coro::executor;
    auto fallita = [&](std::string e) { return EsitoConnessione{id, nullptr, std::move(e)}; };
    auto scaduto = [&] { return fallita(fmt::format("nessuna risposta entro {} s", secondi(limite))); };
    auto ind = analizza(endpoint);
    if (!ind) co_return fallita(fmt::format("indirizzo del signal non valido: {}", endpoint));
    // A null TLS configuration falls back to the default client context.
    if (!tls) tls = tls_di_difetto();

    // The stream is stored in the attempt before the deadline is armed, so interrompi can close it
    // at any later step.
    t->ws = std::make_shared<Ws>(ex, *tls);
    // However the attempt ends, its deadline goes with it: a pending timer would keep the
    // runtime busy for the rest of the limit.
    struct FineTentativo {
        Tentativo& t;
        ~FineTentativo() {
            t.concluso = true;
            t.scadenza.cancel();
        }
    } fine_tentativo{*t};
    t->scadenza.expires_after(limite);
    // The callback holds its own pointer to the attempt, which keeps it alive until the timer
    // completes or is cancelled.
    t->scadenza.async_wait([t](boost::system::error_code ec) {
        if (ec || t->concluso) return;
        t->scaduto = true;
        t->interrompi();
    });

    auto [ec_r, risultati] = co_await t->resolver.async_resolve(ind->host, ind->porta, asio::as_tuple(asio::use_awaitable));
    // scaduto is checked before the error code because the error is only the result of the
    // deadline closing the stream, and the caller should see the time-out message instead.
    if (t->scaduto) co_return scaduto();
    if (ec_r) co_return fallita(ec_r.message());
    auto& tcp_stream = beast::get_lowest_layer(*t->ws);
    auto [ec_c, ep] = co_await tcp_stream.async_connect(risultati, asio::as_tuple(asio::use_awaitable));
    if (t->scaduto) co_return scaduto();
    if (ec_c) co_return fallita(ec_c.message());
    (void)piattaforma::descrittori::rendi_privato(tcp_stream.socket().native_handle());

    auto& flusso_tls = t->ws->next_layer();
    boost::system::error_code ec_ip;
    // A parse failure means the host is a name rather than an IP literal, and only names are sent
    // as SNI.
    asio::ip::make_address(ind->host, ec_ip);
    if (ec_ip && !SSL_set_tlsext_host_name(flusso_tls.native_handle(), ind->host.c_str()))
        co_return fallita("SNI: " + cripto::errore_openssl());
    flusso_tls.set_verify_mode(ssl::verify_peer);
    // Besides the chain check, the certificate must match the host without brackets.
    flusso_tls.set_verify_callback(ssl::host_name_verification(ind->host));
    auto [ec_t] = co_await flusso_tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (t->scaduto) co_return scaduto();
    if (ec_t) co_return fallita(ec_t.message());

    // The protocol keeps its own liveness: no idle pings or time-outs of the WebSocket layer.
    t->ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The WebSocket handshake uses host_http, which keeps the brackets and port as written in the
    // address.
    auto [ec_w] = co_await t->ws->async_handshake(ind->host_http, ind->percorso, asio::as_tuple(asio::use_awaitable));
    if (t->scaduto) co_return scaduto();
    if (ec_w) co_return fallita(ec_w.message());
    co_return EsitoConnessione{id, t->ws, {}};
}

// ---- The engine ------------------------------------------------------------------------------

class Motore {
public:
    // Identity, version, signer, clock and random source go into the protocol state. Transport
    // settings and channels stay in the engine.
    Motore(ConfigurazioneMotore config, Orologio orologio, Caso caso, Mittente<EventoCollegamento> eventi,
           std::shared_ptr<Ricevitore<IngressoCollegamento>> comandi, std::pair<Mittente<Interno>, Ricevitore<Interno>> interni)
        : endpoint_(std::move(config.endpoint)),
          tls_(std::move(config.tls)),
          scala_(config.scala_tempo),
          eventi_(std::move(eventi)),
          comandi_(std::move(comandi)),
          verso_di_me_(std::move(interni.first)),
          posta_(std::move(interni.second)) {
        p_.id_dispositivo = std::move(config.id_dispositivo);
        p_.versione_agent = std::move(config.versione_agent);
        p_.firmatario = std::move(config.firmatario);
        p_.orologio = std::move(orologio);
        p_.caso = std::move(caso);
    }
    // An engine ended from outside (its task interrupted) leaves no connection behind.
    ~Motore() {
        annulla_tentativo();
        butta_socket();
    }

    // The executor is recorded first, because the relay, the reader and the attempts are all
    // spawned on it.
    asio::awaitable<void> esegui() {
        ex_ = co_await asio::this_coro::executor;
        avvia_inoltro();
        std::deque<AzioneCollegamento> azioni;
        for (auto& a : inizio(p_)) azioni.push_back(std::move(a));
        for (;;) {
            // All pending actions run before the next input is read. If an action returns false,
            // chiudi_tutto runs once and the engine ends.
            while (!azioni.empty()) {
                AzioneCollegamento a = std::move(azioni.front());
                azioni.pop_front();
                if (!co_await esegui_azione(a)) {
                    chiudi_tutto();
                    co_return;
                }
            }
            // A close made up by invio_bloccato is handled before anything waiting in the inbox.
            std::optional<IngressoCollegamento> ingresso = std::exchange(in_coda_, std::nullopt);
            if (!ingresso) ingresso = co_await attendi();
            // A stale or dropped input yields no value; the loop just waits again.
            if (!ingresso) continue;
            for (auto& a : passo(p_, std::move(*ingresso))) azioni.push_back(std::move(a));
        }
    }

private:
    // Commands reach the one inbox through a small relay, so the engine never races two channels.
    void avvia_inoltro() {
        // The lambda keeps copies of the receiver pointer and the sender, so it does not depend on
        // the engine living on.
        asio::co_spawn(
            ex_,
            [comandi = comandi_, verso = verso_di_me_]() mutable -> asio::awaitable<void> {
                while (auto c = co_await comandi->ricevi()) {
                    Interno comando = Comando{std::move(*c)};
                    // The relay stops when the inbox no longer accepts messages, which happens
                    // after chiudi_tutto closes posta_.
                    if (!co_await verso.invia(std::move(comando))) co_return;
                }
                Interno chiusi = ComandiChiusi{};
                co_await verso.invia(std::move(chiusi));
            },
            asio::detached);
    }

    // One wait over the socket, the attempt, the timers and the commands.
    asio::awaitable<std::optional<IngressoCollegamento>> attendi() {
        std::optional<Orario> prima;
        std::uint8_t id_prima = 0;
        // The earliest deadline wins. On a tie the strict `<` keeps the lowest id, which the map
        // yields first.
        for (const auto& [id, quando] : timer_)
            if (!prima || quando < *prima) prima = quando, id_prima = id;
        // Start at the timers or at the inbox, by chance, so that neither starves the other.
        const bool timer_prima = std::uniform_int_distribution<int>(0, 1)(caso_locale_) == 0;
        auto timer_scaduto = [&]() -> std::optional<IngressoCollegamento> {
            // The deadline is checked again against the current time, so a wake-up that comes
            // early returns no input instead of a timer.
            if (prima && *prima <= std::chrono::steady_clock::now()) {
                timer_.erase(id_prima);
                return ingresso::Timer{id_prima};
            }
            return std::nullopt;
        };
        if (timer_prima)
            if (auto t = timer_scaduto()) co_return t;
        // With no timers armed, the wait has no deadline and lasts until a message arrives or the
        // inbox closes.
        auto r = co_await posta_.ricevi_entro(prima.value_or(Orario::max()));
        // At most one timer fires per call; any other expired timer is picked up on a later pass.
        if (std::holds_alternative<Scaduto>(r)) co_return timer_scaduto();
        if (std::holds_alternative<Chiuso>(r)) co_return ingresso::Ferma{};
        co_return interpreta(std::move(std::get<Interno>(r)));
    }

    std::optional<IngressoCollegamento> interpreta(Interno i) {
        return std::visit(
            comune::Visita{
                [&](DalSocket& d) -> std::optional<IngressoCollegamento> {
                    // Frames from a socket that has since been dropped or replaced are ignored.
                    if (d.generazione != generazione_ || !ws_) return std::nullopt;
                    // Dropping the socket here raises the generation, so anything the old reader
                    // still sends is discarded.
                    if (std::holds_alternative<ingresso::Chiuso>(d.ingresso)) butta_socket();
                    if (std::holds_alternative<ingresso::Ping>(d.ingresso)) reg::debug(TARGET, "cloud-link: ping dal signal");
                    if (std::holds_alternative<ingresso::Pong>(d.ingresso)) reg::debug(TARGET, "cloud-link: pong");
                    return std::move(d.ingresso);
                },
                [&](EsitoConnessione& e) -> std::optional<IngressoCollegamento> {
                    // A result from a cancelled or replaced attempt is discarded, and any socket
                    // it opened is closed so it does not leak.
                    if (!tentativo_ || e.tentativo != id_tentativo_) {
                        if (e.ws) beast::get_lowest_layer(*e.ws).close();
                        return std::nullopt;
                    }
                    tentativo_.reset();
                    if (!e.ws) return ingresso::ConnessioneFallita{std::move(e.errore)};
                    // Any earlier socket is closed first; avvia_lettura then gives the new one a
                    // new generation.
                    butta_socket();
                    ws_ = std::move(e.ws);
                    avvia_lettura();
                    return ingresso::SocketAperto{};
                },
                [&](Comando& c) -> std::optional<IngressoCollegamento> { return std::move(c.ingresso); },
                [&](ComandiChiusi&) -> std::optional<IngressoCollegamento> { return ingresso::Ferma{}; },
            },
            i);
    }

    void avvia_lettura() {
        // The new generation tags everything this reader reports.
        const std::uint64_t gen = ++generazione_;
        auto verso = verso_di_me_;
        ws_->control_callback([verso, gen](websocket::frame_type tipo, beast::string_view) mutable {
            // Signs of life only: one lost to a full inbox is made up for by what fills it.
            if (tipo == websocket::frame_type::ping) verso.prova_invio(DalSocket{gen, ingresso::Ping{}});
            if (tipo == websocket::frame_type::pong) verso.prova_invio(DalSocket{gen, ingresso::Pong{}});
        });
        asio::co_spawn(
            ex_,
            [ws = ws_, verso, gen]() mutable -> asio::awaitable<void> {
                beast::flat_buffer buffer;
                for (;;) {
                    // Binary messages are delivered as an empty Binario; their payload is
                    // discarded, and only text is copied out.
                    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
                    if (ec) {
                        ingresso::Chiuso c;
                        if (ec == websocket::error::closed) {
                            const auto& motivo = ws->reason();
                            // A close frame with no code leaves codice empty; only the reason text
                            // is copied.
                            if (motivo.code != websocket::close_code::none) c.codice = static_cast<std::uint16_t>(motivo.code);
                            c.motivo = std::string(motivo.reason.data(), motivo.reason.size());
                        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                                   ec == beast::http::error::end_of_stream) {
                            c.motivo = "flusso finito";
                        } else {
                            c.motivo = ec.message();
                        }
                        // Clearing the callback stops further ping and pong reports for this
                        // socket once the reader has finished.
                        ws->control_callback();
                        Interno chiuso = DalSocket{gen, std::move(c)};
                        co_await verso.invia(std::move(chiuso));
                        co_return;
                    }
                    IngressoCollegamento in = ingresso::Binario{};
                    if (ws->got_text()) in = ingresso::Testo{beast::buffers_to_string(buffer.data())};
                    // The buffer is emptied after each message, so the next read starts fresh.
                    buffer.consume(buffer.size());
                    Interno frame = DalSocket{gen, std::move(in)};
                    // A failed send means the inbox is closed, so the reader stops without
                    // reporting.
                    if (!co_await verso.invia(std::move(frame))) {
                        ws->control_callback();
                        co_return;
                    }
                }
            },
            asio::detached);
    }

    void butta_socket() {
        if (!ws_) return;
        beast::get_lowest_layer(*ws_).close();
        ws_.reset();
        // Raising the generation makes any message the closed socket's reader still sends stale.
        ++generazione_;
    }

    void annulla_tentativo() {
        if (tentativo_) tentativo_->interrompi();
        tentativo_.reset();
    }

    void chiudi_tutto() {
        annulla_tentativo();
        butta_socket();
        posta_.chiudi();
        // Closing both channels ends the relay and any reader or attempt that is still trying to
        // post.
        comandi_->chiudi();
        in_coda_.reset();
    }

    enum class Invio { Fatto, Errore, Bloccato };

    // A send bounded by the send limit: past it the connection is closed under the operation.
    template <class Operazione>
    asio::awaitable<std::pair<Invio, std::string>> invia_con_limite(Operazione op) {
        // The local copy keeps the stream alive for the whole operation, even if butta_socket runs
        // meanwhile.
        auto ws = ws_;
        struct Esito {
            bool bloccato = false;
            bool concluso = false;
        };
        auto stato = std::make_shared<Esito>();
        // The deadline is LIMITE_INVIO scaled by scala_.
        asio::steady_timer limite(ex_, in_scala(LIMITE_INVIO, scala_));
        limite.async_wait([ws, stato](boost::system::error_code ec) {
            if (ec || stato->concluso) return;
            stato->bloccato = true;
            beast::get_lowest_layer(*ws).close();
        });
        const auto risultato = co_await op(*ws);
        const boost::system::error_code ec = std::get<0>(risultato);
        stato->concluso = true;
        limite.cancel();
        const bool bloccato = stato->bloccato;
        // Bloccato takes priority over the error code, because the error is just the result of the
        // timer closing the socket.
        if (bloccato) co_return std::pair{Invio::Bloccato, std::string()};
        if (ec) co_return std::pair{Invio::Errore, ec.message()};
        co_return std::pair{Invio::Fatto, std::string()};
    }

    void invio_bloccato() {
        reg::warn(TARGET, fmt::format("cloud-link: invio bloccato oltre {} s, butto la connessione",
                                      secondi(in_scala(LIMITE_INVIO, scala_))));
        // butta_socket raises the generation first, so the reader's own close report is dropped.
        // The queued Chiuso is then the only close the protocol sees.
        butta_socket();
        in_coda_ = ingresso::Chiuso{std::nullopt, "invio bloccato"};
    }

    // False when the engine must end.
    asio::awaitable<bool> esegui_azione(AzioneCollegamento& a) {
        // If the events channel is closed, the send fails and the engine ends.
        if (auto* e = std::get_if<azione::Emetti>(&a)) co_return co_await eventi_.invia(std::move(e->evento));
        if (std::holds_alternative<azione::Finito>(a)) co_return false;
        if (std::holds_alternative<azione::ApriSocket>(a)) {
            // A new attempt always replaces any pending one, and the old attempt's late result is
            // discarded by its id.
            annulla_tentativo();
            reg::debug(TARGET, "cloud-link: apro la connessione", {{"url", endpoint_}});
            tentativo_ = std::make_shared<Tentativo>(ex_);
            const std::uint64_t id = ++id_tentativo_;
            asio::co_spawn(
                ex_,
                [t = tentativo_, id, endpoint = endpoint_, tls = tls_, limite = in_scala(LIMITE_CONNESSIONE, scala_),
                 verso = verso_di_me_]() mutable -> asio::awaitable<void> {
                    EsitoConnessione esito;
                    try {
                        esito = co_await connetti(t, id, std::move(endpoint), std::move(tls), limite);
                    } catch (const std::exception& e) {
                        // An exception from connetti becomes an ordinary failed result, so the
                        // engine still gets an answer for this id.
                        esito = EsitoConnessione{id, nullptr, fmt::format("apertura interrotta: {}", e.what())};
                    }
                    auto ws = esito.ws;
                    Interno risultato = std::move(esito);
                    // If the inbox is closed, nobody will take the socket, so it is closed here.
                    if (!co_await verso.invia(std::move(risultato)) && ws) beast::get_lowest_layer(*ws).close();
                },
                asio::detached);
            co_return true;
        }
        if (auto* t = std::get_if<azione::InviaTesto>(&a)) {
            // Sends with no socket are skipped without reporting to the protocol.
            if (!ws_) co_return true;
            auto [esito, errore] = co_await invia_con_limite([&](Ws& ws) {
                return ws.async_write(asio::buffer(t->testo), asio::as_tuple(asio::use_awaitable));
            });
            if (esito == Invio::Bloccato) invio_bloccato();
            if (esito == Invio::Errore) reg::warn(TARGET, "cloud-link: invio fallito", {{"errore", errore}});
            co_return true;
        }
        if (std::holds_alternative<azione::InviaPing>(a)) {
            if (!ws_) co_return true;
            reg::debug(TARGET, "cloud-link: ping");
            auto [esito, errore] = co_await invia_con_limite([](Ws& ws) {
                return ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
            });
            if (esito == Invio::Bloccato) invio_bloccato();
            if (esito == Invio::Errore) reg::warn(TARGET, "cloud-link: ping fallito", {{"errore", errore}});
            co_return true;
        }
        if (auto* c = std::get_if<azione::Congedo>(&a)) {
            if (!ws_) co_return true;
            // The close handshake finishes on the read side; the goodbye timer bounds the wait,
            // and the send limit bounds the frame itself.
            auto ws = ws_;
            // The close is not awaited, so the engine keeps running. This timer closes the TCP
            // stream if the close frame cannot be sent within the send limit.
            auto limite = std::make_shared<asio::steady_timer>(ex_, in_scala(LIMITE_INVIO, scala_));
            auto concluso = std::make_shared<bool>(false);
            limite->async_wait([ws, concluso](boost::system::error_code ec) {
                if (!ec && !*concluso) beast::get_lowest_layer(*ws).close();
            });
            ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(c->codice), c->motivo),
                            [ws, limite, concluso](boost::system::error_code ec) {
                *concluso = true;
                limite->cancel();
                // An aborted or already-closed connection is an expected end of the goodbye, not a
                // failure worth logging.
                if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed)
                    reg::warn(TARGET, "cloud-link: congedo fallito", {{"errore", ec.message()}});
            });
            co_return true;
        }
        if (std::holds_alternative<azione::ButtaSocket>(a)) {
            butta_socket();
            co_return true;
        }
        if (auto* t = std::get_if<azione::ArmaTimer>(&a)) {
            // Arming an id that is already armed replaces its deadline. The duration is scaled
            // like every other limit.
            timer_[t->id] = std::chrono::steady_clock::now() + in_scala(t->durata, scala_);
            co_return true;
        }
        if (auto* t = std::get_if<azione::AnnullaTimer>(&a)) {
            timer_.erase(t->id);
            co_return true;
        }
        co_return true;
    }

    Protocollo p_;
    std::string endpoint_;
    ConfigurazioneTls tls_;
    // Factor applied by in_scala to every duration.
    double scala_;
    Mittente<EventoCollegamento> eventi_;
    std::shared_ptr<Ricevitore<IngressoCollegamento>> comandi_;
    Mittente<Interno> verso_di_me_;
    Ricevitore<Interno> posta_;

    asio::any_io_executor ex_;
    std::shared_ptr<Ws> ws_;
    std::uint64_t generazione_ = 0;
    std::shared_ptr<Tentativo> tentativo_;
    std::uint64_t id_tentativo_ = 0;
    // Absolute deadline for each armed timer id; attendi removes an entry when its timer fires.
    std::map<std::uint8_t, Orario> timer_;
    std::optional<IngressoCollegamento> in_coda_;
    // Used only for the coin toss in attendi; it is separate from the protocol's random source.
    std::minstd_rand caso_locale_{std::random_device{}()};
};

}  // namespace

Durata in_scala(Durata d, double scala) {
    // Multiplies the duration by the factor and rounds to s × 1e9 ticks. For example, 1.5 s at 0.1
    // gives 0.15, which becomes 150000000 ticks.
    const double s = std::chrono::duration<double>(d).count() * scala;
    return Durata(static_cast<Durata::rep>(std::llround(s * 1e9)));
}

MotoreAvviato avvia_motore(asio::any_io_executor ex, ConfigurazioneMotore config, Orologio orologio, Caso caso) {
    // All channels and the task share one strand, so the engine and its helper coroutines never
    // run at the same time.
    auto strand = asio::make_strand(ex);
    auto eventi = comune::canale::limitato<EventoCollegamento>(strand, CAPIENZA_EVENTI);
    auto comandi = comune::canale::limitato<IngressoCollegamento>(strand, CAPIENZA_COMANDI);
    // The internal inbox holds 8 messages. When it is full, invia waits and prova_invio drops the
    // message.
    auto interni = comune::canale::limitato<Interno>(strand, 8);
    auto motore = std::make_shared<Motore>(std::move(config), std::move(orologio), std::move(caso), std::move(eventi.first),
                                           std::make_shared<Ricevitore<IngressoCollegamento>>(std::move(comandi.second)),
                                           std::move(interni));
    // The task owns the engine through this pointer; releasing it when esegui returns closes the
    // events sender.
    Compito compito = Compito::avvia(strand, [](std::shared_ptr<Motore> m) -> asio::awaitable<void> {
        co_await m->esegui();
        // The engine's ends go now, so that the link sees its events close as the task ends.
        m.reset();
    }(std::move(motore)));
    return MotoreAvviato{std::move(eventi.second), std::move(comandi.first), std::move(compito)};
}

std::pair<comune::registro::Livello, std::string> testo_evento(const EventoCollegamento& e) {
    using L = reg::Livello;
    return std::visit(
        comune::Visita{
            [](const evento::Connesso&) {
                return std::pair{L::Info, std::string("collegato al signal: questo PC e' online per il cloud")};
            },
            [](const evento::Scollegato& s) {
                const std::string chiusura = s.codice ? fmt::format(" (chiusura {})", *s.codice) : std::string();
                const std::string dettaglio = s.dettaglio.empty() ? std::string() : ": " + s.dettaglio;
                // The retry delay is cut to whole seconds, so 2.7 s is shown as 2.
                const auto secondi_interi = std::chrono::duration_cast<std::chrono::seconds>(s.ritardo).count();
                return std::pair{livello(s.motivo),
                                 fmt::format("scollegato dal signal, codice {}{}: {}{}; riprovo fra {} s", codice(s.motivo),
                                             chiusura, testo(s.motivo), dettaglio, secondi_interi)};
            },
            [](const evento::Sessione& s) {
                return std::pair{L::Info, fmt::format("dal signal: {} per la sessione {}", s.tipo, s.sid)};
            },
            [](const evento::SessioneScartata& s) {
                return std::pair{L::Warn, fmt::format("messaggio di sessione {} lasciato cadere: {}", s.tipo, s.perche)};
            },
            [](const evento::InvioFallito& s) {
                return std::pair{L::Warn, fmt::format("il messaggio {} per il signal non e' partito: {}", s.tipo, s.dettaglio)};
            },
            [](const evento::NonGestito& s) {
                return std::pair{L::Info, fmt::format("messaggio del signal non gestito: {}", s.tipo)};
            },
            [](const evento::AttesaIdentita&) {
                return std::pair{L::Info,
                                 std::string("questo PC non e' arruolato: aspetto l'identita' prima di collegarmi al cloud")};
            },
        },
        e);
}

}  // namespace cloud_link::motore
