#include <comune/registro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include <comune/fatale.hpp>
#include <comune/tempo.hpp>

namespace comune::registro {

namespace fs = std::filesystem;

// ---- Levels and filter -------------------------------------------------------------------

std::optional<Livello> livello_da_testo(std::string_view t) {
    std::string s;
    for (char c : t) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (s == "trace") return Livello::Trace;
    if (s == "debug") return Livello::Debug;
    if (s == "info") return Livello::Info;
    if (s == "warn" || s == "warning") return Livello::Warn;
    if (s == "error") return Livello::Error;
    return std::nullopt;
}

std::string_view nome_livello(Livello l) {
    switch (l) {
        case Livello::Trace: return "TRACE";
        case Livello::Debug: return "DEBUG";
        case Livello::Info: return " INFO";
        case Livello::Warn: return " WARN";
        case Livello::Error: return "ERROR";
    }
    return "?????";
}

namespace {

std::string_view spoglia(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool nome_target_valido(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

// The level parsed as a filter word: a level name or "off".
std::optional<std::optional<Livello>> parola_livello(std::string_view p) {
    if (p == "off" || p == "OFF") return std::optional<Livello>{};
    if (auto l = livello_da_testo(p)) return std::optional<Livello>{*l};
    return std::nullopt;
}

bool target_sotto(std::string_view target, std::string_view prefisso) {
    if (!target.starts_with(prefisso)) return false;
    return target.size() == prefisso.size() || target.substr(prefisso.size()).starts_with("::");
}

}  // namespace

std::optional<Filtro::Direttiva> Filtro::direttiva(std::string_view parte) {
    parte = spoglia(parte);
    if (parte.empty()) return std::nullopt;
    const auto uguale = parte.find('=');
    if (uguale == std::string_view::npos) {
        if (auto l = parola_livello(parte)) return Direttiva{"", *l};
        // A bare target means every level of it.
        if (nome_target_valido(parte)) return Direttiva{std::string(parte), Livello::Trace};
        return std::nullopt;
    }
    const auto target = spoglia(parte.substr(0, uguale));
    const auto livello = parola_livello(spoglia(parte.substr(uguale + 1)));
    if (!nome_target_valido(target) || !livello) return std::nullopt;
    return Direttiva{std::string(target), *livello};
}

std::optional<Filtro> Filtro::analizza(std::string_view espressione) {
    Filtro f;
    std::size_t inizio = 0;
    bool qualcosa = false;
    while (inizio <= espressione.size()) {
        auto fine = espressione.find(',', inizio);
        if (fine == std::string_view::npos) fine = espressione.size();
        const auto parte = spoglia(espressione.substr(inizio, fine - inizio));
        if (!parte.empty()) {
            auto d = direttiva(parte);
            if (!d) return std::nullopt;
            f.direttive_.push_back(std::move(*d));
            qualcosa = true;
        }
        inizio = fine + 1;
    }
    if (!qualcosa) return std::nullopt;
    return f;
}

Filtro Filtro::da_livello(std::string_view testo) {
    Filtro f;
    std::size_t inizio = 0;
    while (inizio <= testo.size()) {
        auto fine = testo.find(',', inizio);
        if (fine == std::string_view::npos) fine = testo.size();
        if (auto d = direttiva(testo.substr(inizio, fine - inizio))) f.direttive_.push_back(std::move(*d));
        inizio = fine + 1;
    }
    // The text is meant as a level: without one, info stands for every target nobody names.
    const bool ha_difetto = std::any_of(f.direttive_.begin(), f.direttive_.end(),
                                        [](const Direttiva& d) { return d.target.empty(); });
    if (!ha_difetto) f.direttive_.insert(f.direttive_.begin(), {"", Livello::Info});
    return f;
}

bool Filtro::ammette(Livello l, std::string_view target) const {
    const Direttiva* migliore = nullptr;
    for (const auto& d : direttive_) {
        if (d.target.empty() || target_sotto(target, d.target)) {
            if (!migliore || d.target.size() >= migliore->target.size()) migliore = &d;
        }
    }
    // Without a default directive, targets nobody names log errors only.
    const std::optional<Livello> soglia = migliore ? migliore->livello : std::optional<Livello>{Livello::Error};
    return soglia && l >= *soglia;
}

std::optional<Livello> Filtro::piu_fine() const {
    std::optional<Livello> min;
    bool ha_difetto = false;
    for (const auto& d : direttive_) {
        if (d.target.empty()) ha_difetto = true;
        if (d.livello && (!min || *d.livello < *min)) min = d.livello;
    }
    if (!ha_difetto && (!min || Livello::Error < *min)) min = Livello::Error;
    return min;
}

Filtro filtro_per(std::string_view livello, const char* variabile) {
    if (const char* v = std::getenv(variabile); v && *v) {
        if (auto f = Filtro::analizza(v)) return *f;
    }
    return Filtro::da_livello(livello);
}

// ---- Process-wide subscriber -------------------------------------------------------------

namespace {

struct Sottoscrittore {
    Filtro filtro;
    std::optional<Livello> piu_fine;
    std::vector<std::shared_ptr<Strato>> strati;
};

std::atomic<std::shared_ptr<const Sottoscrittore>>& attuale() {
    static std::atomic<std::shared_ptr<const Sottoscrittore>> s;
    return s;
}
std::atomic<bool> gia_installato{false};

std::shared_ptr<const Sottoscrittore> crea(Filtro filtro, std::vector<std::shared_ptr<Strato>> strati) {
    auto s = std::make_shared<Sottoscrittore>(Sottoscrittore{std::move(filtro), std::nullopt, std::move(strati)});
    s->piu_fine = s->filtro.piu_fine();
    return s;
}

}  // namespace

void installa(Filtro filtro, std::vector<std::shared_ptr<Strato>> strati) {
    if (gia_installato.exchange(true)) errore_fatale("il registro è già installato in questo processo");
    attuale().store(crea(std::move(filtro), std::move(strati)));
}

void installa_per_prove(Filtro filtro, std::vector<std::shared_ptr<Strato>> strati) {
    attuale().store(strati.empty() ? nullptr : crea(std::move(filtro), std::move(strati)));
}

bool abilitato(Livello l, std::string_view target) {
    const auto s = attuale().load();
    return s && s->piu_fine && l >= *s->piu_fine && s->filtro.ammette(l, target);
}

void emetti(Livello l, std::string_view target, std::string messaggio, std::vector<Campo> campi) {
    const auto s = attuale().load();
    if (!s || !s->piu_fine || l < *s->piu_fine || !s->filtro.ammette(l, target)) return;
    const Evento e{std::chrono::system_clock::now(), l, std::string(target), std::move(messaggio), std::move(campi)};
    for (const auto& strato : s->strati) strato->su_evento(e);
}

// ---- Formatting --------------------------------------------------------------------------

namespace {

void accoda_escape(std::string& out, char32_t c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
}

// What a byte asks of a text inside a line: nothing, an escape (C0 controls and DEL), an escape
// inside quotes only (the tab, quotes, backslashes), or a look at the character it starts (C1
// controls, the line and paragraph separators).
enum Segno : std::uint8_t { Libero, Sempre, TraVirgolette, Inizio };
constexpr auto SEGNI = [] {
    std::array<Segno, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c) t[c] = Sempre;
    t[0x7F] = Sempre;
    t['\t'] = t['"'] = t['\\'] = TraVirgolette;
    t[0xC2] = t[0xE2] = Inizio;
    return t;
}();

// A text inside a line: whatever it holds, the record stays one line and can neither end it nor
// start a line that looks like another record, in the file or on a terminal. C0 and C1 controls,
// DEL and the Unicode line and paragraph separators are written as escapes ("\n", "\u{1b}");
// quoted, so are quotes and backslashes and the tab. Outside quotes the tab and the backslash stay
// as they are, so that messages and paths read as before.
void accoda_in_riga(std::string& out, std::string_view s, bool tra_virgolette) {
    std::size_t buono = 0;  // start of the run still to copy
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const Segno segno = SEGNI[c];
        if (segno == Libero || (segno == TraVirgolette && !tra_virgolette)) {
            ++i;
            continue;
        }
        std::size_t n = 1;  // bytes of the character escaped
        char32_t codice = c;
        if (segno == Inizio) {
            const auto dopo = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
            if (c == 0xC2 && dopo(1) >= 0x80 && dopo(1) <= 0x9F) {
                n = 2;
                codice = dopo(1);
            } else if (c == 0xE2 && dopo(1) == 0x80 && (dopo(2) == 0xA8 || dopo(2) == 0xA9)) {
                n = 3;
                codice = 0x2000 + (dopo(2) - 0x80);
            } else {
                ++i;
                continue;
            }
        }
        out.append(s.data() + buono, i - buono);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            accoda_escape(out, codice);
        }
        i += n;
        buono = i;
    }
    out.append(s.data() + buono, s.size() - buono);
}

void accoda_citato(std::string& out, std::string_view s) {
    out += '"';
    accoda_in_riga(out, s, true);
    out += '"';
}

void accoda_valore(std::string& out, const Valore& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) accoda_citato(out, x);
            else if constexpr (std::is_same_v<T, Testo>) accoda_in_riga(out, x.v, false);
            else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else out += fmt::format("{}", x);
        },
        v);
}

