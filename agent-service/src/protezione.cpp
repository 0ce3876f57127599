/*
 * Writes and protects the agent's own files. A protected file is replaced by unlinking the old
 * name and creating a new one exclusively, with mode bits and owner taken from the permissions
 * parsed out of its SDDL; it is then written in full and fsynced. The telemetry folder and
 * telemetria.toml get a DACL set and read back, and the report text lists what was read. The
 * policy file gets its own DACL and a readability check. scrivi_telemetria_toml serializes
 * endpoint and token, writes them through scrivi_file_protetto and only then sets the DACL, so the
 * file is protected after its content is in place.
 */
#include <tolva_agent/protezione.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <comune/errore_os.hpp>
#include <piattaforma/sicurezza.hpp>
#include <processi_win/dacl.hpp>

#include <tolva_agent/contesti.hpp>
#include <tolva_agent/percorsi.hpp>

namespace tolva_agent::protezione {

namespace fs = std::filesystem;
using comune::errore_da_errno;

namespace {

// Reads errno at call time by default, so it must run before any other call can change errno. T
// lets the same helper feed a Risultato of any value type, as with std::string in
// proteggi_telemetria.
template <class T = void>
Risultato<T> errno_come_errore(int err = errno) {
    return std::unexpected(errore_da_errno(err));
}

// The mode bits the list stands for, given at creation so the file is never without it.
mode_t modo_per(const piattaforma::sicurezza::Permessi& p) {
    // The owner always gets read and write. For example, altri_leggono alone gives 0600|0044 =
    // 0644, and both flags give 0666.
    mode_t modo = 0600;
    if (p.altri_leggono) modo |= 0044;
    if (p.altri_scrivono) modo |= 0022;
    return modo;
}

// Loops because write may store fewer bytes than asked, and EINTR retries the same remainder.
// fsync runs only after every byte is written, so success means the whole content was handed to
// storage.
Risultato<void> scrivi_e_sincronizza(int fd, std::string_view contenuto, const fs::path& percorso) {
    std::size_t scritti = 0;
    while (scritti < contenuto.size()) {
        const ssize_t n = ::write(fd, contenuto.data() + scritti, contenuto.size() - scritti);
        if (n < 0) {
            if (errno == EINTR) continue;
            return policy::contesto_scrivo(errno_come_errore(), percorso);
        }
        scritti += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return policy::contesto_sincronizzo(errno_come_errore(), percorso);
    return {};
}

bool esiste(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as existing; any
    // reported error makes the answer false.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A failure of imposta_dacl returns before the check. On success, the result is the text that
// verifica_dacl_protetta reads back.
Risultato<std::string> proteggi_e_rileggi(const fs::path& p, std::string_view sddl) {
    auto impostata = processi_win::imposta_dacl(p, sddl);
    if (!impostata) return std::unexpected(impostata.error());
    return processi_win::verifica_dacl_protetta(p);
}

}  // namespace

Risultato<void> scrivi_file_protetto(const fs::path& percorso, std::string_view contenuto) {
    // Mode and owner come from the same SDDL that describes the file elsewhere, so the POSIX bits
    // follow that description.
    auto permessi =
        policy::contesto_sddl(piattaforma::sicurezza::permessi_da_sddl(SDDL_FILE_PROTETTO), SDDL_FILE_PROTETTO);
    if (!permessi) return std::unexpected(permessi.error());

    // The old file is removed rather than rewritten, so its mode, owner or a link at the name
    // never carries over; ENOENT means there was nothing to remove.
    if (::unlink(percorso.c_str()) != 0 && errno != ENOENT)
        return policy::contesto_tolgo(errno_come_errore(), percorso);

    // Only if the name is free: one that came back since the removal is not ours to write into.
    const mode_t modo = modo_per(*permessi);
    // O_NOFOLLOW refuses a link at the name, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(percorso.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, modo);
    if (fd < 0) return policy::contesto_creo_da_zero(errno_come_errore(), percorso);
    Risultato<void> esito;
    // fchmod repeats the mode because open's mode is reduced by the umask. The owner is changed
    // only when it differs from the effective user, and the group stays as is (-1). Either failure
    // is reported as a creation error, and the write is skipped.
    if (::fchmod(fd, modo) != 0 ||
        (::geteuid() != permessi->proprietario && ::fchown(fd, permessi->proprietario, static_cast<gid_t>(-1)) != 0))
        esito = policy::contesto_creo_da_zero(errno_come_errore(), percorso);
    if (esito) esito = scrivi_e_sincronizza(fd, contenuto, percorso);
    ::close(fd);
    return esito;
}

Risultato<std::string> proteggi_telemetria(const fs::path& dati) {
    const fs::path cartella = percorsi::telemetria(dati);
    std::error_code ec;
    fs::create_directories(cartella, ec);
    // The error_code's value is passed on as an errno value.
    if (ec) return policy::contesto_creo(errno_come_errore<std::string>(ec.value()), cartella);

    auto sddl_cartella = proteggi_e_rileggi(cartella, SDDL_CARTELLA_TELEMETRIA);
    if (!sddl_cartella) return sddl_cartella;
    std::string rapporto = fmt::format("cartella {}", *sddl_cartella);

    const fs::path file = percorsi::telemetria_toml(dati);
    // telemetria.toml is protected only if it is present. A missing file is no error; the report
    // then reads just "cartella <sddl>".
    if (esiste(file)) {
        auto sddl_file = proteggi_e_rileggi(file, SDDL_FILE_PROTETTO);
        if (!sddl_file) return sddl_file;
        rapporto += fmt::format(", telemetria.toml {}", *sddl_file);
    }
    return rapporto;
}

Risultato<std::string> policy_leggibile(const fs::path& dati) {
    const fs::path file = percorsi::policy(dati);
    // A missing policy file yields a successful explanatory text, not an error.
    if (!esiste(file)) return fmt::format("{} non c'è", file.string());
    auto impostata = processi_win::imposta_dacl(file, SDDL_POLICY);
    if (!impostata) return std::unexpected(impostata.error());
    return processi_win::verifica_dacl_leggibile(file);
}

Risultato<void> scrivi_telemetria_toml(const fs::path& dati, std::string_view endpoint, std::string_view token) {
    std::error_code ec;
    fs::create_directories(dati, ec);
    if (ec) return policy::contesto_creo(errno_come_errore(ec.value()), dati);

    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    std::string documento;
    try {
        // A table keeps its keys in order: endpoint, then token. Plain quoted strings, one line each.
        const toml::table t{{"endpoint", std::string(endpoint)}, {"token", std::string(token)}};
        std::ostringstream uscita;
        uscita << toml::toml_formatter{t, toml::format_flags::none} << '\n';
        documento = uscita.str();
    } catch (const std::exception& e) {
        // Serialization exceptions from toml++ become a failure carrying the context text.
        return comune::con_contesto(Risultato<void>(comune::fallisce(e.what())), "serializzo telemetria.toml");
    }

    const fs::path file = percorsi::telemetria_toml(dati);
    auto scritto = scrivi_file_protetto(file, documento);
    if (!scritto) return scritto;
    // The read-back text is discarded; only a failure to set or verify the DACL matters here.
    auto riletta = proteggi_e_rileggi(file, SDDL_FILE_PROTETTO);
    if (!riletta) return std::unexpected(riletta.error());
    return {};
}

}  // namespace tolva_agent::protezione
