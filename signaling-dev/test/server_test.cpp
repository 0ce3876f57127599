// The lab server on 127.0.0.1: routes, the viewer's seat, the relay towards the service and the
// upgrade check, through real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <comune/registro.hpp>
#include <rete_prova.hpp>
#include <signaling_dev/signaling.hpp>
#include <signaling_dev/signaling_dev.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace registro = comune::registro;
using asio::ip::tcp;
using signaling_dev::EventoViewer;
using namespace std::chrono_literals;

// A lab server on its own thread, with the service's side in the test.
class Server {
public:
    // The listening callback may run on the io thread after the constructor has returned, so the
    // promise is shared with it instead of living on the stack. With attendi_ascolto false, or
    // after 10 s without a callback, indirizzo_ stays a default endpoint.
    explicit Server(tcp::endpoint dove = {asio::ip::make_address("127.0.0.1"), 0}, bool attendi_ascolto = true) {
        auto pronto = std::make_shared<std::promise<tcp::endpoint>>();
        auto [posto, eventi] = signaling_dev::avvia(io_.get_executor(), dove,
                                                    [pronto](const tcp::endpoint& e) { pronto->set_value(e); });
        posto_ = posto;
        eventi_.emplace(std::move(eventi));
        // io_.run() does not return while lavoro_ holds work, so the thread keeps serving until
        // the destructor stops the context.
        filo_ = std::thread([this] { io_.run(); });
        auto futuro = pronto->get_future();
        if (attendi_ascolto && futuro.wait_for(10s) == std::future_status::ready) indirizzo_ = futuro.get();
    }
    ~Server() {
        // stop() makes run() return even though the work guard is still held, and join() then
        // waits for the thread to finish.
        io_.stop();
        filo_.join();
    }

    const tcp::endpoint& indirizzo() const { return indirizzo_; }
    signaling_dev::PostoViewer& posto() { return *posto_; }

    // The next event for the service; nothing when the channel ended or nothing came in time.
    std::optional<EventoViewer> evento(std::chrono::milliseconds attesa = 10s, bool silenzio_ammesso = false) {
        // Only one receive is in flight at a time. A call that timed out leaves its future in
        // in_corso_, so the next call waits on the same receive instead of starting a second one
        // that could take the next event.
        if (!in_corso_) in_corso_ = asio::co_spawn(io_, eventi_->ricevi(), asio::use_future);
        if (in_corso_->wait_for(attesa) != std::future_status::ready) {
            if (!silenzio_ammesso) ADD_FAILURE() << "nessun evento del viewer";
            return std::nullopt;  // the wait stays pending for the next call
        }
        auto e = in_corso_->get();
        in_corso_.reset();
        return e;
    }
    // Any result of prova_a_ricevere other than an event counts as an empty queue.
    bool nessun_evento_in_coda() { return !std::holds_alternative<EventoViewer>(eventi_->prova_a_ricevere()); }

private:
    asio::io_context io_;
    // Declared after io_, so it is built from a context that already exists.
    asio::executor_work_guard<asio::io_context::executor_type> lavoro_{io_.get_executor()};
    std::shared_ptr<signaling_dev::PostoViewer> posto_;
    std::optional<signaling_dev::Ricevitore<EventoViewer>> eventi_;
    std::optional<std::future<std::optional<EventoViewer>>> in_corso_;
    tcp::endpoint indirizzo_;
    std::thread filo_;
};

std::string host_di(const tcp::endpoint& e) {
    std::ostringstream s;
    s << e;
    return s.str();
}

// Every exchange with the server has a deadline of its own (fino_alla_fine).
constexpr auto ATTESA = 10s;

// campi counts every header field in the response. The other strings are empty when the server
// sent no such field.
struct Risposta {
    unsigned stato;
    std::string tipo;
    std::string corpo;
    std::size_t campi;
    std::string csp;
    std::string xfo;
};

