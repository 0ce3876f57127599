/*
 * Receives files sent from the page in batches and writes them under a receive folder, on one
 * worker thread. avvia_filo starts the thread, which first removes old batch folders and then
 * handles each Richiesta in arrival order through gestisci. gestisci keeps a map from batch number
 * to LottoRicevuto, which holds the batch folder, the one open file and the names that failed. A
 * batch is expected to run Lotto, then Inizio, Parte… and Fine for each file, then Chiudi. Chiudi
 * replies to the page, and puts the batch's roots in the clipboard only when every file was
 * written whole. Every path from the page is cleaned by ripulisci_percorso before it reaches the
 * disk.
 */
#include <tolva_darevuv/ricevuti.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include <piattaforma/filo.hpp>
#include <piattaforma/file.hpp>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>

namespace tolva_darevuv::ricevuti {

namespace fs = std::filesystem;
using A = ponte::AzioneFileDalPc;

namespace {

constexpr std::string_view TARGET = "tolva_darevuv::ricevuti";

std::string testo_errno(int e) { return comune::errore_da_errno(e).testo(); }

// Compares only the part before the first '.', in upper case. "com1.txt" gives COM1, which is
// reserved; "CONSOLE" and "COM10" are not.
bool riservato(std::string_view pezzo) {
    std::string base(pezzo.substr(0, pezzo.find('.')));
    for (auto& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9';
}

// Keeps each name once, so a file that fails both a write and its close is listed a single time.
void aggiungi_fallito(LottoRicevuto& l, const std::string& nome) {
    if (std::find(l.falliti.begin(), l.falliti.end(), nome) == l.falliti.end()) l.falliti.push_back(nome);
}

}  // namespace

// The source gets -1, so its destructor does not close the descriptor that has moved here.
LottoRicevuto::LottoRicevuto(LottoRicevuto&& a) noexcept
    : file(std::exchange(a.file, -1)),
      nome_file(std::move(a.nome_file)),
      cartella(std::move(a.cartella)),
      radici(std::move(a.radici)),
      falliti(std::move(a.falliti)) {}

// The file this object has open is closed first, and a failure at that close is recorded under its
// own name before the fields are replaced.
LottoRicevuto& LottoRicevuto::operator=(LottoRicevuto&& a) noexcept {
    if (this != &a) {
        chiudi_file();
        file = std::exchange(a.file, -1);
        nome_file = std::move(a.nome_file);
        cartella = std::move(a.cartella);
        radici = std::move(a.radici);
        falliti = std::move(a.falliti);
    }
    return *this;
}

LottoRicevuto::~LottoRicevuto() { chiudi_file(); }

// The descriptor is reset to -1 even when the close fails, so the same descriptor is never closed
// twice.
void LottoRicevuto::chiudi_file() {
    if (file < 0) return;
    // Data the system could not put on disk shows up at close: that file is not whole.
    if (!piattaforma::file::grezzo::chiudi(file)) {
        comune::registro::warn(TARGET, fmt::format("file dal PC: scrittura fallita ({})", testo_errno(errno)));
        aggiungi_fallito(*this, nome_file);
    }
    file = -1;
}

// Seconds since the epoch, clamped at 0, then the batch number. For example, 1000 seconds and
// batch 3 give "1000-3", the pattern nome_di_lotto accepts at clean-up.
fs::path cartella_lotto(const fs::path& ricevuti, std::uint32_t lotto, std::chrono::system_clock::time_point adesso) {
    const auto secondi = std::chrono::duration_cast<std::chrono::seconds>(adesso.time_since_epoch()).count();
    return ricevuti / fmt::format("{}-{}", secondi > 0 ? secondi : 0, lotto);
}

// Splits on '/' and cleans each piece: it is trimmed, and trailing dots and spaces are dropped.
// The whole path is refused if any piece ends up empty or longer than 255 bytes, has a control
// character or one of <>:"\|?*, or is a reserved name. ".." and "." become empty, so no path
// climbs out of the batch folder. For example, "foto/vacanze. /a.jpg" gives foto/vacanze/a.jpg,
// while "a//b" and "/a" are refused.
std::optional<fs::path> ripulisci_percorso(std::string_view testo) {
    fs::path fuori;
    std::size_t inizio = 0;
    for (;;) {
        const auto fine = testo.find('/', inizio);
        std::string_view pezzo = testo.substr(inizio, fine == std::string_view::npos ? std::string_view::npos : fine - inizio);
        pezzo = comune::utf8::taglia_spazi(pezzo);
        while (!pezzo.empty() && (pezzo.back() == '.' || pezzo.back() == ' ')) pezzo.remove_suffix(1);
        if (pezzo.empty() || pezzo.size() > 255) return std::nullopt;
        for (unsigned char c : pezzo)
            if (c < 0x20 || std::string_view("<>:\"\\|?*/").find(static_cast<char>(c)) != std::string_view::npos)
                return std::nullopt;
        if (riservato(pezzo)) return std::nullopt;
        fuori /= std::string(pezzo);
        if (fine == std::string_view::npos) break;
        inizio = fine + 1;
    }
    return fuori;
}

// Roots that cannot be cleaned, or do not exist, are skipped. An error while reading a root's
// status counts as not existing.
std::vector<fs::path> radici_esistenti(const fs::path& cartella, const std::vector<std::string>& radici) {
    std::vector<fs::path> fuori;
    for (const auto& r : radici) {
        auto pulita = ripulisci_percorso(r);
        if (!pulita) continue;
        std::error_code ec;
        const auto pieno = cartella / *pulita;
        if (fs::exists(fs::status(pieno, ec))) fuori.push_back(pieno);
    }
    return fuori;
}

namespace {

namespace pf = piattaforma::file;

// "<seconds>-<batch>", the only names the worker gives its folders.
bool nome_di_lotto(std::string_view nome) {
    // "1000-3" passes. "-3", "1000-", "1000" and "10-3-4" fail, the last because its second dash
    // is not a digit.
    const auto trattino = nome.find('-');
    if (trattino == 0 || trattino == std::string_view::npos || trattino + 1 == nome.size()) return false;
    for (std::size_t i = 0; i < nome.size(); ++i)
        if (i != trattino && (nome[i] < '0' || nome[i] > '9')) return false;
    return true;
}

// Empties and removes a folder the worker wrote, through the open folder and never through a
// link: links, other mounts and anything but files and folders are not the worker's, and stay
// (the folder holding them stays too).
void togli_lotto(const pf::Cartella& padre, const std::string& nome) {
    // Stops at a folder that cannot be opened as a child, or that sits on another mount than its
    // parent.
    auto cartella = padre.apri_figlia(nome);
    if (!cartella || cartella->info().montaggio != padre.info().montaggio) return;
    if (auto voci = cartella->voci()) {
        for (const auto& v : *voci) {
            // Entries that could not be read are left alone, and so is anything with an empty
            // name.
            if (v.errore || v.nome.empty()) continue;
            // Subfolders are emptied first, so that the final removal of this folder can succeed.
            if (v.info.tipo == pf::Tipo::Cartella) togli_lotto(*cartella, v.nome);
            else if (v.info.tipo == pf::Tipo::File) (void)cartella->togli(v.nome, false);
        }
    }
    (void)padre.togli(nome, true);
}

}  // namespace

// Removes batch folders last modified more than 604,800,000 ms (7 days) before adesso. A folder 8
// days old goes; one exactly 7 days old, or dated in the future, stays.
void pulisci_vecchi(const fs::path& ricevuti, fs::file_time_type adesso) {
    auto cartella = pf::Cartella::apri(ricevuti);
    if (!cartella) {
        // A link here would lead the clean-up into folders the application never wrote.
        if (!comune::non_trovato(cartella.error()))
            comune::registro::warn(TARGET, fmt::format("file dal PC: la pulizia dei lotti vecchi salta {} ({})", ricevuti.string(),
                                                       cartella.error().testo()));
        return;
    }
    auto voci = cartella->voci();
    // A folder whose entries cannot be listed is skipped without a warning.
    if (!voci) return;
    const auto ora_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::file_clock::to_sys(adesso).time_since_epoch())
                            .count();
    for (const auto& v : *voci) {
        // Only the worker's batch folders: a plain file, or a folder of another name, is never removed.
        if (v.errore || v.info.tipo != pf::Tipo::Cartella || !nome_di_lotto(v.nome)) continue;
        const auto quando = static_cast<std::int64_t>(v.info.modificato_ms);
        if (quando > ora_ms || ora_ms - quando <= 604'800'000) continue;
        togli_lotto(*cartella, v.nome);
    }
}

// Handles one action of one batch. Actions for a batch number that was never opened are ignored,
// except Chiudi, which gets a refusal.
void gestisci(const fs::path& ricevuti, Lotti& lotti, Richiesta r, const Destinazione& d) {
    const auto L = r.lotto;
    std::visit(
        [&](auto& azione) {
            using T = std::decay_t<decltype(azione)>;
            if constexpr (std::is_same_v<T, A::Lotto>) {
                // Each batch gets a folder stamped with the current time. A reused batch number
                // replaces its map entry, and the move assignment closes that entry's open file.
                const auto cartella = cartella_lotto(ricevuti, L, std::chrono::system_clock::now());
                // Never through a link at the receive folder: what arrives stays in the application's folder.
                if (auto creata = piattaforma::file::crea_cartelle(cartella, 0755); !creata) {
                    comune::registro::warn(TARGET, fmt::format("file dal PC: la cartella {} non si crea ({})",
                                                               cartella.string(), creata.error().testo()));
                    return;
                }
                std::error_code ec;
                for (const auto& c : azione.cartelle)
                    if (auto pulita = ripulisci_percorso(c)) fs::create_directories(cartella / *pulita, ec);
                comune::registro::info(TARGET, fmt::format("file dal PC: lotto {} in {}", L, cartella.string()));
                LottoRicevuto nuovo;
                nuovo.cartella = cartella;
                nuovo.radici = std::move(azione.radici);
                lotti.insert_or_assign(L, std::move(nuovo));
            } else if constexpr (std::is_same_v<T, A::Inizio>) {
                auto it = lotti.find(L);
                if (it == lotti.end()) return;
                auto& lotto = it->second;
                // Closes any previous file of this batch, so a missing Fine leaves nothing open; a
                // failure at that close is still recorded.
                lotto.chiudi_file();
                auto pulito = ripulisci_percorso(azione.percorso);
                if (!pulito) {
                    comune::registro::warn(TARGET, "file dal PC: un percorso che non si ripulisce, saltato");
                    // Its content never reaches the disk: the batch is not whole.
                    aggiungi_fallito(lotto, azione.percorso);
                    return;
                }
                const auto pieno = lotto.cartella / *pulito;
                std::error_code ec;
                // A failure here is not checked directly: the open below then fails and records
                // the file.
                fs::create_directories(pieno.parent_path(), ec);
                const int fd = piattaforma::file::grezzo::apri_per_scrivere(pieno.c_str(), 0644);
                if (fd < 0) {
                    comune::registro::warn(TARGET, fmt::format("file dal PC: {} non si crea ({})", pieno.string(),
                                                               testo_errno(errno)));
                    aggiungi_fallito(lotto, pulito->string());
                    return;
                }
                lotto.file = fd;
                lotto.nome_file = pulito->string();
            } else if constexpr (std::is_same_v<T, A::Parte>) {
                auto it = lotti.find(L);
                // Data for a file that never opened is dropped; its failure was already recorded
                // at Inizio.
                if (it == lotti.end() || it->second.file < 0) return;
                auto& lotto = it->second;
                if (!piattaforma::file::grezzo::scrivi(lotto.file, azione.dati.data(), azione.dati.size())) {
                    comune::registro::warn(TARGET, fmt::format("file dal PC: scrittura fallita ({})", testo_errno(errno)));
                    aggiungi_fallito(lotto, lotto.nome_file);
                }
            } else if constexpr (std::is_same_v<T, A::Fine>) {
                if (auto it = lotti.find(L); it != lotti.end()) it->second.chiudi_file();
            } else if constexpr (std::is_same_v<T, A::Chiudi>) {
                // The page is waiting on this id, so an unknown batch must still get an answer: a
                // refusal.
                auto it = lotti.find(L);
                if (it == lotti.end()) {
                    d.rispondi(ponte::rifiuto(azione.id, "lotto sconosciuto"));
                    return;
                }
                // The open file is closed first, so that a failure at close counts as well.
                it->second.chiudi_file();
                auto& lotto = it->second;
                bool appunti = false;
                // A batch with any failed file never reaches the clipboard; appunti stays false.
                if (!lotto.falliti.empty()) {
                    comune::registro::warn(
                        TARGET, fmt::format("file dal PC: negli appunti non entrano (file non scritti per intero: {})",
                                            fmt::join(lotto.falliti, ", ")));
                } else {
                    auto esito = d.negli_appunti(radici_esistenti(lotto.cartella, lotto.radici));
                    if (!esito)
                        comune::registro::warn(
                            TARGET, fmt::format("file dal PC: negli appunti non entrano ({})", esito.error().testo()));
                    // appunti is true only when the destination accepted the roots.
                    appunti = esito.has_value();
                }
                // The map entry is kept after replying, so Apri can still open this batch's folder
                // later.
                nlohmann::json valore{{"appunti", appunti}, {"cartella", lotto.cartella.string()}};
                if (!lotto.falliti.empty()) valore["falliti"] = lotto.falliti;
                d.rispondi(ponte::risposta(azione.id, valore));
            } else if constexpr (std::is_same_v<T, A::Apri>) {
                // Opens the folder only for a batch this worker knows; otherwise nothing happens.
                if (auto it = lotti.find(L); it != lotti.end()) d.apri_cartella(it->second.cartella);
            }
        },
        r.azione.v);
}

// Starts the detached worker and returns the sending end of an unbounded channel. The loop ends
// when the receiving end yields something other than a Richiesta. The map is then destroyed, which
// closes any file still open.
comune::canale::Mittente<Richiesta> avvia_filo(fs::path ricevuti, Destinazione d) {
    auto [mittente, ricevente] = comune::canale::illimitato_tra_fili<Richiesta>();
    try {
        std::thread([ricevuti = std::move(ricevuti), d = std::move(d), ricevente = std::move(ricevente)]() mutable {
            piattaforma::filo::dai_nome_a_questo("file-dal-pc");
            // Runs on the worker thread, before the first request is handled, so starting the
            // worker never waits on the clean-up.
            pulisci_vecchi(ricevuti, fs::file_time_type::clock::now());
            Lotti lotti;
            for (auto r = ricevente.ricevi_bloccante(); auto* richiesta = std::get_if<Richiesta>(&r); r = ricevente.ricevi_bloccante())
                gestisci(ricevuti, lotti, std::move(*richiesta), d);
        }).detach();
    } catch (const std::system_error&) {
        // Not reported: what is sent is dropped with the receiving end.
    }
    return mittente;
}

}  // namespace tolva_darevuv::ricevuti
