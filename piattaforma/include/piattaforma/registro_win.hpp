#pragma once
// The Windows registry (HKLM, HKCU, 64-bit view only) on a file store: a key is a folder
// <radice>/<HKLM|HKCU>/<one folder per component>, matched ignoring ASCII case; its values are in
// valori.json there. Errors carry the Windows codes the callers test: 2 not found, 5 access
// denied (also a handle opened without the right access), 1630 a value of another type.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::registro {

using comune::Risultato;

enum class Radice { HKLM, HKCU };

// Access masks as the Windows API spells them.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t READ_CONTROL = 0x20000;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

enum class Tipo { Sz, ExpandSz, MultiSz, Dword, DwordBigEndian, Qword, Binary };
const char* nome_tipo(Tipo t);  // "REG_SZ", ...

struct Valore {
    Tipo tipo;
    // Sz/ExpandSz: string; MultiSz: vector<string>; Dword/DwordBigEndian: uint32_t (the number as
    // read); Qword: uint64_t; Binary: bytes.
    std::variant<std::string, std::vector<std::string>, std::uint32_t, std::uint64_t, std::vector<std::uint8_t>> dati;

    static Valore sz(std::string s) { return {Tipo::Sz, std::move(s)}; }
    static Valore dword(std::uint32_t n) { return {Tipo::Dword, n}; }
};

// An open key. Closing is dropping it.
class Chiave {
public:
    // Opens an existing key; a missing one is error 2.
    static Risultato<Chiave> apri(Radice radice, std::string_view percorso, std::uint32_t accesso);
    // Opens the key, creating it and its missing parents first.
    static Risultato<Chiave> crea(Radice radice, std::string_view percorso, std::uint32_t accesso);

    Risultato<Valore> leggi(std::string_view nome) const;
    // REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (lines joined by NUL), trailing NULs dropped; else 1630.
    Risultato<std::string> leggi_testo(std::string_view nome) const;
    // REG_DWORD, or REG_DWORD_BIG_ENDIAN byte-swapped; anything else is 1630.
    Risultato<std::uint32_t> leggi_dword(std::string_view nome) const;
    Risultato<void> scrivi(std::string_view nome, const Valore& valore) const;
    Risultato<void> cancella_valore(std::string_view nome) const;
    // Subkey names in enumeration order (ASCII case-insensitive alphabetical, as Windows lists them).
    Risultato<std::vector<std::string>> sottochiavi() const;
    Risultato<std::vector<std::string>> nomi_valori() const;

    const std::string& percorso() const { return percorso_; }

private:
    Chiave(std::string cartella, std::string percorso, std::uint32_t accesso)
        : cartella_(std::move(cartella)), percorso_(std::move(percorso)), accesso_(accesso) {}
    std::string cartella_;
    std::string percorso_;
    std::uint32_t accesso_;
};

// Deletes a key that has no subkeys (RegDeleteKeyEx): a key with subkeys fails with 5, a missing one with 2.
Risultato<void> cancella_chiave(Radice radice, std::string_view percorso, std::uint32_t accesso);

}  // namespace piattaforma::registro
