#include <signaling_dev/signaling.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/descrittori.hpp>

// The texts compiled in at build time.
namespace signaling_dev::testi {
std::string_view pagina_banco();
std::string_view pagina_griglia();
std::string_view protobuf_js();
std::string_view session_proto();
}  // namespace signaling_dev::testi

namespace signaling_dev::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace registro = comune::registro;
using asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;

std::string_view pagina_banco() { return testi::pagina_banco(); }
std::string_view pagina_griglia() { return testi::pagina_griglia(); }
std::string_view protobuf_js() { return testi::protobuf_js(); }
std::string_view session_proto() { return testi::session_proto(); }

namespace {

constexpr auto COME_TUPLA = asio::as_tuple(use_awaitable);
// An HTTP connection that sends nothing for this long is dropped.
constexpr auto ATTESA_RICHIESTA = 30s;

using Richiesta = http::request<http::string_body>;

std::string indirizzo_testo(const tcp::endpoint& e) { return fmt::format("{}", fmt::streamed(e)); }

struct Rotta {
    std::string_view percorso;
    std::string_view (*testo)();
    std::string_view tipo;
    bool pagina = false;  // a page: never shown inside another site's frame
};

constexpr std::string_view HTML = "text/html; charset=utf-8";
const Rotta ROTTE[] = {
    {"/", pagina_banco, HTML, true},
    {"/griglia.html", pagina_griglia, HTML, true},
    {"/vendor/protobuf.min.js", protobuf_js, "application/javascript; charset=utf-8"},
    {"/proto/session.proto", session_proto, "text/plain; charset=utf-8"},
};
constexpr std::string_view PERCORSO_WS = "/ws";

std::string_view percorso_di(std::string_view target) { return target.substr(0, target.find('?')); }

http::response<http::string_body> rifiuto(const Richiesta& r, http::status stato, std::string corpo) {
    http::response<http::string_body> risposta{stato, r.version()};
    risposta.set(http::field::content_type, "text/plain; charset=utf-8");
    if (stato == http::status::method_not_allowed) risposta.set(http::field::allow, "GET");
    risposta.body() = std::move(corpo);
    risposta.keep_alive(r.keep_alive());
    risposta.prepare_payload();
    return risposta;
}

template <class Corpo>
asio::awaitable<bool> scrivi_risposta(beast::tcp_stream& flusso, http::response<Corpo>& risposta) {
    auto [ec, n] = co_await http::async_write(flusso, risposta, COME_TUPLA);
    co_return !ec && risposta.keep_alive();
}

// Reads one whole message whose frames hold at most FRAME_MASSIMO bytes each. The WebSocket layer
// checks each frame's announced length, added to what the message already holds, against its
// message limit, and only when a read starts on a frame boundary; so before each read the limit is
// set to what is read of the message plus one frame, never above the message limit.
asio::awaitable<std::tuple<beast::error_code, std::size_t>> leggi_messaggio(WebSocket& ws,
                                                                            beast::flat_buffer& buffer) {
    std::uint64_t letti = 0;
    for (;;) {
        ws.read_message_max(static_cast<std::size_t>(std::min(MESSAGGIO_MASSIMO, letti + FRAME_MASSIMO)));
        auto [ec, n] = co_await ws.async_read_some(buffer, 64 * 1024, COME_TUPLA);
        letti += n;
        if (ec || ws.is_message_done()) co_return std::tuple{ec, static_cast<std::size_t>(letti)};
    }
}

// ---- The viewer's session ----------------------------------------------------------------

// Takes the viewer's messages until the session ends; clears `relay_vivo` when the session-event
// channel is gone (the session then ends without a departure to announce).
asio::awaitable<void> leggi_dal_viewer(WebSocket& ws, StatoSignaling& stato, bool& relay_vivo) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await leggi_messaggio(ws, buffer);
        if (ec) {
            // A close message or the end of the stream ends the session quietly, and so does our
            // own cancellation when the writing side ended first.
            // A browser that leaves may drop the connection around its close frame: the socket is
            // then already gone when the close is answered, and that is a departure too.
            const bool chiusura = ec == websocket::error::closed || ec == asio::error::eof ||
                                  ec == asio::error::operation_aborted || ec == asio::error::not_connected ||
                                  ec == asio::error::connection_reset;
            if (!chiusura) registro::warn(TARGET, fmt::format("WebSocket del viewer: {}", ec.message()));
            co_return;
        }
        if (!ws.got_text()) continue;  // binary: dropped, nothing counted
        const std::string testo = beast::buffers_to_string(buffer.data());
        if (auto sdp = risposta_del_viewer(testo)) {
            if (stato.eventi.prova_invio(SessioneRisposta{std::move(*sdp)}) != comune::canale::EsitoInvio::Inviato) {
                relay_vivo = false;
                co_return;
            }
            continue;
        }
        if (auto conteggio = conta_scarto(stato.ignorati)) {
            registro::warn(TARGET, fmt::format("messaggi di signaling ignorati: {} negli ultimi {} s ({} dall'avvio del "
                                               "signaling), l'ultimo era: {}",
                                               conteggio->first, INTERVALLO_AVVISI_S, conteggio->second,
                                               anteprima(testo)));
        }
    }
}

