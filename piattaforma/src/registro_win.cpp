#include <piattaforma/registro_win.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cstdio>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/json_rigoroso.hpp>
#include <comune/utf8.hpp>

#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

namespace piattaforma::registro {

namespace fs = std::filesystem;
using comune::Errore;
using comune::errore_windows;
using Json = nlohmann::json;

namespace {

constexpr const char* FILE_VALORI = "valori.json";
// A key's values, as many and as large as the JSON reader takes from any file.
constexpr std::size_t LIMITE_VALORI = 16 * 1024 * 1024;
constexpr int ERRORE_ALTRI_DATI = 234;

std::unexpected<Errore> errore(int codice) { return std::unexpected(errore_windows(codice)); }

std::unexpected<Errore> errore_fs(const std::error_code& ec) {
    return std::unexpected(comune::errore_da_errno(ec.value()));
}

fs::path cartella_radice(Radice r) { return ambiente::radice_registro() / (r == Radice::HKLM ? "HKLM" : "HKCU"); }

std::vector<std::string> componenti(std::string_view percorso) {
    std::vector<std::string> out;
    std::size_t inizio = 0;
    while (inizio <= percorso.size()) {
        auto fine = percorso.find('\\', inizio);
        if (fine == std::string_view::npos) fine = percorso.size();
        if (fine > inizio) out.emplace_back(percorso.substr(inizio, fine - inizio));
        inizio = fine + 1;
    }
    return out;
}

bool nome_ammesso(std::string_view nome) { return nome != "." && nome != ".." && nome.find('/') == std::string_view::npos; }

// The subfolder of `cartella` whose name matches `nome` ignoring ASCII case. A folder that cannot
// be listed is an error, not a key without subkeys (a missing one has none).
Risultato<std::optional<fs::path>> trova_sottocartella(const fs::path& cartella, std::string_view nome) {
    std::error_code ec;
    fs::directory_iterator it(cartella, ec);
    for (const fs::directory_iterator fine; !ec && it != fine; it.increment(ec)) {
        std::error_code ec_voce;
        if (it->is_directory(ec_voce) && comune::utf8::uguali_ascii_senza_maiuscole(it->path().filename().string(), nome))
            return std::optional<fs::path>(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return std::unexpected(comune::errore_da_errno(ec.value()).contesto(fmt::format("leggo {}", cartella.string())));
    return std::optional<fs::path>{};
}

bool ha(std::uint32_t accesso, std::uint32_t diritto) { return (accesso & diritto) == diritto; }

// The folder rights that the access asked for needs: reading always (a write reads the values it
// changes), writing for a handle that may set values or create subkeys, as the Windows call checks
// KEY_WRITE when the key is opened rather than at the first write.
int diritti_della_cartella(std::uint32_t accesso) {
    int diritti = R_OK | X_OK;
    if (accesso & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) diritti |= W_OK;
    return diritti;
}

Risultato<fs::path> risolvi(Radice radice, std::string_view percorso, bool crea, std::uint32_t accesso = KEY_READ) {
    fs::path cartella = cartella_radice(radice);
    std::error_code ec;
    // Keys are folders readable by everyone and written by their owner only, whatever the umask.
    if (crea) {
        if (auto r = file::crea_cartelle(cartella, 0755); !r) return std::unexpected(std::move(r.error()));
    }
    for (const auto& nome : componenti(percorso)) {
        if (!nome_ammesso(nome)) return errore(comune::ERRORE_PARAMETRO);
        auto trovata = trova_sottocartella(cartella, nome);
        if (!trovata) return std::unexpected(std::move(trovata.error()));
        if (*trovata) {
            cartella = **trovata;
            continue;
        }
        if (!crea) return errore(comune::ERRORE_FILE_NON_TROVATO);
        cartella /= nome;
        if (auto r = file::crea_cartella(cartella, 0755); !r) return std::unexpected(std::move(r.error()));
    }
    if (!fs::is_directory(cartella, ec)) return errore(comune::ERRORE_FILE_NON_TROVATO);
    // Without the rights asked for on the key's folder the caller has no access (a user on a root-only store,
    // or on a key that everyone reads and only its owner writes). The effective ids decide, as a token would.
    if (::faccessat(AT_FDCWD, cartella.c_str(), diritti_della_cartella(accesso), AT_EACCESS) != 0)
        return errore_fs(std::error_code(errno, std::generic_category()));
    return cartella;
}

// A key without its values file has no values; a values file that cannot be read (a folder, a
// FIFO, a link, too large, a failed read) is an error, never an empty key: a writer would
// otherwise replace every value it holds, and a reader take a value for absent.
Risultato<Json> leggi_valori(const fs::path& cartella) {
    const fs::path file_valori = cartella / FILE_VALORI;
    // The store replaces the file by renaming; a symbolic link there is not its own.
    auto testo = file::leggi(file_valori, LIMITE_VALORI, file::Collegamenti::Rifiuta);
    if (!testo) {
        if (comune::non_trovato(testo.error())) return Json::object();
        return std::unexpected(std::move(testo.error()).contesto(fmt::format("leggo {}", file_valori.string())));
    }
    auto v = comune::json::leggi_rigoroso(*testo);
    if (!v || !v->is_object())
        return std::unexpected(Errore(fmt::format("{} rovinato", (cartella / FILE_VALORI).string())));
    return *v;
}

// Each writer its own temporary; the key's lock orders the writers.
Risultato<void> scrivi_valori(const fs::path& cartella, const Json& valori) {
    return file::sostituisci(cartella / FILE_VALORI, comune::json::leggibile(valori) + "\n");
}

// Reading, changing and writing the values is one step for every process: the key's folder is locked.
// An owner-only lock file, not the folder: anyone who may read a key could hold a lock on its folder.
constexpr const char* FILE_BLOCCO = ".blocco";

template <class F>
Risultato<void> cambia_valori(const fs::path& cartella, F&& cambia) {
    auto blocco = file::blocca(cartella / FILE_BLOCCO);
    if (!blocco) {
        if (comune::non_trovato(blocco.error())) return errore(comune::ERRORE_FILE_NON_TROVATO);
        return std::unexpected(std::move(blocco.error()));
    }
    auto valori = leggi_valori(cartella);
    if (!valori) return std::unexpected(valori.error());
    if (auto r = cambia(*valori); !r) return r;
    return scrivi_valori(cartella, *valori);
}

// The stored name that matches `nome` ignoring ASCII case.
std::optional<std::string> trova_nome(const Json& valori, std::string_view nome) {
    for (const auto& [k, _] : valori.items())
        if (comune::utf8::uguali_ascii_senza_maiuscole(k, nome)) return k;
    return std::nullopt;
}

Tipo tipo_da_nome(std::string_view n, bool& ok) {
    ok = true;
    for (Tipo t : {Tipo::Sz, Tipo::ExpandSz, Tipo::MultiSz, Tipo::Dword, Tipo::DwordBigEndian, Tipo::Qword, Tipo::Binary})
        if (n == nome_tipo(t)) return t;
    ok = false;
    return Tipo::Binary;
}

std::optional<Valore> da_json(const Json& voce) {
    if (!voce.is_object() || !voce.contains("tipo") || !voce["tipo"].is_string() || !voce.contains("valore"))
        return std::nullopt;
    bool ok = false;
    const Tipo tipo = tipo_da_nome(voce["tipo"].get<std::string>(), ok);
    const Json& v = voce["valore"];
    if (!ok) return std::nullopt;
    switch (tipo) {
        case Tipo::Sz:
        case Tipo::ExpandSz:
            if (!v.is_string()) return std::nullopt;
            return Valore{tipo, v.get<std::string>()};
        case Tipo::MultiSz: {
            if (!v.is_array()) return std::nullopt;
            std::vector<std::string> righe;
            for (const auto& r : v) {
                if (!r.is_string()) return std::nullopt;
                righe.push_back(r.get<std::string>());
            }
            return Valore{tipo, std::move(righe)};
        }
        case Tipo::Dword:
        case Tipo::DwordBigEndian: {
            const auto n = comune::json::come_u64(v);
            if (!n) return std::nullopt;
            // A number that does not fit four bytes is kept wide, so the reader sees a wrong size.
            if (*n > UINT32_MAX) return Valore{tipo, *n};
            return Valore{tipo, static_cast<std::uint32_t>(*n)};
        }
        case Tipo::Qword: {
            const auto n = comune::json::come_u64(v);
            if (!n) return std::nullopt;
            return Valore{tipo, *n};
        }
        case Tipo::Binary: {
            if (!v.is_string()) return std::nullopt;
            const auto hex = v.get<std::string>();
            if (hex.size() % 2) return std::nullopt;
            std::vector<std::uint8_t> byte;
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                unsigned b = 0;
                if (std::sscanf(hex.c_str() + i, "%2x", &b) != 1) return std::nullopt;
                byte.push_back(static_cast<std::uint8_t>(b));
            }
            return Valore{tipo, std::move(byte)};
        }
    }
    return std::nullopt;
}

Json a_json(const Valore& v) {
    Json voce = Json::object();
    voce["tipo"] = nome_tipo(v.tipo);
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                std::string hex;
                for (auto b : x) hex += fmt::format("{:02x}", b);
                voce["valore"] = hex;
            } else {
                voce["valore"] = x;
            }
        },
        v.dati);
    return voce;
}

}  // namespace

