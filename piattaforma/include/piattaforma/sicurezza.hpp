#pragma once
// Security identifiers and SDDL access lists, expressed as owner and mode bits.
//   SIDs: LocalSystem = uid 0 = "S-1-5-18"; any other user = "S-1-22-1-<uid>".
//   Trustees: SY, BA -> root; BU, IU, AU, WD -> everyone; OW -> the owner; a user SID -> that user.
//   IU ("interactive users") is everyone in mode bits, and where a peer is checked at connection
//   (pipes) only users holding a login session on this machine (service accounts stay out).
// Reading an access list back gives the SDDL text the owner and mode stand for, so the callers'
// checks run on the same texts as on Windows.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace piattaforma::sicurezza {

using comune::Risultato;

inline constexpr const char* SID_SYSTEM = "S-1-5-18";

std::string sid_di_uid(uid_t uid);
std::optional<uid_t> uid_di_sid(std::string_view sid);

// What an access list allows, in the terms this system can enforce.
struct Permessi {
    uid_t proprietario = 0;      // the one user (root for SYSTEM/Administrators) with full rights
    bool altri_leggono = false;  // everyone may read (and enter, for folders)
    bool altri_scrivono = false; // everyone may write (pipes: connect)
    bool protetta = false;       // "D:P": no inheritance from the parent
    bool ereditabile = false;    // OICI on the entries (folders)
    // Everyone's write right comes only from IU: a peer beyond root and the owner must hold a login session.
    bool solo_interattivi = false;
};

// Parses an SDDL text; one that cannot be expressed here is refused with an Italian reason.
Risultato<Permessi> permessi_da_sddl(std::string_view sddl);
// The SDDL text that owner and mode stand for.
std::string sddl_da_permessi(const Permessi& p, bool cartella);

// Applies the access list to a file or folder (owner and mode); the error carries code 5 when not allowed.
Risultato<void> applica_sddl(const std::filesystem::path& percorso, std::string_view sddl);
// Reads the access list of a file or folder back as SDDL.
Risultato<std::string> leggi_sddl(const std::filesystem::path& percorso);

// Whether a peer with this uid may use an object guarded by these permissions (root always may;
// through IU only a user holding a login session).
bool ammesso(const Permessi& p, uid_t uid);

}  // namespace piattaforma::sicurezza
