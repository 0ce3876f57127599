/*
 * Builds and starts the agent's TLS link to the cloud signal, and reports what the running link
 * does. configurazione_collegamento checks the signal address, reads the optional own CA file
 * named by the policy and builds a TLS client context that trusts the compiled-in public roots
 * plus that CA. avvia_collegamento starts the enrolled PC's link, and avvia_assistenza starts a
 * link signed by a key it shares with its caller. Link events are logged through scrivi_evento,
 * with rate counters for session events; attendi_congedo hands the link a stop and waits, up to a
 * deadline, for its event channel to close. The remaining helpers normalise the API address, build
 * the JWKS download closure and map policy modes onto link modes.
 */
#include <tolva_agent/cloud/collegamento.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <span>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <comune/registro.hpp>
#include <comune/utf8.hpp>

#include <cloud_link/http.hpp>
#include <cloud_link/identita_macchina.hpp>
#include <cloud_link/indirizzo_signal.hpp>
#include <cloud_link/motore.hpp>
#include <cloud_link/pem.hpp>

#include <tolva_agent/costruzione/versione.hpp>

namespace tolva_agent::cloud {

namespace {

namespace asio = boost::asio;
namespace reg = comune::registro;
namespace fs = std::filesystem;
using comune::fallisce;
using comune::Risultato;

// Log target for every record this file emits.
constexpr std::string_view TARGET = "tolva_agent::cloud";

// Takes the oldest entry from OpenSSL's per-thread error queue and clears the rest, so a later
// call cannot report a stale error; ERR_error_string_n truncates the text to fit the 256-byte
// buffer.
std::string errore_ssl() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "errore sconosciuto";
    char testo[256];
    ERR_error_string_n(e, testo, sizeof testo);
    return testo;
}

// Adds every certificate of a PEM text to the store, in order. `propria` tells the texts apart:
// the own authority's blocks are checked one by one, the compiled-in roots are trusted as they are.
Risultato<std::size_t> aggiungi_certificati(X509_STORE* store, std::string_view testo, bool propria) {
    // Counts certificates now in the store, including duplicates that were already there, so a
    // caller can tell an own CA with no certificate blocks apart from one that loaded.
    std::size_t aggiunti = 0;
    std::string problema;
    // Returning false from the callback stops the walk. Blocks of any other type, such as keys,
    // are skipped without counting.
    auto letti = cloud_link::pem::per_ogni_blocco(testo, [&](std::string_view nome, std::span<const unsigned char> dati) {
        if (nome != "CERTIFICATE") return true;
        const unsigned char* p = dati.data();
        // d2i_X509 advances p and returns null on malformed DER; the error text is taken from the
        // OpenSSL queue.
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(dati.size()));
        if (!x) {
            problema = errore_ssl();
        } else {
            // A duplicate of a root already present is no fault.
            if (X509_STORE_add_cert(store, x) != 1) {
                // Peeks rather than pops, so the reason can be tested before the queue is cleared;
                // only the "already in hash table" reason is tolerated.
                const unsigned long e = ERR_peek_last_error();
                if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) problema = errore_ssl();
                ERR_clear_error();
            }
            X509_free(x);
            // problema is still empty after a tolerated duplicate, so the duplicate is counted as
            // added.
            if (problema.empty()) ++aggiunti;
        }
        // For the own CA the first bad block stops everything. For the roots the problem is
        // cleared and the walk goes on, so one bad root never blocks the others.
        if (propria) return problema.empty();
        problema.clear();
        return true;
    });
    // problema can only be non-empty here for the own CA, because the roots' branch clears it on
    // every block.
    if (!problema.empty()) return fallisce(fmt::format("la CA propria non e' un certificato valido: {}", problema));
    // A PEM text that does not parse is fatal only for the own CA; for the roots the count
    // gathered so far is returned.
    if (!letti && propria) return fallisce(fmt::format("la CA propria non si legge: {}", letti.error().testo()));
    return aggiunti;
}

