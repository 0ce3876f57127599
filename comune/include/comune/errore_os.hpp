#pragma once
// Operating-system errors in the form the programs print: "<message> (os error <code>)".
// Codes follow Windows numbering where the programs react to them (2 not found, 5 access denied...).
#include <comune/errore.hpp>

namespace comune {

// Windows codes the programs test for.
inline constexpr int ERRORE_FILE_NON_TROVATO = 2;
inline constexpr int ERRORE_PERCORSO_NON_TROVATO = 3;
inline constexpr int ERRORE_TROPPI_FILE_APERTI = 4;
inline constexpr int ERRORE_ACCESSO_NEGATO = 5;
inline constexpr int ERRORE_ALTRA_UNITA = 17;
inline constexpr int ERRORE_SOLA_LETTURA = 19;
inline constexpr int ERRORE_CONDIVISIONE = 32;
inline constexpr int ERRORE_BLOCCO = 33;
inline constexpr int ERRORE_PARAMETRO = 87;
inline constexpr int ERRORE_DISCO_PIENO = 112;
inline constexpr int ERRORE_CARTELLA_NON_VUOTA = 145;
inline constexpr int ERRORE_GIA_ESISTE = 183;
inline constexpr int ERRORE_NOME_TROPPO_LUNGO = 206;
inline constexpr int ERRORE_FILE_TROPPO_GRANDE = 223;
inline constexpr int ERRORE_PIPE_OCCUPATA = 231;
inline constexpr int ERRORE_NIENTE_ALTRO = 259;
inline constexpr int ERRORE_E_UNA_CARTELLA = 336;
inline constexpr int ERRORE_TIPO_DATI = 1630;
inline constexpr int ERRORE_NOME_IRRISOLVIBILE = 1921;

// An error of a Windows code, with the system's Italian text.
Errore errore_windows(int codice);
// An errno turned into the nearest Windows code where one matches; one without a Windows
// counterpart carries no code and says that it is a Linux error, by name ("errore Linux EIO").
Errore errore_da_errno(int err);
int codice_windows_da_errno(int err);
bool non_trovato(const Errore& e);

}  // namespace comune