std::string_view colore(Livello l) {
    switch (l) {
        case Livello::Trace: return "\x1b[35m";
        case Livello::Debug: return "\x1b[34m";
        case Livello::Info: return "\x1b[32m";
        case Livello::Warn: return "\x1b[33m";
        case Livello::Error: return "\x1b[31m";
    }
    return "";
}

}  // namespace

std::string formatta(const Evento& e, FormatoRiga formato) {
    std::string out;
    out.reserve(96 + e.messaggio.size());
    if (formato.colori) out += "\x1b[2m";
    out += ts_micro(e.ora);
    if (formato.colori) out += "\x1b[0m";
    out += ' ';
    if (formato.colori) out += colore(e.livello);
    out += nome_livello(e.livello);
    if (formato.colori) out += "\x1b[0m";
    out += ' ';
    if (formato.target) {
        if (formato.colori) out += "\x1b[2m";
        out += e.target;
        out += ':';
        if (formato.colori) out += "\x1b[0m";
        out += ' ';
    }
    accoda_in_riga(out, e.messaggio, false);
    for (const auto& c : e.campi) {
        out += ' ';
        if (formato.colori) out += "\x1b[3m";
        out += c.nome;
        if (formato.colori) out += "\x1b[0m";
        out += '=';
        accoda_valore(out, c.valore);
    }
    return out;
}