// The CA text must be valid UTF-8 as well as readable. Both failures carry the path in their
// message.
Risultato<std::string> leggi_file(const fs::path& percorso) {
    auto testo = policy::leggi_byte(percorso);
    if (!testo) return fallisce(fmt::format("leggo la CA {}: {}", percorso.string(), testo.error().testo()));
    if (!comune::utf8::valido(*testo))
        return fallisce(fmt::format("leggo la CA {}: il contenuto non e' UTF-8 valido", percorso.string()));
    return std::move(*testo);
}

// Flattens an error to its text for the log lines below.
std::string catena(const comune::Errore& e) { return e.testo(); }

// The link owns its signer; the assistance keeps a share of the same key.
class FirmatarioCondiviso final : public cloud_link::Firmatario {
public:
    // Lets the link own its signer through a plain owning pointer while the shared key stays alive
    // for the other holders; each signature is delegated unchanged.
    explicit FirmatarioCondiviso(std::shared_ptr<cloud_link::Firmatario> f) : f_(std::move(f)) {}
    comune::Risultato<cloud_link::cripto::Firma64> firma(std::span<const cloud_link::cripto::Byte> m) override {
        return f_->firma(m);
    }

private:
    std::shared_ptr<cloud_link::Firmatario> f_;
};

}  // namespace

