/*
 * Sends the outbox's pending items to the backend over HTTP: log batches go as JSON to /v1/logs,
 * and crash folders go as multipart to /v1/crash. giro takes the pending items in the order
 * outbox::pendenti gives them and passes each one to spedisci_lotto or spedisci_cartella_crash.
 * The result is Ok, Permanente or Transitorio: the first two remove the item, and the third stops
 * the round and leaves the item in place. AgenteHttp holds one curl handle behind a mutex, reused
 * for every request. A process-wide map counts failed reads for each pending path, so an item that
 * keeps failing is dropped in the end.
 */
#include <agent_telemetria/spedizione.hpp>


#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/json_rigoroso.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/descrittori.hpp>
#include <comune/registro.hpp>

#include <agent_telemetria/file_io.hpp>
#include <agent_telemetria/multipart.hpp>

namespace agent_telemetria::spedizione {

namespace fs = std::filesystem;
namespace reg = comune::registro;

namespace {

// What a shipping round reads back from the outbox, a batch or a crash folder's card: what the
// strict JSON reader takes (16 MiB, a whole pipe frame's worth), since a larger one could not be parsed.
constexpr std::size_t TETTO_LOTTO_LETTO = comune::json::Limiti{}.byte;
// A crash's meta.json is read under the same limit as a batch.
constexpr std::size_t TETTO_META_LETTO = comune::json::Limiti{}.byte;

// Sockets opened close-on-exec, so that no child of the process inherits a connection.
curl_socket_t apri_socket_privato(void*, curlsocktype, curl_sockaddr* a) {
    // If the descriptor cannot be opened, CURL_SOCKET_BAD makes curl fail the connection, which
    // comes back from posta as a transport error.
    auto fd = piattaforma::descrittori::socket_privato(a->family, a->socktype, a->protocol);
    return fd ? *fd : CURL_SOCKET_BAD;
}

constexpr const char* TARGET = "agent_telemetria::spedizione";

// Keys are path strings, and each count goes up by one for every failed read of that path. The
// mutex guards the map, which is built on first use.
struct Tentativi {
    std::mutex m;
    std::map<std::string, std::uint32_t> conti;
};
Tentativi& tentativi_illeggibili() {
    static Tentativi t;
    return t;
}

// The response body is thrown away. Returning the full size is required, because a shorter count
// makes curl abort the transfer with a write error.
std::size_t scarta_risposta(char*, std::size_t size, std::size_t n, void*) { return size * n; }


}  // namespace

class AgenteHttp {
public:
    // curl_global_init runs once per process, before the first handle is made. If curl_easy_init
    // fails, easy_ stays null and every call to posta returns an error.
    explicit AgenteHttp(std::chrono::milliseconds limite) : limite_(limite) {
        static std::once_flag init;
        std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        easy_ = curl_easy_init();
    }
    ~AgenteHttp() {
        if (easy_) curl_easy_cleanup(easy_);
    }
    AgenteHttp(const AgenteHttp&) = delete;
    AgenteHttp& operator=(const AgenteHttp&) = delete;

    std::expected<std::uint16_t, std::string> posta(const std::string& indirizzo, std::string_view token,
                                                    std::string_view tipo, std::string_view corpo) {
        // The lock lets only one request use the single handle at a time. The reset clears the
        // options left by the previous request.
        std::lock_guard lock(m_);
        if (!easy_) return std::unexpected(std::string("il client HTTP non si è inizializzato"));
        CURL* c = easy_;
        curl_easy_reset(c);
        char errore[CURL_ERROR_SIZE] = {};
        curl_slist* intestazioni = nullptr;
        const auto autorizzazione = fmt::format("Authorization: Bearer {}", token);
        const auto contenuto = fmt::format("Content-Type: {}", tipo);
        intestazioni = curl_slist_append(intestazioni, autorizzazione.c_str());
        intestazioni = curl_slist_append(intestazioni, contenuto.c_str());
        // An empty "Expect:" header stops curl from sending Expect: 100-continue and waiting for
        // the server's interim reply on large bodies.
        intestazioni = curl_slist_append(intestazioni, "Expect:");
        curl_easy_setopt(c, CURLOPT_URL, indirizzo.c_str());
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &apri_socket_privato);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // NOSIGNAL keeps curl from using signals for its timeouts, which is needed when other
        // threads are running.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limite_.count()));
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy the body, so corpo has to stay alive until curl_easy_perform
        // returns. That holds here because corpo is a parameter.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, corpo.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, intestazioni);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &scarta_risposta);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errore);
        const CURLcode r = curl_easy_perform(c);
        long stato = 0;
        if (r == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &stato);
        // The header list and the error buffer are removed from the handle before the list is
        // freed and the stack buffer goes out of scope, so the reused handle keeps no pointer to
        // either.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        curl_slist_free_all(intestazioni);
        if (r != CURLE_OK) {
            return std::unexpected(errore[0] ? fmt::format("{} ({})", curl_easy_strerror(r), errore)
                                             : std::string(curl_easy_strerror(r)));
        }
        // Any status, 4xx and 5xx included, counts as success here. Callers decide what a status
        // means, through classifica_stato or their own 413 handling.
        return static_cast<std::uint16_t>(stato);
    }

private:
    std::mutex m_;
    CURL* easy_ = nullptr;
    std::chrono::milliseconds limite_;
};

