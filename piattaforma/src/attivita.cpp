/*
 * Stores scheduled tasks as UTF-16LE XML definition files, one per task name, in a folder under
 * the platform folder, each next to a run record. Definitions are checked on create and parsed
 * again from disk at every read, by plain text searches for a few elements rather than a full XML
 * parser. esegui_dovute walks the folder, works out which repetition round the given moment falls
 * in, and starts a task only when that round differs from its recorded one, writing the record
 * before the start and restoring it if the start fails.
 */
#include <piattaforma/attivita.hpp>

#include <signal.h>

#include <ctime>
#include <iomanip>
#include <sstream>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/file.hpp>
#include <comune/utf8.hpp>

#include <piattaforma/ambiente.hpp>
#include <piattaforma/processo.hpp>

namespace piattaforma::attivita {

namespace fs = std::filesystem;

namespace {

// A run record is "<round> <pid>\n": two numbers.
constexpr std::size_t LIMITE_ESECUZIONE = 64;
// /proc/<pid>/stat is one line of a few hundred bytes.
constexpr std::size_t LIMITE_STAT = 64 * 1024;

fs::path file_definizione(std::string_view nome) { return cartella_attivita() / (std::string(nome) + ".xml"); }
fs::path file_esecuzione(std::string_view nome) { return cartella_attivita() / (std::string(nome) + ".esecuzione"); }

// Task names are plain names here: no path may be smuggled in through one.
bool nome_valido(std::string_view nome) {
    if (nome.empty() || nome == "." || nome == "..") return false;
    for (const char c : nome)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

std::optional<std::string> da_utf16le(std::string_view b) {
    // Only little-endian UTF-16 with its FF FE byte order mark is accepted; the mark is dropped
    // before conversion to UTF-8.
    if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xFE) return std::nullopt;
    return comune::utf8::da_utf16le(b.substr(2));
}

std::string senza_entita(std::string s) {
    static const std::pair<std::string_view, std::string_view> entita[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    std::string out;
    // One left-to-right pass with no rescan: "&amp;lt;" becomes "&lt;", not "<". Numeric character
    // references are copied unchanged.
    for (std::size_t i = 0; i < s.size();) {
        bool fatto = false;
        for (const auto& [e, c] : entita) {
            if (s.compare(i, e.size(), e) == 0) {
                out += c;
                i += e.size();
                fatto = true;
                break;
            }
        }
        if (!fatto) out += s[i++];
    }
    return out;
}

// The text of the first <tag>...</tag>.
std::optional<std::string> elemento(std::string_view xml, std::string_view tag) {
    // Only the exact text <tag> matches, so a tag written with attributes or as <tag/> is not
    // found; the first closing tag after the opening one ends the text.
    const std::string apre = fmt::format("<{}>", tag), chiude = fmt::format("</{}>", tag);
    const auto a = xml.find(apre);
    if (a == std::string_view::npos) return std::nullopt;
    const auto c = xml.find(chiude, a + apre.size());
    if (c == std::string_view::npos) return std::nullopt;
    return senza_entita(std::string(xml.substr(a + apre.size(), c - a - apre.size())));
}

// "PT1M", "PT30M", "P1DT2H": an ISO 8601 duration in whole seconds.
std::optional<std::chrono::seconds> durata_iso(std::string_view d) {
    // Units are summed as they come: "P1DT2H" gives 86400 + 2 * 3600 = 93600 seconds. D is allowed
    // only before T and H, M, S only after it, so years, months and weeks are refused.
    if (!d.starts_with('P')) return std::nullopt;
    long long totale = 0, n = 0;
    bool ora = false, cifre = false;
    for (const char c : d.substr(1)) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            cifre = true;
            continue;
        }
        if (c == 'T') {
            ora = true;
            continue;
        }
        if (!cifre) return std::nullopt;
        if (c == 'D' && !ora) totale += n * 86400;
        else if (c == 'H' && ora) totale += n * 3600;
        else if (c == 'M' && ora) totale += n * 60;
        else if (c == 'S' && ora) totale += n;
        else return std::nullopt;
        n = 0;
        cifre = false;
    }
    if (cifre) return std::nullopt;
    return std::chrono::seconds(totale);
}

// The local time "YYYY-MM-DDTHH:MM:SS" as a point in time.
std::optional<std::chrono::system_clock::time_point> ora_locale(std::string_view testo) {
    std::tm t{};
    std::istringstream in{std::string(testo)};
    in >> std::get_time(&t, "%Y-%m-%dT%H:%M:%S");
    if (in.fail()) return std::nullopt;
    // tm_isdst of -1 lets mktime decide whether summer time applies at that local moment; a time
    // mktime cannot represent is refused.
    t.tm_isdst = -1;
    const std::time_t secondi = std::mktime(&t);
    if (secondi == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(secondi);
}

// Arguments as CommandLineToArgvW splits them (quotes group, backslashes before a quote escape it).
std::vector<std::string> dividi_argomenti(std::string_view riga) {
    std::vector<std::string> out;
    std::string corrente;
    bool dentro = false, ce_ne = false;
    // Example: the line a "b c" \"d gives a, then b c, then "d. Blanks split only outside quotes,
    // and a quote toggles quoting without being kept.
    for (std::size_t i = 0; i < riga.size(); ++i) {
        const char c = riga[i];
        if (c == '\\') {
            std::size_t barre = 0;
            while (i < riga.size() && riga[i] == '\\') ++barre, ++i;
            // Backslashes escape only before a quote: 2n of them give n backslashes and let the
            // quote toggle quoting, 2n+1 give n backslashes and a literal quote; elsewhere they
            // are copied unchanged.
            if (i < riga.size() && riga[i] == '"') {
                corrente.append(barre / 2, '\\');
                if (barre % 2) corrente += '"';
                else --i;
            } else {
                corrente.append(barre, '\\');
                // The inner loop has already moved i past the backslashes, so stepping back one
                // lets the for loop's increment land on the next character.
                --i;
            }
            ce_ne = true;
        } else if (c == '"') {
            dentro = !dentro;
            ce_ne = true;
        } else if ((c == ' ' || c == '\t') && !dentro) {
            // ce_ne keeps an empty quoted argument such as "" while runs of blanks produce
            // nothing.
            if (ce_ne) out.push_back(std::move(corrente));
            corrente.clear();
            ce_ne = false;
        } else {
            corrente += c;
            ce_ne = true;
        }
    }
    if (ce_ne) out.push_back(std::move(corrente));
    return out;
}

comune::Errore definizione_rifiutata(std::string motivo) {
    return comune::Errore(fmt::format("ERRORE: la definizione dell'attivita' non va bene: {}", motivo), comune::ERRORE_PARAMETRO);
}

}  // namespace

fs::path cartella_attivita() { return ambiente::cartella_piattaforma() / "attivita"; }

Risultato<Attivita> analizza(std::string_view nome, std::string_view byte) {
    const auto xml = da_utf16le(byte);
    if (!xml) return std::unexpected(definizione_rifiutata("non e' UTF-16LE con BOM"));
    // The declaration and its encoding are found by exact text, so encoding='UTF-16' in single
    // quotes or another letter case is refused.
    if (!xml->starts_with("<?xml") || xml->find("encoding=\"UTF-16\"") == std::string::npos)
        return std::unexpected(definizione_rifiutata("manca la dichiarazione XML in UTF-16"));
    if (xml->find("<Task ") == std::string::npos || xml->find("</Task>") == std::string::npos)
        return std::unexpected(definizione_rifiutata("manca l'elemento Task"));
    Attivita a;
    a.nome = std::string(nome);
    const auto comando = elemento(*xml, "Command");
    if (!comando || comando->empty()) return std::unexpected(definizione_rifiutata("manca Exec/Command"));
    a.comando = *comando;
    // Arguments are optional; when present they are split once here, Windows style, into the
    // vector the runner passes to the process.
    if (const auto arg = elemento(*xml, "Arguments")) a.argomenti = dividi_argomenti(*arg);
    const auto inizio = elemento(*xml, "StartBoundary");
    // StartBoundary is parsed here only to refuse bad text; it is kept as text and turned into a
    // time again at each run, in the local zone of that moment.
    if (!inizio || !ora_locale(*inizio)) return std::unexpected(definizione_rifiutata("manca un TimeTrigger con StartBoundary"));
    a.inizio = *inizio;
    if (const auto v = elemento(*xml, "Interval")) {
        const auto d = durata_iso(*v);
        if (!d) return std::unexpected(definizione_rifiutata("Interval non e' una durata"));
        a.intervallo = *d;
    }
    if (const auto v = elemento(*xml, "Duration")) {
        const auto d = durata_iso(*v);
        if (!d) return std::unexpected(definizione_rifiutata("Duration non e' una durata"));
        a.durata = *d;
    }
    // A missing MultipleInstancesPolicy counts as IgnoreNew; any other value turns the
    // running-process check off.
    a.ignora_nuove = elemento(*xml, "MultipleInstancesPolicy").value_or("IgnoreNew") == "IgnoreNew";
    return a;
}

// Name, whole definition and, unless sostituisci is set, existence are checked before any write.
// The old run record is removed before the definition is written, so a replaced task starts with
// no round taken; failing to remove it is ignored.
Risultato<void> crea(std::string_view nome, std::string_view byte, bool sostituisci) {
    if (!nome_valido(nome)) return std::unexpected(definizione_rifiutata("nome dell'attivita' non valido"));
    if (auto a = analizza(nome, byte); !a) return std::unexpected(std::move(a.error()));
    if (!sostituisci && esiste(nome))
        return std::unexpected(comune::errore_windows(comune::ERRORE_GIA_ESISTE).contesto("l'attivita' esiste gia'"));
    std::error_code ec;
    fs::create_directories(cartella_attivita(), ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()).contesto("creo la cartella delle attivita'"));
    fs::remove(file_esecuzione(nome), ec);
    return file::sostituisci(file_definizione(nome), byte);
}

