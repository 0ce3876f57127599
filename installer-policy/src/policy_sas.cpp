/*
 * Saves, sets and restores the SoftwareSASGeneration policy value under HKLM through the platform
 * registry layer, always in the 64-bit view. save-and-set reads the current value first and
 * records it as text in the product key, unless saved text is already there; only then does it
 * write 1. restore reads that text back and deletes, rewrites or leaves the policy depending on
 * how it parses. It then tries to delete the product key and says on out why the key stays if it
 * does. A missing key or value counts as absent; any other error is returned with a context naming
 * the key.
 */
#include <tolva_policy/policy_sas.hpp>

#include <charconv>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>

namespace tolva_policy {

namespace reg = piattaforma::registro;
using comune::Errore;
using comune::Risultato;

namespace {

// KEY_WOW64_64KEY makes a 32-bit build open the same keys that a 64-bit build sees.
constexpr std::uint32_t VISTA_64 = reg::KEY_WOW64_64KEY;

// Prefixes the error with a context; the tests show it printed as "context: error text".
std::unexpected<Errore> con(Errore e, std::string contesto) { return std::unexpected(std::move(e).contesto(std::move(contesto))); }

// Not-found is the only error code read as "absent"; any other error, a wrong value type for
// example, is a real failure.
bool manca(const Errore& e) { return e.codice() == comune::ERRORE_FILE_NON_TROVATO; }

// Only used in a message: 3 prints as Some(3), and no value prints as None.
std::string come_option(const std::optional<std::uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// The current policy value, or nothing when the key or the value is absent.
Risultato<std::optional<std::uint32_t>> leggi_policy() {
    const auto chiave = reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_POLICY, reg::KEY_QUERY_VALUE | VISTA_64);
    if (!chiave) {
        if (manca(chiave.error())) return std::optional<std::uint32_t>{};
        return con(chiave.error(), fmt::format("apro HKLM\\{}", CHIAVE_POLICY));
    }
    const auto valore = chiave->leggi_dword(VALORE_POLICY);
    if (!valore) {
        if (manca(valore.error())) return std::optional<std::uint32_t>{};
        return con(valore.error(), fmt::format("leggo HKLM\\{}\\{}", CHIAVE_POLICY, VALORE_POLICY));
    }
    return std::optional<std::uint32_t>{*valore};
}

// Creates the policy key if it is missing, then writes the value as a DWORD.
Risultato<void> scrivi_policy(std::uint32_t valore) {
    const auto chiave = reg::Chiave::crea(reg::Radice::HKLM, CHIAVE_POLICY, reg::KEY_SET_VALUE | VISTA_64);
    if (!chiave) return con(chiave.error(), fmt::format("apro HKLM\\{} in scrittura", CHIAVE_POLICY));
    if (auto r = chiave->scrivi(VALORE_POLICY, reg::Valore::dword(valore)); !r)
        return con(r.error(), fmt::format("scrivo HKLM\\{}\\{}", CHIAVE_POLICY, VALORE_POLICY));
    return {};
}

}  // namespace

// Accepts the marker ASSENTE, or a base-10 number that fits uint32 with an optional leading '+';
// anything else returns with neither field set. Example: "+2" gives 2 and "4294967295" gives
// itself, but "4294967296" overflows and "2x" stops before the end, so both give neither.
Salvato interpreta_salvato(std::string_view testo) {
    if (testo == ASSENTE) return {.assente = true};
    std::string_view cifre = testo.starts_with('+') ? testo.substr(1) : testo;
    std::uint32_t n = 0;
    const auto r = std::from_chars(cifre.data(), cifre.data() + cifre.size(), n, 10);
    // from_chars takes no sign or space itself, so "-1", "+-1", " 2" and "" all fail here.
    if (cifre.empty() || r.ec != std::errc() || r.ptr != cifre.data() + cifre.size()) return {};
    return {.numero = n};
}

// A listing error becomes an empty list, which the caller reports as "no subkeys".
std::vector<std::string> nomi_sottochiavi(const reg::Chiave& chiave) {
    auto nomi = chiave.sottochiavi();
    return nomi ? *nomi : std::vector<std::string>{};
}

Risultato<void> salva_e_imposta(std::ostream& out) {
    // Read first, so an unreadable policy fails before the product key is created and nothing is
    // written at all.
    const auto attuale = leggi_policy();
    if (!attuale) return std::unexpected(attuale.error());

    const auto prodotto =
        reg::Chiave::crea(reg::Radice::HKLM, CHIAVE_PRODOTTO,
                          reg::READ_CONTROL | reg::KEY_QUERY_VALUE | reg::KEY_SET_VALUE | reg::KEY_CREATE_SUB_KEY | VISTA_64);
    if (!prodotto) return con(prodotto.error(), fmt::format("creo HKLM\\{}", CHIAVE_PRODOTTO));

    const auto salvato = prodotto->leggi_testo(VALORE_SALVATO);
    if (salvato) {
        // A second install must not save our own 1 over the machine's earlier value.
        out << "tolva-policy: "
            << fmt::format("in HKLM\\{} c'è già {} = \"{}\": lo lascio com'è. Un'installazione precedente è passata di "
                           "qui, e adesso {} vale {}, cioè quello che ci abbiamo messo noi: sovrascrivere vorrebbe dire "
                           "salvare il nostro valore al posto di quello della macchina, e perderlo per sempre",
                           CHIAVE_PRODOTTO, VALORE_SALVATO, *salvato, VALORE_POLICY, come_option(*attuale))
            << "\n";
    } else if (manca(salvato.error())) {
        // Stored as a string rather than a DWORD, so that the absent case has a text of its own.
        const std::string testo = *attuale ? std::to_string(**attuale) : ASSENTE;
        if (auto r = prodotto->scrivi(VALORE_SALVATO, reg::Valore::sz(testo)); !r)
            return con(r.error(), fmt::format("scrivo HKLM\\{}\\{}", CHIAVE_PRODOTTO, VALORE_SALVATO));
        out << fmt::format("tolva-policy: {} valeva \"{}\", messo da parte\n", VALORE_POLICY, testo);
    } else {
        // Any other error reading the saved value aborts before the policy is touched.
        return con(salvato.error(), fmt::format("leggo HKLM\\{}\\{}", CHIAVE_PRODOTTO, VALORE_SALVATO));
    }

    // Reached on both save paths, so a repeated install still leaves the policy at 1.
    if (auto r = scrivi_policy(1); !r) return r;
    out << fmt::format("tolva-policy: {} ora vale {}: un servizio può mandare Ctrl+Alt+Canc\n", VALORE_POLICY, 1);
    return {};
}

Risultato<void> ripristina(std::ostream& out) {
    auto prodotto =
        reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_PRODOTTO, reg::KEY_QUERY_VALUE | reg::KEY_ENUMERATE_SUB_KEYS | VISTA_64);
    // A missing product key is no error; it leads to the "never ran" message below.
    if (!prodotto && !manca(prodotto.error()))
        return con(prodotto.error(), fmt::format("apro HKLM\\{}", CHIAVE_PRODOTTO));