// Sends the service's texts in order until the channel ends or a send fails.
asio::awaitable<void> scrivi_al_viewer(WebSocket& ws, Ricevitore<std::string>& uscenti, CodaViewer& coda) {
    while (auto testo = co_await uscenti.ricevi()) {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(*testo), COME_TUPLA);
        if (ec) co_return;
        coda.byte.fetch_sub(testo->size());
    }
}

// Ends once the queue toward the viewer has passed its cap, closing the connection under the
// write that the viewer does not take.
asio::awaitable<void> attendi_trabocco(WebSocket& ws, std::shared_ptr<CodaViewer> coda) {
    while (!coda->traboccata) {
        const bool suonata = co_await coda->troppo_piena.aspetta();
        if (!suonata) co_return;
    }
    registro::warn(TARGET, fmt::format("viewer: più di {} byte in coda verso di lui, che non li legge: chiudo la sua connessione",
                                       TETTO_CODA_VIEWER));
    beast::get_lowest_layer(ws).close();
}

}  // namespace

asio::awaitable<void> sessione_viewer(WebSocket ws, std::shared_ptr<StatoSignaling> stato) {
    if (stato->viewer_presente.exchange(true)) {
        if (auto conteggio = conta_scarto(stato->doppi)) {
            registro::warn(TARGET, fmt::format("viewer già collegato, secondo WebSocket chiuso senza toccare la sessione: "
                                               "{} negli ultimi {} s ({} dall'avvio del signaling)",
                                               conteggio->first, INTERVALLO_AVVISI_S, conteggio->second));
        }
        co_await ws.async_close(websocket::close_code::none, COME_TUPLA);
        co_return;
    }

    const auto ex = co_await asio::this_coro::executor;
    auto [mittente, uscenti] = comune::canale::illimitato<std::string>(ex);
    auto coda = std::make_shared<CodaViewer>(ex);
    if (stato->eventi.prova_invio(SessioneCollegata{std::move(mittente), coda}) != comune::canale::EsitoInvio::Inviato) {
        stato->viewer_presente = false;
        co_return;
    }

    bool relay_vivo = true;
    {
        using namespace asio::experimental::awaitable_operators;
        // Whichever ends first ends the session; the other is cancelled. Reading and writing run
        // side by side, so neither the viewer's messages nor the service's texts are favoured.
        // Named first: GCC 12 mishandles coroutine arguments built inside the co_await expression.
        auto lettura = leggi_dal_viewer(ws, *stato, relay_vivo);
        auto scrittura = scrivi_al_viewer(ws, uscenti, *coda);
        auto trabocco = attendi_trabocco(ws, coda);
        co_await (std::move(lettura) || std::move(scrittura) || std::move(trabocco));
    }

    // The departure goes out before the seat is free: a viewer that takes the seat next is
    // announced after it, so the relay can never empty the slot over the new viewer's sender.
    if (relay_vivo) stato->eventi.prova_invio(SessioneScollegata{});
    stato->viewer_presente = false;
}

