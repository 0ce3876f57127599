/*
 * Parses the command line and dispatches it. Argument counts are checked first; then the command
 * name picks pulisci_dati, the help text, salva_e_imposta or ripristina. A usage error prints the
 * reason and the usage text to err and gives exit code 2. A command that returns an error prints
 * it after the tool prefix and gives 1, and success gives 0.
 */
#include <tolva_policy/comandi.hpp>

#include <ostream>

#include <tolva_policy/policy_sas.hpp>
#include <tolva_policy/pulizia.hpp>

namespace tolva_policy {

// Has no final newline, so each place that prints it adds one.
const char* const TESTO_USO =
    "tolva-policy: la policy di Ctrl+Alt+Canc (SoftwareSASGeneration), salvata e rimessa,\n"
    "e la pulizia della cartella dati alla disinstallazione.\n"
    "\n"
    "    tolva-policy save-and-set          mette da parte il valore di adesso e lo porta a 1\n"
    "    tolva-policy restore               rimette quello di prima e toglie HKLM\\SOFTWARE\\Tolva Darevuv\n"
    "    tolva-policy pulisci-dati \"<dir>\"   toglie <dir>\\aggiornamenti e i file che ha scritto\n"
    "                                    il servizio; log\\ e telemetria\\ restano\n"
    "\n"
    "Lo chiama l'MSI di Tolva Darevuv come azione differita. Vuole i diritti di\n"
    "amministratore: senza, la scrittura in HKLM fallisce con \"accesso negato\".";

namespace {

int rifiuta(std::ostream& err, const std::string& riga) {
    err << riga << "\n\n" << TESTO_USO << "\n";
    return 2;
}

int esito(const comune::Risultato<void>& r, std::ostream& err) {
    if (r) return 0;
    err << "tolva-policy: " << r.error().testo() << "\n";
    return 1;
}

}  // namespace

int main(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
    if (a.size() >= 3) return rifiuta(err, "tolva-policy: un comando alla volta.");
    // Checked before the empty case, so both "-h x" and "save-and-set x" are refused here; command
    // names are compared case-sensitively.
    if (a.size() == 2 && a[0] != "pulisci-dati") return rifiuta(err, "tolva-policy: solo pulisci-dati vuole un argomento.");
    if (a.empty()) return rifiuta(err, "tolva-policy: manca il comando.");

    const std::string& comando = a[0];
    // With no argument it passes an empty string, which pulisci_dati refuses, so this gives exit
    // code 1, not 2.
    if (comando == "pulisci-dati") return esito(pulisci_dati(a.size() == 2 ? a[1] : std::string(), out), err);
    if (a.size() == 1 && (comando == "-h" || comando == "help" || comando == "--help")) {
        out << TESTO_USO << "\n";
        return 0;
    }
    if (comando == "save-and-set") return esito(salva_e_imposta(out), err);
    if (comando == "restore") return esito(ripristina(out), err);
    return rifiuta(err, "tolva-policy: non conosco il comando \"" + comando + "\".");
}

}  // namespace tolva_policy
