/*
 * A fake HTTP or HTTPS server on a loopback ephemeral port for tests. The constructor sets up TLS
 * if given certificates, binds, starts the accept coroutine and runs the io_context on four
 * threads. Each connection gets a session coroutine whose loop reads requests. Stato::rispondi
 * records every request and dispatches it by method and query-free path to handlers added with
 * gestisci. The reply's pause, gate and header pause are applied before writing.
 * verifica_firma_p256 checks raw 64-byte ECDSA signatures.
 */
#include <cloud_api/server.hpp>

#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace cloud_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// All the server's state, held behind s_ so sessions reach it through a raw pointer that stays
// valid until the destructor.
struct CloudApiFinta::Stato {
    asio::io_context io;
    tcp::acceptor accettore{io};
    std::optional<asio::ssl::context> tls;
    std::vector<std::thread> fili;

    // Guards gestori and richieste only; handlers are called after the lock is released, so they
    // may block or register others.
    mutable std::mutex m;
    std::map<std::pair<std::string, std::string>, Gestore> gestori;
    std::vector<Richiesta> richieste;

    Risposta rispondi(const Richiesta& r) {
        Gestore g;
        {
            std::lock_guard lock(m);
            // Every request is recorded, including those that will get a 404.
            richieste.push_back(r);
            const std::string percorso = r.percorso.substr(0, r.percorso.find('?'));
            auto it = gestori.find({r.metodo, percorso});
            if (it != gestori.end()) g = it->second;
        }
        // A default Gestore is empty, which means no handler matched the method and path.
        if (!g) return Risposta::json(404, R"({"error":"non trovato"})");
        return g(r);
    }
};