// Each request uses a fresh io_context and connection. Each step runs only if the previous one
// succeeded.
Risposta chiedi(const tcp::endpoint& dove, http::verb metodo, std::string target,
                std::vector<std::pair<http::field, std::string>> campi = {}) {
    asio::io_context io;
    beast::tcp_stream flusso(io);
    http::request<http::string_body> richiesta{metodo, target, 11};
    richiesta.set(http::field::host, host_di(dove));
    for (auto& [f, v] : campi) richiesta.set(f, v);
    richiesta.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> risposta;
    beast::error_code ec = fino_alla_fine(io, flusso, ATTESA, [&](auto fatto) { flusso.async_connect(dove, fatto); });
    if (!ec) ec = fino_alla_fine(io, flusso, ATTESA, [&](auto fatto) { http::async_write(flusso, richiesta, fatto); });
    if (!ec) ec = fino_alla_fine(io, flusso, ATTESA, [&](auto fatto) { http::async_read(flusso, buffer, risposta, fatto); });
    // On failure the test records an error and gets a zeroed Risposta: stato 0 then fails any
    // status check without crashing the test.
    if (ec) {
        ADD_FAILURE() << target << ": nessuna risposta (" << ec.message() << ")";
        return {};
    }
    std::size_t n = 0;
    // Beast exposes no field count, so the fields are counted by walking them.
    for ([[maybe_unused]] const auto& f : risposta) ++n;
    return {risposta.result_int(), std::string(risposta[http::field::content_type]), risposta.body(), n,
            std::string(risposta["Content-Security-Policy"]), std::string(risposta[http::field::x_frame_options])};
}

// A viewer's WebSocket, as a browser on the server's own page opens it.
class Viewer {
public:
    explicit Viewer(const tcp::endpoint& dove, std::string origine = {}) : ws_(io_) {
        if (origine.empty()) origine = "http://" + host_di(dove);
        ws_.set_option(websocket::stream_base::decorator(
            [origine](websocket::request_type& r) { r.set(http::field::origin, origine); }));
        auto ec = fino_alla_fine(io_, flusso(), ATTESA, [&](auto fatto) { flusso().async_connect(dove, fatto); });
        if (!ec) ec = fino_alla_fine(io_, flusso(), ATTESA, [&](auto fatto) { ws_.async_handshake(host_di(dove), "/ws", fatto); });
        // Throwing here means a Viewer object only ever exists with a completed handshake.
        if (ec) throw std::runtime_error("il viewer non si collega: " + ec.message());
    }
    void manda(const std::string& testo, bool binario = false) {
        // The binary flag applies to each message sent after it, so it is set on every call.
        ws_.binary(binario);
        const auto ec = fino_alla_fine(io_, flusso(), ATTESA, [&](auto fatto) { ws_.async_write(asio::buffer(testo), fatto); });
        if (ec) ADD_FAILURE() << "il testo non è uscito: " << ec.message();
    }
    // The next text; nothing when the server closed the connection or nothing came in time
    // (errore() then says which).
    std::optional<std::string> ricevi() {
        beast::flat_buffer buffer;
        // A timeout and a close both land in errore_. Callers tell them apart by comparing it with
        // beast::error::timeout or websocket::error::closed.
        const auto ec = fino_alla_fine(io_, flusso(), ATTESA, [&](auto fatto) { ws_.async_read(buffer, fatto); });
        if (ec) {
            errore_ = ec;
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer.data());
    }
    void chiudi() {
        const auto ec = fino_alla_fine(io_, flusso(), ATTESA, [&](auto fatto) { ws_.async_close(websocket::close_code::normal, fatto); });
        if (ec) ADD_FAILURE() << "la chiusura non è andata: " << ec.message();
    }
    beast::error_code errore() const { return errore_; }
    // Bytes written straight to the socket, past the WebSocket layer: frames made by hand. Many
    // megabytes may go this way, so the wait is longer.
    void manda_grezzo(const std::string& byte) {
        // 6 × ATTESA gives 60 s, enough to push more than 32 MiB through the socket.
        const auto ec = fino_alla_fine(io_, flusso(), 6 * ATTESA, [&](auto fatto) { asio::async_write(flusso(), asio::buffer(byte), fatto); });
        if (ec) ADD_FAILURE() << "i byte non sono usciti: " << ec.message();
    }
    // The close code the server sent, once ricevi() saw the connection closed.
    std::uint16_t codice_chiusura() const { return ws_.reason().code; }

private:
    beast::tcp_stream& flusso() { return beast::get_lowest_layer(ws_); }

    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::error_code errore_;
};