const char* nome_tipo(Tipo t) {
    switch (t) {
        case Tipo::Sz: return "REG_SZ";
        case Tipo::ExpandSz: return "REG_EXPAND_SZ";
        case Tipo::MultiSz: return "REG_MULTI_SZ";
        case Tipo::Dword: return "REG_DWORD";
        case Tipo::DwordBigEndian: return "REG_DWORD_BIG_ENDIAN";
        case Tipo::Qword: return "REG_QWORD";
        case Tipo::Binary: return "REG_BINARY";
    }
    return "REG_NONE";
}

Risultato<Chiave> Chiave::apri(Radice radice, std::string_view percorso, std::uint32_t accesso) {
    auto cartella = risolvi(radice, percorso, false, accesso);
    if (!cartella) return std::unexpected(cartella.error());
    return Chiave(cartella->string(), std::string(percorso), accesso);
}

Risultato<Chiave> Chiave::crea(Radice radice, std::string_view percorso, std::uint32_t accesso) {
    auto cartella = risolvi(radice, percorso, true, accesso);
    if (!cartella) return std::unexpected(cartella.error());
    return Chiave(cartella->string(), std::string(percorso), accesso);
}

Risultato<Valore> Chiave::leggi(std::string_view nome) const {
    if (!ha(accesso_, KEY_QUERY_VALUE)) return errore(comune::ERRORE_ACCESSO_NEGATO);
    auto valori = leggi_valori(cartella_);
    if (!valori) return std::unexpected(valori.error());
    const auto trovato = trova_nome(*valori, nome);
    if (!trovato) return errore(comune::ERRORE_FILE_NON_TROVATO);
    auto v = da_json((*valori)[*trovato]);
    if (!v) return std::unexpected(Errore(fmt::format("il valore {} di {} è rovinato", *trovato, percorso_)));
    return *v;
}