// ---- Upgrade check -----------------------------------------------------------------------

namespace {

// Host and port of an authority ("127.0.0.1:8080", "[::1]:8080", "localhost"); port 80 when absent.
std::optional<std::pair<std::string, unsigned>> autorita(std::string_view a) {
    std::string_view host, porta;
    if (a.starts_with('[')) {
        const auto fine = a.find(']');
        if (fine == std::string_view::npos) return std::nullopt;
        host = a.substr(1, fine - 1);
        const auto resto = a.substr(fine + 1);
        if (!resto.empty()) {
            if (!resto.starts_with(':')) return std::nullopt;
            porta = resto.substr(1);
        }
    } else {
        const auto due_punti = a.find(':');
        host = a.substr(0, due_punti);
        if (due_punti != std::string_view::npos) porta = a.substr(due_punti + 1);
    }
    if (host.empty()) return std::nullopt;
    unsigned numero = 80;
    if (!porta.empty()) {
        if (porta.size() > 5) return std::nullopt;
        numero = 0;
        for (char c : porta) {
            if (c < '0' || c > '9') return std::nullopt;
            numero = numero * 10 + static_cast<unsigned>(c - '0');
        }
    }
    return std::pair{comune::utf8::minuscole_ascii(host), numero};
}

bool host_ammesso(std::string_view host, const tcp::endpoint& in_ascolto) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    const auto proprio = in_ascolto.address();
    if (ec) return host == "localhost" && proprio.is_loopback();
    // Bound to every interface, any address literal of this machine may be used; names may not,
    // since a name is what a rebinding attack would bring.
    if (proprio.is_unspecified()) return true;
    return ip == proprio;
}

}  // namespace

bool upgrade_ammesso(const Richiesta& richiesta, const tcp::endpoint& in_ascolto) {
    const auto campo_host = richiesta.find(http::field::host);
    if (campo_host == richiesta.end()) return false;
    const auto host = autorita(campo_host->value());
    if (!host || host->second != in_ascolto.port() || !host_ammesso(host->first, in_ascolto)) return false;

    const auto campo_origine = richiesta.find(http::field::origin);
    if (campo_origine == richiesta.end()) return true;  // not a browser page: nothing to guard
    const auto origine = comune::utf8::minuscole_ascii(campo_origine->value());
    constexpr std::string_view SCHEMA = "http://";
    if (!origine.starts_with(SCHEMA)) return false;
    const auto da = autorita(std::string_view(origine).substr(SCHEMA.size()));
    return da && *da == *host;
}

// ---- The server --------------------------------------------------------------------------