class LabServer : public ::testing::Test {
protected:
    // Every test in this fixture logs at debug level into log_, so righe_che_contengono can count
    // lines. TearDown goes back to info with no layers.
    void SetUp() override { registro::installa_per_prove(registro::Filtro::da_livello("debug"), {log_}); }
    void TearDown() override { registro::installa_per_prove(registro::Filtro::da_livello("info"), {}); }

    // Counts events whose message contains parte anywhere, so a shorter parte also matches longer
    // lines.
    std::size_t righe_che_contengono(std::string_view parte) const {
        std::size_t n = 0;
        for (const auto& e : log_->eventi())
            if (e.messaggio.find(parte) != std::string::npos) ++n;
        return n;
    }

    std::shared_ptr<registro::StratoMemoria> log_ = std::make_shared<registro::StratoMemoria>();
};

TEST_F(LabServer, OgniRottaConStatoTipoETestoCompilato) {
    Server s;
    std::ifstream f(SIGNALING_RUNTIME_JS, std::ios::binary);
    std::stringstream letto;
    letto << f.rdbuf();
    const std::string runtime = letto.str();
    ASSERT_FALSE(runtime.empty());
    // The served runtime must equal the SIGNALING_RUNTIME_JS file. The non-empty check keeps an
    // unreadable file from comparing equal to an empty body.
    EXPECT_EQ(signaling_dev::signaling::protobuf_js(), runtime);

    struct Caso {
        std::string target;
        std::string_view tipo;
        std::string_view corpo;
        bool pagina;
    };
    const Caso casi[] = {
        {"/", "text/html; charset=utf-8", signaling_dev::signaling::pagina_banco(), true},
        {"/?autotest=1", "text/html; charset=utf-8", signaling_dev::signaling::pagina_banco(), true},
        {"/griglia.html", "text/html; charset=utf-8", signaling_dev::signaling::pagina_griglia(), true},
        {"/vendor/protobuf.min.js", "application/javascript; charset=utf-8", runtime, false},
        {"/proto/session.proto", "text/plain; charset=utf-8", signaling_dev::signaling::session_proto(), false},
    };
    for (const auto& c : casi) {
        const auto r = chiedi(s.indirizzo(), http::verb::get, c.target);
        EXPECT_EQ(r.stato, 200u) << c.target;
        EXPECT_EQ(r.tipo, c.tipo) << c.target;
        // EXPECT_TRUE on == keeps a mismatching multi-kilobyte body out of the failure output.
        EXPECT_TRUE(r.corpo == c.corpo) << c.target;
        // Pages refuse to be framed by another site; the texts carry nothing else.
        EXPECT_EQ(r.csp, c.pagina ? "frame-ancestors 'none'" : "") << c.target;
        EXPECT_EQ(r.xfo, c.pagina ? "DENY" : "") << c.target;
        // The two pages carry two header fields more than the plain texts: the CSP and
        // X-Frame-Options fields checked just above.
        EXPECT_EQ(r.campi, c.pagina ? 4u : 2u) << c.target;
    }
    // The startup line with the viewer's address is logged exactly once.
    EXPECT_EQ(righe_che_contengono("viewer su http://" + host_di(s.indirizzo()) + "/"), 1u);
}

