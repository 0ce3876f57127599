#include <sorveglianza/ambiente.hpp>

#include <fmt/format.h>

#include <piattaforma/installatore.hpp>
#include <piattaforma/servizi.hpp>

namespace sorveglia {

namespace inst = piattaforma::installatore;
namespace srv = piattaforma::servizi;

namespace {

// The system's message for the code followed by " (os error N)", as the layer's errors carry it.
std::string errore_di_sistema(const comune::Errore& e) {
    if (e.causa().find("(os error ") != std::string::npos || !e.codice()) return e.testo();
    return fmt::format("{} (os error {})", e.testo(), *e.codice());
}

}  // namespace

VersioneInstallata AmbienteWindows::versione_installata() {
    // Only the first related product counts. Only the installer's own answers say "no product":
    // a record that cannot be read leaves the version unknown.
    const auto prodotto = inst::prodotto_correlato(UPGRADE_CODE, 0);
    if (!prodotto) {
        if (prodotto.error().codice() == inst::ERROR_NO_MORE_ITEMS) return std::optional<std::string>{};
        return std::unexpected(prodotto.error());
    }
    const auto versione = inst::info_prodotto(*prodotto, "VersionString");
    if (!versione) {
        if (versione.error().codice() == inst::ERROR_UNKNOWN_PRODUCT) return std::optional<std::string>{};
        return std::unexpected(versione.error());
    }
    if (versione->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(*versione);
}

StatoMsi AmbienteWindows::msi_occupato() {
    const auto r = inst::apri_mutex_msiexecute();
    if (r) return StatoMsi::Occupato;
    if (r.error().codice() == comune::ERRORE_FILE_NON_TROVATO) return StatoMsi::Libero;
    return StatoMsi::Sconosciuto;
}

StatoServizio AmbienteWindows::stato_servizio() {
    const auto r = srv::interroga(NOME_SERVIZIO);
    if (!r) {
        return r.error().codice() == srv::ERROR_SERVICE_DOES_NOT_EXIST ? StatoServizio::non_registrato()
                                                                         : StatoServizio::sconosciuto();
    }
    if (r->stato == srv::SERVICE_RUNNING && r->pid != 0) return StatoServizio::in_esecuzione(r->pid);
    return StatoServizio::fermo();
}

comune::Risultato<void> AmbienteWindows::avvia_servizio() {
    const auto r = srv::avvia(NOME_SERVIZIO);
    if (r) return {};
    const auto codice = r.error().codice();
    if (codice == srv::ERROR_SERVICE_ALREADY_RUNNING) return {};
    if (codice == srv::ERROR_SERVICE_DOES_NOT_EXIST)
        return comune::fallisce(fmt::format("{} non si apre per l'avvio: {}", NOME_SERVIZIO, errore_di_sistema(r.error())));
    return comune::fallisce(fmt::format("StartService su {}: {}", NOME_SERVIZIO, errore_di_sistema(r.error())));
}

std::string testo_servizio(const StatoServizio& s) {
    switch (s.tipo) {
        case StatoServizio::Tipo::InEsecuzione: return fmt::format("in esecuzione (PID {})", s.pid);
        case StatoServizio::Tipo::Fermo: return "fermo";
        case StatoServizio::Tipo::NonRegistrato: return "non registrato";
        case StatoServizio::Tipo::Sconosciuto: return "sconosciuto";
    }
    return "sconosciuto";
}

}  // namespace sorveglia
