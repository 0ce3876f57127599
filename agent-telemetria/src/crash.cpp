/*
 * Turns crashes into outbox crash folders along two routes. A crash of this process runs
 * su_crash_nativo inside the signal handler, which relies only on what installa_gestore prepared
 * in the global state: it writes dump.dmp, meta.json and then the empty "pronto" marker with raw
 * calls and a fixed buffer. Crashes of other processes arrive through a minidump server on its own
 * thread, where GestoreMinidump keeps each client's name and metadata, opens the dump file in a
 * fresh crash folder on request, and closes the folder with its record once the dump is done.
 * avvia_server_minidump and ferma_server_minidump share a stop flag and a weak pointer used to
 * wake the server.
 */
#include <agent_telemetria/crash.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <comune/json_rigoroso.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/file.hpp>

#include <agent_telemetria/file_io.hpp>
#include <agent_telemetria/filo.hpp>

namespace agent_telemetria::crash {

namespace fs = std::filesystem;
namespace md = piattaforma::minidump;
namespace reg = comune::registro;
using comune::Errore;
using comune::fallisce;

namespace {

constexpr const char* TARGET = "agent_telemetria::crash";

// Text built in a fixed buffer without allocating; `lunghezza` counts what did not fit too.
struct Testo {
    char* buf;
    std::size_t capienza;
    std::size_t lunghezza = 0;