TEST_F(LabServer, PercorsoSconosciuto404MetodoSbagliato405) {
    Server s;
    struct Caso {
        http::verb metodo;
        std::string target;
        unsigned stato;
    };
    const Caso casi[] = {
        {http::verb::get, "/index.html", 404},  {http::verb::get, "/vendor/", 404},
        {http::verb::post, "/", 405},           {http::verb::put, "/proto/session.proto", 405},
        {http::verb::delete_, "/griglia.html", 405}, {http::verb::post, "/ws", 405},
    };
    for (const auto& c : casi) EXPECT_EQ(chiedi(s.indirizzo(), c.metodo, c.target).stato, c.stato) << c.target;
}

TEST_F(LabServer, GetDiWsSenzaUpgradeRifiutatoSenzaToccareIlPosto) {
    Server s;
    // A plain GET of /ws, with no upgrade headers, gets a 4xx. The viewer that then connects still
    // gets Collegato, so the refused request left the seat free.
    const auto r = chiedi(s.indirizzo(), http::verb::get, "/ws");
    EXPECT_GE(r.stato, 400u);
    EXPECT_LT(r.stato, 500u);
    Viewer v(s.indirizzo());
    EXPECT_EQ(s.evento()->tipo, EventoViewer::Tipo::Collegato);
}