namespace {

// Shared by plain TCP and TLS streams; loops over requests on one connection while keep-alive
// holds.
template <class Flusso>
asio::awaitable<void> servi(CloudApiFinta::Stato* s, Flusso& flusso) {
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        // Bodies up to 64 MiB; a larger one makes the read fail, which ends the session.
        parser.body_limit(64 * 1024 * 1024);
        auto [errore, n] = co_await http::async_read(flusso, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // Any read error, a clean end of stream included, ends the loop without a reply.
        if (errore) co_return;
        auto& req = parser.get();
        Richiesta r;
        r.metodo = std::string(req.method_string());
        r.percorso = std::string(req.target());
        for (const auto& campo : req) {
            std::string nome(campo.name_string());
            // Header names are lower-cased for lookup; a repeated header keeps its last value.
            for (auto& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.intestazioni[nome] = std::string(campo.value());
        }
        r.corpo = req.body();
        const bool resta = req.keep_alive();
        Risposta risposta = s->rispondi(r);

        asio::steady_timer attesa(co_await asio::this_coro::executor);
        if (risposta.pausa_prima.count() > 0) {
            attesa.expires_after(risposta.pausa_prima);
            co_await attesa.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Polls every 5 ms until the test opens the gate; only the reply waits, since the handler
        // already ran.
        while (risposta.cancello && !risposta.cancello->aperto) {
            attesa.expires_after(std::chrono::milliseconds(5));
            co_await attesa.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        http::response<http::string_body> res{static_cast<http::status>(risposta.stato), req.version()};
        for (const auto& [nome, valore] : risposta.intestazioni) res.insert(nome, valore);
        res.body() = std::move(risposta.corpo);
        res.keep_alive(resta);
        res.prepare_payload();
        http::response_serializer<http::string_body> serializzatore(res);
        // Sends the status line and headers first, waits, then the body, for tests of a slow body.
        if (risposta.pausa_dopo_intestazioni.count() > 0) {
            auto [e1, n1] = co_await http::async_write_header(flusso, serializzatore, asio::as_tuple(asio::use_awaitable));
            if (e1) co_return;
            attesa.expires_after(risposta.pausa_dopo_intestazioni);
            co_await attesa.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto [e2, n2] = co_await http::async_write(flusso, serializzatore, asio::as_tuple(asio::use_awaitable));
        // Counted after the write finishes, even when the write failed.
        if (risposta.cancello) ++risposta.cancello->passate;
        if (e2 || !resta) co_return;
    }
}

asio::awaitable<void> sessione(CloudApiFinta::Stato* s, tcp::socket socket) {
    if (!s->tls) {
        beast::tcp_stream flusso(std::move(socket));
        co_await servi(s, flusso);
        beast::error_code ignora;
        // Half-closes the sending side after the last reply; the error is ignored since the peer
        // may already be gone.
        flusso.socket().shutdown(tcp::socket::shutdown_send, ignora);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> flusso(beast::tcp_stream(std::move(socket)), *s->tls);
    // A failed TLS handshake ends the session with nothing read or recorded.
    auto [errore] = co_await flusso.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (errore) co_return;
    co_await servi(s, flusso);
    co_await flusso.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accetta(CloudApiFinta::Stato* s) {
    while (true) {
        // An accept error, for example once the io_context is stopped, ends accepting for good.
        auto [errore, socket] = co_await s->accettore.async_accept(asio::as_tuple(asio::use_awaitable));
        if (errore) co_return;
        asio::co_spawn(s->io, sessione(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

CloudApiFinta::CloudApiFinta(std::optional<CertificatiDiProva> tls) : s_(std::make_unique<Stato>()) {
    if (tls) {
        s_->tls.emplace(asio::ssl::context::tls_server);
        s_->tls->use_certificate_chain(asio::buffer(tls->server_pem));
        s_->tls->use_private_key(asio::buffer(tls->chiave_server_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port; indirizzo reads it back.
    const tcp::endpoint dove(asio::ip::make_address("127.0.0.1"), 0);
    s_->accettore.open(dove.protocol());
    s_->accettore.set_option(tcp::acceptor::reuse_address(true));
    s_->accettore.bind(dove);
    s_->accettore.listen();
    asio::co_spawn(s_->io, accetta(s_.get()), asio::detached);
    // A few threads, so that a handler that waits (for another request, say) does not stop the rest.
    for (int i = 0; i < 4; ++i) s_->fili.emplace_back([s = s_.get()] { s->io.run(); });
}

// Stopping first makes every io thread's run return, so the joins complete.
CloudApiFinta::~CloudApiFinta() {
    s_->io.stop();
    for (auto& f : s_->fili) f.join();
    // The sessions still open are destroyed with the io_context, the last member to go.
}

// Registering the same method and path again replaces the earlier handler.
void CloudApiFinta::gestisci(std::string metodo, std::string percorso, Gestore gestore) {
    std::lock_guard lock(s_->m);
    s_->gestori[{std::move(metodo), std::move(percorso)}] = std::move(gestore);
}

std::string CloudApiFinta::indirizzo() const {
    return std::string(s_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s_->accettore.local_endpoint().port());
}

std::vector<Richiesta> CloudApiFinta::richieste() const {
    std::lock_guard lock(s_->m);
    return s_->richieste;
}

bool verifica_firma_p256(std::string_view pem, std::string_view messaggio, std::string_view firma_base64) {
    std::string firma(firma_base64.size(), '\0');
    // Decodes 4 characters into 3 bytes and counts padding as zero bytes, so 88 characters ending
    // in "==" give 66 here but carry 64 real bytes.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(firma.data()),
                                  reinterpret_cast<const unsigned char*>(firma_base64.data()), static_cast<int>(firma_base64.size()));
    if (n != 66 || firma_base64.size() != 88 || !firma_base64.ends_with("==")) return false;  // 64 bytes + 2 of padding
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* chiave = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!chiave) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The first 32 bytes are r and the next 32 are s, both big-endian.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(firma.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(firma.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // EVP_PKEY_verify takes DER-encoded signatures, so r and s are re-encoded.
    const int lunghezza = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The message is hashed here and the verify step receives only the 32-byte digest.
    SHA256(reinterpret_cast<const unsigned char*>(messaggio.data()), messaggio.size(), digest);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(chiave, nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(lunghezza), digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    EVP_PKEY_free(chiave);
    return ok;
}

}  // namespace cloud_api