Risultato<void> togli(std::string_view nome) {
    if (!nome_valido(nome) || !esiste(nome))
        return std::unexpected(comune::errore_windows(comune::ERRORE_FILE_NON_TROVATO).contesto("l'attivita' non esiste"));
    std::error_code ec;
    // The run record goes first and its errors are ignored; only the definition decides success,
    // and a remove that finds nothing becomes ENOENT.
    fs::remove(file_esecuzione(nome), ec);
    if (!fs::remove(file_definizione(nome), ec) || ec)
        return std::unexpected(comune::errore_da_errno(ec ? ec.value() : ENOENT).contesto("tolgo l'attivita'"));
    return {};
}

bool esiste(std::string_view nome) {
    std::error_code ec;
    return nome_valido(nome) && fs::is_regular_file(file_definizione(nome), ec);
}

Risultato<Attivita> leggi(std::string_view nome) {
    if (!esiste(nome)) return std::unexpected(comune::errore_windows(comune::ERRORE_FILE_NON_TROVATO));
    const auto byte = file::leggi(file_definizione(nome), LIMITE_DEFINIZIONE);
    if (!byte) return std::unexpected(comune::Errore(byte.error()).contesto(fmt::format("leggo {}", file_definizione(nome).string())));
    return analizza(nome, *byte);
}

