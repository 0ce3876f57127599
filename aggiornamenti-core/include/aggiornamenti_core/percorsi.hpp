#pragma once
// Paths inside the update folder `<dati>/aggiornamenti`. Nothing here touches the file system.
#include <filesystem>
#include <string_view>

namespace aggiornamenti_core {

using Percorso = std::filesystem::path;

Percorso cartella_aggiornamenti(const Percorso& dati);
Percorso cartella_cache(const Percorso& dati);
Percorso cartella_scaricati(const Percorso& dati);
Percorso cartella_sorveglianza(const Percorso& dati);
Percorso eseguibile_sorvegliante(const Percorso& dati);
Percorso file_stato(const Percorso& dati);
Percorso file_pendente(const Percorso& dati);
Percorso file_ultimo(const Percorso& dati);
Percorso file_ultimo_riportato(const Percorso& dati);
Percorso file_adesso(const Percorso& dati);
Percorso file_xml_attivita(const Percorso& dati);
Percorso file_registro_sorveglianza(const Percorso& dati);
// The version text goes into the name exactly as given ("1.0.46-ripristino" included).
Percorso file_avvio_ok(const Percorso& dati, std::string_view versione);
Percorso registro_msiexec(const Percorso& dati, std::string_view versione);
Percorso registro_msiexec_precedente(const Percorso& dati, std::string_view versione);

}  // namespace aggiornamenti_core