void StratoTesto::su_evento(const Evento& e) { uscita_->scrivi(formatta(e, formato_), e.ora); }

bool colori_su_stderr() {
    const char* v = std::getenv("NO_COLOR");
    return !(v && *v);
}

namespace {
// The streams here are unbuffered: each line reaches the file as one write.
void scrivi_tutto(std::FILE* f, std::string_view s) {
    if (!f) return;
    while (!s.empty()) {
        const std::size_t n = std::fwrite(s.data(), 1, s.size(), f);
        if (n == 0) {
            if (std::ferror(f) && errno == EINTR) {
                std::clearerr(f);
                continue;
            }
            return;
        }
        s.remove_prefix(n);
    }
}

std::string non_si_apre(const fs::path& file, const Errore& errore) {
    return fmt::format("registro: il file {} non si apre ({}): le sue righe vanno perse finché non si apre\n", file.string(),
                       errore.testo());
}

std::string non_si_scrive(const fs::path& file, const Errore& errore) {
    return fmt::format("registro: il file {} non si scrive ({}): le sue righe vanno perse finché non torna scrivibile\n",
                       file.string(), errore.testo());
}

// Said once for each failure, not once per line; stderr is the only place left to say it. `detto`
// holds the failure last said, and is emptied once a line reaches the file.
void di_su_stderr(std::string& detto, std::string testo) {
    if (testo == detto) return;
    scrivi_tutto(stderr, testo);
    detto = std::move(testo);
}
}  // namespace

void UscitaStderr::scrivi(std::string riga, std::chrono::system_clock::time_point) {
    riga += '\n';
    scrivi_tutto(stderr, riga);
}

// ---- Daily file with its writer thread ----------------------------------------------------

struct FileGiornaliero::Stato {
    fs::path cartella;
    std::string prefisso;
    ApriFile apri;
    std::size_t capienza;
    std::mutex m;
    std::condition_variable cv_lavoro, cv_vuoto;
    std::deque<std::pair<std::string, std::chrono::system_clock::time_point>> coda;
    bool in_scrittura = false;
    bool fine = false;
    std::atomic<std::uint64_t> perse{0};
    ScriviFile file;
    std::string nome_aperto;
    // The name whose open or write failed, opened again once per drained batch rather than at every line.
    std::string nome_fallito;
    bool riprova = true;
    std::string errore_detto;  // the failure last said, so that each is said once
    std::thread filo;

    // A failed open and a failed write take one path: the file is dropped, the rest of the batch
    // for that name is lost, and the next batch opens it again.
    void fallito(const std::string& nome, std::string testo) {
        file = nullptr;
        nome_aperto.clear();
        nome_fallito = nome;
        riprova = false;
        di_su_stderr(errore_detto, std::move(testo));
    }