Risultato<std::string> Chiave::leggi_testo(std::string_view nome) const {
    auto v = leggi(nome);
    if (!v) return std::unexpected(v.error());
    std::string testo;
    if (v->tipo == Tipo::Sz || v->tipo == Tipo::ExpandSz) {
        testo = std::get<std::string>(v->dati);
    } else if (v->tipo == Tipo::MultiSz) {
        for (const auto& r : std::get<std::vector<std::string>>(v->dati)) {
            testo += r;
            testo += '\0';
        }
    } else {
        return errore(comune::ERRORE_TIPO_DATI);
    }
    while (!testo.empty() && testo.back() == '\0') testo.pop_back();
    return testo;
}

Risultato<std::uint32_t> Chiave::leggi_dword(std::string_view nome) const {
    auto v = leggi(nome);
    if (!v) return std::unexpected(v.error());
    if (v->tipo != Tipo::Dword && v->tipo != Tipo::DwordBigEndian) return errore(comune::ERRORE_TIPO_DATI);
    if (!std::holds_alternative<std::uint32_t>(v->dati)) return errore(ERRORE_ALTRI_DATI);
    return std::get<std::uint32_t>(v->dati);
}

Risultato<void> Chiave::scrivi(std::string_view nome, const Valore& valore) const {
    if (!ha(accesso_, KEY_SET_VALUE)) return errore(comune::ERRORE_ACCESSO_NEGATO);
    return cambia_valori(cartella_, [&](Json& valori) -> Risultato<void> {
        const auto trovato = trova_nome(valori, nome);
        valori[trovato.value_or(std::string(nome))] = a_json(valore);
        return {};
    });
}