    std::optional<Risultato<std::string>> salvato;
    if (prodotto) salvato = prodotto->leggi_testo(VALORE_SALVATO);

    // Only not-found means save-and-set never ran; other read errors fall to the next branch and
    // fail with nothing changed.
    if (!prodotto || (salvato && !*salvato && manca(salvato->error()))) {
        out << "tolva-policy: "
            << fmt::format("in HKLM\\{} non c'è {}: save-and-set non è mai girato su questa macchina, quindi {} non "
                           "l'abbiamo messo noi e non lo tocchiamo",
                           CHIAVE_PRODOTTO, VALORE_SALVATO, VALORE_POLICY)
            << "\n";
    } else if (!*salvato) {
        return con(salvato->error(), fmt::format("leggo HKLM\\{}\\{}", CHIAVE_PRODOTTO, VALORE_SALVATO));
    } else {
        // Trimmed before parsing, so "  2 " restores 2; the match with ASSENTE is case-sensitive,
        // so "Assente" is not recognised.
        const std::string testo(comune::utf8::taglia_spazi(**salvato));
        const Salvato s = interpreta_salvato(testo);
        if (s.assente) {
            // Opened rather than created, so a missing policy key returns the open error.
            const auto chiave = reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_POLICY, reg::KEY_SET_VALUE | VISTA_64);
            if (!chiave) return con(chiave.error(), fmt::format("apro HKLM\\{} in scrittura", CHIAVE_POLICY));
            const auto r = chiave->cancella_valore(VALORE_POLICY);
            if (r) out << fmt::format("tolva-policy: {} cancellato, com'era prima dell'installazione\n", VALORE_POLICY);
            else if (manca(r.error())) out << fmt::format("tolva-policy: {} già assente, niente da cancellare\n", VALORE_POLICY);
            else return con(r.error(), fmt::format("cancello HKLM\\{}\\{}", CHIAVE_POLICY, VALORE_POLICY));
        } else if (s.numero) {
            if (auto r = scrivi_policy(*s.numero); !r) return r;
            out << fmt::format("tolva-policy: {} rimesso a {}, com'era prima dell'installazione\n", VALORE_POLICY, *s.numero);
        } else {
            // On a security policy we do not guess.
            out << "tolva-policy: "
                << fmt::format("{} vale \"{}\", che non è né un numero né \"{}\": non so cosa rimettere, e su una policy "
                               "di sicurezza non si indovina. {} resta com'è",
                               VALORE_SALVATO, testo, ASSENTE, VALORE_POLICY)
                << "\n";
        }
    }

    // Every branch that did not return gets here, and then the key is deleted, even when the saved
    // text was missing or did not parse.
    if (!prodotto) return {};
    const auto tolta = reg::cancella_chiave(reg::Radice::HKLM, CHIAVE_PRODOTTO, VISTA_64);
    if (tolta) {
        out << fmt::format("tolva-policy: HKLM\\{} tolta\n", CHIAVE_PRODOTTO);
        return {};
    }
    // Out of the tree but not emptied: the key is gone for every reader, its files are not.
    if (const auto ancora = reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_PRODOTTO, reg::KEY_QUERY_VALUE | VISTA_64);
        !ancora && manca(ancora.error())) {
        out << fmt::format("tolva-policy: HKLM\\{} tolta dal registro, ma non del tutto dal disco ({})\n", CHIAVE_PRODOTTO,
                           tolta.error().testo());
        return {};
    }
    // When a failed delete leaves the key openable, the subkeys listed through the handle opened
    // at the start explain why; either way the result is success.
    const auto nomi = nomi_sottochiavi(*prodotto);
    if (!nomi.empty()) {
        out << "tolva-policy: "
            << fmt::format("HKLM\\{} resta perché ha ancora sottochiavi ({}): sono di qualcun altro (l'arruolamento del "
                           "servizio), e non le porto via alla cieca",
                           CHIAVE_PRODOTTO, fmt::join(nomi, ", "))
            << "\n";
    } else {
        out << "tolva-policy: "
            << fmt::format("HKLM\\{} resta ({}): non ha sottochiavi, quindi qui l'errore è davvero un errore; la chiave "
                           "non la porto via alla cieca",
                           CHIAVE_PRODOTTO, tolta.error().testo())
            << "\n";
    }
    return {};
}

}  // namespace tolva_policy