namespace {

// The run record: the last round started and its process; nothing when the task never ran.
struct Esecuzione {
    // -1 never equals a computed round, which is always zero or more, so a task with no record
    // starts at its first due call.
    long long giro = -1;
    long pid = 0;
};
Risultato<std::optional<std::string>> leggi_esecuzione(std::string_view nome) {
    auto testo = file::leggi(file_esecuzione(nome), LIMITE_ESECUZIONE);
    if (testo) return std::optional<std::string>(std::move(*testo));
    // A missing record is a normal value, meaning the task never ran; any other read failure is an
    // error that keeps the task from starting.
    if (comune::non_trovato(testo.error())) return std::optional<std::string>{};
    return std::unexpected(std::move(testo.error()).contesto(fmt::format("leggo {}", file_esecuzione(nome).string())));
}
Esecuzione interpreta(const std::optional<std::string>& testo) {
    Esecuzione e;
    if (!testo) return e;
    std::istringstream in(*testo);
    in >> e.giro >> e.pid;
    return e;
}

// Puts the run record back as it was before a start that did not happen.
Risultato<void> rimetti_esecuzione(std::string_view nome, const std::optional<std::string>& prima) {
    if (prima) return file::sostituisci(file_esecuzione(nome), *prima);
    return file::togli_file(file_esecuzione(nome));
}

}  // namespace

