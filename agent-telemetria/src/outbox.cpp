/*
 * Keeps a folder of pending telemetry. Each batch of lines is a "lotto-….json" file, and each
 * crash is a "crash-…" folder holding meta.json, an optional dump.dmp and a "pronto" marker. Names
 * carry the time in ms, the pid and a sequence from the Outbox's atomic counter, so a listing
 * sorted on them runs oldest first. Writers build each item under a form pendenti ignores (a
 * ".parziale" file, or a folder without "pronto") and finish it with a rename or the marker.
 * pulisci removes such leftovers once older than ETA_RESTI_MS, then trims finished items to a size
 * cap.
 */
#include <agent_telemetria/outbox.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/json_rigoroso.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/ambiente.hpp>

#include <agent_telemetria/file_io.hpp>

namespace agent_telemetria::outbox {

namespace fs = std::filesystem;
namespace reg = comune::registro;
using comune::Errore;
using comune::fallisce;
namespace file = piattaforma::file;

namespace {

constexpr const char* TARGET = "agent_telemetria::outbox";

// Milliseconds since the epoch; a clock set before the epoch gives 0.
std::uint64_t ora_di_sistema() noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Errore errore_os(int err, std::string etichetta) { return file_io::errore(err).contesto(std::move(etichetta)); }
Errore errore_os(Errore e, std::string etichetta) { return std::move(e).contesto(std::move(etichetta)); }

// The atomic counter keeps names distinct when one process makes two in the same millisecond.
std::string nome_nuovo(Outbox& o, std::string_view prefisso) {
    const auto sequenza = o.contatore.fetch_add(1);
    return nome_elemento(prefisso, o.ora(), piattaforma::ambiente::pid_corrente(), sequenza);
}

// Names that are not valid UTF-8 are taken with the bad bytes replaced.
std::string nome_testo(const fs::directory_entry& e) { return comune::utf8::ripulito(e.path().filename().native()); }

bool esiste(const fs::path& p) { return file::guarda(p).tipo != file::Tipo::Nessuno; }

// Unlike esiste this follows links. A crash folder counts as finished only once its "pronto"
// marker is there.
bool pronto_leggibile(const fs::path& cartella) { return file::guarda_seguendo(cartella / "pronto").tipo != file::Tipo::Nessuno; }

// Characters 7 to 19 of a leftover's name as its birth, else its last change.
std::uint64_t nascita(const fs::directory_entry& e, const std::string& nome, std::uint64_t adesso) {
    // Example: "crash-0000000000005-0000000042-000001" gives the digits "0000000000005", so the
    // birth is 5. Without such digits the last change is used, and a failed stat gives adesso, so
    // the age is 0 and the leftover is kept this round.
    if (nome.size() >= 19) {
        const auto cifre = std::string_view(nome).substr(6, 13);
        if (std::all_of(cifre.begin(), cifre.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::stoull(std::string(cifre));
    }
    const auto info = file::guarda(e.path());
    if (info.tipo == file::Tipo::Nessuno) return adesso;
    return info.modificato_ms;
}

// Writes digits of `v`, zero-padded to `larghezza`, without allocating.
char* cifre(char* p, std::uint64_t v, int larghezza) noexcept {
    // Digits are produced in reverse into tmp, padded, then copied back in order. For example, v =
    // 42 with larghezza 6 writes "000042".
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 20);
    while (n < larghezza) tmp[n++] = '0';
    while (n) *p++ = tmp[--n];
    return p;
}

// A process name sent by another process, as the messages quote it.
std::string citato(std::string_view processo) { return comune::utf8::taglia_caratteri(comune::utf8::ripulito(processo), 64, "…"); }

}  // namespace

// The folder is also kept once as a string, which nuova_cartella_crash_grezza reads through
// cartella_c() instead of converting the path.
Outbox::Outbox(fs::path cartella) : cartella_(std::move(cartella)), cartella_c_(cartella_.string()) {}

// When orologio is set it replaces the system clock.
std::uint64_t Outbox::ora() const { return orologio ? orologio() : ora_di_sistema(); }

Risultato<std::shared_ptr<Outbox>> apri(const fs::path& cartella) {
    // Through the file layer, which refuses a link in the outbox's place: batches would land in its
    // target, and the clean-up would walk it.
    if (auto c = file::crea_cartelle(cartella); !c)
        return std::unexpected(errore_os(std::move(c.error()), fmt::format("creo l'outbox in {}", cartella.string())));
    return std::make_shared<Outbox>(cartella);
}

// Fixed-width fields make names sort by time, then pid, then sequence, and the sequence keeps only
// its last 6 digits. Example: prefix "lotto-", ms 5, pid 42 and sequence 1234567 give
// "lotto-0000000000005-0000000042-234567".
std::string nome_elemento(std::string_view prefisso, std::uint64_t ms, std::uint64_t pid, std::uint64_t sequenza) {
    return fmt::format("{}{:013}-{:010}-{:06}", prefisso, ms, pid, sequenza % 1'000'000);
}

// Each attempt takes a new name, skipping one whose final file exists or whose partial file has
// just been created by another writer. The batch is written as ".parziale" and renamed to ".json"
// only when complete, so pendenti never lists a half-written batch and pulisci can remove stale
// partial files. It gives up after TENTATIVI_NOME attempts.
Risultato<fs::path> scrivi_lotto(Outbox& o, std::string_view byte) {
    for (int tentativo = 0; tentativo < TENTATIVI_NOME; ++tentativo) {
        const auto nome = nome_nuovo(o, "lotto-");
        const auto finale = o.cartella() / (nome + ".json");
        if (esiste(finale)) continue;
        const auto parziale = o.cartella() / (nome + ".parziale");
        auto d = file::crea_nuovo(parziale, 0644);
        if (!d) {
            if (d.error().codice() == comune::ERRORE_GIA_ESISTE) continue;
            return std::unexpected(errore_os(std::move(d.error()), fmt::format("apro {}", parziale.string())));
        }
        // Flushed before the rename: after a power cut a batch is whole or still a ".parziale".
        auto scritto = file::scrivi_tutto(*d, byte);
        if (scritto) scritto = file::sincronizza(*d);
        if (scritto) scritto = d->chiudi();
        if (!scritto) return std::unexpected(errore_os(std::move(scritto.error()), fmt::format("scrivo {}", parziale.string())));
        if (auto r = file::rinomina(parziale, finale); !r)
            return std::unexpected(errore_os(std::move(r.error()), fmt::format("rinomino in {}", finale.string())));
        return finale;
    }
    return fallisce(fmt::format("non trovo un nome libero per un lotto in {}", o.cartella().string()));
}

Risultato<fs::path> deposita_lotto(Outbox& o, std::string_view processo, std::span<const Riga> righe) {
    return scrivi_lotto(o, righe::testo_lotto(processo, righe));
}

// Accepts a batch already serialised by another process. It must parse strictly, be an object and
// have an "entries" array. "process" is filled in from the caller when missing or not a string,
// and the value is re-serialised with invalid UTF-8 replaced.
Risultato<fs::path> deposita_lotto_grezzo(Outbox& o, std::string_view processo, std::string_view testo) {
    auto v = comune::json::leggi_rigoroso(testo);
    if (!v) return std::unexpected(std::move(v.error()).contesto("il lotto grezzo non è JSON valido"));
    if (!v->is_object()) return fallisce(fmt::format("il lotto grezzo di {} non è un oggetto JSON", citato(processo)));
    const auto entries = v->find("entries");
    if (entries == v->end() || !entries->is_array())
        return fallisce(fmt::format("il lotto grezzo di {} non ha la chiave entries", citato(processo)));
    if (const auto p = v->find("process"); p == v->end() || !p->is_string()) (*v)["process"] = std::string(processo);
    return scrivi_lotto(o, v->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Creating the folder claims the name in one step; EEXIST moves on to the next name.
Risultato<fs::path> nuova_cartella_crash(Outbox& o) {
    for (int tentativo = 0; tentativo < TENTATIVI_NOME; ++tentativo) {
        const auto cartella = o.cartella() / nome_nuovo(o, "crash-");
        const int e = file::grezzo::crea_cartella(cartella.c_str(), 0755);
        if (e == 0) return cartella;
        if (e == EEXIST) continue;
        return std::unexpected(errore_os(e, fmt::format("creo {}", cartella.string())));
    }
    return fallisce(fmt::format("non trovo un nome libero per un crash in {}", o.cartella().string()));
}

// Builds the same name format by hand into the caller's buffer, using neither std::string nor fmt.
// Returns the path length, or -1 when the buffer is short, no name is free or creation fails.
// Example: a 6-byte folder path needs a capienza of at least 70.
int nuova_cartella_crash_grezza(Outbox& o, char* percorso, std::size_t capienza) noexcept {
    const char* base = o.cartella_c();
    std::size_t lb = 0;
    while (base[lb]) ++lb;
    // folder + "/crash-" + 13 + "-" + 10 + "-" + 6 + NUL, with room for longer numbers
    if (capienza < lb + 64) return -1;
    for (int tentativo = 0; tentativo < TENTATIVI_NOME; ++tentativo) {
        const auto sequenza = o.contatore.fetch_add(1);
        char* p = percorso;
        for (std::size_t i = 0; i < lb; ++i) *p++ = base[i];
        for (const char* s = "/crash-"; *s; ++s) *p++ = *s;
        p = cifre(p, o.ora(), 13);
        *p++ = '-';
        p = cifre(p, piattaforma::ambiente::pid_corrente(), 10);
        *p++ = '-';
        p = cifre(p, sequenza % 1'000'000, 6);
        *p = '\0';
        const int e = file::grezzo::crea_cartella(percorso, 0755);
        if (e == 0) return static_cast<int>(p - percorso);
        if (e != EEXIST) return -1;
    }
    return -1;
}

// meta.json is written first and "pronto" last; until the marker exists, pendenti skips the folder
// and pulisci treats it as a leftover. The strict handler makes invalid UTF-8 in the record an
// error instead of replacing it.
Risultato<void> chiudi_crash(const fs::path& cartella, const Json& scheda) {
    std::string testo;
    try {
        testo = scheda.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(Errore(e.what()).contesto("serializzo meta.json"));
    }
    if (auto r = file_io::scrivi_tutto(cartella / "meta.json", testo); !r)
        return std::unexpected(errore_os(std::move(r.error()), "scrivo meta.json"));
    if (auto r = file_io::scrivi_tutto(cartella / "pronto", ""); !r)
        return std::unexpected(errore_os(std::move(r.error()), "scrivo pronto"));
    return {};
}

Json scheda_json(const SchedaCrash& s) {
    return Json{{"ts_ms", s.ts_ms}, {"process", s.process}, {"kind", s.kind}, {"meta", s.meta}};
}

// The dump is written before chiudi_crash, so a folder marked ready already holds it.
Risultato<fs::path> scrivi_crash(Outbox& o, const SchedaCrash& s, std::optional<std::string_view> dump) {
    const auto scheda = scheda_json(s);
    auto cartella = nuova_cartella_crash(o);
    if (!cartella) return cartella;
    if (dump) {
        if (auto r = file_io::scrivi_tutto(*cartella / "dump.dmp", *dump); !r)
            return std::unexpected(errore_os(std::move(r.error()), "scrivo dump.dmp"));
    }
    if (auto r = chiudi_crash(*cartella, scheda); !r) return std::unexpected(std::move(r.error()));
    return cartella;
}

// Checks the shape a crash record needs: a string "kind", and a "meta" that is absent, null or an
// object. "process" and "ts_ms" are filled in when missing.
Risultato<fs::path> deposita_crash_grezzo(Outbox& o, std::string_view processo, std::string_view testo) {
    auto v = comune::json::leggi_rigoroso(testo);
    if (!v) return std::unexpected(std::move(v.error()).contesto("il crash grezzo non è JSON valido"));
    if (!v->is_object()) return fallisce(fmt::format("il crash grezzo di {} non è un oggetto JSON", citato(processo)));
    if (const auto k = v->find("kind"); k == v->end() || !k->is_string())
        return fallisce(fmt::format("il crash grezzo di {} non ha la chiave kind", citato(processo)));
    if (const auto m = v->find("meta"); m != v->end() && !m->is_null() && !m->is_object())
        return fallisce(fmt::format("il crash grezzo di {} ha un meta che non è un oggetto", citato(processo)));
    if (const auto p = v->find("process"); p == v->end() || !p->is_string()) (*v)["process"] = std::string(processo);
    if (!v->contains("ts_ms")) (*v)["ts_ms"] = layer::ora_ms();
    auto cartella = nuova_cartella_crash(o);
    if (!cartella) return cartella;
    if (auto r = chiudi_crash(*cartella, *v); !r) return std::unexpected(std::move(r.error()));
    return cartella;
}

// Lists finished items: "lotto-*.json" regular files and "crash-*" folders with "pronto". Sorting
// on the name after the prefix, the fixed-width time-pid-sequence part, puts batches and crashes
// together oldest first. A read error mid-way keeps what was found so far, while an unreadable
// folder gives an empty list.
std::vector<VoceOutbox> pendenti(const Outbox& o) {
    std::vector<std::pair<std::string, VoceOutbox>> trovati;
    std::error_code ec;
    fs::directory_iterator it(o.cartella(), ec);
    if (ec) {
        reg::warn(TARGET, "non riesco a leggere l'outbox",
                  {{"outbox", o.cartella().string()}, {"errore", file_io::errore(ec.value()).testo()}});
        return {};
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto nome = nome_testo(*it);
        if (nome.size() <= 5) continue;
        std::error_code ec2;
        if (nome.starts_with("lotto-") && nome.ends_with(".json") && fs::is_regular_file(it->path(), ec2)) {
            trovati.push_back({nome.substr(6), {VoceOutbox::Tipo::Lotto, it->path()}});
        } else if (nome.starts_with("crash-") && fs::is_directory(it->path(), ec2) && pronto_leggibile(it->path())) {
            trovati.push_back({nome.substr(6), {VoceOutbox::Tipo::Crash, it->path()}});
        }
    }
    std::stable_sort(trovati.begin(), trovati.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<VoceOutbox> voci;
    voci.reserve(trovati.size());
    for (auto& [chiave, voce] : trovati) voci.push_back(std::move(voce));
    return voci;
}

// A file gives its size and a crash folder the sum of its direct entries. A missing path or an
// unreadable folder gives 0 after a warning.
std::uint64_t misura(const fs::path& p) {
    const auto info = file::guarda_seguendo(p);
    if (info.tipo == file::Tipo::Nessuno) {
        reg::warn(TARGET, "non riesco a misurare un pendente",
                  {{"percorso", p.string()}, {"errore", comune::errore_windows(comune::ERRORE_FILE_NON_TROVATO).testo()}});
        return 0;
    }
    if (info.tipo == file::Tipo::File) return info.dimensione;
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec) {
        reg::warn(TARGET, "non riesco a misurare una cartella di crash",
                  {{"percorso", p.string()}, {"errore", file_io::errore(ec.value()).testo()}});
        return 0;
    }
    std::uint64_t totale = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        totale += file::guarda(it->path()).dimensione;
    }
    return totale;
}

// A path that is already gone counts as removed.
Risultato<void> togli(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) fs::remove_all(p, ec);
    else fs::remove(p, ec);
    if (ec && ec.value() != ENOENT) return std::unexpected(errore_os(ec.value(), fmt::format("chiudo {}", p.string())));
    return {};
}

// Works in two passes. First, leftovers (".parziale" batches and crash folders without "pronto")
// older than ETA_RESTI_MS are removed, and younger ones count toward the total. Then finished
// items are removed oldest first until the total is within tetto. Returns how many items both
// passes removed.
std::uint64_t pulisci(const Outbox& o, std::uint64_t tetto) {
    const std::uint64_t adesso = o.ora();
    std::uint64_t tolti = 0, totale = 0;

    std::error_code ec;
    fs::directory_iterator it(o.cartella(), ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto nome = nome_testo(*it);
            std::error_code ec2;
            const bool resto = (nome.starts_with("lotto-") && nome.size() > 8 && nome.ends_with(".parziale")) ||
                               (nome.starts_with("crash-") && fs::is_directory(it->path(), ec2) && !pronto_leggibile(it->path()));
            if (!resto) continue;
            const auto nato = nascita(*it, nome, adesso);
            const auto eta = adesso > nato ? adesso - nato : 0;
            const auto byte = misura(it->path());
            if (eta <= ETA_RESTI_MS) {
                totale += byte;
                continue;
            }
            // A leftover that cannot be removed still counts toward the total.
            if (togli(it->path())) {
                reg::warn(TARGET, "resto di un lotto o di un crash mai finito, buttato",
                          {{"percorso", it->path().string()}, {"byte", byte}});
                ++tolti;
            } else {
                totale += byte;
            }
        }
    }

    const auto voci = pendenti(o);
    for (const auto& v : voci) totale += misura(v.percorso);
    // Batches go first; crash folders only once no batch is left, so a flood of crashes cannot
    // grow the folder without bound either.
    for (const auto tipo : {VoceOutbox::Tipo::Lotto, VoceOutbox::Tipo::Crash}) {
        for (const auto& v : voci) {
            // Example: tetto 100 and a total of 150 from batches of 30 and 40 and a crash of 50.
            // Both batches go, leaving 80, and the crash stays.
            if (totale <= tetto) return tolti;
            if (v.tipo != tipo) continue;
            const auto byte = misura(v.percorso);
            if (togli(v.percorso)) {
                ++tolti;
                totale = totale > byte ? totale - byte : 0;
            }
        }
    }
    return tolti;
}

}  // namespace agent_telemetria::outbox
