/*
 * A TLS WebSocket signal server on loopback for tests, driven by one io thread. For each accepted
 * socket, sessione runs the TLS handshake and upgrade, then reads hello and sends a random
 * challenge. It checks the auth signature against the device's key, sends auth_ok and behaves as
 * Condotta says. Every frame to the agent goes through the connection's queue, written one at a
 * time on the io thread. Test-thread methods post work that targets the latest authenticated
 * connection. What is seen lands in Osservato under Stato::m, and sdp offers go to the viewer's
 * side.
 */
#include <cloud_signal/server_signal.hpp>

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cloud_signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;

// One agent connection: its socket and the frames waiting to be written, one write at a time.
// A frame waiting to leave; `invito` is the sid when it is a session_invite.
struct Uscita {
    // Shared so the buffer stays alive until its asynchronous write completes.
    std::shared_ptr<std::string> testo;
    std::string invito;
};

// Writes from the queue happen only on the io thread, so coda and scrivendo need no lock.
struct Connessione {
    std::shared_ptr<Ws> ws;
    // Weak, so a connection kept in a pending write does not keep the server state alive.
    std::weak_ptr<ServerSignal::Stato> stato;  // where a leaving invitation's time is noted
    std::deque<Uscita> coda;
    bool scrivendo = false;
};

// An io_context whose pending work can be destroyed before the state that owns it: the coroutines
// waiting in it hold that state, so without this nothing would ever be freed.
struct Contesto : asio::io_context {
    using asio::io_context::shutdown;
};

struct ServerSignal::Stato {
    // Members are built in declaration order, so ioc exists before accettore binds to it and
    // autorita is ready before the constructor loads it into tls.
    explicit Stato(Opzioni o) : opzioni(std::move(o)), autorita(crea_autorita()), tls(ssl::context::tls_server),
                                accettore(ioc) {}
    Opzioni opzioni;
    AutoritaProva autorita;
    Contesto ioc;
    ssl::context tls;
    tcp::acceptor accettore;
    std::thread filo;
    mutable std::mutex m;
    Osservato osservato;
    // The connection that invia, invita, cadi and chiudi act on; replaced at each successful auth.
    std::shared_ptr<Connessione> ultimo;
    // Holds the streams of SmettiDiLeggere connections, whose coroutines return, so the sockets
    // stay open.
    std::vector<std::shared_ptr<Ws>> tenuti;  // connections kept open without reading
    ChiaveP256 viewer;
    ChiaveP256 falsario;  // signs forged viewer bindings
    bool rifiuta = false;  // new connections are closed at once
};

