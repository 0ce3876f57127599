#pragma once
// Operating-system errors in the form the programs print: "<message> (os error <code>)".
// Codes follow Windows numbering where the programs react to them (2 not found, 5 access denied...).
#include <comune/errore.hpp>

namespace comune {

// Windows codes the programs test for.
inline constexpr int ERRORE_FILE_NON_TROVATO = 2;
inline constexpr int ERRORE_PERCORSO_NON_TROVATO = 3;
inline constexpr int ERRORE_ACCESSO_NEGATO = 5;
inline constexpr int ERRORE_CONDIVISIONE = 32;
inline constexpr int ERRORE_PARAMETRO = 87;
inline constexpr int ERRORE_CARTELLA_NON_VUOTA = 145;
inline constexpr int ERRORE_GIA_ESISTE = 183;
inline constexpr int ERRORE_PIPE_OCCUPATA = 231;
inline constexpr int ERRORE_NIENTE_ALTRO = 259;
inline constexpr int ERRORE_TIPO_DATI = 1630;

// An error of a Windows code, with the system's Italian text.
Errore errore_windows(int codice);
// An errno turned into the nearest Windows code where one matches, else kept as it is.
Errore errore_da_errno(int err);
int codice_windows_da_errno(int err);
bool non_trovato(const Errore& e);

}  // namespace comune
