#pragma once
// The machine policy that lets a service send Ctrl+Alt+Canc: saved and set at install, put back
// at uninstall. Everything is under HKEY_LOCAL_MACHINE in the 64-bit view.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>
#include <piattaforma/registro_win.hpp>

namespace tolva_policy {

inline constexpr const char* CHIAVE_POLICY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr const char* VALORE_POLICY = "SoftwareSASGeneration";
inline constexpr const char* CHIAVE_PRODOTTO = "SOFTWARE\\Tolva Darevuv";
inline constexpr const char* VALORE_SALVATO = "SoftwareSASGeneration.previous";
inline constexpr const char* ASSENTE = "assente";

// `save-and-set`.
comune::Risultato<void> salva_e_imposta(std::ostream& out);
// `restore`.
comune::Risultato<void> ripristina(std::ostream& out);

// What `restore` makes of the saved text (already trimmed): "assente", a number, or nothing usable.
struct Salvato {
    bool assente = false;
    std::optional<std::uint32_t> numero;
};
Salvato interpreta_salvato(std::string_view testo);

// The subkey names of an open key in enumeration order; entries that cannot be read are skipped.
std::vector<std::string> nomi_sottochiavi(const piattaforma::registro::Chiave& chiave);

}  // namespace tolva_policy