    // Bytes past capienza are dropped but still counted, so one check of intero() at the end tells
    // whether anything was lost: with capienza 4, writing six bytes leaves four in buf and
    // lunghezza at 6.
    void metti(const char* s, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            if (lunghezza < capienza) buf[lunghezza] = s[i];
            ++lunghezza;
        }
    }
    void metti(const char* s) noexcept { metti(s, std::strlen(s)); }
    // Digits go into t least significant first and are emitted reversed: 305 is stored as "503"
    // and written as "305". 24 bytes hold the 20 digits of any 64-bit value.
    void decimale(std::uint64_t v) noexcept {
        char t[24];
        int n = 0;
        do {
            t[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) metti(&t[--n], 1);
    }
    // Zero-padded up to cifre_minime: 0x1f with 8 gives "0000001f", and 0 with 1 gives "0".
    void esadecimale(std::uint64_t v, int cifre_minime) noexcept {
        char t[24];
        int n = 0;
        do {
            t[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v);
        while (n < cifre_minime) t[n++] = '0';
        while (n) metti(&t[--n], 1);
    }
    bool intero() const noexcept { return lunghezza <= capienza; }
};

// The context text in the order the record of the handler facility gives it.
void testo_contesto(Testo& t, const char* nome, std::size_t lunghezza_nome, const ContestoCrash& c) noexcept {
    // The name bytes are copied as given, unescaped; callers decide whether the result is usable
    // JSON.
    t.metti("{\"process\":\"");
    t.metti(nome, lunghezza_nome);
    t.metti("\",\"pid\":");
    t.decimale(c.pid);
    t.metti(",\"thread\":");
    t.decimale(c.tid);
    t.metti(",\"codice_eccezione\":\"0x");
    t.esadecimale(c.codice, 8);
    t.metti("\",\"indirizzo\":\"0x");
    t.esadecimale(c.indirizzo_eccezione, 1);
    t.metti("\"}");
}

// ---- The service's own crash ---------------------------------------------------------------

struct StatoProprio {
    std::shared_ptr<outbox::Outbox> outbox;
    // The caller's name, with its length measured at installation.
    const char* processo = nullptr;
    std::size_t lunghezza_processo = 0;
    bool nome_valido_nel_contesto = false;  // the name reads as JSON string content
    std::string processo_json;              // the name as a JSON string, for the record
    std::string processo_contesto_json;     // the name as the context object shows it
    std::vector<char> buffer;               // meta.json, sized at installation
};
// The one state the handler reads; only installa_gestore replaces it.
StatoProprio proprio;

namespace grezzo = piattaforma::file::grezzo;

// Returns false when the close fails even if the write succeeded.
bool scrivi_file(const char* percorso, const char* dati, std::size_t n) noexcept {
    const int fd = grezzo::apri_per_scrivere(percorso, 0644);
    if (fd < 0) return false;
    const bool ok = grezzo::scrivi(fd, dati, n);
    return grezzo::chiudi(fd) && ok;
}

// On the crashed thread, inside the signal handler: nothing here allocates.
void su_crash_nativo(const ContestoCrash& c, void*) noexcept {
    auto& s = proprio;
    if (!s.outbox) return;
    char cartella[4096];
    // 16 bytes are held back for the '/', the longest file name ("meta.json") and the terminating
    // NUL.
    const int lc = outbox::nuova_cartella_crash_grezza(*s.outbox, cartella, sizeof cartella - 16);
    if (lc < 0) return;
    const auto percorso = [&](char* out, const char* nome) {
        std::memcpy(out, cartella, static_cast<std::size_t>(lc));
        out[lc] = '/';
        std::strcpy(out + lc + 1, nome);
    };
    char p_dump[4096 + 16], p_meta[4096 + 16], p_pronto[4096 + 16];
    percorso(p_dump, "dump.dmp");
    percorso(p_meta, "meta.json");
    percorso(p_pronto, "pronto");

    const int fd = grezzo::apri_per_scrivere(p_dump, 0644);
    if (fd < 0) return;
    // On failure the writer returns a fixed text that becomes the record's error; the partial dump
    // is removed and the kind becomes minidump-fallito.
    const char* errore = md::scrivi_proprio(fd, c);
    const std::uint64_t byte = errore ? 0 : grezzo::dimensione(fd);
    grezzo::chiudi(fd);
    if (errore) grezzo::togli(p_dump);

    char contesto[BYTE_CONTESTO];
    Testo verbatim{contesto, sizeof contesto};
    testo_contesto(verbatim, s.processo, s.lunghezza_processo, c);
    // The context is used only when its verbatim form fits BYTE_CONTESTO and the name is valid
    // JSON string content; otherwise meta.contesto is an empty object, as contesto_eccezione gives
    // in the same cases.
    const bool contesto_valido = verbatim.intero() && s.nome_valido_nel_contesto;

    Testo t{s.buffer.data(), s.buffer.size()};
    t.metti(errore ? "{\"kind\":\"minidump-fallito\",\"meta\":{\"contesto\":" : "{\"kind\":\"minidump\",\"meta\":{\"contesto\":");
    // Keys are written in byte order, the order Json dumps objects in, with the name in its
    // re-dumped form.
    if (contesto_valido) {
        t.metti("{\"codice_eccezione\":\"0x");
        t.esadecimale(c.codice, 8);
        t.metti("\",\"indirizzo\":\"0x");
        t.esadecimale(c.indirizzo_eccezione, 1);
        t.metti("\",\"pid\":");
        t.decimale(c.pid);
        t.metti(",\"process\":");
        t.metti(s.processo_contesto_json.data(), s.processo_contesto_json.size());
        t.metti(",\"thread\":");
        t.decimale(c.tid);
        t.metti("}");
    } else {
        t.metti("{}");
    }
    if (errore) {
        // The writer's texts are fixed and hold nothing that JSON must escape.
        t.metti(",\"errore\":\"");
        t.metti(errore);
        t.metti("\"}");
    } else {
        t.metti(",\"dump_bytes\":");
        t.decimale(byte);
        t.metti("}");
    }
    // The top-level keys continue in byte order after kind and meta.
    t.metti(",\"process\":");
    t.metti(s.processo_json.data(), s.processo_json.size());
    t.metti(",\"ts_ms\":");
    t.decimale(s.outbox->ora());
    t.metti("}");
    // If the record overflowed the buffer, neither meta.json nor pronto is written, and the folder
    // stays unfinished.
    if (!t.intero()) return;
    if (!scrivi_file(p_meta, t.buf, t.lunghezza)) return;
    // pronto comes last, so the folder counts as finished only once meta.json is complete.
    scrivi_file(p_pronto, "", 0);
}

// ---- The minidump server -------------------------------------------------------------------

std::atomic<bool> fermo_server{false};
// The running server, to wake it at the stop: it waits on its sockets with no timer.
std::mutex server_m;
std::weak_ptr<md::ServerMinidump> server_attivo;

}  // namespace

// ts_ms is the time the record is composed, taken from layer::ora_ms.
Json componi_crash(std::string_view processo, std::string_view kind, Json meta) {
    return Json{{"ts_ms", layer::ora_ms()}, {"process", std::string(processo)}, {"kind", std::string(kind)},
                {"meta", std::move(meta)}};
}

// The same text as the handler's context, parsed here: if it overflows BYTE_CONTESTO or the name
// breaks the JSON, the result is an empty object.
Json contesto_eccezione(std::string_view processo, const ContestoCrash& c) {
    char buffer[BYTE_CONTESTO];
    Testo t{buffer, sizeof buffer};
    testo_contesto(t, processo.data(), processo.size(), c);
    if (!t.intero()) return Json::object();
    auto v = Json::parse(std::string_view(buffer, t.lunghezza), nullptr, false);
    if (v.is_discarded()) return Json::object();
    return v;
}

// Adds process_certo false only when the name is uncertain; a meta that is not an object passes
// unchanged.
Json segna_processo_incerto(Json meta, bool certo) {
    if (!certo && meta.is_object()) meta["process_certo"] = false;
    return meta;
}

Risultato<void> installa_gestore(const char* processo, std::shared_ptr<outbox::Outbox> o) {
    // Everything the handler needs is prepared here, where allocating is allowed.
    StatoProprio s;
    s.outbox = std::move(o);
    s.processo = processo;
    s.lunghezza_processo = std::strlen(processo);
    // error_handler_t::replace puts replacement characters in place of invalid UTF-8 instead of
    // throwing.
    s.processo_json = Json(std::string(processo)).dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto come_stringa = Json::parse("\"" + std::string(processo) + "\"", nullptr, false);
    // The name counts as valid only if, wrapped in quotes, it parses as a JSON string and contains
    // no '"' byte.
    s.nome_valido_nel_contesto = !come_stringa.is_discarded() && std::strchr(processo, '"') == nullptr;
    if (s.nome_valido_nel_contesto) s.processo_contesto_json = come_stringa.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Room for the fixed text plus the name forms; a record that still does not fit is dropped by
    // the handler.
    s.buffer.resize(1024 + 2 * s.processo_json.size() + s.processo_contesto_json.size());
    // The new state is in place before the handler is installed, so a crash right after
    // installation already finds it; on failure the previous state is put back.
    auto vecchio = std::move(proprio);
    proprio = std::move(s);
    if (auto r = md::installa_gestore(&su_crash_nativo, nullptr); !r) {
        proprio = std::move(vecchio);
        return fallisce(fmt::format("installo il gestore di eccezioni: {}", r.error().testo()));
    }
    return {};
}

void rimuovi_gestore() { md::rimuovi_gestore(); }

// operator[] creates an empty entry for an unknown id, so every call site gets an entry to fill.
GestoreMinidump::Cliente& GestoreMinidump::cliente(std::uint64_t id) { return clienti_[id]; }

void GestoreMinidump::su_collegato(std::uint64_t id, pid_t, uid_t) {
    std::lock_guard lock(m_);
    cliente(id);
}

void GestoreMinidump::su_scollegato(std::uint64_t id) {
    std::lock_guard lock(m_);
    clienti_.erase(id);
}

void GestoreMinidump::su_messaggio(std::uint64_t id, std::uint32_t kind, std::string byte) {
    auto testo = comune::utf8::ripulito(byte);
    // kind 0 sets the client's process name and kind 1 its metadata; any other kind is only
    // logged.
    if (kind == 0) {
        reg::debug(TARGET, "un client si è collegato al server dei minidump", {{"processo", testo}});
        std::lock_guard lock(m_);
        cliente(id).processo = std::move(testo);
    } else if (kind == 1) {
        // Any JSON value, within bounds: a text nested too deep or not JSON is kept as text.
        auto letto = comune::json::leggi_limitato(testo);
        Json v = letto ? std::move(*letto) : Json{{"grezzo", testo}};
        std::lock_guard lock(m_);
        cliente(id).meta = std::move(v);
    } else {
        reg::debug(TARGET, "messaggio ignoto dal client", {{"kind", kind}, {"messaggio", testo}});
    }
}

std::expected<md::FileDump, Errore> GestoreMinidump::crea_file_minidump(std::uint64_t id) {
    auto cartella = outbox::nuova_cartella_crash(*outbox_);
    if (!cartella) return std::unexpected(Errore(cartella.error().testo()));
    const auto dump = *cartella / "dump.dmp";
    auto d = piattaforma::file::apri_per_scrivere(dump, 0644);
    if (!d) return std::unexpected(std::move(d.error()));
    // The descriptor is released from its owner and handed to the server; the folder is remembered
    // per client so su_minidump_creato can close it.
    const int fd = d->rilascia();
    std::lock_guard lock(m_);
    cliente(id).cartella = *cartella;
    return md::FileDump{fd, dump};
}

void GestoreMinidump::su_minidump_creato(std::uint64_t id, std::expected<md::FileDump, Errore> esito) {
    std::optional<fs::path> cartella;
    Json meta;
    std::string processo;
    {
        std::lock_guard lock(m_);
        auto& c = cliente(id);
        // exchange empties the folder and metadata, so a later dump from the same client starts
        // fresh, while the name is kept.
        cartella = std::exchange(c.cartella, std::nullopt);
        meta = std::exchange(c.meta, Json::object());
        processo = c.processo;
    }
    bool certo = false;
    if (meta.is_object()) {
        // A non-empty string "process" in the client's metadata replaces the name from the kind-0
        // message and marks it certain.
        if (const auto p = meta.find("process"); p != meta.end() && p->is_string() && !p->get<std::string>().empty()) {
            processo = p->get<std::string>();
            certo = true;
        }
    }
    if (!esito) {
        const auto testo = esito.error().testo();
        reg::error(TARGET, "il minidump non è riuscito", {{"errore", testo}});
        // With no folder there is nowhere to record the failure, only the log.
        if (!cartella) return;
        std::error_code ec;
        fs::remove(*cartella / "dump.dmp", ec);
        auto m = segna_processo_incerto(Json{{"contesto", std::move(meta)}, {"errore", testo}}, certo);
        (void)outbox::chiudi_crash(*cartella, componi_crash(processo, "minidump-fallito", std::move(m)));
        return;
    }
    // The descriptor handed out by crea_file_minidump is closed here, before the size is read.
    grezzo::chiudi(esito->fd);
    std::error_code ec;
    auto byte = fs::file_size(esito->percorso, ec);
    // A size that cannot be read is recorded as 0.
    if (ec) byte = 0;
    if (!cartella) {
        // Without a remembered folder, the dump file's parent folder is used.
        if (!esito->percorso.has_parent_path()) return;
        cartella = esito->percorso.parent_path();
    }
    auto m = segna_processo_incerto(Json{{"contesto", std::move(meta)}, {"dump_bytes", byte}}, certo);
    if (auto r = outbox::chiudi_crash(*cartella, componi_crash(processo, "minidump", std::move(m))); !r)
        reg::error(TARGET, "non riesco a chiudere la cartella del crash", {{"errore", r.error().testo()}});
}

Risultato<void> avvia_server_minidump(const fs::path& socket, std::shared_ptr<outbox::Outbox> o,
                                      std::chrono::milliseconds silenzio) {
    // Cleared so that a server started after a stop does not exit at once.
    fermo_server.store(false);
    auto server = md::ServerMinidump::crea(socket);
    if (!server) return std::unexpected(std::move(server.error()).contesto(fmt::format("apro il server dei minidump su {}", socket.string())));
    auto gestore = std::make_shared<GestoreMinidump>(std::move(o));
    std::shared_ptr<md::ServerMinidump> condiviso(std::move(*server));
    {
        std::lock_guard g(server_m);
        // Only a weak reference is kept here; the thread's copy keeps the server alive.
        server_attivo = condiviso;
    }
    try {
        // The thread holds its own shared copies of server and handler, so both live until esegui
        // returns, past the end of this function.
        std::thread t([server = condiviso, gestore, silenzio] {
            if (auto r = server->esegui(*gestore, fermo_server, silenzio); !r)
                reg::error(TARGET, "il server dei minidump si è fermato", {{"errore", r.error().testo()}});
        });
        filo::dai_nome(t, "minidump-server");
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Errore(e.what()).contesto("avvio il thread del server dei minidump"));
    }
    return {};
}

void ferma_server_minidump() {
    // The flag is set before the wake-up so the woken server sees it; if the server is already
    // gone, lock() yields null and nothing is woken.
    fermo_server.store(true);
    std::lock_guard g(server_m);
    if (auto s = server_attivo.lock()) s->sveglia();
}

}  // namespace agent_telemetria::crash
