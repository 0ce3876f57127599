#include <sorveglianza/esiti.hpp>

#include <array>
#include <fstream>

#include <functional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <comune/errore_os.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/sicurezza.hpp>

#include <sorveglianza/giro.hpp>

namespace sorveglia {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;
namespace cmd = aggiornamenti_core::comandi;

namespace {

std::string unisci(const std::vector<std::string>& parti, std::string_view sep) {
    std::string out;
    for (const auto& p : parti) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Read, changed and written under the lock the agent takes too.
void aggiorna_stato(const Percorso& dati, const std::function<void(ac::Stato&)>& cambia, const Registro& registro) {
    if (auto r = ac::aggiorna_stato(dati, cambia, [&](const std::string& riga) { registro.scrivi(riga); }); !r)
        registro.scrivi(fmt::format("ERRORE stato.json non si scrive: {}", r.error().testo()));
}

// Rename, or copy and delete when the rename cannot be done (another volume).
comune::Risultato<void> sposta(const Percorso& da, const Percorso& a) {
    std::error_code ec;
    fs::rename(da, a, ec);
    if (!ec) return {};
    fs::copy_file(da, a, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()).contesto(fmt::format("copio {} in {}", da.string(), a.string())));
    fs::remove(da, ec);
    return {};
}

void togli_marcatori_vecchi(const Percorso& dati, const std::string& a) {
    const Percorso tenere = ac::file_avvio_ok(dati, a);
    std::error_code ec;
    for (fs::directory_iterator it(ac::cartella_aggiornamenti(dati), ec), fine; !ec && it != fine; it.increment(ec)) {
        const Percorso& p = it->path();
        if (p == tenere || !p.filename().string().starts_with("avvio-ok-")) continue;
        std::error_code e;
        fs::remove(p, e);
    }
}

// A package without a recorded digest is trusted only where nobody but SYSTEM and Administrators could have put it.
std::optional<std::string> cartella_non_protetta(const Percorso& msi) {
    const Percorso cartella = msi.parent_path();
    const auto sddl = piattaforma::sicurezza::leggi_sddl(cartella);
    if (!sddl) return fmt::format("la cartella {} non si legge: {}", cartella.string(), sddl.error().testo());
    if (*sddl != SDDL_CARTELLA_PROTETTA) return fmt::format("la cartella {} non e' protetta ({})", cartella.string(), *sddl);
    return std::nullopt;
}

}  // namespace

bool scrivi_ultimo(const Percorso& dati, const Ultimo& ultimo, const Registro& registro) {
    if (auto r = ac::scrivi_ultimo(dati, ultimo); !r) {
        registro.scrivi(fmt::format("ERRORE ultimo.json non si scrive: {}", r.error().testo()));
        return false;
    }
    return true;
}

bool chiudi_pendente(const Percorso& dati, const Ultimo& ultimo, const Registro& registro) {
    if (!scrivi_ultimo(dati, ultimo, registro)) {
        // Without its outcome on disk the agent would never learn how the update ended: the
        // pending record and the task stay, and the next round closes it again.
        registro.scrivi(fmt::format("tengo pendente.json e l'attivita': l'esito {} ({} -> {}) non e' scritto, il prossimo giro riprova",
                                    ultimo.esito, ultimo.da, ultimo.a));
        return false;
    }
    if (auto r = piattaforma::file::togli_file(ac::file_pendente(dati)); !r)
        registro.scrivi(fmt::format("ERRORE pendente.json non si toglie: {}", r.error().testo()));
    return true;
}

std::optional<Ultimo> chiudi_con_esito(const Percorso& dati, const Pendente& pendente, const std::string& esito, const std::string& motivo,
                                       const std::string& quando, std::uint64_t ora_s, const Registro& registro) {
    aggiorna_stato(dati, [&](ac::Stato& stato) { ac::segna_fallita(stato, pendente.a, ora_s, motivo); }, registro);
    const Percorso scaricato = ac::cartella_scaricati(dati) / (pendente.a + ".msi");
    std::error_code ec;
    if (fs::exists(scaricato, ec) && fs::remove(scaricato, ec) && !ec) registro.scrivi(fmt::format("tolto {}", scaricato.string()));
    Ultimo ultimo{esito, pendente.da, pendente.a, quando, motivo};
    if (!chiudi_pendente(dati, ultimo, registro)) return std::nullopt;
    return ultimo;
}

bool togli_attivita(Esecutore& esecutore, const Registro& registro) {
    const auto r = esecutore.esegui_e_aspetta(cmd::percorso_schtasks(), cmd::argomenti_togli_attivita(), LIMITE_TOGLI_ATTIVITA);
    if (!r) {
        registro.scrivi(fmt::format("schtasks /delete non parte ({}); l'attivita' finisce da sola", r.error().testo()));
        return false;
    }
    if (*r == 0) return true;
    registro.scrivi(fmt::format("schtasks /delete ha risposto {} (l'attivita' finisce da sola)",
                                *r ? fmt::format("Some({})", **r) : std::string("None")));
    return false;
}

comune::Risultato<std::string> impronta_file(const Percorso& percorso) {
    // Packages run to hundreds of megabytes and are hashed as they stream, so the layer's whole-file
    // reader does not fit; what is not a regular file is refused first, as that reader does, since
    // opening a FIFO would wait for a writer that never comes.
    if (const auto info = piattaforma::file::guarda_seguendo(percorso); info.tipo != piattaforma::file::Tipo::File) {
        if (info.tipo == piattaforma::file::Tipo::Nessuno)
            return std::unexpected(comune::errore_windows(comune::ERRORE_FILE_NON_TROVATO).contesto(fmt::format("apro {}", percorso.string())));
        return std::unexpected(comune::Errore(fmt::format("{} non e' un file regolare", percorso.string()), comune::ERRORE_PARAMETRO));
    }
    std::ifstream f(percorso, std::ios::binary);
    if (!f) return std::unexpected(comune::errore_da_errno(errno).contesto(fmt::format("apro {}", percorso.string())));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> blocco(65536);
    while (f) {
        f.read(blocco.data(), static_cast<std::streamsize>(blocco.size()));
        if (f.gcount() > 0) EVP_DigestUpdate(ctx.get(), blocco.data(), static_cast<std::size_t>(f.gcount()));
    }
    if (f.bad()) return std::unexpected(comune::Errore(fmt::format("leggo {}: errore di lettura", percorso.string())));
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &n);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

Chiusura procedura_riuscita(const Percorso& dati, const Pendente& p, const std::string& quando, Esecutore& esecutore,
                            const Registro& registro) {
    const Percorso cache = ac::cartella_cache(dati);
    const Percorso destinazione = cache / (p.a + ".msi");
    const auto non_in_cache = [&](const std::string& errore) {
        registro.scrivi(fmt::format("l'MSI della {} non si sposta in cache ({}): l'aggiornamento e' riuscito lo stesso, ma dalla "
                                    "prossima versione non si potra' tornare a questa",
                                    p.a, errore));
    };
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (!fs::exists(p.msi, ec) && fs::exists(destinazione, ec)) {
        // An earlier round cached it and recorded its digest, but could not store the outcome.
        registro.scrivi(fmt::format("l'MSI della {} e' gia' in cache da un giro prima", p.a));
    } else if (ec) {
        non_in_cache(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", cache.string())).testo());
    } else if (auto spostato = sposta(p.msi, destinazione); !spostato) {
        non_in_cache(spostato.error().testo());
    } else {
        const auto impronta = impronta_file(destinazione);
        if (!impronta)
            registro.scrivi(fmt::format("l'impronta dell'MSI della {} non si calcola ({}): il ripristino che tornera' qui non potra' "
                                        "ricontrollarla",
                                        p.a, impronta.error().testo()));
        const auto tolte = ac::pota_cache(cache, {p.a});
        aggiorna_stato(
            dati,
            [&](ac::Stato& stato) {
                if (impronta) stato.impronte[p.a] = *impronta;
                for (const auto& v : tolte) stato.impronte.erase(v);
            },
            registro);
        registro.scrivi(fmt::format("aggiornamento riuscito, l'MSI della {} e' in cache{}", p.a,
                                    tolte.empty() ? std::string() : fmt::format(" (tolte {})", unisci(tolte, ", "))));
    }
    Chiusura c;
    const Ultimo ultimo{"riuscito", p.da, p.a, quando, std::nullopt};
    if (!chiudi_pendente(dati, ultimo, registro)) return Chiusura{std::nullopt, false, false};
    c.ultimo = ultimo;
    togli_marcatori_vecchi(dati, p.a);
    c.attivita_tolta = togli_attivita(esecutore, registro);
    return c;
}

Chiusura procedura_ripristino(const Percorso& dati, const Pendente& p, const Ripristina& v, const std::string& quando,
                              std::uint64_t ora_s, Esecutore& esecutore, const Registro& registro) {
    registro.scrivi(fmt::format("ERRORE {}: rimetto la {} ({})", v.motivo, p.da, testo_causa(v.causa)));
    const auto chiudi = [&](const std::string& esito, const std::string& motivo) {
        Chiusura c;
        c.ultimo = chiudi_con_esito(dati, p, esito, motivo, quando, ora_s, registro);
        if (!c.ultimo) return Chiusura{std::nullopt, false, false};
        c.attivita_tolta = togli_attivita(esecutore, registro);
        return c;
    };

    std::optional<std::string> problema;
    std::error_code ec;
    if (!fs::exists(v.msi_precedente, ec)) {
        problema = fmt::format("l'MSI della {} non c'e' piu' in {}", p.da, v.msi_precedente.string());
    } else {
        auto letto = ac::leggi_stato(dati);
        if (!letto)
            // The fingerprint is then unknown: the package is treated as one nobody recorded.
            registro.scrivi(fmt::format("stato.json non si legge ({}): l'impronta annotata dell'MSI della {} non si confronta",
                                        letto.error().testo(), p.da));
        const ac::Stato stato = letto.value_or(ac::Stato{});
        const auto annotata = stato.impronte.find(p.da);
        if (annotata == stato.impronte.end()) {
            if (const auto aperta = cartella_non_protetta(v.msi_precedente))
                problema = fmt::format("l'MSI della {} in cache non ha un'impronta annotata e {}: non lo installo", p.da, *aperta);
            else
                registro.scrivi(fmt::format(
                    "l'MSI della {} in cache non ha un'impronta annotata (e' stato posato a mano): lo reinstallo lo stesso", p.da));
        } else if (const auto impronta = impronta_file(v.msi_precedente); !impronta) {
            problema = fmt::format("l'impronta di {} non si calcola: {}", v.msi_precedente.string(), impronta.error().testo());
        } else if (*impronta != annotata->second) {
            problema = fmt::format("l'impronta dell'MSI della {} in cache e' {} e ci aspettavamo {}: non lo installo", p.da, *impronta,
                                   annotata->second);
        }
    }
    if (problema) {
        const std::string motivo2 = fmt::format("{}; e {}", v.motivo, *problema);
        registro.scrivi(fmt::format("ERRORE {}", motivo2));
        return chiudi("fallito_senza_ripristino", motivo2);
    }

    const std::string chiave = p.da + "-ripristino";
    ac::ruota_registro_msiexec(dati, chiave);
    const Percorso log = ac::registro_msiexec(dati, chiave);
    const auto r = esecutore.esegui_e_aspetta(cmd::percorso_msiexec(), cmd::argomenti_ripristino(v.msi_precedente, log),
                                              LIMITE_RIPRISTINO);
    if (r && *r && **r == 0) {
        registro.scrivi(fmt::format("ripristino della {} riuscito", p.da));
        return chiudi("ripristinato", fmt::format("{}; rimessa la {}", v.motivo, p.da));
    }
    if (r && *r && **r == 1618) {
        const std::uint64_t passati = ora_s > p.avviato_alle ? ora_s - p.avviato_alle : 0;
        if (passati + MARGINE_ULTIMO_GIRO_S < VITA_ATTIVITA_S) {
            registro.scrivi(fmt::format(
                "il ripristino ha trovato un altro msiexec in corso ({}): non chiudo niente, riprovo al giro dopo", 1618));
            return Chiusura{std::nullopt, false, false};
        }
        // No round may come after this one: the agent must still find an outcome.
        const std::string motivo2 = fmt::format(
            "{}; il ripristino ha trovato un altro msiexec in corso ({}) fino a {} s dall'inizio dell'aggiornamento, e "
            "l'attivita' di sorveglianza sta per finire",
            v.motivo, 1618, passati);
        registro.scrivi(fmt::format("ERRORE {}", motivo2));
        return chiudi("fallito_senza_ripristino", motivo2);
    }
    std::string fallimento;
    if (!r) fallimento = fmt::format("msiexec del ripristino non parte: {}", r.error().testo());
    else if (!*r) fallimento = fmt::format("msiexec del ripristino non e' tornato entro {} s", LIMITE_RIPRISTINO.count());
    else fallimento = fmt::format("msiexec del ripristino e' uscito con {}", **r);
    // Its own failure (a lock it could not take, a package it could not lay down) is told in its
    // log: the outcome names it.
    if (r && *r) {
        if (const auto coda = coda_msiexec(log)) fallimento += fmt::format(". Coda del registro di msiexec: {}", *coda);
    }
    const std::string motivo2 = fmt::format("{}; {}", v.motivo, fallimento);
    registro.scrivi(fmt::format("ERRORE {}", motivo2));
    return chiudi("fallito_senza_ripristino", motivo2);
}

}  // namespace sorveglia