std::vector<std::string> esegui_dovute(std::chrono::system_clock::time_point ora, std::vector<comune::Errore>* errori) {
    std::vector<std::string> avviate;
    const auto errore = [&](comune::Errore e) {
        if (errori) errori->push_back(std::move(e));
    };
    std::error_code ec;
    // A folder that is missing or cannot be listed ends the walk with nothing started and no error
    // reported.
    for (fs::directory_iterator it(cartella_attivita(), ec), fine; !ec && it != fine; it.increment(ec)) {
        if (it->path().extension() != ".xml") continue;
        const std::string nome = it->path().stem().string();
        const auto a = leggi(nome);
        if (!a) continue;
        const auto inizio = ora_locale(a->inizio);
        if (!inizio || ora < *inizio) continue;
        if (a->durata.count() > 0 && ora >= *inizio + a->durata) continue;
        // The repetition this moment belongs to; each one runs at most once.
        const long long giro = a->intervallo.count() > 0
                                   ? std::chrono::duration_cast<std::chrono::seconds>(ora - *inizio).count() / a->intervallo.count()
                                   : 0;
        // A record that cannot be read leaves the round unknown: the task does not start.
        const auto prima = leggi_esecuzione(nome);
        if (!prima) {
            errore(comune::Errore(prima.error()).contesto(fmt::format("l'attivita' {} non parte", nome)));
            continue;
        }
        const Esecuzione ultima = interpreta(*prima);
        // Example: inizio 10:00, intervallo 30 minutes, ora 11:15 gives 4500 / 1800 = 2; calls up
        // to 11:29 find round 2 taken, 11:30 gives round 3. With no positive interval the round is
        // always 0, so the task starts once.
        if (giro == ultima.giro) continue;
        // Under IgnoreNew a recorded process that still answers signal 0 holds the task back,
        // unless its /proc stat shows state Z after the name's closing parenthesis: a zombie
        // counts as finished. Unreadable stat lets the task start.
        if (a->ignora_nuove && ultima.pid > 0 && ::kill(static_cast<pid_t>(ultima.pid), 0) == 0) {
            const auto stat = file::leggi_di_sistema(fmt::format("/proc/{}/stat", ultima.pid), LIMITE_STAT);
            if (stat && stat->find(") Z") == std::string::npos) continue;
        }
        // The round is taken before the action starts: a record that cannot be written would
        // otherwise start the task again at every call.
        if (auto r = file::sostituisci(file_esecuzione(nome), fmt::format("{} 0\n", giro)); !r) {
            errore(std::move(r.error()).contesto(fmt::format("l'attivita' {} non parte: non annoto l'esecuzione", nome)));
            continue;
        }
        processo::Comando c;
        c.programma = a->comando;
        c.argomenti = a->argomenti;
        c.nuovo_gruppo = true;
        const auto avviato = processo::avvia(c);
        if (!avviato) {
            // As before: a start that failed is tried again at the next call.
            if (auto r = rimetti_esecuzione(nome, *prima); !r)
                errore(std::move(r.error()).contesto(fmt::format("l'attivita' {} non e' partita e non rimetto l'esecuzione di prima", nome)));
            continue;
        }
        // The task counts as started even when its pid cannot be recorded; the round then stays
        // taken with pid 0, so IgnoreNew cannot see this process later.
        avviate.push_back(nome);
        if (auto r = file::sostituisci(file_esecuzione(nome), fmt::format("{} {}\n", giro, *avviato)); !r)
            errore(std::move(r.error()).contesto(fmt::format("l'attivita' {} e' partita, ma non annoto il suo processo", nome)));
    }
    return avviate;
}

}  // namespace piattaforma::attivita