TEST_F(LabServer, UnViewerDallArrivoAllaPartenza) {
    Server s;
    // Before any viewer has arrived, sending fails with this text instead of queueing.
    EXPECT_EQ(signaling_dev::manda_al_viewer(s.posto(), "x").error().testo(), "nessun viewer collegato");
    {
        Viewer v(s.indirizzo());
        ASSERT_EQ(s.evento(), EventoViewer::collegato());

        // Collegato means the slot already holds the viewer: the offer reaches it unchanged.
        const auto offerta = signaling_dev::offerta_per_viewer("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
        ASSERT_TRUE(signaling_dev::manda_al_viewer(s.posto(), offerta));
        ASSERT_TRUE(signaling_dev::manda_al_viewer(s.posto(), R"({"avviso":"servizio"})"));
        EXPECT_EQ(v.ricevi(), offerta);
        EXPECT_EQ(v.ricevi(), R"({"avviso":"servizio"})");

        // Of the four messages, only the first and the fourth give events, so key order does not
        // matter and the binary one is dropped. The text that is not JSON is the one named in the
        // log line checked below.
        v.manda(R"({"type":"answer","sdp":"v=0\r\n"})");
        v.manda("non JSON");
        v.manda(R"({"type":"answer","sdp":"v=0\r\n"})", /*binario=*/true);
        v.manda(R"({"sdp":"v=0\r\n","type":"answer"})");
        EXPECT_EQ(s.evento(), EventoViewer::risposta("v=0\r\n"));
        EXPECT_EQ(s.evento(), EventoViewer::risposta("v=0\r\n"));
        v.chiudi();
    }
    EXPECT_EQ(s.evento(), EventoViewer::scollegato());
    EXPECT_EQ(signaling_dev::manda_al_viewer(s.posto(), "x").error().testo(), "nessun viewer collegato");
    EXPECT_EQ(righe_che_contengono("messaggi di signaling ignorati: 1 negli ultimi 5 s (1 dall'avvio del signaling), "
                                   "l'ultimo era: non JSON"),
              1u);
}

TEST_F(LabServer, ViewerCheNonLeggePerdeLaConnessioneAlTettoDellaCoda) {
    Server s;
    Viewer v(s.indirizzo());
    ASSERT_EQ(s.evento(), EventoViewer::collegato());
    // The viewer reads nothing: once the socket buffers are full the texts stay queued, until the cap.
    const std::string blocco(64 * 1024, 'a');
    std::optional<comune::Errore> rifiuto;
    for (int i = 0; i < 3000 && !rifiuto; ++i) {
        auto r = signaling_dev::manda_al_viewer(s.posto(), blocco);
        if (!r) rifiuto = r.error();
    }
    ASSERT_TRUE(rifiuto) << "la coda verso il viewer non ha un tetto";
    EXPECT_EQ(rifiuto->testo(), "il viewer non legge: più di 4194304 byte in coda verso di lui, chiudo la sua connessione");
    // The connection closes and the seat is free for the next viewer.
    EXPECT_EQ(s.evento(), EventoViewer::scollegato());
    EXPECT_EQ(righe_che_contengono("viewer: più di 4194304 byte in coda verso di lui, che non li legge: chiudo la sua connessione"), 1u);
    std::optional<std::string> letto;
    // Reads drain whatever was delivered until the connection ends. An error other than a timeout
    // shows the server really closed it.
    do letto = v.ricevi();
    while (letto);
    EXPECT_NE(v.errore(), beast::error::timeout);

    // A new viewer after the forced close gets Collegato and receives texts, so the seat was
    // freed.
    Viewer altro(s.indirizzo());
    ASSERT_EQ(s.evento(), EventoViewer::collegato());
    ASSERT_TRUE(signaling_dev::manda_al_viewer(s.posto(), "x"));
    EXPECT_EQ(altro.ricevi(), "x");
}

// The cap is on what waits to be written: a viewer that takes each text stays, however much it
// takes over the session.
TEST_F(LabServer, ViewerCheLeggeTuttoRestaOltreIlTettoInTutto) {
    Server s;
    Viewer v(s.indirizzo());
    ASSERT_EQ(s.evento(), EventoViewer::collegato());
    // At most two of them are counted at once (the last one's write may not have been seen done).
    const std::string blocco(1024 * 1024, 'a');
    for (int i = 0; i < 6; ++i) {
        const auto r = signaling_dev::manda_al_viewer(s.posto(), blocco);
        ASSERT_TRUE(r) << i << ": " << r.error().testo();
        const auto letto = v.ricevi();
        ASSERT_TRUE(letto) << i << ": " << v.errore().message();
        ASSERT_TRUE(*letto == blocco) << i;
    }
    // No Scollegato is queued and no cap line was logged, so the viewer was never dropped.
    EXPECT_TRUE(s.nessun_evento_in_coda());
    EXPECT_EQ(righe_che_contengono("in coda verso di lui"), 0u);
}

TEST_F(LabServer, SecondoWebSocketChiusoIlPrimoVaAvanti) {
    Server s;
    Viewer primo(s.indirizzo());
    ASSERT_EQ(s.evento(), EventoViewer::collegato());

    for (int i = 0; i < 2; ++i) {
        Viewer secondo(s.indirizzo());
        // Each second WebSocket completes its handshake and is then closed by the server, seen as
        // websocket::error::closed.
        EXPECT_EQ(secondo.ricevi(), std::nullopt);
        EXPECT_EQ(secondo.errore(), websocket::error::closed);
    }
    // The first viewer still receives texts, and no event reached the service for either refused
    // socket.
    ASSERT_TRUE(signaling_dev::manda_al_viewer(s.posto(), "ancora tu"));
    EXPECT_EQ(primo.ricevi(), "ancora tu");
    EXPECT_TRUE(s.nessun_evento_in_coda());
    // Two refusals within the interval: one line.
    EXPECT_EQ(righe_che_contengono("viewer già collegato, secondo WebSocket chiuso senza toccare la sessione: 1 negli "
                                   "ultimi 5 s (1 dall'avvio del signaling)"),
              1u);
    // Only one line mentions the refusals at all, so the second refusal within the interval was
    // not logged separately.
    EXPECT_EQ(righe_che_contengono("viewer già collegato"), 1u);
}

TEST_F(LabServer, ViewerCheArrivaMentreIlPrecedenteEsceTieneIlPosto) {
    Server s;
    for (int giro = 0; giro < 20; ++giro) {
        {
            Viewer vecchio(s.indirizzo());
            ASSERT_EQ(s.evento(), EventoViewer::collegato()) << giro;
            vecchio.chiudi();
        }
        // Connect at once; while the old session still holds the seat the new one is refused and
        // tried again.
        std::optional<Viewer> nuovo;
        bool partito = false;
        // Up to 50 attempts per round. Each attempt sends an answer at once, so only an attempt
        // that took the seat can produce the Risposta expected after the loop.
        for (int tentativo = 0; tentativo < 50; ++tentativo) {
            nuovo.emplace(s.indirizzo());
            nuovo->manda(R"({"type":"answer","sdp":"nuovo"})");
            // The old viewer's Scollegato must come first and is awaited only once per round.
            if (!partito) {
                ASSERT_EQ(s.evento(), EventoViewer::scollegato()) << giro;
                partito = true;
            }
            // A 2 s wait that may end silently. If Collegato does not come, the attempt is dropped
            // and a new one is made. The pending receive stays in Server for the next call.
            if (auto e = s.evento(2s, /*silenzio_ammesso=*/true)) {
                ASSERT_EQ(*e, EventoViewer::collegato()) << giro;
                break;
            }
            // Dropping this attempt closes its socket before the next one connects.
            nuovo.reset();
        }
        ASSERT_EQ(s.evento(), EventoViewer::risposta("nuovo")) << giro;
        // The old departure did not empty the slot under the new viewer.
        ASSERT_TRUE(signaling_dev::manda_al_viewer(s.posto(), "per il nuovo")) << giro;
        EXPECT_EQ(nuovo->ricevi(), "per il nuovo");
        nuovo->chiudi();
        ASSERT_EQ(s.evento(), EventoViewer::scollegato()) << giro;
    }
}

TEST_F(LabServer, UpgradeDaUnAltraOrigineRifiutato) {
    Server s;
    const auto host = host_di(s.indirizzo());
    // Headers for a WebSocket upgrade request. Only Host and Origin vary between the requests
    // below.
    const std::vector<std::pair<http::field, std::string>> upgrade = {
        {http::field::connection, "Upgrade"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_version, "13"},
        {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
    };
    auto con = [&](std::vector<std::pair<http::field, std::string>> extra) {
        auto campi = upgrade;
        campi.insert(campi.end(), extra.begin(), extra.end());
        return chiedi(s.indirizzo(), http::verb::get, "/ws", campi).stato;
    };
    // An Origin from another site is refused with 403.
    EXPECT_EQ(con({{http::field::origin, "http://pagina-qualsiasi.example"}}), 403u);
    // Host and Origin agree with each other but name neither the listening address nor localhost,
    // so the request is refused too.
    EXPECT_EQ(con({{http::field::host, "rebind.example:" + std::to_string(s.indirizzo().port())},
                   {http::field::origin, "http://rebind.example:" + std::to_string(s.indirizzo().port())}}),
              403u);
    // Neither refused upgrade produced an event.
    EXPECT_TRUE(s.nessun_evento_in_coda());
    // The page's own origin takes the seat.
    Viewer v(s.indirizzo(), "http://" + host);
    EXPECT_EQ(s.evento(), EventoViewer::collegato());
}

// A client frame header with FIN set as asked, the given opcode, the length in its shortest form
// (a longer one is a protocol error) and a zero mask.
std::string intestazione_frame(std::uint8_t opcode, bool fin, std::uint64_t lunghezza) {
    std::string h;
    // Byte 0: FIN in the top bit and the opcode in the low bits. Example: fin true with opcode 0x1
    // gives 0x81.
    h += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    // Example: 3 gives 0 extra length bytes and a second byte of 0x83. 16 MiB + 1 = 16777217 =
    // 0x01000001 is over 65535, so it takes 8 bytes: a second byte of 0xFF, then 00 00 00 00 01 00
    // 00 01.
    const int byte_lunghezza = lunghezza < 126 ? 0 : lunghezza < 65536 ? 2 : 8;
    // The top bit of the second byte is the mask flag that client frames must set.
    h += static_cast<char>(0x80 | (byte_lunghezza == 0 ? lunghezza : byte_lunghezza == 2 ? 126 : 127));
    // The extended length is written most significant byte first.
    for (int i = byte_lunghezza - 1; i >= 0; --i) h += static_cast<char>((lunghezza >> (8 * i)) & 0xff);
    h += std::string(4, '\0');
    return h;
}

TEST_F(LabServer, FrameOltre16MiBChiudeConMessaggioTroppoGrande) {
    constexpr std::uint64_t MiB16 = 16ull * 1024 * 1024;
    struct Caso {
        const char* nome;
        std::string prima;  // what goes before the oversized header
        std::uint8_t opcode;
    };
    const Caso casi[] = {
        {"primo frame", "", 0x1},
        // The message so far is small: the limit is on the one frame, not on the message.
        {"continuazione", intestazione_frame(0x1, false, 3) + "abc", 0x0},
    };
    // Each case gets a fresh Server and viewer, since the oversized frame ends the connection.
    for (const auto& c : casi) {
        Server s;
        Viewer v(s.indirizzo());
        ASSERT_EQ(s.evento(), EventoViewer::collegato()) << c.nome;
        // Only the header is sent, with no payload. The close must therefore come from the
        // declared length alone.
        v.manda_grezzo(c.prima + intestazione_frame(c.opcode, true, MiB16 + 1));
        EXPECT_EQ(v.ricevi(), std::nullopt) << c.nome;
        EXPECT_EQ(v.errore(), websocket::error::closed) << c.nome << ": " << v.errore().message();
        // 1009 is the close code for a message too big, as the test name says.
        EXPECT_EQ(v.codice_chiusura(), 1009) << c.nome;
        EXPECT_EQ(s.evento(), EventoViewer::scollegato()) << c.nome;
    }
}

TEST_F(LabServer, MessaggioDiPiuFrameDa16MiBAccolto) {
    // Two frames of 16 MiB each: more than one frame's limit in the message, none in a frame.
    constexpr std::uint64_t MiB16 = 16ull * 1024 * 1024;
    Server s;
    Viewer v(s.indirizzo());
    ASSERT_EQ(s.evento(), EventoViewer::collegato());
    const std::string carico(MiB16, 'x');
    // A text frame without FIN, then a continuation frame with FIN, each exactly 16 MiB. The 32
    // MiB result is not an answer, so no event is expected for it.
    v.manda_grezzo(intestazione_frame(0x1, false, MiB16) + carico + intestazione_frame(0x0, true, MiB16) + carico);
    // The answer that follows shows the connection stayed open after the large message.
    v.manda(R"({"type":"answer","sdp":"v=0\r\n"})");
    EXPECT_EQ(s.evento(), EventoViewer::risposta("v=0\r\n"));
    v.chiudi();
    EXPECT_EQ(s.evento(), EventoViewer::scollegato());
}

TEST(UpgradeAmmesso, HostEOrigineDelServer) {
    namespace http = boost::beast::http;
    struct Caso {
        const char* ascolto;
        const char* host;
        const char* origine;  // nullptr: no Origin header
        bool ammesso;
    };
    const Caso casi[] = {
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"127.0.0.1", "127.0.0.1:8080", nullptr, true},
        {"127.0.0.1", "localhost:8080", "http://localhost:8080", true},
        {"127.0.0.1", "LOCALHOST:8080", "http://localhost:8080", true},
        {"127.0.0.1", "127.0.0.1:8080", "http://localhost:8080", false},
        {"127.0.0.1", "127.0.0.1:8080", "https://127.0.0.1:8080", false},
        {"127.0.0.1", "127.0.0.1:8080", "null", false},
        {"127.0.0.1", "127.0.0.1:8081", "http://127.0.0.1:8081", false},
        // Another site on the same address, another port: a different origin.
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8081", false},
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1", false},
        {"127.0.0.1", "localhost:8080", "http://localhost:9090", false},
        {"::1", "[::1]:8080", "http://[::1]:8081", false},
        {"127.0.0.1", "127.0.0.1", nullptr, false},
        {"127.0.0.1", "evil.example:8080", nullptr, false},
        {"127.0.0.1", "127.0.0.2:8080", nullptr, false},
        {"::1", "[::1]:8080", "http://[::1]:8080", true},
        {"::1", "::1:8080", nullptr, false},
        {"192.0.2.7", "localhost:8080", nullptr, false},
        {"0.0.0.0", "192.0.2.7:8080", "http://192.0.2.7:8080", true},
        {"0.0.0.0", "pc.example:8080", "http://pc.example:8080", false},
    };
    for (const auto& c : casi) {
        http::request<http::string_body> r{http::verb::get, "/ws", 11};
        r.set(http::field::host, c.host);
        if (c.origine) r.set(http::field::origin, c.origine);
        const tcp::endpoint ascolto{asio::ip::make_address(c.ascolto), 8080};
        EXPECT_EQ(signaling_dev::signaling::upgrade_ammesso(r, ascolto), c.ammesso)
            << c.ascolto << " " << c.host << " " << (c.origine ? c.origine : "-");
    }
    // A request without any Host field is refused.
    http::request<http::string_body> senza_host{http::verb::get, "/ws", 11};
    EXPECT_FALSE(signaling_dev::signaling::upgrade_ammesso(senza_host, {asio::ip::make_address("127.0.0.1"), 80}));
}

TEST_F(LabServer, PortaOccupataUnaRigaDiErroreEIlCanaleFinisce) {
    asio::io_context io;
    tcp::acceptor occupante(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto occupata = occupante.local_endpoint();
    // The address is already taken by occupante, so the server is not told to wait for listening.
    Server s(occupata, /*attendi_ascolto=*/false);
    // nullopt without an added failure means the channel ended. A timeout would also have recorded
    // "nessun evento del viewer".
    EXPECT_EQ(s.evento(), std::nullopt);
    const auto errori = log_->eventi();
    // Exactly one line reports the failed open for this address. It must be at Error level with
    // target signaling_dev.
    ASSERT_EQ(righe_che_contengono("signaling: apertura di " + host_di(occupata) + ": "), 1u);
    for (const auto& e : errori)
        if (e.messaggio.starts_with("signaling: apertura")) {
            EXPECT_EQ(e.livello, registro::Livello::Error);
            EXPECT_EQ(e.target, "signaling_dev");
        }
}

TEST_F(LabServer, Ipv6SulLoopback) {
    boost::system::error_code ec;
    asio::io_context io;
    tcp::acceptor prova(io);
    // The test is skipped when the machine cannot open and bind an IPv6 socket on ::1. The probe
    // socket is closed before the server starts.
    prova.open(tcp::v6(), ec);
    if (!ec) prova.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "niente IPv6 su questa macchina: " << ec.message();
    prova.close();

    Server s({asio::ip::make_address("::1"), 0});
    // The announced address puts the IPv6 loopback in brackets, followed by the bound port.
    EXPECT_EQ(righe_che_contengono("viewer su http://[::1]:" + std::to_string(s.indirizzo().port()) + "/"), 1u);
    EXPECT_EQ(chiedi(s.indirizzo(), http::verb::get, "/griglia.html").stato, 200u);
    Viewer v(s.indirizzo());
    EXPECT_EQ(s.evento(), EventoViewer::collegato());
}

}  // namespace
