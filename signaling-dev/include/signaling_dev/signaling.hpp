#pragma once
// The lab server's HTTP side: the routes, the pages and the viewer's WebSocket session.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <comune/errore.hpp>
#include <signaling_dev/signaling_dev.hpp>

namespace signaling_dev::signaling {

inline constexpr std::string_view TARGET = "signaling_dev::signaling";
// The WebSocket layer's limit on one viewer message.
inline constexpr std::uint64_t MESSAGGIO_MASSIMO = 64ull * 1024 * 1024;
// ... and on one frame of it: a frame announcing more closes the connection with "message too big".
inline constexpr std::uint64_t FRAME_MASSIMO = 16ull * 1024 * 1024;

// Shared by every request handler for the life of the server; each session holds a reference.
// When the last reference goes, `eventi` goes with it and the relay ends.
struct StatoSignaling {
    explicit StatoSignaling(Mittente<EventoSessione> e) : eventi(std::move(e)) {}

    Mittente<EventoSessione> eventi;
    ContatoreProtetto doppi;     // second WebSockets refused while a viewer holds the seat
    ContatoreProtetto ignorati;  // viewer texts that are not a valid answer
    std::atomic<bool> viewer_presente{false};
};

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Serves on `indirizzo` until the process ends; returns only with an error.
boost::asio::awaitable<comune::Risultato<void>> servi(boost::asio::ip::tcp::endpoint indirizzo,
                                                       Mittente<EventoSessione> eventi, InAscolto in_ascolto = {});

// One viewer's session on an upgraded connection, to its end.
boost::asio::awaitable<void> sessione_viewer(WebSocket ws, std::shared_ptr<StatoSignaling> stato);

// The served texts, compiled in.
std::string_view pagina_banco();
std::string_view pagina_griglia();
std::string_view protobuf_js();
std::string_view session_proto();

// Whether an upgrade request comes from the server's own pages: its Host names the listening
// address (with its port) and its Origin, when there is one, is that same http origin. A page of
// another site in the PC's browser must not take the viewer's seat.
bool upgrade_ammesso(const boost::beast::http::request<boost::beast::http::string_body>& richiesta,
                     const boost::asio::ip::tcp::endpoint& in_ascolto);

}  // namespace signaling_dev::signaling
