#pragma once
// Windows Installer on this system: products recorded in the registry store by the msiexec.exe
// stand-in, found by UpgradeCode, and the "Global\_MSIExecute" mutex as a lock file of the layer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <comune/errore.hpp>
#include <piattaforma/file.hpp>

namespace piattaforma::installatore {

using comune::Risultato;

inline constexpr int ERROR_NO_MORE_ITEMS = 259;
inline constexpr int ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr int ERROR_UNKNOWN_PROPERTY = 1608;
inline constexpr int ERROR_INSTALL_ALREADY_RUNNING = 1618;

// An installed product as the stand-in installer records it.
struct Prodotto {
    std::string codice;              // ProductCode, "{...}"
    std::string codice_aggiornamento;  // UpgradeCode
    std::string nome;
    std::string versione;            // ProductVersion, read back as "VersionString"
    std::string produttore;
    std::vector<std::string> file;   // installed files, for the removal
};

// MsiEnumRelatedProductsW: the product code at `indice` among those of the UpgradeCode;
// ERROR_NO_MORE_ITEMS past the last one.
Risultato<std::string> prodotto_correlato(std::string_view codice_aggiornamento, std::uint32_t indice);
// MsiGetProductInfoW: "VersionString", "ProductName", "Publisher"; ERROR_UNKNOWN_PRODUCT for a
// product that is not installed, ERROR_UNKNOWN_PROPERTY for any other property, the read's own
// error when the product's record cannot be read.
Risultato<std::string> info_prodotto(std::string_view codice_prodotto, std::string_view proprieta);

// The record of an installed product, for the installer stand-in. A value missing from it is
// empty; a value that cannot be read fails the whole read with its cause.
Risultato<Prodotto> leggi_prodotto(std::string_view codice_prodotto);
Risultato<void> registra_prodotto(const Prodotto& p);
Risultato<void> togli_prodotto(const Prodotto& p);

// Where packages lay down their files (%ProgramFiles%): the variable, else "Program Files" in the layer's folder.
std::filesystem::path cartella_programmi();

// OpenMutexW("Global\_MSIExecute"): success while an installation holds it; error 2 when none
// does; another code (5...) when that cannot be told (a link or anything but a regular file at
// the lock's name, never followed nor waited on).
Risultato<void> apri_mutex_msiexecute();

// The installer's own hold on that mutex for the length of an installation.
class BloccoInstallazione {
public:
    // ERROR_INSTALL_ALREADY_RUNNING only when another installation holds it; any other failure
    // (the lock file cannot be opened or locked) is an error of its own, with its cause.
    static Risultato<BloccoInstallazione> prendi();

private:
    explicit BloccoInstallazione(file::Descrittore d) : d_(std::move(d)) {}
    file::Descrittore d_;
};

}  // namespace piattaforma::installatore
