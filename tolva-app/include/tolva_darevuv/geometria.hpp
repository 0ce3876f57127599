#pragma once
// Where and how large the window reopens: finestra.json, read once at start and written at close.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <comune/errore.hpp>

namespace tolva_darevuv::finestra {

struct Geometria {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t larghezza = 0;
    std::int32_t altezza = 0;
    bool massimizzata = false;
    bool operator==(const Geometria&) const = default;
};

// The virtual screen, all monitors together.
struct Schermo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t larghezza = 0;
    std::int32_t altezza = 0;
};

inline constexpr std::int32_t LARGHEZZA_MINIMA = 860;
inline constexpr std::int32_t ALTEZZA_MINIMA = 580;
inline constexpr std::int32_t LARGHEZZA_DI_DIFETTO = 1180;
inline constexpr std::int32_t ALTEZZA_DI_DIFETTO = 760;
inline constexpr std::int32_t PARTE_VISIBILE = 80;

// "Geometria { x: 370, ... }", the debug form of the log fields.
std::string descrivi(const Geometria& g);
std::string descrivi(const Schermo& s);

Geometria geometria_di_difetto(const Schermo& s);
// A saved geometry fitted onto the screen as it is now.
Geometria adatta(const Geometria& salvata, const Schermo& s);

struct Lettura {
    Geometria geometria;
    std::optional<std::string> avviso;
};
// Never fails: a missing file gives the default silently, a bad one the default and a warning.
Lettura leggi_geometria(const std::filesystem::path& file, const Schermo& s);
// Written in place, pretty, the five keys in their order.
comune::Risultato<void> salva_geometria(const std::filesystem::path& file, const Geometria& g);
std::string testo_geometria(const Geometria& g);

}  // namespace tolva_darevuv::finestra