namespace {

// Output length is 4 characters per 3 bytes rounded up: 32 bytes give 44 characters.
std::string base64(const unsigned char* d, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
    return out;
}

// The id is fixed per type, e.g. "srv-challenge".
std::string busta(const char* tipo, nlohmann::json p) {
    return nlohmann::json{{"v", 1}, {"t", tipo}, {"id", fmt::format("srv-{}", tipo)}, {"p", std::move(p)}}.dump();
}

// Runs on the server's one thread.
void scrivi_prossimo(std::shared_ptr<Connessione> c) {
    // Only one async_write may be outstanding on a WebSocket stream; the flag defers further
    // frames until the current one completes.
    if (c->scrivendo || c->coda.empty()) return;
    c->scrivendo = true;
    Uscita u = std::move(c->coda.front());
    c->coda.pop_front();
    auto t = std::move(u.testo);
    if (auto s = c->stato.lock(); s && !u.invito.empty()) {
        std::lock_guard l(s->m);
        // The invitation's time is taken when its write starts, not when the test asked for it.
        s->osservato.invito_partito_ns[u.invito] = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    c->ws->async_write(asio::buffer(*t), [c, t](beast::error_code ec, std::size_t) {
        c->scrivendo = false;
        // After a write error the flag clears but nothing restarts the queue, so the frames left
        // in it are never sent.
        if (!ec) scrivi_prossimo(c);
    });
}

void accoda(std::shared_ptr<Connessione> c, std::string testo, std::string invito = {}) {
    c->coda.push_back({std::make_shared<std::string>(std::move(testo)), std::move(invito)});
    scrivi_prossimo(std::move(c));
}

// Called on the server's thread (answers to an offer) and on the test's (invitations, ends).
std::string busta_di_sessione(const char* tipo, const std::string& sid, nlohmann::json p) {
    // Atomic because both threads call this; each envelope gets a distinct id such as "srv-sdp-3".
    static std::atomic<int> progressivo{0};
    return nlohmann::json{{"v", 1}, {"t", tipo}, {"id", fmt::format("srv-{}-{}", tipo, ++progressivo)}, {"sid", sid}, {"p", std::move(p)}}
        .dump();
}

// The viewer's side of an offer: check the agent's binding, answer with its own, send candidates.
void offerta_dell_agente(const std::shared_ptr<ServerSignal::Stato>& s, const std::shared_ptr<Connessione>& c,
                         const std::string& device, const nlohmann::json& busta) {
    const std::string sid = busta.value("sid", "");
    const auto& p = busta.at("p");
    const std::string sdp = p.value("sdp", ""), sig = p.value("sig", "");
    // An offer with no fingerprint attribute is counted as refused.
    const auto fp = fingerprint_di(sdp);
    std::string pem;
    {
        std::lock_guard l(s->m);
        if (auto k = s->opzioni.chiavi.find(device); k != s->opzioni.chiavi.end()) pem = k->second;
    }
    // An unknown device leaves pem empty, so the check fails and the offer is refused.
    const bool buono = fp && verifica_p256(pem, messaggio_legame(sid, "agent", *fp), sig);
    std::lock_guard l(s->m);
    if (!buono) {
        ++s->osservato.legami_agente_rifiutati;
        return;
    }
    ++s->osservato.legami_agente_verificati;
    s->osservato.fingerprint_agente[sid] = *fp;
    if (!s->opzioni.risponde_alle_offerte) return;
    // The viewer invents its fingerprint; no DTLS takes place, only the signed binding and the
    // code.
    const std::string mio = fingerprint_casuale();
    const std::string risposta = fmt::format(
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=fingerprint:sha-256 {}\r\na=setup:active\r\n",
        mio);
    // With legame_falso the binding is signed by a key the permit does not name.
    const auto& chi_firma = s->opzioni.legame_falso ? s->falsario : s->viewer;
    const std::string firma = cloud_signal::base64(chi_firma.firma(messaggio_legame(sid, "viewer", mio)));
    // Recorded so the test can compare it with the code the agent derives from the same two
    // fingerprints.
    s->osservato.codici[sid] = codice_di_sicurezza(*fp, mio);
    accoda(c, busta_di_sessione("sdp", sid, {{"sdp", risposta}, {"sig", firma}}));
    for (const auto& candidatura : s->opzioni.candidature)
        accoda(c, busta_di_sessione("ice", sid, {{"candidate", candidatura}, {"mid", "0"}}));
    // An empty candidate ends the candidate list.
    accoda(c, busta_di_sessione("ice", sid, {{"candidate", ""}}));
}

asio::awaitable<void> sessione(std::shared_ptr<ServerSignal::Stato> s, tcp::socket socket) {
    auto ws = std::make_shared<Ws>(std::move(socket), s->tls);
    {
        std::lock_guard l(s->m);
        ++s->osservato.connessioni;
    }
    // Records a close code, -1 meaning the connection ended without one.
    auto chiusa = [&](int codice) {
        std::lock_guard l(s->m);
        s->osservato.chiusure.push_back(codice);
    };
    try {
        co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> richiesta;
        co_await beast::http::async_read(ws->next_layer(), buffer, richiesta, asio::use_awaitable);
        {
            std::lock_guard l(s->m);
            // The upgrade's target is recorded before the accept, so it is seen even if the
            // upgrade then fails.
            s->osservato.percorsi.emplace_back(richiesta.target());
        }
        co_await ws->async_accept(richiesta, asio::use_awaitable);
        buffer.clear();

        co_await ws->async_read(buffer, asio::use_awaitable);
        const std::string testo_hello = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        {
            std::lock_guard l(s->m);
            s->osservato.hello.push_back(testo_hello);
        }
        auto hello = nlohmann::json::parse(testo_hello);
        // A hello without p.deviceId throws, and the catch below ends the session with no close
        // recorded.
        const std::string device = hello.at("p").at("deviceId").get<std::string>();

        std::array<unsigned char, 32> nonce{};
        RAND_bytes(nonce.data(), 32);
        // Sets text frames for every later write on this stream.
        ws->text(true);
        // Every frame to the agent, from the challenge on, leaves through the connection's queue.
        auto connessione = std::make_shared<Connessione>();
        connessione->ws = ws;
        connessione->stato = s;
        accoda(connessione, busta("challenge", {{"nonce", base64(nonce.data(), 32)}}));

        co_await ws->async_read(buffer, asio::use_awaitable);
        auto auth = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        const std::string ts = auth.at("p").at("timestamp").get<std::string>();
        const std::string firma = auth.at("p").at("signature").get<std::string>();
        // The nonce goes in as its 32 raw bytes, not the base64 sent in the challenge; the
        // timestamp is the string as received.
        const std::string messaggio =
            "tolva-agent-auth-v1" + std::string(reinterpret_cast<const char*>(nonce.data()), 32) + device + ts;
        std::string pem;
        {
            std::lock_guard l(s->m);
            if (auto chiave = s->opzioni.chiavi.find(device); chiave != s->opzioni.chiavi.end()) pem = chiave->second;
        }
        if (pem.empty() || !verifica_p256(pem, messaggio, firma)) {
            {
                std::lock_guard l(s->m);
                ++s->osservato.firme_rifiutate;
            }
            // A rejected key closes with code 4401 and reason "firma"; the connection never
            // becomes ultimo.
            const websocket::close_reason rifiuto(static_cast<websocket::close_code>(4401), std::string_view("firma"));
            co_await ws->async_close(rifiuto, asio::use_awaitable);
            co_return;
        }
        // Recorded before auth_ok leaves, so that a test that saw the agent connected finds it here;
        // auth_ok is queued before this thread can run anything another frame is posted with.
        {
            std::lock_guard l(s->m);
            ++s->osservato.autenticati;
            s->ultimo = connessione;
        }
        // Queued after ultimo is set, so a frame posted by the test cannot reach the agent before
        // auth_ok.
        accoda(connessione, busta("auth_ok", nlohmann::json::object()));

        switch (s->opzioni.condotta) {
        // Nothing reads again, so pings go unanswered and the agent's writes eventually back up.
        case Condotta::SmettiDiLeggere: {
            std::lock_guard l(s->m);
            s->tenuti.push_back(ws);
            co_return;
        }
        case Condotta::ChiudiDopoAuth:
        {
            // Sends the configured close right after auth_ok; reads then continue until the close
            // handshake completes and throws.
            const websocket::close_reason motivo(static_cast<websocket::close_code>(s->opzioni.codice_chiusura),
                                                 s->opzioni.motivo_chiusura);
            co_await ws->async_close(motivo, asio::use_awaitable);
        }
            // Beast finishes the handshake on the read side.
            for (;;) co_await ws->async_read(buffer, asio::use_awaitable);
        case Condotta::Normale:
            for (;;) {
                auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
                // The agent closed: record its code, or -1 when the close frame carried none.
                if (ec == websocket::error::closed) {
                    chiusa(ws->reason().code == websocket::close_code::none ? -1 : static_cast<int>(ws->reason().code));
                    co_return;
                }
                if (ec) {
                    chiusa(-1);
                    co_return;
                }
                std::string testo = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                {
                    std::lock_guard l(s->m);
                    s->osservato.testi.push_back(testo);
                }
                // Frames that are not JSON are still recorded above but otherwise ignored.
                auto j = nlohmann::json::parse(testo, nullptr, false);
                if (j.is_object() && j.value("t", "") == "sdp") offerta_dell_agente(s, connessione, device, j);
            }
        }
    } catch (const std::exception&) {
        // The agent went away; nothing to record beyond what is already there.
    }
}

asio::awaitable<void> accetta(std::shared_ptr<ServerSignal::Stato> s) {
    for (;;) {
        auto [ec, socket] = co_await s->accettore.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        bool rifiuta = false;
        {
            std::lock_guard l(s->m);
            rifiuta = s->rifiuta;
        }
        // Refused sockets are closed before any handshake and are not counted as connections.
        if (rifiuta) {
            beast::error_code chiusura;
            socket.close(chiusura);
            continue;
        }
        asio::co_spawn(s->ioc, sessione(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

ServerSignal::ServerSignal(Opzioni opzioni) : s_(std::make_shared<Stato>(std::move(opzioni))) {
    s_->tls.use_certificate_chain(asio::buffer(s_->autorita.certificato_pem));
    s_->tls.use_private_key(asio::buffer(s_->autorita.chiave_pem), ssl::context::pem);
    const tcp::endpoint dove(asio::ip::make_address("127.0.0.1"), 0);
    s_->accettore.open(dove.protocol());
    // Applied to the listening socket before bind, only in the mode that stops reading.
    if (s_->opzioni.condotta == Condotta::SmettiDiLeggere) {
        // Small buffers, so that a peer that writes to a server that does not read blocks soon.
        s_->accettore.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    s_->accettore.bind(dove);
    s_->accettore.listen();
    asio::co_spawn(s_->ioc, accetta(s_), asio::detached);
    // The thread holds its own reference to the state for as long as it runs.
    s_->filo = std::thread([s = s_] { s->ioc.run(); });
}

// After the thread has stopped, shutdown destroys the suspended coroutines, releasing the shared
// state they hold.
ServerSignal::~ServerSignal() {
    s_->ioc.stop();
    s_->filo.join();
    s_->ioc.shutdown();
}

std::string ServerSignal::endpoint() const {
    // Only the port varies; the path is always "/agent".
    return fmt::format("wss://127.0.0.1:{}/agent", s_->accettore.local_endpoint().port());
}

void ServerSignal::aggiungi_chiave(std::string device, std::string pem) {
    std::lock_guard l(s_->m);
    s_->opzioni.chiavi[std::move(device)] = std::move(pem);
}

const AutoritaProva& ServerSignal::autorita() const { return s_->autorita; }

Osservato ServerSignal::osservato() const {
    std::lock_guard l(s_->m);
    return s_->osservato;
}

// Posted so the queue is touched only on the io thread; with no authenticated connection the frame
// is dropped.
void ServerSignal::invia(std::string testo) {
    asio::post(s_->ioc, [s = s_, testo = std::move(testo)]() mutable {
        std::shared_ptr<Connessione> c;
        {
            std::lock_guard l(s->m);
            c = s->ultimo;
        }
        if (c) accoda(c, std::move(testo));
    });
}

const ChiaveP256& ServerSignal::chiave_viewer() const { return s_->viewer; }

void ServerSignal::invita(const std::string& sid, const std::string& permesso, nlohmann::json ice_servers) {
    // Built on the caller's thread; the sid travels with the frame so its leaving time is
    // recorded.
    auto testo = busta_di_sessione("session_invite", sid, {{"permit", permesso}, {"iceServers", std::move(ice_servers)}});
    asio::post(s_->ioc, [s = s_, testo = std::move(testo), sid]() mutable {
        std::shared_ptr<Connessione> c;
        {
            std::lock_guard l(s->m);
            c = s->ultimo;
        }
        if (c) accoda(c, std::move(testo), sid);
    });
}

void ServerSignal::termina(const std::string& sid, const std::string& motivo) {
    invia(busta_di_sessione("session_ended", sid, {{"reason", motivo}}));
}

void ServerSignal::riprendi(const std::string& sid, const std::string& chi) {
    invia(busta_di_sessione("session_resumed", sid, {{"by", chi}}));
}

void ServerSignal::cadi() {
    asio::post(s_->ioc, [s = s_] {
        std::shared_ptr<Connessione> c;
        {
            std::lock_guard l(s->m);
            // Clearing ultimo makes later sends drop frames until the agent authenticates again.
            c = std::exchange(s->ultimo, nullptr);
        }
        if (!c) return;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(*c->ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    });
}

// Only connections accepted from now on are affected; open ones stay.
void ServerSignal::rifiuta_connessioni(bool si) {
    std::lock_guard l(s_->m);
    s_->rifiuta = si;
}

void ServerSignal::chiudi(std::uint16_t codice, std::string motivo) {
    asio::post(s_->ioc, [s = s_, codice, motivo = std::move(motivo)] {
        std::shared_ptr<Connessione> c;
        {
            std::lock_guard l(s->m);
            c = std::exchange(s->ultimo, nullptr);
        }
        if (!c) return;
        auto ws = c->ws;
        // The stream is captured by the handler so it outlives the close handshake.
        ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(codice), motivo), [ws](beast::error_code) {});
    });
}

std::vector<nlohmann::json> ServerSignal::ricevuti(const std::string& tipo) const {
    std::vector<nlohmann::json> out;
    // Works on a copy taken under the lock; frames that are not JSON objects are skipped.
    for (const auto& t : osservato().testi) {
        auto j = nlohmann::json::parse(t, nullptr, false);
        if (j.is_object() && j.value("t", "") == tipo) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace cloud_signal
