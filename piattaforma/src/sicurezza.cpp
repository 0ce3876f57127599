/*
 * Translates Windows-style SDDL access strings into a Permessi record and back, and applies them
 * as a POSIX owner and mode. permessi_da_sddl reads the D: list entry by entry, using diritti for
 * the rights field and fiduciario for the trustee field, and keeps only what owner and mode bits
 * can hold. applica_sddl turns that record into owner and mode through a descriptor opened without
 * following links. leggi_sddl goes the other way from the file's stat data, and ammesso decides
 * whether a uid may write under a record, asking sessioni::ha_sessione when writing is limited to
 * interactive users.
 */
#include <piattaforma/sicurezza.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include <comune/errore_os.hpp>

#include <piattaforma/file.hpp>
#include <piattaforma/sessioni.hpp>

namespace piattaforma::sicurezza {

namespace {

// A user's SID is this prefix plus the decimal uid, e.g. uid 1000 gives "S-1-22-1-1000".
constexpr std::string_view PREFISSO_UTENTE = "S-1-22-1-";

enum class Chi { Amministratori, Tutti, Interattivi, Proprietario, Utente, Ignorato };

struct Fiduciario {
    Chi chi;
    uid_t uid = 0;
};

std::optional<Fiduciario> fiduciario(std::string_view t) {
    // SID_SYSTEM is tested here before uid_di_sid, so uid 0's SID counts as an administrator
    // rather than as the one user entry.
    if (t == "SY" || t == "BA" || t == SID_SYSTEM || t == "S-1-5-32-544") return Fiduciario{Chi::Amministratori};
    if (t == "IU" || t == "S-1-5-4") return Fiduciario{Chi::Interattivi};
    if (t == "BU" || t == "AU" || t == "WD" || t == "S-1-1-0" || t == "S-1-5-11" || t == "S-1-5-32-545")
        return Fiduciario{Chi::Tutti};
    if (t == "OW") return Fiduciario{Chi::Proprietario};
    if (t == "CO") return Fiduciario{Chi::Ignorato};
    // Anything unrecognised gives nothing, which permessi_da_sddl turns into a refusal of the
    // whole string.
    if (auto uid = uid_di_sid(t)) return Fiduciario{Chi::Utente, *uid};
    return std::nullopt;
}

struct Diritti {
    bool lettura = false;
    bool scrittura = false;
};

// A hex mask is reduced to two flags by testing three bits each: 0x80000002 gives both, while
// 0x00100000 parses but gives neither.
std::optional<Diritti> diritti(std::string_view t) {
    Diritti d;
    if (t.starts_with("0x") || t.starts_with("0X")) {
        std::uint32_t maschera = 0;
        const auto r = std::from_chars(t.data() + 2, t.data() + t.size(), maschera, 16);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
        d.lettura = maschera & (0x80000000u | 0x10000000u | 0x0001u);
        d.scrittura = maschera & (0x40000000u | 0x10000000u | 0x0002u);
        return d;
    }
    // Otherwise the text is a run of two-letter codes, e.g. "FRFW" gives both flags. SD, WD and WO
    // add nothing, and any unknown pair refuses the whole text.
    if (t.empty() || t.size() % 2) return std::nullopt;
    for (std::size_t i = 0; i < t.size(); i += 2) {
        const auto c = t.substr(i, 2);
        if (c == "FA" || c == "GA" || c == "KA") d.lettura = d.scrittura = true;
        else if (c == "FR" || c == "GR" || c == "KR" || c == "GX" || c == "FX" || c == "KX" || c == "RC") d.lettura = true;
        else if (c == "FW" || c == "GW" || c == "KW") d.scrittura = true;
        else if (c == "SD" || c == "WD" || c == "WO") continue;
        else return std::nullopt;
    }
    return d;
}

// Empty fields are kept, so "A;;FA;;;SY" yields six fields, four of them empty, which the
// six-field check relies on.
std::vector<std::string_view> dividi(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t inizio = 0;
    for (;;) {
        const auto fine = s.find(sep, inizio);
        out.push_back(s.substr(inizio, fine == std::string_view::npos ? std::string_view::npos : fine - inizio));
        if (fine == std::string_view::npos) return out;
        inizio = fine + 1;
    }
}

std::unexpected<comune::Errore> rifiuta(std::string_view sddl, std::string_view perche) {
    return std::unexpected(comune::Errore(fmt::format("l'SDDL \"{}\" non si può esprimere qui: {}", sddl, perche),
                                          comune::ERRORE_PARAMETRO));
}

}  // namespace

std::string sid_di_uid(uid_t uid) { return uid == 0 ? SID_SYSTEM : fmt::format("{}{}", PREFISSO_UTENTE, uid); }

std::optional<uid_t> uid_di_sid(std::string_view sid) {
    if (sid == SID_SYSTEM) return 0;
    if (!sid.starts_with(PREFISSO_UTENTE)) return std::nullopt;
    const auto numero = sid.substr(PREFISSO_UTENTE.size());
    uid_t uid = 0;
    const auto r = std::from_chars(numero.data(), numero.data() + numero.size(), uid);
    if (numero.empty() || r.ec != std::errc() || r.ptr != numero.data() + numero.size()) return std::nullopt;
    return uid;
}

Risultato<Permessi> permessi_da_sddl(std::string_view sddl) {
    Permessi p;
    std::string_view resto = sddl;
    // An owner or group part before the access list is accepted and not used.
    const auto inizio_dacl = resto.find("D:");
    if (inizio_dacl == std::string_view::npos) return rifiuta(sddl, "manca la lista D:");
    resto = resto.substr(inizio_dacl + 2);
    // Flags between "D:" and the first entry: P marks the list protected, AI and AR are skipped.
    while (!resto.empty() && resto.front() != '(') {
        if (resto.starts_with("P")) p.protetta = true, resto.remove_prefix(1);
        else if (resto.starts_with("AI") || resto.starts_with("AR")) resto.remove_prefix(2);
        else return rifiuta(sddl, "segni della lista sconosciuti");
    }
    // The same uid may appear in several entries; a second, different uid is refused because a
    // file has one owner.
    bool utente_visto = false;
    bool tutti_scrivono = false;
    while (!resto.empty()) {
        if (resto.front() != '(') return rifiuta(sddl, "voce senza parentesi");
        const auto chiusa = resto.find(')');
        if (chiusa == std::string_view::npos) return rifiuta(sddl, "voce senza parentesi");
        const auto campi = dividi(resto.substr(1, chiusa - 1), ';');
        resto.remove_prefix(chiusa + 1);
        if (campi.size() != 6) return rifiuta(sddl, "voce con un numero sbagliato di campi");
        if (campi[0] != "A") return rifiuta(sddl, "solo le voci che permettono (A)");
        // OI or CI anywhere in the flags field marks the whole list inheritable.
        if (campi[1].find("OI") != std::string_view::npos || campi[1].find("CI") != std::string_view::npos)
            p.ereditabile = true;
        const auto d = diritti(campi[2]);
        if (!d) return rifiuta(sddl, "diritti sconosciuti");
        const auto f = fiduciario(campi[5]);
        if (!f) return rifiuta(sddl, "fiduciario sconosciuto");
        switch (f->chi) {
            // Root and the owner always pass in ammesso, so these entries add nothing.
            case Chi::Amministratori:
            case Chi::Proprietario:
            case Chi::Ignorato: break;
            case Chi::Tutti:
                tutti_scrivono = tutti_scrivono || d->scrittura;
                // Everyone's rights count as other users' rights too, hence the fall into the
                // interactive case.
                [[fallthrough]];
            case Chi::Interattivi:
                p.altri_leggono = p.altri_leggono || d->lettura;
                p.altri_scrivono = p.altri_scrivono || d->scrittura;
                break;
            case Chi::Utente:
                if (utente_visto && p.proprietario != f->uid) return rifiuta(sddl, "più di un utente");
                utente_visto = true;
                p.proprietario = f->uid;
                break;
        }
    }
    // Writing granted only through interactive entries, e.g. "(A;;FA;;;IU)" alone, sets
    // altri_scrivono and solo_interattivi together.
    p.solo_interattivi = p.altri_scrivono && !tutti_scrivono;
    return p;
}

// SYSTEM and administrators always get full access; an owner entry is added only for a nonzero
// uid, since uid 0 is already SYSTEM. Other users appear as BU with FR, FW or FRFW.
std::string sddl_da_permessi(const Permessi& p, bool cartella) {
    const std::string_view eredita = cartella ? "OICI" : "";
    std::string out = "D:P";
    out += fmt::format("(A;{0};FA;;;SY)(A;{0};FA;;;BA)", eredita);
    if (p.proprietario != 0) out += fmt::format("(A;{};FA;;;{})", eredita, sid_di_uid(p.proprietario));
    if (p.altri_scrivono) out += fmt::format("(A;{};{};;;BU)", eredita, p.altri_leggono ? "FRFW" : "FW");
    else if (p.altri_leggono) out += fmt::format("(A;{};FR;;;BU)", eredita);
    return out;
}

Risultato<void> applica_sddl(const std::filesystem::path& percorso, std::string_view sddl) {
    const auto p = permessi_da_sddl(sddl);
    if (!p) return std::unexpected(p.error());
    // Opened without following a link, then changed through the descriptor: a path swapped after
    // the open changes nothing, and a planted link is refused rather than followed.
    auto d = file::apri_senza_collegamenti(percorso);
    if (!d) return std::unexpected(std::move(d.error()));
    auto info = file::guarda(*d);
    if (!info) return std::unexpected(std::move(info.error()));
    const bool cartella = info->tipo == file::Tipo::Cartella;
    // Folders get the execute bits so they can be entered: a folder others may read and write
    // becomes 0777, a file others may only read becomes 0644.
    unsigned modo = cartella ? 0700 : 0600;
    if (p->altri_leggono) modo |= cartella ? 0055 : 0044;
    if (p->altri_scrivono) modo |= 0022;
    return file::imposta_proprietario_e_modo(*d, p->proprietario, modo);
}

Risultato<std::string> leggi_sddl(const std::filesystem::path& percorso) {
    auto d = file::apri_senza_collegamenti(percorso);
    if (!d) return std::unexpected(std::move(d.error()));
    auto info = file::guarda(*d);
    if (!info) return std::unexpected(std::move(info.error()));
    const bool cartella = info->tipo == file::Tipo::Cartella;
    Permessi p;
    p.proprietario = info->proprietario;
    // Only the "other" bits decide everyone's rights here; group bits are handled apart below.
    p.altri_leggono = info->modo & S_IROTH;
    p.altri_scrivono = info->modo & S_IWOTH;
    p.protetta = true;
    p.ereditabile = cartella;
    std::string out = sddl_da_permessi(p, cartella);
    // The group's members get what the group bits give beyond everyone's rights: one more entry,
    // so that the checks of a protected list see it.
    const bool gruppo_legge = (info->modo & S_IRGRP) && !p.altri_leggono;
    const bool gruppo_scrive = (info->modo & S_IWGRP) && !p.altri_scrivono;
    if (gruppo_legge || gruppo_scrive)
        out += fmt::format("(A;{};{};;;S-1-22-2-{})", cartella ? "OICI" : "", gruppo_legge && gruppo_scrive ? "FA" : gruppo_legge ? "FR" : "FW",
                           info->gruppo);
    return out;
}

// Root and the owner are always admitted; anyone else needs write rights, and if those came only
// from interactive entries, also a logon session.
bool ammesso(const Permessi& p, uid_t uid) {
    if (uid == 0 || uid == p.proprietario) return true;
    if (!p.altri_scrivono) return false;
    return !p.solo_interattivi || sessioni::ha_sessione(uid);
}

}  // namespace piattaforma::sicurezza
