#pragma once
// What the window and its extension in the browser's web process say to each other.
#include <string_view>

namespace tolva_darevuv::estensione_web {

// The folder beside the program that holds the extension.
inline constexpr std::string_view CARTELLA = "tolva-connect-web";
// Sent to the window with the address of a top-level navigation stopped before it left.
inline constexpr std::string_view MESSAGGIO_FERMATA = "tolva-navigazione-fermata";
// What such a request is turned into: a scheme nobody serves, so the load fails on the spot.
inline constexpr std::string_view INDIRIZZO_FERMATO = "tolva-fermata:";

}  // namespace tolva_darevuv::estensione_web
