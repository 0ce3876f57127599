#include <comune/errore_os.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace comune {

namespace {

const char* testo_windows(int codice) {
    switch (codice) {
        case 2: return "Impossibile trovare il file specificato.";
        case 3: return "Impossibile trovare il percorso specificato.";
        case 5: return "Accesso negato.";
        case 32: return "Impossibile accedere al file. Il file è utilizzato da un altro processo.";
        case 87: return "Parametro non corretto.";
        case 145: return "La directory non è vuota.";
        case 183: return "Impossibile creare un file, se il file esiste già.";
        case 231: return "Tutte le istanze di pipe sono occupate.";
        case 259: return "Dati non disponibili.";
        case 1630: return "Tipo di dati non supportato.";
        default: return nullptr;
    }
}

}  // namespace

int codice_windows_da_errno(int err) {
    switch (err) {
        case ENOENT: return ERRORE_FILE_NON_TROVATO;
        case ENOTDIR: return ERRORE_PERCORSO_NON_TROVATO;
        case EACCES:
        case EPERM:
        case EROFS: return ERRORE_ACCESSO_NEGATO;
        case EBUSY: return ERRORE_CONDIVISIONE;
        case EINVAL: return ERRORE_PARAMETRO;
        case ENOTEMPTY: return ERRORE_CARTELLA_NON_VUOTA;
        case EEXIST: return ERRORE_GIA_ESISTE;
        default: return -1;
    }
}

Errore errore_windows(int codice) {
    const char* testo = testo_windows(codice);
    return Errore(fmt::format("{} (os error {})", testo ? testo : "Errore di sistema.", codice), codice);
}

Errore errore_da_errno(int err) {
    const int codice = codice_windows_da_errno(err);
    if (codice >= 0) return errore_windows(codice);
    // No Windows code stands for it: the number is shown, never compared.
    return Errore(fmt::format("{} (os error {})", std::strerror(err), err));
}

bool non_trovato(const Errore& e) {
    const auto c = e.codice();
    return c && (*c == 2 || *c == 3 || *c == 15 || *c == 53 || *c == 67);
}

}  // namespace comune
