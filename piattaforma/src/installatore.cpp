/*
 * Keeps a record of installed products in HKLM registry keys through the reg layer, and guards
 * installations with a lock file. registra_prodotto writes a product's uninstall key, holding four
 * text values and a MultiSz list of installed files. It then adds the product code as an empty
 * value under its upgrade code's key. togli_prodotto removes both, and leggi_prodotto,
 * info_prodotto and prodotto_correlato read them back. BloccoInstallazione::prendi takes an
 * open-file write lock on the _MSIExecute file, while apri_mutex_msiexecute only asks whether some
 * open file holds that lock.
 */
#include <piattaforma/installatore.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include <comune/errore_os.hpp>

#include <piattaforma/ambiente.hpp>
#include <piattaforma/registro_win.hpp>

namespace piattaforma::installatore {

namespace fs = std::filesystem;
namespace reg = piattaforma::registro;

namespace {

constexpr std::string_view CHIAVE_CODICI = "SOFTWARE\\Classes\\Installer\\UpgradeCodes";
constexpr std::string_view CHIAVE_PRODOTTI = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Both keys join their root and the code with one backslash. For example, chiave_prodotto("{A}")
// gives CHIAVE_PRODOTTI followed by "\{A}".
std::string chiave_codice(std::string_view codice) { return fmt::format("{}\\{}", CHIAVE_CODICI, codice); }
std::string chiave_prodotto(std::string_view codice) { return fmt::format("{}\\{}", CHIAVE_PRODOTTI, codice); }

// The probe and the holder both build the path here, so they always meet on the same file in the
// platform folder.
fs::path file_mutex() { return ambiente::cartella_piattaforma() / "_MSIExecute"; }

}  // namespace

// Returns the indice-th product code registered under an upgrade code, in sorted name order, so
// that an index picks the same product whatever order the registry lists values in. A missing key
// and an index past the end both give ERROR_NO_MORE_ITEMS, so a caller counting up from 0 stops
// the same way on either. Example: values {B} and {A} give {A} for index 0, {B} for 1, and no more
// items for 2.
Risultato<std::string> prodotto_correlato(std::string_view codice_aggiornamento, std::uint32_t indice) {
    auto chiave = reg::Chiave::apri(reg::Radice::HKLM, chiave_codice(codice_aggiornamento), reg::KEY_READ);
    if (!chiave) {
        if (comune::non_trovato(chiave.error())) return std::unexpected(comune::errore_windows(ERROR_NO_MORE_ITEMS));
        return std::unexpected(std::move(chiave.error()));
    }
    auto nomi = chiave->nomi_valori();
    if (!nomi) return std::unexpected(std::move(nomi.error()));
    std::sort(nomi->begin(), nomi->end());
    if (indice >= nomi->size()) return std::unexpected(comune::errore_windows(ERROR_NO_MORE_ITEMS));
    return (*nomi)[indice];
}

// Reads back what registra_prodotto wrote. A not-found key becomes ERROR_UNKNOWN_PRODUCT, and
// other open errors pass through unchanged. Text values that are absent leave their fields as
// empty strings.
Risultato<Prodotto> leggi_prodotto(std::string_view codice_prodotto) {
    auto chiave = reg::Chiave::apri(reg::Radice::HKLM, chiave_prodotto(codice_prodotto), reg::KEY_READ);
    if (!chiave) {
        if (comune::non_trovato(chiave.error())) return std::unexpected(comune::Errore("prodotto sconosciuto", ERROR_UNKNOWN_PRODUCT));
        return std::unexpected(std::move(chiave.error()));
    }
    // Only a missing value is empty: one that cannot be read (its key's values file a FIFO, too
    // large...) fails the read, or a version that cannot be read would pass for no product at all.
    const auto illeggibile = [&](std::string_view nome, comune::Errore e) {
        // Adds the value name and the product code to the read error, so the caller sees which
        // value of which product failed.
        return std::unexpected(std::move(e).contesto(fmt::format("leggo {} del prodotto {}", nome, codice_prodotto)));
    };
    Prodotto p;
    p.codice = std::string(codice_prodotto);
    // Each pair ties a value name to the Prodotto field it fills. These are the same four names
    // registra_prodotto writes.
    for (const auto& [nome, campo] : {std::pair<std::string_view, std::string*>{"UpgradeCode", &p.codice_aggiornamento},
                                      {"DisplayName", &p.nome},
                                      {"DisplayVersion", &p.versione},
                                      {"Publisher", &p.produttore}}) {
        auto v = chiave->leggi_testo(nome);
        if (v) *campo = std::move(*v);
        else if (!comune::non_trovato(v.error())) return illeggibile(nome, std::move(v.error()));
    }
    // The file list is taken only when the value is MultiSz. A value of another type is passed
    // over, like a missing one, and p.file stays empty.
    if (auto v = chiave->leggi("TolvaFileInstallati"); v && v->tipo == reg::Tipo::MultiSz)
        p.file = std::get<std::vector<std::string>>(v->dati);
    else if (!v && !comune::non_trovato(v.error()))
        return illeggibile("TolvaFileInstallati", std::move(v.error()));
    return p;
}

// Only VersionString, ProductName and Publisher are mapped onto fields; any other name fails with
// ERROR_UNKNOWN_PROPERTY. A failed product read passes its own error through first.
Risultato<std::string> info_prodotto(std::string_view codice_prodotto, std::string_view proprieta) {
    auto p = leggi_prodotto(codice_prodotto);
    if (!p) return std::unexpected(std::move(p.error()));
    if (proprieta == "VersionString") return p->versione;
    if (proprieta == "ProductName") return p->nome;
    if (proprieta == "Publisher") return p->produttore;
    return std::unexpected(comune::Errore("proprieta' sconosciuta", ERROR_UNKNOWN_PROPERTY));
}

// Writes the uninstall key first and the upgrade-code link last, returning at the first failed
// write. A failure midway leaves the values already written in place.
Risultato<void> registra_prodotto(const Prodotto& p) {
    auto chiave = reg::Chiave::crea(reg::Radice::HKLM, chiave_prodotto(p.codice), reg::KEY_ALL_ACCESS);
    if (!chiave) return std::unexpected(std::move(chiave.error()));
    for (const auto& [nome, valore] : {std::pair<const char*, const std::string&>{"UpgradeCode", p.codice_aggiornamento},
                                       {"DisplayName", p.nome},
                                       {"DisplayVersion", p.versione},
                                       {"Publisher", p.produttore}}) {
        if (auto r = chiave->scrivi(nome, reg::Valore::sz(valore)); !r) return r;
    }
    if (auto r = chiave->scrivi("TolvaFileInstallati", reg::Valore{reg::Tipo::MultiSz, p.file}); !r) return r;
    // The product code becomes a value name with empty data under its upgrade code's key.
    // prodotto_correlato lists exactly these names.
    auto codici = reg::Chiave::crea(reg::Radice::HKLM, chiave_codice(p.codice_aggiornamento), reg::KEY_ALL_ACCESS);
    if (!codici) return std::unexpected(std::move(codici.error()));
    return codici->scrivi(p.codice, reg::Valore::sz(""));
}

// Removes the upgrade-code link before the product key. Each step treats not-found as done, so
// removing a product twice, or one only partly registered, still succeeds. If the upgrade-code key
// cannot be opened, that step is passed over and only the product key is deleted.
Risultato<void> togli_prodotto(const Prodotto& p) {
    if (!p.codice_aggiornamento.empty()) {
        if (auto codici = reg::Chiave::apri(reg::Radice::HKLM, chiave_codice(p.codice_aggiornamento), reg::KEY_ALL_ACCESS)) {
            if (auto r = codici->cancella_valore(p.codice); !r && !comune::non_trovato(r.error())) return r;
        }
    }
    auto r = reg::cancella_chiave(reg::Radice::HKLM, chiave_prodotto(p.codice), reg::KEY_ALL_ACCESS);
    if (!r && !comune::non_trovato(r.error())) return r;
    return {};
}

// Uses the ProgramFiles environment variable when ambiente::variabile yields one; otherwise it
// falls back to a Program Files folder inside the platform folder.
fs::path cartella_programmi() {
    if (auto v = ambiente::variabile("ProgramFiles")) return *v;
    return ambiente::cartella_piattaforma() / "Program Files";
}

// Succeeds only when some other open file holds a lock on the file. With no holder it returns
// comune::ERRORE_FILE_NON_TROVATO, and a file that cannot be opened fails with its errno.
Risultato<void> apri_mutex_msiexecute() {
    // As the installer opens it: never waits (a FIFO or a device at the lock's name is no lock, and
    // says so) and never follows a link.
    const int fd = ::open(file_mutex().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(comune::errore_da_errno(errno));
    struct stat st {};
    // The check runs on the opened descriptor rather than on the path, so it applies to the very
    // file that is probed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(comune::Errore(fmt::format("{} non è un file regolare", file_mutex().string()), comune::ERRORE_PARAMETRO));
    }
    // Asks who holds it without taking it: even a short hold here would make an installation
    // that starts meanwhile fail with 1618.
    struct flock prova {};
    prova.l_type = F_WRLCK;
    prova.l_whence = SEEK_SET;
    // F_OFD_GETLK fills prova with a lock that would conflict with a write lock over the whole
    // file (l_start and l_len are zero), or sets l_type to F_UNLCK when none would. errno is saved
    // before close can change it.
    const int r = ::fcntl(fd, F_OFD_GETLK, &prova);
    const int err = errno;
    ::close(fd);
    if (r != 0) return std::unexpected(comune::errore_da_errno(err));
    if (prova.l_type != F_UNLCK) return {};
    return std::unexpected(comune::errore_windows(comune::ERRORE_FILE_NON_TROVATO));
}

// Errors from creating the folder are ignored, because opening the file reports any that matter.
// The lock is an open-file-description lock, so it lasts while the returned object keeps the
// descriptor open. A second taker, in this process or another, gets EAGAIN or EACCES.
Risultato<BloccoInstallazione> BloccoInstallazione::prendi() {
    std::error_code ec;
    fs::create_directories(file_mutex().parent_path(), ec);
    // Opened as the layer's own lock files are: owner-only, never through a link, never a wait, a
    // regular file only. What is in the way is this installation's failure, never another's hold.
    auto d = file::apri_per_bloccare(file_mutex());
    if (!d) return std::unexpected(std::move(d.error()).contesto("prendo il blocco di Windows Installer"));
    // A lock of the open file, which a probe can see without taking.
    struct flock blocco {};
    blocco.l_type = F_WRLCK;
    blocco.l_whence = SEEK_SET;
    if (::fcntl(d->nativo(), F_OFD_SETLK, &blocco) != 0) {
        const int err = errno;
        // These are the two errnos F_OFD_SETLK gives for a lock held elsewhere. Only they become
        // ERROR_INSTALL_ALREADY_RUNNING; any other errno is kept as it is.
        if (err == EAGAIN || err == EACCES)
            return std::unexpected(comune::Errore(
                "E' gia' in corso un'altra installazione. Completare l'installazione in corso prima di procedere con "
                "questa installazione. (os error 1618)",
                ERROR_INSTALL_ALREADY_RUNNING));
        return std::unexpected(comune::errore_da_errno(err).contesto("prendo il blocco di Windows Installer"));
    }
    // The descriptor moves into the result, so the lock is held exactly as long as that object
    // keeps it open.
    return BloccoInstallazione(std::move(*d));
}

}  // namespace piattaforma::installatore