namespace {

asio::awaitable<void> connessione(tcp::socket socket, std::shared_ptr<StatoSignaling> stato, tcp::endpoint in_ascolto) {
    beast::tcp_stream flusso(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        flusso.expires_after(ATTESA_RICHIESTA);
        http::request_parser<http::string_body> lettore;
        auto [ec, n] = co_await http::async_read(flusso, buffer, lettore, COME_TUPLA);
        if (ec) co_return;  // the peer left or sent garbage: the connection simply ends
        Richiesta richiesta = lettore.release();
        const auto percorso = percorso_di(richiesta.target());

        if (percorso == PERCORSO_WS) {
            if (richiesta.method() != http::verb::get) {
                auto r = rifiuto(richiesta, http::status::method_not_allowed, "metodo non ammesso");
                if (!co_await scrivi_risposta(flusso, r)) co_return;
                continue;
            }
            if (websocket::is_upgrade(richiesta) && !upgrade_ammesso(richiesta, in_ascolto)) {
                auto r = rifiuto(richiesta, http::status::forbidden,
                                 "il WebSocket del viewer si apre solo dalle pagine di questo server");
                r.keep_alive(false);
                co_await scrivi_risposta(flusso, r);
                co_return;
            }
            flusso.expires_never();
            WebSocket ws(std::move(flusso));
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            ws.read_message_max(MESSAGGIO_MASSIMO);
            // A request that is not a valid upgrade gets the WebSocket layer's own refusal here.
            auto [ec_ws] = co_await ws.async_accept(richiesta, COME_TUPLA);
            if (ec_ws) co_return;
            co_await sessione_viewer(std::move(ws), stato);
            co_return;
        }

        const Rotta* rotta = nullptr;
        for (const auto& r : ROTTE)
            if (r.percorso == percorso) rotta = &r;
        if (!rotta) {
            auto r = rifiuto(richiesta, http::status::not_found, "percorso sconosciuto");
            if (!co_await scrivi_risposta(flusso, r)) co_return;
            continue;
        }
        if (richiesta.method() != http::verb::get) {
            auto r = rifiuto(richiesta, http::status::method_not_allowed, "metodo non ammesso");
            if (!co_await scrivi_risposta(flusso, r)) co_return;
            continue;
        }
        const auto testo = rotta->testo();
        http::response<http::span_body<const char>> risposta{http::status::ok, richiesta.version()};
        risposta.set(http::field::content_type, rotta->tipo);
        if (rotta->pagina) {
            // Framed by another site, a page would take the viewer's seat with the lab's own origin,
            // which the WebSocket's check lets through.
            risposta.set("Content-Security-Policy", "frame-ancestors 'none'");
            risposta.set(http::field::x_frame_options, "DENY");
        }
        risposta.body() = {testo.data(), testo.size()};
        risposta.keep_alive(richiesta.keep_alive());
        risposta.prepare_payload();
        if (!co_await scrivi_risposta(flusso, risposta)) co_return;
    }
}

bool errore_passeggero(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::try_again ||
           ec == asio::error::would_block || ec == asio::error::interrupted;
}

}  // namespace

asio::awaitable<comune::Risultato<void>> servi(tcp::endpoint indirizzo, Mittente<EventoSessione> eventi,
                                                InAscolto in_ascolto) {
    auto ex = co_await asio::this_coro::executor;
    auto stato = std::make_shared<StatoSignaling>(std::move(eventi));

    tcp::acceptor ascolto(ex);
    boost::system::error_code ec;
    // Opened close-on-exec: a child that kept the port would hold it after the agent is gone.
    const auto protocollo = indirizzo.protocol();
    if (auto fd = piattaforma::descrittori::socket_privato(protocollo.family(), protocollo.type(), protocollo.protocol()))
        ascolto.assign(protocollo, *fd, ec);
    else
        co_return comune::fallisce(fmt::format("apertura di {}: {}", indirizzo_testo(indirizzo), fd.error().testo()));
#ifndef _WIN32
    // A restart must not wait for old connections' TIME_WAIT. (On Windows this option would let
    // another program take a port in use, so it stays off there.)
    if (!ec) ascolto.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) ascolto.bind(indirizzo, ec);
    if (!ec) ascolto.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return comune::fallisce(fmt::format("apertura di {}: {}", indirizzo_testo(indirizzo), ec.message()));

    boost::system::error_code ec_locale;
    const auto locale = ascolto.local_endpoint(ec_locale);
    const auto proprio = ec_locale ? indirizzo : locale;
    registro::info(TARGET, fmt::format("viewer su http://{}/", indirizzo_testo(proprio)));
    if (in_ascolto) in_ascolto(proprio);

    for (;;) {
        auto [ec_acc, socket] = co_await ascolto.async_accept(asio::make_strand(ex), COME_TUPLA);
        if (ec_acc) {
            if (errore_passeggero(ec_acc)) continue;
            co_return comune::fallisce(fmt::format("server HTTP: {}", ec_acc.message()));
        }
        (void)piattaforma::descrittori::rendi_privato(socket.native_handle());
        asio::co_spawn(socket.get_executor(), connessione(std::move(socket), stato, proprio), asio::detached);
    }
}

}  // namespace signaling_dev::signaling