std::shared_ptr<AgenteHttp> agente_http(std::chrono::seconds secondi, std::chrono::nanoseconds nanosecondi) {
    // The sum is cut down to whole milliseconds: 2 s plus 1,500,000 ns gives 2001 ms.
    return std::make_shared<AgenteHttp>(std::chrono::duration_cast<std::chrono::milliseconds>(secondi + nanosecondi));
}

std::expected<std::uint16_t, std::string> posta(AgenteHttp& agente, const std::string& indirizzo, std::string_view token,
                                                std::string_view tipo, std::string_view corpo) {
    return agente.posta(indirizzo, token, tipo, corpo);
}

// Examples: 204 is Ok, 401 and 429 are retried in a later round, 404 is dropped, and 503, 302 and
// 100 are all retried.
EsitoSpedizione classifica_stato(std::uint16_t s) {
    if (s >= 200 && s <= 299) return EsitoSpedizione::ok();
    if (s == 401) return EsitoSpedizione::transitorio(fmt::format("il backend ha risposto {}", s));
    if (s == 429) return EsitoSpedizione::transitorio(fmt::format("il backend ha risposto {}: troppe richieste", s));
    if (s >= 400 && s <= 499) return EsitoSpedizione::permanente(fmt::format("il backend ha rifiutato con {}", s));
    return EsitoSpedizione::transitorio(fmt::format("il backend ha risposto {}", s));
}

// n is the count of errors so far, and it goes up on each call, stopping at UINT32_MAX. n=0 gives
// 1 s, n=3 gives 8 s, and from n=6 on, 2^6=64 is held to 60 s.
std::chrono::seconds attesa_dopo_errori(std::uint32_t& n) {
    const auto esponente = std::min<std::uint32_t>(n, 6);
    const auto secondi = std::min<std::uint64_t>(1ULL << esponente, 60);
    if (n != UINT32_MAX) ++n;
    return std::chrono::seconds(secondi);
}

// A null meta becomes an object. If the card is not an object, or meta holds another kind of
// value, the call does nothing.
void metti_in_meta(Json& scheda, const std::string& nome, Json valore) {
    if (!scheda.is_object()) return;
    auto& meta = scheda["meta"];
    if (meta.is_null()) meta = Json::object();
    if (!meta.is_object()) return;
    meta[nome] = std::move(valore);
}

EsitoSpedizione illeggibile(const fs::path& pendente, std::string_view cosa, int errore) {
    return illeggibile(pendente, cosa, file_io::errore(errore));
}

// Access denied and EILSEQ drop the item at once, because a retry cannot change them. Other errors
// are retried: a count of n up to TENTATIVI_ILLEGGIBILE gives Transitorio, and the next failure
// gives Permanente.
EsitoSpedizione illeggibile(const fs::path& pendente, std::string_view cosa, const comune::Errore& errore) {
    const auto testo = errore.testo();
    if (errore.codice() == comune::ERRORE_ACCESSO_NEGATO || errore.codice() == EILSEQ) {
        reg::warn(TARGET, "illeggibile per sempre, scartato",
                  {{"pendente", pendente.string()}, {"cosa", std::string(cosa)}, {"errore", testo}});
        return EsitoSpedizione::permanente(fmt::format("{} illeggibile: {}", cosa, testo));
    }
    std::uint32_t n;
    {
        auto& t = tentativi_illeggibili();
        std::lock_guard lock(t.m);
        n = ++t.conti[pendente.string()];
    }
    const std::vector<reg::Campo> campi{
        {"pendente", pendente.string()}, {"cosa", std::string(cosa)}, {"errore", testo}, {"tentativi", n}};
    if (n > TENTATIVI_ILLEGGIBILE) {
        reg::warn(TARGET, "illeggibile dopo tutti i tentativi, scartato", campi);
        return EsitoSpedizione::permanente(fmt::format("{} illeggibile dopo {} tentativi: {}", cosa, n, testo));
    }
    reg::warn(TARGET, "illeggibile, si riprova al giro dopo", campi);
    return EsitoSpedizione::transitorio(fmt::format("{} illeggibile (tentativo {}): {}", cosa, n, testo));
}

