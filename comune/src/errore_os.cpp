/*
 * Turns Linux errno values into errors that carry a Windows error code and a Windows-style
 * message, so callers test one set of codes whatever the platform. codice_windows_da_errno picks
 * the code, errore_windows writes its text with the number appended, and errore_da_errno joins the
 * two, falling back to a text naming the Linux error without any code. non_trovato then asks a
 * finished error whether its code is among the not-found ones.
 */
#include <comune/errore_os.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace comune {

namespace {

// Fixed message for each known code; nullptr for any other, which errore_windows replaces with a
// generic text while still keeping the number.
const char* testo_windows(int codice) {
    switch (codice) {
        case 2: return "Impossibile trovare il file specificato.";
        case 3: return "Impossibile trovare il percorso specificato.";
        case 4: return "Troppi file aperti: il sistema non può aprirne altri.";
        case 5: return "Accesso negato.";
        case 17: return "Impossibile spostare il file su un'unità disco diversa.";
        case 19: return "Il supporto è protetto da scrittura.";
        case 32: return "Impossibile accedere al file. Il file è utilizzato da un altro processo.";
        case 33: return "Impossibile accedere al file. Un altro processo ha bloccato una parte del file.";
        case 87: return "Parametro non corretto.";
        case 112: return "Spazio su disco insufficiente.";
        case 145: return "La directory non è vuota.";
        case 183: return "Impossibile creare un file, se il file esiste già.";
        case 206: return "Nome del file o estensione troppo lunghi.";
        case 223: return "La dimensione del file supera il limite consentito.";
        case 231: return "Tutte le istanze di pipe sono occupate.";
        case 259: return "Dati non disponibili.";
        case 336: return "Operazione non supportata su una cartella.";
        case 1630: return "Tipo di dati non supportato.";
        case 1921: return "Impossibile risolvere il nome del file: troppi collegamenti.";
        default: return nullptr;
    }
}

}  // namespace

// Several errno values share one code, as EACCES and EPERM do, and EDQUOT with ENOSPC; -1 marks an
// errno with no counterpart.
int codice_windows_da_errno(int err) {
    switch (err) {
        case ENOENT: return ERRORE_FILE_NON_TROVATO;
        // A path that runs through a file is a missing path on Windows.
        case ENOTDIR: return ERRORE_PERCORSO_NON_TROVATO;
        case EACCES:
        case EPERM: return ERRORE_ACCESSO_NEGATO;
        case EROFS: return ERRORE_SOLA_LETTURA;
        case EBUSY: return ERRORE_CONDIVISIONE;
        case EINVAL: return ERRORE_PARAMETRO;
        case ENOTEMPTY: return ERRORE_CARTELLA_NON_VUOTA;
        case EEXIST: return ERRORE_GIA_ESISTE;
        case ENOSPC:
        case EDQUOT: return ERRORE_DISCO_PIENO;
        case EFBIG: return ERRORE_FILE_TROPPO_GRANDE;
        case EISDIR: return ERRORE_E_UNA_CARTELLA;
        case EMFILE:
        case ENFILE: return ERRORE_TROPPI_FILE_APERTI;
        case ENAMETOOLONG: return ERRORE_NOME_TROPPO_LUNGO;
        case ELOOP: return ERRORE_NOME_IRRISOLVIBILE;
        case EXDEV: return ERRORE_ALTRA_UNITA;
        default: return -1;
    }
}

// For example, code 5 gives "Accesso negato. (os error 5)", and the number is also kept as the
// error's code.
Errore errore_windows(int codice) {
    const char* testo = testo_windows(codice);
    return Errore(fmt::format("{} (os error {})", testo ? testo : "Errore di sistema.", codice), codice);
}

Errore errore_da_errno(int err) {
    const int codice = codice_windows_da_errno(err);
    if (codice >= 0) return errore_windows(codice);
    // No Windows code stands for it: it says plainly that it is Linux's, by name, so that its number
    // is never read as a Windows code.
    if (const char* nome = ::strerrorname_np(err)) return Errore(fmt::format("errore Linux {}", nome));
    // strerrorname_np returns null for a number it has no name for; then only the bare number is
    // printed, and no code is attached.
    return Errore(fmt::format("errore Linux numero {}", err));
}

// True only when a code is present and is one of these; 2 and 3 are the codes whose texts above
// say the file or the path cannot be found. An error built without a code is never not-found.
bool non_trovato(const Errore& e) {
    const auto c = e.codice();
    return c && (*c == 2 || *c == 3 || *c == 15 || *c == 53 || *c == 67);
}

}  // namespace comune
