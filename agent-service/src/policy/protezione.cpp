/*
 * Creates and locks down the agent's own files in the data folder: a protected file with
 * restricted access, the telemetry folder and its telemetria.toml, and the policy file.
 * scrivi_file_protetto deletes any existing entry, creates a new file only if the name is free,
 * sets owner and mode from the permissions read out of SDDL_FILE_PROTETTO, then writes, syncs and
 * closes it. The other entry points apply an SDDL to a path and return the ACL as read back from
 * disk, so callers get a report of what is actually in place. scrivi_telemetria_toml serialises
 * endpoint and token, writes them through scrivi_file_protetto and then reapplies and rereads the
 * same ACL.
 */
#include <tolva_agent/policy/protezione.hpp>

#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <comune/errore_os.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/sicurezza.hpp>
#include <processi_win/dacl.hpp>

#include <tolva_agent/policy/contesti.hpp>
#include <tolva_agent/policy/percorsi.hpp>

namespace tolva_agent::protezione {

namespace fs = std::filesystem;

namespace {

namespace file = piattaforma::file;

// Wraps an error in the unexpected branch of Risultato<T>; T defaults to void so plain write steps
// can use it without a type argument.
template <class T = void>
Risultato<T> errore_di(comune::Errore e) {
    return std::unexpected(std::move(e));
}

// The mode bits the list stands for, given at creation so the file is never without it.
unsigned modo_per(const piattaforma::sicurezza::Permessi& p) {
    // Worked values: altri_leggono alone gives 0600 | 0044 = 0644; both flags give 0666; neither
    // leaves 0600.
    unsigned modo = 0600;
    if (p.altri_leggono) modo |= 0044;
    if (p.altri_scrivono) modo |= 0022;
    return modo;
}

// Any kind of entry counts, not only a regular file.
bool esiste(const fs::path& p) { return file::guarda(p).tipo != file::Tipo::Nessuno; }

// A failure in either step is returned unchanged; on success the caller gets the ACL as verified
// after writing, not the requested SDDL.
Risultato<std::string> proteggi_e_rileggi(const fs::path& p, std::string_view sddl) {
    auto impostata = processi_win::imposta_dacl(p, sddl);
    if (!impostata) return std::unexpected(impostata.error());
    return processi_win::verifica_dacl_protetta(p);
}

}  // namespace

Risultato<void> scrivi_file_protetto(const fs::path& percorso, std::string_view contenuto) {
    // Owner and read/write flags come from the same SDDL that protects the file, so the mode bits
    // agree with the ACL.
    auto permessi =
        policy::contesto_sddl(piattaforma::sicurezza::permessi_da_sddl(SDDL_FILE_PROTETTO), SDDL_FILE_PROTETTO);
    if (!permessi) return std::unexpected(permessi.error());

    // Removing first is what lets crea_nuovo insist on a free name below.
    if (auto tolto = file::togli_file(percorso); !tolto) return policy::contesto_tolgo(std::move(tolto), percorso);

    // Only if the name is free: one that came back since the removal is not ours to write into.
    const unsigned modo = modo_per(*permessi);
    auto d = file::crea_nuovo(percorso, modo);
    if (!d) return policy::contesto_creo_da_zero(errore_di(std::move(d.error())), percorso);
    // Owner and mode are set on the open descriptor, so they apply to the file just created and
    // not to whatever the name points to later.
    if (auto r = file::imposta_proprietario_e_modo(*d, permessi->proprietario, modo); !r)
        return policy::contesto_creo_da_zero(std::move(r), percorso);
    if (auto r = file::scrivi_tutto(*d, contenuto); !r) return policy::contesto_scrivo(std::move(r), percorso);
    // Synced before close, so success is reported only once the content is on disk.
    if (auto r = file::sincronizza(*d); !r) return policy::contesto_sincronizzo(std::move(r), percorso);
    if (auto r = d->chiudi(); !r) return policy::contesto_scrivo(std::move(r), percorso);
    return {};
}

Risultato<std::string> proteggi_telemetria(const fs::path& dati) {
    const fs::path cartella = percorsi::telemetria(dati);
    // A link in place of the folder is refused here, never followed.
    if (auto creata = file::crea_cartelle(cartella, 0700); !creata)
        return policy::contesto_creo(errore_di<std::string>(std::move(creata.error())), cartella);

    // The first failure is returned as is; no partial report comes back.
    auto sddl_cartella = proteggi_e_rileggi(cartella, SDDL_CARTELLA_TELEMETRIA);
    if (!sddl_cartella) return sddl_cartella;
    std::string rapporto = fmt::format("cartella {}", *sddl_cartella);

    const fs::path file = percorsi::telemetria_toml(dati);
    // A missing telemetria.toml is not an error; the report then names only the folder.
    if (esiste(file)) {
        auto sddl_file = proteggi_e_rileggi(file, SDDL_FILE_PROTETTO);
        if (!sddl_file) return sddl_file;
        rapporto += fmt::format(", telemetria.toml {}", *sddl_file);
    }
    return rapporto;
}

Risultato<std::string> policy_leggibile(const fs::path& dati) {
    const fs::path file = percorsi::policy(dati);
    // A missing policy file is a success carrying a message, not an error.
    if (!esiste(file)) return fmt::format("{} non c'è", file.string());
    auto impostata = processi_win::imposta_dacl(file, SDDL_POLICY);
    if (!impostata) return std::unexpected(impostata.error());
    return processi_win::verifica_dacl_leggibile(file);
}

Risultato<void> scrivi_telemetria_toml(const fs::path& dati, std::string_view endpoint, std::string_view token) {
    // The data folder is created with 0755, unlike the 0700 telemetry folder.
    if (auto creata = file::crea_cartelle(dati, 0755); !creata) return policy::contesto_creo(std::move(creata), dati);

    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    std::string documento;
    try {
        // A table keeps its keys in order: endpoint, then token. Plain quoted strings, one line each.
        const toml::table t{{"endpoint", std::string(endpoint)}, {"token", std::string(token)}};
        std::ostringstream uscita;
        // The trailing newline makes the file end with a line break.
        uscita << toml::toml_formatter{t, toml::format_flags::none} << '\n';
        documento = uscita.str();
    } catch (const std::exception& e) {
        // Any exception from building or formatting the table becomes an error with context, and
        // nothing is written.
        return comune::con_contesto(Risultato<void>(comune::fallisce(e.what())), "serializzo telemetria.toml");
    }

    const fs::path file = percorsi::telemetria_toml(dati);
    auto scritto = scrivi_file_protetto(file, documento);
    if (!scritto) return scritto;
    // The file is already on disk here; a failure to reapply or reread the ACL still fails the
    // whole call.
    auto riletta = proteggi_e_rileggi(file, SDDL_FILE_PROTETTO);
    if (!riletta) return std::unexpected(riletta.error());
    return {};
}

}  // namespace tolva_agent::protezione