// Called whenever an item leaves the outbox, so a new file later created at the same path starts
// again from zero.
void dimentica_tentativi(const fs::path& pendente) {
    auto& t = tentativi_illeggibili();
    std::lock_guard lock(t.m);
    t.conti.erase(pendente.string());
}

// Only lines at level "info" can be removed, and an info line stays only when fields is an object
// whose "contesto" is the boolean true. The string "true" does not count. Lines at every other
// level are kept.
void riga_da_spedire(std::vector<Riga>& righe) {
    std::erase_if(righe, [](const Riga& r) {
        if (r.level != "info") return false;
        const auto it = r.fields.is_object() ? r.fields.find("contesto") : r.fields.end();
        return !(it != r.fields.end() && it->is_boolean() && it->get<bool>());
    });
}

EsitoSpedizione spedisci_lotto(const ConfigTelemetria& config, const fs::path& percorso, AgenteHttp& agente) {
    auto testo = file_io::leggi_tutto(percorso, TETTO_LOTTO_LETTO);
    if (!testo) {
        if (comune::non_trovato(testo.error())) {
            reg::debug(TARGET, "il lotto non c'è più", {{"lotto", percorso.string()}});
            return EsitoSpedizione::permanente("il lotto non c'è più");
        }
        return illeggibile(percorso, "lotto", testo.error());
    }
    auto lotto = righe::leggi_lotto(*testo);
    if (!lotto) return EsitoSpedizione::permanente(fmt::format("lotto malformato: {}", lotto.error().testo()));
    auto& linee = lotto->entries;
    // An empty batch is Permanente, so giro removes its file instead of trying it again each
    // round.
    if (linee.empty()) return EsitoSpedizione::permanente("lotto senza righe");
    if (config.solo_problemi) {
        riga_da_spedire(linee);
        if (linee.empty()) return EsitoSpedizione::permanente("solo righe normali: in modo solo-problemi non partono");
    }
    const auto indirizzo = config.endpoint + "/v1/logs";

    struct Fetta {
        std::size_t inizio, n;
    };
    // Slices are pushed in reverse so that the first one is on top and the lines go out in order.
    // If RIGHE_PER_RICHIESTA were 100, 250 lines would give (0,100), (100,100) and (200,50).
    std::vector<Fetta> pila;  // the top is the back
    {
        std::vector<Fetta> in_ordine;
        for (std::size_t i = 0; i < linee.size(); i += RIGHE_PER_RICHIESTA)
            in_ordine.push_back({i, std::min(RIGHE_PER_RICHIESTA, linee.size() - i)});
        pila.assign(in_ordine.rbegin(), in_ordine.rend());
    }
    std::optional<std::string> tenuto;
    // The second half is pushed first so that the first half is sent next. For (10,5), prima is 2,
    // so (12,3) is pushed and then (10,2).
    const auto dividi = [&](Fetta f) {
        const auto prima = f.n / 2;
        pila.push_back({f.inizio + prima, f.n - prima});
        pila.push_back({f.inizio, prima});
    };
    while (!pila.empty()) {
        const Fetta f = pila.back();
        pila.pop_back();
        const std::span<const Riga> fetta(linee.data() + f.inizio, f.n);
        const auto corpo = righe::corpo_logs(lotto->process, fetta, config).dump(-1, ' ', false, Json::error_handler_t::replace);
        // A body over TETTO_CORPO_LOGS is split before any request is made. A single line is sent
        // whatever its size, and the backend decides with its status.
        if (corpo.size() > TETTO_CORPO_LOGS && f.n >= 2) {
            dividi(f);
            continue;
        }
        const auto stato = posta(agente, indirizzo, config.token, "application/json", corpo);
        // A transport error stops the batch. The file stays in the outbox, so slices that were
        // already accepted go out again with the whole batch in the next round.
        if (!stato) return EsitoSpedizione::transitorio(stato.error());
        if (*stato == 413 && f.n >= 2) {
            dividi(f);
            continue;
        }
        // Only a single line that still gets a 413 is dropped. Later slices are still sent, and
        // the batch ends as Permanente so that its file is removed.
        if (*stato == 413) {
            reg::warn(TARGET, "riga di log troppo grossa per il backend, scartata",
                      {{"byte", corpo.size()}, {"target", fetta[0].target}});
            tenuto = fmt::format("riga da {} byte ({}) rifiutata con 413 e scartata", corpo.size(), fetta[0].target);
            continue;
        }
        auto esito = classifica_stato(*stato);
        if (esito.tipo == EsitoSpedizione::Tipo::Transitorio) return esito;
        // A slice refused for good is dropped on its own: the batch's other slices still go.
        if (esito.tipo == EsitoSpedizione::Tipo::Permanente) tenuto = std::move(esito.testo);
    }
    // When several slices were refused, only the last refusal's text is reported.
    return tenuto ? EsitoSpedizione::permanente(*tenuto) : EsitoSpedizione::ok();
}

