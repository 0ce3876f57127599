/*
 * Puts and reads access lists on paths through piattaforma::sicurezza, giving its errors
 * Windows-named messages, and checks a list read back against two expected shapes by plain text
 * search. imposta_dacl parses the SDDL before applying it, so a form the layer cannot express
 * fails without touching the path. Both checks first call rileggi_dacl, then look for the
 * protected flag, count the entries and search for trustee suffixes.
 */
#include <processi_win/dacl.hpp>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/sicurezza.hpp>

namespace processi_win {

namespace {

using comune::fallisce;
using comune::Risultato;

// Counts occurrences that do not overlap, resuming after each match: "(A;;x)(A;;y)" holds "(A;"
// twice.
std::size_t occorrenze(std::string_view s, std::string_view cosa) {
    std::size_t n = 0;
    for (auto pos = s.find(cosa); pos != std::string_view::npos; pos = s.find(cosa, pos + cosa.size())) ++n;
    return n;
}

// Entries of either kind: a deny entry counts like an allow entry.
std::size_t voci(std::string_view sddl) { return occorrenze(sddl, "(A;") + occorrenze(sddl, "(D;"); }

// Plain substring test, used for the flags, trustees and whole entries.
bool contiene(std::string_view s, std::string_view cosa) { return s.find(cosa) != std::string_view::npos; }

}  // namespace

Risultato<void> imposta_dacl(const std::filesystem::path& percorso, std::string_view sddl) {
    // A well-formed descriptor of owner, group or audit list only: valid, but nothing to put.
    const bool altre_parti = sddl.starts_with("O:") || sddl.starts_with("G:") || sddl.starts_with("S:");
    // "O:BA" alone, with no "D:", fails here with this message rather than the parser's.
    if (altre_parti && !contiene(sddl, "D:")) return fallisce(fmt::format("la SDDL {} non contiene una DACL", sddl));
    // Parsing comes first, so an unsupported list is refused before anything is written.
    auto permessi = piattaforma::sicurezza::permessi_da_sddl(sddl);
    if (!permessi) return std::unexpected(std::move(permessi.error()).contesto(fmt::format("SDDL non valida: {}", sddl)));
    auto applicata = piattaforma::sicurezza::applica_sddl(percorso, sddl);
    if (!applicata) {
        const auto& e = applicata.error();
        // An error with no OS code keeps its own text plus context. One with a code gets a message
        // that names the code and who holds WRITE_DAC, and the code goes with it.
        if (!e.codice())
            return std::unexpected(
                std::move(applicata.error()).contesto(fmt::format("SetNamedSecurityInfoW su {}", percorso.string())));
        return fallisce(fmt::format("SetNamedSecurityInfoW su {}: errore {} di Windows. Serve WRITE_DAC su quel percorso: lo "
                                    "hanno SYSTEM, gli amministratori e il proprietario",
                                    percorso.string(), *e.codice()),
                        e.codice());
    }
    return {};
}

Risultato<std::string> rileggi_dacl(const std::filesystem::path& percorso) {
    auto sddl = piattaforma::sicurezza::leggi_sddl(percorso);
    if (!sddl) {
        const auto& e = sddl.error();
        // As in imposta_dacl: the code, when there is one, decides which message is built.
        if (!e.codice())
            return std::unexpected(
                std::move(sddl.error()).contesto(fmt::format("GetNamedSecurityInfoW su {}", percorso.string())));
        return fallisce(fmt::format("GetNamedSecurityInfoW su {}: errore {} di Windows", percorso.string(), *e.codice()),
                        e.codice());
    }
    return sddl;
}

Risultato<std::string> verifica_dacl_protetta(const std::filesystem::path& percorso) {
    auto letta = rileggi_dacl(percorso);
    if (!letta) return letta;
    const std::string& s = *letta;
    const std::string p = percorso.string();
    // "D:P" marks a protected list, which does not inherit entries from the parent.
    if (!contiene(s, "D:P")) return fallisce(fmt::format("la DACL di {} non è protetta: {}", p, s));
    // "D:P(A;;FA;;;SY)(A;;FA;;;BA)" passes. Adding "(A;;FR;;;BU)" makes three entries and fails.
    if (voci(s) != 2 || !contiene(s, ";;;SY)") || !contiene(s, ";;;BA)"))
        return fallisce(fmt::format("la DACL di {}: non ha le due sole ACE attese (SYSTEM e Administrators): {}", p, s));
    return letta;
}

Risultato<std::string> verifica_dacl_leggibile(const std::filesystem::path& percorso) {
    auto letta = rileggi_dacl(percorso);
    if (!letta) return letta;
    const std::string& s = *letta;
    const std::string p = percorso.string();
    if (!contiene(s, "D:P")) return fallisce(fmt::format("la DACL di {} non è protetta: {}", p, s));
    // A deny entry counts toward the three, so a deny entry in place of the BU entry still fails.
    if (voci(s) != 3 || !contiene(s, ";;;SY)") || !contiene(s, ";;;BA)"))
        return fallisce(fmt::format("la DACL di {} non ha le tre ACE attese (SYSTEM, Administrators, Users): {}", p, s));
    // The BU entry must grant exactly FR with no inheritance flags.
    if (!contiene(s, "(A;;FR;;;BU)"))
        return fallisce(fmt::format("la DACL di {} non lascia la sola lettura a chi usa il computer: {}", p, s));
    // A list that also names everyone (WD) is refused.
    if (contiene(s, ";;;WD)"))
        return fallisce(fmt::format("la DACL di {} apre la policy a tutti, non solo a chi usa il computer: {}", p, s));
    return letta;
}

}  // namespace processi_win