    void apri_file(const std::string& nome) {
        file = nullptr;
        nome_aperto.clear();
        auto aperto = apri(cartella / nome);
        if (!aperto) {
            fallito(nome, non_si_apre(cartella / nome, aperto.error()));
            return;
        }
        file = std::move(*aperto);
        nome_aperto = nome;
        nome_fallito.clear();
    }

    void scrivi_nel_file(const std::string& riga, std::chrono::system_clock::time_point ora) {
        const auto nome = nome_file(prefisso, ora);
        if (nome != nome_aperto && (nome != nome_fallito || riprova)) apri_file(nome);
        if (!file || nome != nome_aperto) return;
        // Only a line that reaches the file ends a failure: one that opens again but takes no line
        // (a full disk) is the failure already said.
        if (auto scritto = file(riga); !scritto) fallito(nome, non_si_scrive(cartella / nome, scritto.error()));
        else errore_detto.clear();
    }

    void ciclo() {
        std::unique_lock lock(m);
        for (;;) {
            cv_lavoro.wait(lock, [&] { return fine || !coda.empty(); });
            if (coda.empty() && fine) break;
            auto lotto = std::move(coda);
            coda.clear();
            in_scrittura = true;
            lock.unlock();
            riprova = true;
            for (auto& [riga, ora] : lotto) scrivi_nel_file(riga, ora);
            lock.lock();
            in_scrittura = false;
            cv_vuoto.notify_all();
        }
        file = nullptr;
    }
};

FileGiornaliero::FileGiornaliero(fs::path cartella, std::string prefisso, ApriFile apri, std::size_t capienza)
    : s_(std::make_unique<Stato>()) {
    s_->cartella = std::move(cartella);
    s_->prefisso = std::move(prefisso);
    s_->apri = std::move(apri);
    s_->capienza = capienza;
    s_->filo = std::thread([s = s_.get()] { s->ciclo(); });
}

FileGiornaliero::~FileGiornaliero() {
    {
        std::lock_guard lock(s_->m);
        s_->fine = true;
    }
    s_->cv_lavoro.notify_one();
    s_->filo.join();
}

void FileGiornaliero::scrivi(std::string riga, std::chrono::system_clock::time_point ora) {
    riga += '\n';
    {
        std::lock_guard lock(s_->m);
        if (s_->coda.size() >= s_->capienza) {
            s_->perse.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        s_->coda.emplace_back(std::move(riga), ora);
    }
    s_->cv_lavoro.notify_one();
}

void FileGiornaliero::svuota() {
    std::unique_lock lock(s_->m);
    s_->cv_vuoto.wait(lock, [&] { return s_->coda.empty() && !s_->in_scrittura; });
}

std::uint64_t FileGiornaliero::perse() const { return s_->perse.load(); }

std::string FileGiornaliero::nome_file(std::string_view prefisso, std::chrono::system_clock::time_point ora) {
    return fmt::format("{}.{}", prefisso, data_utc(ora));
}

// ---- Plain file ---------------------------------------------------------------------------

Risultato<std::shared_ptr<FileSemplice>> FileSemplice::apri(const fs::path& file, const ApriFile& apri) {
    auto aperto = apri(file);
    if (!aperto) return std::unexpected(std::move(aperto.error()));
    return std::shared_ptr<FileSemplice>(new FileSemplice(file, std::move(*aperto)));
}

void FileSemplice::scrivi(std::string riga, std::chrono::system_clock::time_point) {
    riga += '\n';
    std::lock_guard lock(m_);
    if (auto scritto = file_(riga); !scritto) di_su_stderr(detto_, non_si_scrive(percorso_, scritto.error()));
    else detto_.clear();
}

// ---- Memory, for tests ----------------------------------------------------------------------

void StratoMemoria::su_evento(const Evento& e) {
    std::lock_guard lock(m_);
    eventi_.push_back(e);
}

std::vector<Evento> StratoMemoria::eventi() const {
    std::lock_guard lock(m_);
    return eventi_;
}

bool StratoMemoria::contiene(std::string_view parte) const {
    std::lock_guard lock(m_);
    return std::any_of(eventi_.begin(), eventi_.end(),
                       [&](const Evento& e) { return e.messaggio.find(parte) != std::string::npos; });
}

}  // namespace comune::registro
