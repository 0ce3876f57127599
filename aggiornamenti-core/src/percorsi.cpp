/*
 * Derives every file and folder of the updater from the agent's data folder, all under its
 * "aggiornamenti" subfolder. Files tied to one version carry the version text in their name. For
 * example, version "1.2.3" gives "msiexec-1.2.3.log", and the log that `ruota_registro_msiexec`
 * moves aside becomes "msiexec-1.2.3.1.log".
 */
#include <aggiornamenti_core/percorsi.hpp>

#include <string>

namespace aggiornamenti_core {

namespace {
// Every name below, except the folder itself, is built through this helper, so all of them share
// the one parent folder.
Percorso nella_cartella(const Percorso& dati, std::string_view nome) { return cartella_aggiornamenti(dati) / nome; }
}  // namespace

Percorso cartella_aggiornamenti(const Percorso& dati) { return dati / "aggiornamenti"; }
Percorso cartella_cache(const Percorso& dati) { return nella_cartella(dati, "cache"); }
Percorso cartella_scaricati(const Percorso& dati) { return nella_cartella(dati, "scaricati"); }
Percorso cartella_sorveglianza(const Percorso& dati) { return nella_cartella(dati, "sorveglianza"); }
// The watcher program is kept in its own subfolder, beside the records rather than in the agent's
// install folder.
Percorso eseguibile_sorvegliante(const Percorso& dati) { return cartella_sorveglianza(dati) / "tolva-sorveglianza.exe"; }
Percorso file_stato(const Percorso& dati) { return nella_cartella(dati, "stato.json"); }
Percorso file_pendente(const Percorso& dati) { return nella_cartella(dati, "pendente.json"); }
Percorso file_ultimo(const Percorso& dati) { return nella_cartella(dati, "ultimo.json"); }
Percorso file_ultimo_riportato(const Percorso& dati) { return nella_cartella(dati, "ultimo-riportato.json"); }
Percorso file_adesso(const Percorso& dati) { return nella_cartella(dati, "adesso"); }
Percorso file_xml_attivita(const Percorso& dati) { return nella_cartella(dati, "sorveglianza.xml"); }
Percorso file_registro_sorveglianza(const Percorso& dati) { return nella_cartella(dati, "sorveglianza.log"); }

// One marker file per version, so a marker left by another version is never mistaken for this
// one's.
Percorso file_avvio_ok(const Percorso& dati, std::string_view versione) {
    return nella_cartella(dati, "avvio-ok-" + std::string(versione));
}
Percorso registro_msiexec(const Percorso& dati, std::string_view versione) {
    return nella_cartella(dati, "msiexec-" + std::string(versione) + ".log");
}
Percorso registro_msiexec_precedente(const Percorso& dati, std::string_view versione) {
    return nella_cartella(dati, "msiexec-" + std::string(versione) + ".1.log");
}

}  // namespace aggiornamenti_core
