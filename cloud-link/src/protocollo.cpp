/*
 * A state machine for the agent's link to the signal server. passo takes one input, updates
 * Protocollo::stato and returns Azioni for the caller to carry out: open or drop the socket, send
 * text or pings, arm or cancel timers, send a close, emit events, finish. Randomness and time come
 * only through p.caso and p.orologio. The path runs Connessione → hello → challenge answered by a
 * signed auth → auth_ok → Autenticato with ping and liveness timers. Each drop goes through
 * dopo_la_caduta, which sets Inattivo and arms a jittered, growing retry, and timers check the
 * state so stale ones do nothing.
 */
#include <cloud_link/protocollo.hpp>

// GCC 12 sees uninitialised storage in the action lists built from initialiser lists of variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include <comune/visita.hpp>

namespace cloud_link::motore {

namespace {

using namespace std::chrono_literals;
namespace reg = comune::registro;

// Put first in the bytes that auth signs, ahead of nonce, device id and timestamp.
constexpr std::string_view ETICHETTA_AUTH = "tolva-agent-auth-v1";

template <class S>
bool in(const StatoCollegamento& s) {
    return std::holds_alternative<S>(s);
}

// States with a socket open or opening; chiuso treats a close in any of them as a fall.
bool vivo(const StatoCollegamento& s) {
    return in<stato::Connessione>(s) || in<stato::HelloInviato>(s) || in<stato::AuthInviato>(s) ||
           in<stato::Autenticato>(s);
}

// States where text may arrive; Connessione is left out because no text comes before SocketAperto.
bool in_dialogo(const StatoCollegamento& s) {
    return in<stato::HelloInviato>(s) || in<stato::AuthInviato>(s) || in<stato::Autenticato>(s);
}

// Puts ButtaSocket ahead of the cancellations, event and retry timer that dopo_la_caduta returns.
Azioni con_butta(Azioni coda) {
    Azioni a{azione::ButtaSocket{}};
    a.insert(a.end(), std::make_move_iterator(coda.begin()), std::make_move_iterator(coda.end()));
    return a;
}

// Used only to name the type in the out-of-sequence detail.
std::string nome_tipo(const MessaggioInArrivo& m) {
    return std::visit(comune::Visita{
                          [](const arrivo::Challenge&) { return std::string("challenge"); },
                          [](const arrivo::AuthOk&) { return std::string("auth_ok"); },
                          [](const arrivo::Sessione& s) { return s.tipo; },
                          [](const arrivo::SessioneScartata& s) { return s.tipo; },
                          [](const arrivo::NonGestito& s) { return s.tipo; },
                      },
                      m);
}

// If hello cannot be serialised, the link counts as fallen and the socket is dropped, rather than
// closed as a violation.
Azioni hello(Protocollo& p) {
    JsonOrdinato payload = JsonOrdinato::object();
    payload["deviceId"] = p.id_dispositivo;
    payload["agentVersion"] = p.versione_agent;
    auto testo = busta_hello(nuova_busta("hello", std::move(payload)));
    if (!testo)
        return con_butta(dopo_la_caduta(p, MotivoScollegamento::Caduta, std::nullopt,
                                        fmt::format("hello non serializzabile: {}", testo.error().testo())));
    p.stato = stato::HelloInviato{};
    return {azione::InviaTesto{std::move(*testo)}, azione::ArmaTimer{ATTESA_RISPOSTA, TIMER_RISPOSTA}};
}

Azioni auth(Protocollo& p, const std::string& nonce_b64) {
    auto nonce = cripto::da_base64(nonce_b64);
    if (!nonce) return chiudi_per_violazione(p, fmt::format("nonce non in base64: {}", nonce.error().testo()));
    // A nonce that is not base64 or not exactly 32 bytes is a violation by the peer and gets a
    // protocol close.
    if (nonce->size() != 32) return chiudi_per_violazione(p, fmt::format("nonce di {} byte", nonce->size()));

    // The same decimal text is signed and sent as timestamp, so the server can rebuild the signed
    // bytes.
    const std::string ts = std::to_string(p.orologio());
    std::vector<cripto::Byte> messaggio;
    // Parts are joined with no separators or lengths: label, nonce, device id, timestamp.
    auto aggiungi = [&](std::span<const cripto::Byte> b) { messaggio.insert(messaggio.end(), b.begin(), b.end()); };
    aggiungi(cripto::byte_di(ETICHETTA_AUTH));
    aggiungi(*nonce);
    aggiungi(cripto::byte_di(p.id_dispositivo));
    aggiungi(cripto::byte_di(ts));

    auto firma = p.firmatario->firma(messaggio);
    if (!firma)
        return con_butta(dopo_la_caduta(p, MotivoScollegamento::Caduta, std::nullopt,
                                        fmt::format("la chiave non firma: {}", firma.error().testo())));
    JsonOrdinato payload = JsonOrdinato::object();
    payload["timestamp"] = ts;
    payload["signature"] = cripto::base64(*firma);
    auto testo = busta_auth(nuova_busta("auth", std::move(payload)));
    if (!testo)
        return con_butta(dopo_la_caduta(p, MotivoScollegamento::Caduta, std::nullopt,
                                        fmt::format("auth non serializzabile: {}", testo.error().testo())));
    p.stato = stato::AuthInviato{};
    return {azione::InviaTesto{std::move(*testo)}, azione::ArmaTimer{ATTESA_RISPOSTA, TIMER_RISPOSTA}};
}

Azioni testo_arrivato(Protocollo& p, const std::string& testo) {
    // Text outside the dialogue is ignored, for example while waiting for the peer's close after a
    // violation.
    if (!in_dialogo(p.stato)) return {};
    auto letto = leggi_busta(testo);
    if (!letto) return chiudi_per_violazione(p, letto.error());
    MessaggioInArrivo& m = *letto;

    // HelloInviato accepts only Challenge and AuthInviato only AuthOk; any other message falls
    // through to the violation close naming its type.
    if (in<stato::HelloInviato>(p.stato)) {
        if (auto* c = std::get_if<arrivo::Challenge>(&m)) return auth(p, c->nonce);
    } else if (in<stato::AuthInviato>(p.stato)) {
        if (std::holds_alternative<arrivo::AuthOk>(m)) {
            p.stato = stato::Autenticato{};
            // A successful login resets the backoff, so the next fall waits from the minimum
            // again.
            p.attesa_riprova = RIPROVA_MINIMA;
            return {azione::AnnullaTimer{TIMER_RISPOSTA}, azione::ArmaTimer{INTERVALLO_PING, TIMER_PING},
                    azione::ArmaTimer{DURATA_VITA, TIMER_VITA}, azione::Emetti{evento::Connesso{}}};
        }
    } else {
        // Each accepted message after login also rearms the liveness timer.
        Azioni vita{azione::ArmaTimer{DURATA_VITA, TIMER_VITA}};
        if (auto* s = std::get_if<arrivo::Sessione>(&m)) {
            vita.push_back(azione::Emetti{evento::Sessione{std::move(s->sid), std::move(s->tipo), std::move(s->contenuto)}});
            return vita;
        }
        if (auto* s = std::get_if<arrivo::SessioneScartata>(&m)) {
            vita.push_back(azione::Emetti{evento::SessioneScartata{std::move(s->tipo), std::move(s->perche)}});
            return vita;
        }
        if (auto* s = std::get_if<arrivo::NonGestito>(&m)) {
            vita.push_back(azione::Emetti{evento::NonGestito{std::move(s->tipo)}});
            return vita;
        }
    }
    return chiudi_per_violazione(p, fmt::format("messaggio fuori sequenza: {}", nome_tipo(m)));
}

Azioni chiuso(Protocollo& p, const ingresso::Chiuso& c) {
    // While live, the peer's close code picks the reason.
    if (vivo(p.stato)) return dopo_la_caduta(p, motivo_chiusura_viva(c.codice), c.codice, c.motivo);
    if (auto* ch = std::get_if<stato::Chiusura>(&p.stato)) {
        MotivoScollegamento r = ch->motivo;
        // After our violation close the reason stays ours unless the peer answered with a
        // different code that maps to a known reason; the detail joins both texts.
        if (c.codice && *c.codice != ch->codice) r = motivo_chiusura_in_violazione(*c.codice).value_or(ch->motivo);
        std::string dettaglio = fmt::format("{}; chiusura: {}", ch->testo, c.motivo);
        return dopo_la_caduta(p, r, c.codice, std::move(dettaglio));
    }
    // The close awaited by ferma has arrived, so the stop completes.
    if (in<stato::AttesaCongedo>(p.stato)) {
        p.stato = stato::Fermo{};
        return {azione::AnnullaTimer{TIMER_CONGEDO}, azione::Finito{}};
    }
    return {};
}

// Each case checks the state, so a timer that fires after the state changed does nothing.
Azioni timer(Protocollo& p, std::uint8_t id) {
    switch (id) {
    case TIMER_RISPOSTA:
        if (in<stato::HelloInviato>(p.stato))
            return con_butta(dopo_la_caduta(p, MotivoScollegamento::SignalMuto, std::nullopt, "nessuna risposta a hello"));
        if (in<stato::AuthInviato>(p.stato))
            return con_butta(dopo_la_caduta(p, MotivoScollegamento::SignalMuto, std::nullopt, "nessuna risposta a auth"));
        return {};
    case TIMER_PING:
        if (in<stato::Autenticato>(p.stato)) return {azione::InviaPing{}, azione::ArmaTimer{INTERVALLO_PING, TIMER_PING}};
        return {};
    case TIMER_VITA:
        if (in<stato::Autenticato>(p.stato))
            return con_butta(dopo_la_caduta(p, MotivoScollegamento::Silenzio, std::nullopt, "45 secondi senza segni di vita"));
        return {};
    case TIMER_RIPROVA:
        // Only Inattivo reconnects; a retry timer in any other state is ignored.
        if (in<stato::Inattivo>(p.stato)) {
            p.stato = stato::Connessione{};
            return {azione::ApriSocket{}};
        }
        return {};
    case TIMER_CONGEDO:
        if (in<stato::AttesaCongedo>(p.stato)) {
            p.stato = stato::Fermo{};
            return {azione::ButtaSocket{}, azione::Finito{}};
        }
        // The peer never answered our violation close, so the link falls with the reason kept in
        // Chiusura.
        if (auto* ch = std::get_if<stato::Chiusura>(&p.stato)) {
            const MotivoScollegamento m = ch->motivo;
            std::string dettaglio = fmt::format("congedo mai arrivato: {}", ch->testo);
            return con_butta(dopo_la_caduta(p, m, std::nullopt, std::move(dettaglio)));
        }
        return {};
    default: return {};
    }
}

Azioni invia(Protocollo& p, const ingresso::Invia& i) {
    const std::string tipo(tipo_uscita(i.messaggio));
    // Nothing is queued: outside Autenticato the caller only gets InvioFallito with the message
    // type.
    if (!in<stato::Autenticato>(p.stato))
        return {azione::Emetti{evento::InvioFallito{tipo, "il collegamento al signal non e' autenticato"}}};
    auto testo = serializza_uscita(i.messaggio);
    if (!testo) return {azione::Emetti{evento::InvioFallito{tipo, fmt::format("non serializzabile: {}", testo.error().testo())}}};
    return {azione::InviaTesto{std::move(*testo)}};
}

Azioni ferma(Protocollo& p) {
    // With no dialogue yet, stopping is immediate and cancels a pending retry.
    if (in<stato::Inattivo>(p.stato) || in<stato::Connessione>(p.stato)) {
        p.stato = stato::Fermo{};
        return {azione::AnnullaTimer{TIMER_RIPROVA}, azione::Finito{}};
    }
    if (in_dialogo(p.stato)) {
        p.stato = stato::AttesaCongedo{};
        return {azione::AnnullaTimer{TIMER_RISPOSTA}, azione::AnnullaTimer{TIMER_PING}, azione::AnnullaTimer{TIMER_VITA},
                azione::Congedo{"service_stop", CHIUSURA_NORMALE}, azione::ArmaTimer{ATTESA_CONGEDO, TIMER_CONGEDO}};
    }
    // The farewell timer that chiudi_per_violazione armed now finishes the stop, through its
    // AttesaCongedo branch.
    if (in<stato::Chiusura>(p.stato)) p.stato = stato::AttesaCongedo{};
    return {};
}

}  // namespace

// SipHash-1-3 of the empty message.
std::uint64_t siphash13_vuoto(std::uint64_t k0, std::uint64_t k1) {
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    // The key is folded into the standard SipHash initial state words.
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto giro = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const std::uint64_t b = 0;  // length 0 in the top byte, no message bytes
    v3 ^= b;
    // One compression round for the length-only block, then finalisation with 0xff and three
    // rounds.
    giro();
    v0 ^= b;
    v2 ^= 0xff;
    giro();
    giro();
    giro();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Table order must follow MotivoScollegamento's order, eleven entries.
std::string_view codice(MotivoScollegamento m) {
    static constexpr std::string_view T[] = {"caduta", "messaggio_rifiutato", "identita_rifiutata", "orologio_sfasato",
                                             "sostituito", "revocato", "rimosso", "troppe_richieste", "silenzio",
                                             "signal_muto", "signal_non_valido"};
    return T[static_cast<int>(m)];
}

std::string_view testo(MotivoScollegamento m) {
    static constexpr std::string_view T[] = {
        "il collegamento e' caduto",
        "il signal ha rifiutato un nostro messaggio: e' un difetto dell'agent",
        "il cloud non riconosce questo PC (dispositivo sconosciuto o chiave diversa da quella arruolata)",
        "l'orologio di questo PC e' oltre 2 minuti da quello del cloud",
        "un'altra installazione con la stessa identita' si e' collegata al posto di questa",
        "questo PC e' stato revocato dal cloud: non si collega piu' (la revoca e' definitiva: per rimetterlo in "
        "un'organizzazione serve un'identita' nuova e un token di arruolamento)",
        "questo PC e' stato tolto dal suo spazio dal proprietario: l'identita' si dimentica e il PC torna non "
        "arruolato (si puo' arruolare di nuovo con un token)",
        "il cloud ha chiesto di rallentare: questo PC ha superato uno dei tetti del signal, e riprovare in fretta li' "
        "non rientra",
        "45 secondi senza segni di vita dal signal",
        "il signal non ha risposto all'autenticazione",
        "il signal ha mandato un frame che non e' del protocollo",
    };
    return T[static_cast<int>(m)];
}

// These reasons jump straight to RIPROVA_MASSIMA and are logged as errors; Rimosso and the rest
// use the doubling backoff.
bool riprova_al_massimo(MotivoScollegamento m) {
    switch (m) {
    case MotivoScollegamento::MessaggioRifiutato:
    case MotivoScollegamento::IdentitaRifiutata:
    case MotivoScollegamento::OrologioSfasato:
    case MotivoScollegamento::Sostituito:
    case MotivoScollegamento::Revocato:
    case MotivoScollegamento::TroppeRichieste: return true;
    default: return false;
    }
}

comune::registro::Livello livello(MotivoScollegamento m) {
    return riprova_al_massimo(m) ? reg::Livello::Error : reg::Livello::Warn;
}

MotivoScollegamento motivo_chiusura_viva(std::optional<std::uint16_t> codice) {
    if (!codice) return MotivoScollegamento::Caduta;
    // 4411 maps to Rimosso only here, not in the violation map; no code, or an unknown one, gives
    // Caduta.
    if (*codice == 4411) return MotivoScollegamento::Rimosso;
    return motivo_chiusura_in_violazione(*codice).value_or(MotivoScollegamento::Caduta);
}

std::optional<MotivoScollegamento> motivo_chiusura_in_violazione(std::uint16_t codice) {
    switch (codice) {
    // 1002, 1007 and 1009 are the standard WebSocket codes for protocol error, invalid payload
    // data and message too big.
    case 1002:
    case 1007:
    case 1009:
    case 4400: return MotivoScollegamento::MessaggioRifiutato;
    case 4401: return MotivoScollegamento::IdentitaRifiutata;
    case 4402: return MotivoScollegamento::OrologioSfasato;
    case 4409: return MotivoScollegamento::Sostituito;
    case 4410: return MotivoScollegamento::Revocato;
    case 4429: return MotivoScollegamento::TroppeRichieste;
    default: return std::nullopt;
    }
}

// Must be called first; passo ignores SocketAperto outside Connessione.
Azioni inizio(Protocollo& p) {
    p.stato = stato::Connessione{};
    return {azione::ApriSocket{}};
}

Azioni passo(Protocollo& p, IngressoCollegamento ingresso) {
    return std::visit(
        comune::Visita{
            [&](const ingresso::SocketAperto&) -> Azioni {
                if (in<stato::Connessione>(p.stato)) return hello(p);
                return {};
            },
            [&](const ingresso::ConnessioneFallita& f) -> Azioni {
                if (in<stato::Connessione>(p.stato)) return dopo_la_caduta(p, MotivoScollegamento::Caduta, std::nullopt, f.testo);
                return {};
            },
            [&](const ingresso::Testo& t) { return testo_arrivato(p, t.testo); },
            [&](const auto& segno) -> Azioni {
                using T = std::decay_t<decltype(segno)>;
                // Any frame, ping or pong counts as a sign of life, but only once authenticated.
                if constexpr (std::is_same_v<T, ingresso::Binario> || std::is_same_v<T, ingresso::Pong> ||
                              std::is_same_v<T, ingresso::Ping>) {
                    if (in<stato::Autenticato>(p.stato)) return {azione::ArmaTimer{DURATA_VITA, TIMER_VITA}};
                    return {};
                } else if constexpr (std::is_same_v<T, ingresso::Chiuso>) {
                    return chiuso(p, segno);
                } else if constexpr (std::is_same_v<T, ingresso::Timer>) {
                    return timer(p, segno.id);
                } else if constexpr (std::is_same_v<T, ingresso::Invia>) {
                    return invia(p, segno);
                } else {
                    // A new input type fails to compile here until it gets its own branch.
                    static_assert(std::is_same_v<T, ingresso::Ferma>);
                    return ferma(p);
                }
            },
        },
        ingresso);
}

// No ButtaSocket is returned; callers whose socket may still be open add it with con_butta.
Azioni dopo_la_caduta(Protocollo& p, MotivoScollegamento motivo, std::optional<std::uint16_t> codice, std::string dettaglio) {
    p.stato = stato::Inattivo{};
    Durata ritardo;
    if (riprova_al_massimo(motivo)) {
        p.attesa_riprova = RIPROVA_MASSIMA;
        ritardo = ritardo_di_riprova(p, RIPROVA_MASSIMA);
    } else {
        ritardo = ritardo_di_riprova(p, p.attesa_riprova);
        // If attesa_riprova is 4 s, this fall waits 2–4 s and the next starts from 8 s, capped at
        // RIPROVA_MASSIMA.
        p.attesa_riprova = std::min(p.attesa_riprova * 2, RIPROVA_MASSIMA);
    }
    return {azione::AnnullaTimer{TIMER_RISPOSTA},
            azione::AnnullaTimer{TIMER_PING},
            azione::AnnullaTimer{TIMER_VITA},
            azione::AnnullaTimer{TIMER_CONGEDO},
            azione::Emetti{evento::Scollegato{codice, motivo, std::move(dettaglio), ritardo}},
            azione::ArmaTimer{ritardo, TIMER_RIPROVA}};
}

// Only asks the peer to close; the drop and retry come later, from chiuso or from the farewell
// timer.
Azioni chiudi_per_violazione(Protocollo& p, std::string testo) {
    p.stato = stato::Chiusura{fmt::format("frame non valido: {}", testo), CHIUSURA_VIOLAZIONE,
                              MotivoScollegamento::SignalNonValido};
    return {azione::AnnullaTimer{TIMER_RISPOSTA}, azione::AnnullaTimer{TIMER_PING}, azione::AnnullaTimer{TIMER_VITA},
            azione::Congedo{"invalid_message", CHIUSURA_VIOLAZIONE}, azione::ArmaTimer{ATTESA_CONGEDO, TIMER_CONGEDO}};
}

// Half the wait plus up to another half of jitter: attesa 8 s with r 0.25 gives 4 s + 1 s = 5 s.
Durata ritardo_di_riprova(Protocollo& p, Durata attesa) {
    const double r = std::clamp(p.caso(), 0.0, 1.0);
    const Durata meta = attesa / 2;
    const double extra_s = std::chrono::duration<double>(attesa).count() * 0.5 * r;
    return meta + Durata(static_cast<Durata::rep>(std::llround(extra_s * 1e9)));
}

// Each call hashes under a per-thread key and then bumps k0, so calls differ. The result lies in
// [0, 0.999999] in steps of 1e-6.
double caso() {
    struct Chiavi {
        std::uint64_t k0 = 0, k1 = 0;
        Chiavi() {
            // RAND_bytes fills both fields through the struct's bytes; random_device fills them
            // only if it fails.
            if (RAND_bytes(reinterpret_cast<unsigned char*>(this), sizeof(*this)) != 1) {
                std::random_device rd;
                k0 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
                k1 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
            }
        }
    };
    // Each thread gets its own key, so no lock is needed.
    thread_local Chiavi chiavi;
    const std::uint64_t v = siphash13_vuoto(chiavi.k0, chiavi.k1);
    ++chiavi.k0;
    return static_cast<double>(v % 1'000'000) / 1'000'000.0;
}

}  // namespace cloud_link::motore