// Returns an EsitoSpedizione when the request could not be built or sent, and otherwise the raw
// status, so that the caller can react to 413 before classifying it. The meta field holds the
// card's "meta" as JSON text, or "{}" when there is none.
RispostaCrash spedisci_crash(AgenteHttp& agente, const std::string& indirizzo, const ConfigTelemetria& config,
                             const ValoriCrash& v, const fs::path& cartella) {
    std::string meta = "{}";
    if (v.scheda.is_object()) {
        if (const auto it = v.scheda.find("meta"); it != v.scheda.end())
            meta = it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    const auto cloud = cloud_device_id();
    std::vector<std::pair<std::string, std::string>> campi{
        {"deviceId", config.device_id}, {"agentVersion", config.agent_version}, {"process", v.process},
        {"kind", v.kind},               {"ts", v.ts},                           {"meta", meta}};
    if (!config.hostname.empty()) campi.emplace_back("hostname", config.hostname);
    if (cloud) campi.emplace_back("cloudDeviceId", *cloud);
    std::optional<FileMultipart> file;
    if (v.dump) file = FileMultipart{"dump", "dump.dmp", *v.dump};
    auto modulo = componi_multipart(campi, file);
    if (!modulo) {
        const auto perche = modulo.error().testo();
        reg::warn(TARGET, "crash con campi che spezzerebbero la richiesta, scartato",
                  {{"cartella", cartella.string()}, {"perche", perche}});
        // Rebuilding the same fields would fail the same way, so the crash is dropped instead of
        // retried.
        return EsitoSpedizione::permanente(fmt::format("crash non spedibile: {}", perche));
    }
    auto stato = posta(agente, indirizzo, config.token, modulo->tipo, modulo->corpo);
    if (!stato) return EsitoSpedizione::transitorio(stato.error());
    return *stato;
}

EsitoSpedizione spedisci_cartella_crash(const ConfigTelemetria& config, const fs::path& cartella, AgenteHttp& agente) {
    auto testo = file_io::leggi_tutto(cartella / "meta.json", TETTO_META_LETTO);
    if (!testo) {
        if (comune::non_trovato(testo.error())) return EsitoSpedizione::permanente("crash senza meta.json");
        return illeggibile(cartella, "meta.json del crash", testo.error());
    }
    ValoriCrash v;
    // A card that parses but is not an object is still sent, with the defaults "sconosciuto",
    // "panic" and a ts_ms of 0.
    auto scheda = comune::json::leggi_limitato(*testo);
    if (!scheda) return EsitoSpedizione::permanente(fmt::format("meta.json malformato: {}", scheda.error().testo()));
    v.scheda = std::move(*scheda);
    std::uint64_t ts = 0;
    v.process = "sconosciuto";
    v.kind = "panic";
    if (v.scheda.is_object()) {
        // A ts_ms that is missing or not a non-negative integer becomes 0, which ts_iso then
        // formats.
        if (const auto it = v.scheda.find("ts_ms"); it != v.scheda.end()) ts = comune::json::come_u64(*it).value_or(0);
        if (const auto it = v.scheda.find("process"); it != v.scheda.end() && it->is_string()) v.process = it->get<std::string>();
        if (const auto it = v.scheda.find("kind"); it != v.scheda.end() && it->is_string()) v.kind = it->get<std::string>();
    }
    v.ts = righe::ts_iso(ts);

    std::string dump;
    std::uint64_t dump_byte = 0;
    // A dump over TETTO_DUMP is never read. Its size is written into meta, and the crash goes
    // without it.
    if (const auto info = piattaforma::file::guarda_seguendo(cartella / "dump.dmp");
        info.tipo != piattaforma::file::Tipo::Nessuno) {
        dump_byte = info.dimensione;
        if (dump_byte > TETTO_DUMP) {
            metti_in_meta(v.scheda, "dump_troppo_grande_bytes", dump_byte);
        } else if (auto letto = file_io::leggi_tutto(cartella / "dump.dmp", TETTO_DUMP)) {
            dump = std::move(*letto);
            v.dump = dump;
        } else {
            // If reading the dump is to be retried, the whole folder waits for the next round. If
            // it is dropped, the crash goes without the dump and the read error is kept in meta.
            auto esito = illeggibile(cartella, "dump.dmp", letto.error());
            if (esito.tipo == EsitoSpedizione::Tipo::Transitorio) return esito;
            metti_in_meta(v.scheda, "dump_illeggibile", letto.error().testo());
        }
    }

    const auto indirizzo = config.endpoint + "/v1/crash";
    const auto risposta = spedisci_crash(agente, indirizzo, config, v, cartella);
    if (const auto* esito = std::get_if<EsitoSpedizione>(&risposta)) return *esito;
    const auto stato = std::get<std::uint16_t>(risposta);
    // The crash is sent again only once without the dump, with the dump's size recorded in meta.
    // Any status other than 413 on that second try is classified as usual.
    if (stato == 413 && v.dump) {
        reg::warn(TARGET, "minidump troppo grosso per il backend, il crash parte senza il dump",
                  {{"dump_bytes", dump_byte}, {"cartella", cartella.string()}});
        metti_in_meta(v.scheda, "dump_troppo_grande_bytes", dump_byte);
        v.dump.reset();
        const auto seconda = spedisci_crash(agente, indirizzo, config, v, cartella);
        if (const auto* esito = std::get_if<EsitoSpedizione>(&seconda)) return *esito;
        const auto stato2 = std::get<std::uint16_t>(seconda);
        if (stato2 == 413) {
            reg::warn(TARGET, "crash rifiutato con 413 anche senza il dump, scartato", {{"cartella", cartella.string()}});
            return EsitoSpedizione::permanente("crash rifiutato con 413 anche senza il dump");
        }
        return classifica_stato(stato2);
    }
    if (stato == 413) {
        reg::warn(TARGET, "crash rifiutato con 413 anche senza dump, scartato", {{"cartella", cartella.string()}});
        return EsitoSpedizione::permanente("crash rifiutato con 413 senza dump");
    }
    return classifica_stato(stato);
}

// The round stops at the first transient failure, so items later in the list wait for the next
// round.
ContiGiro giro(const ConfigTelemetria& config, outbox::Outbox& o, AgenteHttp& agente) {
    ContiGiro conti;
    for (const auto& voce : outbox::pendenti(o)) {
        const auto esito = voce.tipo == outbox::VoceOutbox::Tipo::Lotto ? spedisci_lotto(config, voce.percorso, agente)
                                                                         : spedisci_cartella_crash(config, voce.percorso, agente);
        switch (esito.tipo) {
            case EsitoSpedizione::Tipo::Ok:
                (void)outbox::togli(voce.percorso);
                dimentica_tentativi(voce.percorso);
                ++conti.spediti;
                break;
            case EsitoSpedizione::Tipo::Permanente:
                if (auto r = outbox::togli(voce.percorso); !r) {
                    reg::warn(TARGET, "non riesco a togliere di mezzo un pendente scartato",
                              {{"pendente", voce.percorso.string()}, {"errore", r.error().testo()}});
                }
                dimentica_tentativi(voce.percorso);
                reg::debug(TARGET, "pendente scartato", {{"pendente", voce.percorso.string()}, {"perche", esito.testo}});
                ++conti.scartati;
                conti.ultimo_errore = esito.testo;
                break;
            case EsitoSpedizione::Tipo::Transitorio:
                reg::debug(TARGET, "spedizione fallita, il giro si ferma",
                           {{"pendente", voce.percorso.string()}, {"perche", esito.testo}});
                // falliti is set to 1 rather than counted up, because at most one item can fail
                // before the round returns.
                conti.falliti = 1;
                conti.ultimo_errore = esito.testo;
                return conti;
        }
    }
    return conti;
}

}  // namespace agent_telemetria::spedizione