Risultato<void> Chiave::cancella_valore(std::string_view nome) const {
    if (!ha(accesso_, KEY_SET_VALUE)) return errore(comune::ERRORE_ACCESSO_NEGATO);
    return cambia_valori(cartella_, [&](Json& valori) -> Risultato<void> {
        const auto trovato = trova_nome(valori, nome);
        if (!trovato) return errore(comune::ERRORE_FILE_NON_TROVATO);
        valori.erase(*trovato);
        return {};
    });
}

Risultato<std::vector<std::string>> Chiave::sottochiavi() const {
    if (!ha(accesso_, KEY_ENUMERATE_SUB_KEYS)) return errore(comune::ERRORE_ACCESSO_NEGATO);
    std::vector<std::string> nomi;
    std::error_code ec;
    for (fs::directory_iterator it(cartella_, ec), fine; !ec && it != fine; it.increment(ec))
        if (it->is_directory(ec)) nomi.push_back(it->path().filename().string());
    if (ec) return errore_fs(ec);
    const auto minuscolo = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return s;
    };
    std::sort(nomi.begin(), nomi.end(), [&](const auto& a, const auto& b) { return minuscolo(a) < minuscolo(b); });
    return nomi;
}

Risultato<std::vector<std::string>> Chiave::nomi_valori() const {
    if (!ha(accesso_, KEY_QUERY_VALUE)) return errore(comune::ERRORE_ACCESSO_NEGATO);
    auto valori = leggi_valori(cartella_);
    if (!valori) return std::unexpected(valori.error());
    std::vector<std::string> nomi;
    for (const auto& [k, _] : valori->items()) nomi.push_back(k);
    return nomi;
}

Risultato<void> cancella_chiave(Radice radice, std::string_view percorso, std::uint32_t) {
    if (componenti(percorso).empty()) return errore(comune::ERRORE_ACCESSO_NEGATO);
    auto cartella = risolvi(radice, percorso, false);
    if (!cartella) return std::unexpected(cartella.error());
    auto blocco = file::blocca(*cartella / FILE_BLOCCO);
    if (!blocco) return std::unexpected(std::move(blocco.error()));
    std::error_code ec;
    for (fs::directory_iterator it(*cartella, ec), fine; !ec && it != fine; it.increment(ec))
        if (it->is_directory(ec)) return errore(comune::ERRORE_ACCESSO_NEGATO);
    if (ec) return errore_fs(ec);
    // Emptying needs the right to remove the key's entries: without it the key stays whole.
    if (::faccessat(AT_FDCWD, cartella->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errore_fs(std::error_code(errno, std::generic_category()));
    // The key leaves in one step, values and all: moved out of the tree first, emptied afterwards.
    // What cannot be emptied (a leftover temporary...) stays in the bin, never in the key, and is said.
    const fs::path cestino = ambiente::radice_registro() / ".cestino";
    if (auto r = file::crea_cartelle(cestino, 0700); !r) return r;
    static std::atomic<unsigned> progressivo{0};
    const fs::path spostata = cestino / fmt::format("{}-{}", ::getpid(), progressivo++);
    if (auto r = file::rinomina(*cartella, spostata); !r) return r;
    fs::remove_all(spostata, ec);
    if (ec)
        return std::unexpected(comune::errore_da_errno(ec.value())
                                   .contesto(fmt::format("la chiave è uscita dal registro, ma {} non si svuota", spostata.string())));
    return {};
}

}  // namespace piattaforma::registro
