#include <sorveglianza/decisione.hpp>

#include <vector>

#include <fmt/format.h>

namespace sorveglia {

namespace {

std::uint64_t differenza(std::uint64_t ora, std::uint64_t prima) { return ora > prima ? ora - prima : 0; }

std::string unisci(const std::vector<std::string>& parti, std::string_view sep) {
    std::string out;
    for (const auto& p : parti) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

std::string virgolettato(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

template <class T, class F>
std::string opzionale(const std::optional<T>& v, F come) {
    return v ? fmt::format("Some({})", come(*v)) : std::string("None");
}

const char* nome_causa(Causa c) { return c == Causa::FinestraScaduta ? "FinestraScaduta" : "ProdottoSparito"; }

}  // namespace

const char* testo_causa(Causa c) {
    return c == Causa::FinestraScaduta ? "la versione nuova e' installata ma non sta in piedi"
                                       : "msiexec non ha lasciato nessun prodotto installato";
}

Verdetto decidi_ripristino(const Pendente& pendente, std::string motivo, Causa causa) {
    if (pendente.msi_precedente) return Ripristina{*pendente.msi_precedente, std::move(motivo), causa};
    return SenzaRipristino{fmt::format("{}, e in cache non c'era l'MSI della {}", motivo, pendente.da), causa};
}

Verdetto decidi(const Osservazione& o) {
    if (!o.pendente) return NientePendente{};
    const Pendente& p = *o.pendente;
    using Tipo = StatoServizio::Tipo;

    // A version that cannot be read is neither the new one nor "no product": no verdict rests on it.
    if (!o.installata) return VersioneIgnota{differenza(o.ora_s, p.avviato_alle), o.installata.error().testo()};
    const std::optional<std::string>& installata = *o.installata;

    if (installata && *installata == p.a) {
        const std::uint64_t da = p.vista_a_alle.value_or(o.ora_s);
        const std::uint64_t e = differenza(o.ora_s, da);
        if (e <= FINESTRA_AVVIO_S) {
            std::optional<std::uint32_t> pid;
            if (o.servizio.tipo == Tipo::InEsecuzione) pid = o.servizio.pid;
            return Attesa{da, e, pid};
        }
        std::vector<std::string> problemi;
        if (!o.avvio_ok) problemi.push_back(fmt::format("la {} non ha scritto avvio-ok", p.a));
        switch (o.servizio.tipo) {
            case Tipo::Fermo: problemi.emplace_back("il servizio non e' in esecuzione"); break;
            case Tipo::NonRegistrato: problemi.emplace_back("il servizio non e' registrato"); break;
            case Tipo::Sconosciuto: problemi.emplace_back("il gestore servizi non ha detto com'e' il servizio"); break;
            case Tipo::InEsecuzione:
                if (!p.pid_visto)
                    problemi.push_back(fmt::format("il servizio gira adesso (PID {}) ma non girava al giro prima", o.servizio.pid));
                else if (*p.pid_visto != o.servizio.pid)
                    problemi.push_back(fmt::format("il servizio e' ripartito nel frattempo (PID {} al giro prima, {} adesso)",
                                                   *p.pid_visto, o.servizio.pid));
                break;
        }
        if (problemi.empty()) return Riuscito{};
        return decidi_ripristino(p, fmt::format("{} (finestra di {} s chiusa)", unisci(problemi, "; "), FINESTRA_AVVIO_S),
                                 Causa::FinestraScaduta);
    }

    const std::uint64_t b = differenza(o.ora_s, p.avviato_alle);
    const bool aperta = o.msiexec == StatoMsi::Libero ? b < FINESTRA_MSI_LIBERO_S : b <= FINESTRA_MSI_S;
    if (aperta) return Installazione{b, installata};
    if (!installata)
        return decidi_ripristino(
            p,
            fmt::format("msiexec ha tolto la {} e non ha lasciato la {}: su questa macchina non risulta installato nessun prodotto",
                        p.da, p.a),
            Causa::ProdottoSparito);
    const bool fermo = o.servizio.tipo == Tipo::Fermo;
    if (o.msiexec == StatoMsi::Libero && !o.registro_msiexec) return NonPartito{b, installata, fermo};
    return NonAvvenuto{b, installata, fermo};
}

std::string forma_debug(const Verdetto& v) {
    const auto testo = [](const std::string& s) { return virgolettato(s); };
    const auto numero = [](auto n) { return fmt::format("{}", n); };
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, NientePendente>) return "NientePendente";
            else if constexpr (std::is_same_v<T, PendenteIlleggibile>) return fmt::format("PendenteIlleggibile {{ causa: {} }}", virgolettato(x.causa));
            else if constexpr (std::is_same_v<T, Riuscito>) return "Riuscito";
            else if constexpr (std::is_same_v<T, Installazione>)
                return fmt::format("Installazione {{ da_quanto_s: {}, installata: {} }}", x.da_quanto_s, opzionale(x.installata, testo));
            else if constexpr (std::is_same_v<T, NonAvvenuto>)
                return fmt::format("NonAvvenuto {{ da_quanto_s: {}, installata: {}, avvia_servizio: {} }}", x.da_quanto_s,
                                   opzionale(x.installata, testo), x.avvia_servizio);
            else if constexpr (std::is_same_v<T, NonPartito>)
                return fmt::format("NonPartito {{ da_quanto_s: {}, installata: {}, avvia_servizio: {} }}", x.da_quanto_s,
                                   opzionale(x.installata, testo), x.avvia_servizio);
            else if constexpr (std::is_same_v<T, VersioneIgnota>)
                return fmt::format("VersioneIgnota {{ da_quanto_s: {}, errore: {} }}", x.da_quanto_s, virgolettato(x.errore));
            else if constexpr (std::is_same_v<T, Attesa>)
                return fmt::format("Attesa {{ vista_a_alle: {}, da_quanto_s: {}, pid: {} }}", x.vista_a_alle, x.da_quanto_s,
                                   opzionale(x.pid, numero));
            else if constexpr (std::is_same_v<T, Ripristina>)
                return fmt::format("Ripristina {{ msi_precedente: {}, motivo: {}, causa: {} }}", virgolettato(x.msi_precedente.string()),
                                   virgolettato(x.motivo), nome_causa(x.causa));
            else
                return fmt::format("SenzaRipristino {{ motivo: {}, causa: {} }}", virgolettato(x.motivo), nome_causa(x.causa));
        },
        v);
}

}  // namespace sorveglia