// Pins TLS to versions 1.2 through 1.3, loads the public roots first and then the own CA. An own
// CA that yields zero certificates is an error: for example, a PEM holding only a key block
// returns 0 from aggiungi_certificati and fails at the check below. The context is handed out
// inside a shared pointer.
Risultato<ConfigurazioneTls> config_tls_collegamento(std::optional<std::string_view> ca_propria) {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = c->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return fallisce(fmt::format("versioni TLS: {}", errore_ssl()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (auto r = aggiungi_certificati(store, cloud_link::http::radici_pubbliche(), false); !r)
        return std::unexpected(std::move(r.error()));
    if (ca_propria) {
        auto n = aggiungi_certificati(store, *ca_propria, true);
        if (!n) return std::unexpected(std::move(n.error()));
        // An empty result must fail here; otherwise a misconfigured CA file would silently fall
        // back to the public roots alone.
        if (*n == 0) return fallisce("la CA propria non contiene nessun certificato");
    }
    return ConfigurazioneTls(std::move(c));
}

// Checks run in order: signal address, then CA file, then TLS context; the first failure is
// returned unchanged. The identity recheck of 30 s, time scale 1.0 and machine key are fixed here,
// and ca_propria is an empty string when the policy names no file.
Risultato<ConfigurazioneCollegamento> configurazione_collegamento(const fs::path& cartella, const policy::Policy& p) {
    auto endpoint = cloud_link::collegamento::indirizzo_del_signal(p.cloud_signal);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    std::optional<std::string> ca;
    if (p.ca_file) {
        auto testo = leggi_file(*p.ca_file);
        if (!testo) return std::unexpected(std::move(testo.error()));
        ca = std::move(*testo);
    }
    // The view points into ca, which outlives the call. The certificates are decoded into their
    // own X509 objects, so the context keeps no reference to the text.
    auto tls = ca ? config_tls_collegamento(std::string_view(*ca)) : config_tls_collegamento(std::nullopt);
    if (!tls) return std::unexpected(std::move(tls.error()));
    ConfigurazioneCollegamento config;
    config.cartella = cartella;
    config.endpoint = std::move(*endpoint);
    config.versione_agente = std::string(VERSIONE_AGENTE);
    config.ricontrollo_identita = std::chrono::seconds(30);
    config.tls = std::move(*tls);
    config.scala_tempo = 1.0;
    config.chiave_di_macchina = true;
    config.ca_propria = ca.value_or(std::string());
    return config;
}

// A blank signal address means the cloud is not configured: the function returns nullopt without
// logging. Any configuration failure is logged as an error, and the PC stays local.
std::optional<CollegamentoAvviato> avvia_collegamento(asio::any_io_executor ex, const fs::path& cartella,
                                                      const policy::Policy& p) {
    if (comune::utf8::taglia_spazi(p.cloud_signal).empty()) return std::nullopt;
    auto config = configurazione_collegamento(cartella, p);
    if (!config) {
        reg::error(TARGET, fmt::format("servizio: il collegamento al cloud non parte ({}): questo PC resta in locale",
                                       catena(config.error())));
        return std::nullopt;
    }
    reg::info(TARGET, "servizio: collegamento al cloud avviato", {{"signal", p.cloud_signal}});
    // Copied before the configuration is moved into the link, so the caller still gets the CA
    // text.
    std::string ca = config->ca_propria;
    auto c = cloud_link::collegamento::avvia(std::move(ex), std::move(*config));
    return CollegamentoAvviato{std::move(ca), std::move(c)};
}

// Uses the same configuration path as the enrolled link, with an empty data folder. Only the
// endpoint, TLS context and time scale are taken from it; identity comes from device_id and the
// shared key instead.
std::optional<CollegamentoAvviato> avvia_assistenza(asio::any_io_executor ex, const policy::Policy& p,
                                                    std::string device_id, std::shared_ptr<cloud_link::Firmatario> chiave) {
    auto config = configurazione_collegamento(fs::path(), p);
    if (!config) {
        reg::error(TARGET, fmt::format("servizio: il collegamento per l'assistenza non parte ({})", catena(config.error())));
        return std::nullopt;
    }
    reg::info(TARGET, "servizio: mi collego al cloud per un'assistenza", {{"deviceId", device_id}});
    // The engine takes a uniquely owned signer, so the shared key is wrapped; the caller's share
    // stays usable for signing elsewhere.
    auto c = cloud_link::collegamento::avvia_assistenza(
        std::move(ex), std::move(device_id), std::string(VERSIONE_AGENTE),
        std::make_unique<FirmatarioCondiviso>(std::move(chiave)), std::move(config->endpoint),
        std::move(config->tls), config->scala_tempo);
    return CollegamentoAvviato{std::move(config->ca_propria), std::move(c)};
}

// Only Sessione and SessioneScartata events go through a counter. When a counter declines (conta
// returns nothing), the event is not logged at all, which rate-limits floods. Levels other than
// Error and Warn are logged as Info.
void scrivi_evento(ContatoriCollegamento& contatori, const EventoCollegamento& e, std::chrono::steady_clock::time_point adesso) {
    auto [livello, testo] = cloud_link::motore::testo_evento(e);
    comune::Contatore* contatore = nullptr;
    if (std::holds_alternative<cloud_link::motore::evento::Sessione>(e)) contatore = &contatori.sessioni;
    if (std::holds_alternative<cloud_link::motore::evento::SessioneScartata>(e)) contatore = &contatori.scartate;
    if (contatore) {
        const auto conto = contatore->conta(1, adesso);
        if (!conto) return;
        // The text gains the recent count and the total since start, taken from the pair that
        // conta returns.
        testo = fmt::format("{} ({} negli ultimi {} s, {} dall'avvio)", testo, conto->first, 5, conto->second);
    }
    if (livello != reg::Livello::Error && livello != reg::Livello::Warn) livello = reg::Livello::Info;
    reg::emetti(livello, TARGET, "servizio: " + testo);
}

// Drains whatever is queued without waiting. The loop ends at the first result that is not an
// event, whether the channel is empty or closed.
void svuota_eventi(cloud_link::Ricevitore<EventoCollegamento>& eventi, ContatoriCollegamento& contatori) {
    for (auto r = eventi.prova_a_ricevere(); auto* e = std::get_if<EventoCollegamento>(&r); r = eventi.prova_a_ricevere())
        scrivi_evento(contatori, *e);
}

asio::awaitable<void> attendi_congedo(std::optional<Collegamento> collegamento, ContatoriCollegamento& contatori,
                                      std::chrono::steady_clock::duration limite) {
    if (!collegamento) co_return;
    // The limit starts before the command is handed over: a link that stops draining its commands
    // cannot hold the stop. Without room for the command, dropping our sender is the stop: the
    // link takes a closed command channel as one.
    const auto scadenza = std::chrono::steady_clock::now() + limite;
    {
        IngressoCollegamento ferma = cloud_link::motore::ingresso::Ferma{};
        (void)collegamento->comandi.prova_invio(ferma);
        collegamento->comandi.lascia();
    }
    for (;;) {
        // Each event received before the deadline is logged, and the wait goes on. Closure of the
        // channel means the engine is done. Any other result is the deadline passing.
        auto r = co_await collegamento->eventi.ricevi_entro(scadenza);
        if (auto* e = std::get_if<EventoCollegamento>(&r)) {
            scrivi_evento(contatori, *e);
            continue;
        }
        if (std::holds_alternative<cloud_link::Chiuso>(r)) {
            // The link closes its events only once its engine has ended.
            reg::info(TARGET, "servizio: congedato dal signal");
            co_return;
        }
        // After the deadline, whatever is already queued is still logged before the warning.
        svuota_eventi(collegamento->eventi, contatori);
        reg::warn(TARGET, fmt::format("servizio: il congedo dal signal non e' arrivato entro {} s",
                                      std::chrono::duration_cast<std::chrono::seconds>(ATTESA_CONGEDO).count()));
        co_return;
    }
}

// Trims surrounding whitespace and every trailing slash, for example "  api/v1//  " becomes
// "api/v1", so callers can append paths such as "/jwks" without doubling the slash.
std::string indirizzo_api(std::string_view api) {
    std::string_view t = comune::utf8::taglia_spazi(api);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

// The returned closure does one download per call. It builds a fresh HTTP client, does a trusted
// GET bounded by limite and requires a 2xx status. It then reads the body in 16 KiB pieces, up to
// MASSIMO_CORPO, and requires valid UTF-8 that parses as JSON. Every failure names the address.
cloud_link::permesso::ScaricaJwks scarica_jwks(std::string indirizzo, std::chrono::milliseconds limite) {
    return [indirizzo = std::move(indirizzo), limite]() -> Risultato<nlohmann::json> {
        auto client = cloud_link::http::ClientHttp::nuovo();
        if (!client) return std::unexpected(std::move(client.error()));
        auto risposta = (*client)->get_fidato(indirizzo, limite);
        if (!risposta) return std::unexpected(std::move(risposta.error().contesto(fmt::format("GET {}", indirizzo))));
        if (risposta->stato < 200 || risposta->stato > 299)
            return fallisce(fmt::format("GET {}: il cloud risponde {}", indirizzo, risposta->stato));
        std::string corpo;
        std::array<std::byte, 16384> pezzo;
        for (;;) {
            auto n = risposta->corpo->leggi(pezzo);
            if (!n) return std::unexpected(std::move(n.error().contesto(fmt::format("GET {}: leggo la risposta", indirizzo))));
            if (*n == 0) break;
            // The cap is checked before appending, so the buffer never exceeds it. For example,
            // with 100 bytes of room left, a full 16384-byte piece fails the call.
            if (corpo.size() + *n > cloud_link::http::MASSIMO_CORPO)
                return fallisce(fmt::format("GET {}: il corpo supera {} byte", indirizzo, cloud_link::http::MASSIMO_CORPO));
            corpo.append(reinterpret_cast<const char*>(pezzo.data()), *n);
        }
        if (!comune::utf8::valido(corpo)) return fallisce(fmt::format("GET {}: il corpo non e' UTF-8 valido", indirizzo));
        // Parsing without exceptions yields a discarded value on bad input, which is tested just
        // below.
        auto json = nlohmann::json::parse(corpo, nullptr, false);
        if (json.is_discarded()) return fallisce(fmt::format("GET {}: il corpo non e' JSON", indirizzo));
        return json;
    };
}

// Consent, and any value outside the listed cases, leave the switch and map to Consent.
cloud_link::Modo modo_link(policy::Modo m) {
    switch (m) {
    case policy::Modo::Unattended: return cloud_link::Modo::Unattended;
    case policy::Modo::Approval: return cloud_link::Modo::Approval;
    case policy::Modo::Consent: break;
    }
    return cloud_link::Modo::Consent;
}

}  // namespace tolva_agent::cloud
