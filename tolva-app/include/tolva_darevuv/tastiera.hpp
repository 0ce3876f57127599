#pragma once
// Keyboard capture: while the page asks for it and the window is in front, every physical key is
// swallowed before the desktop acts on it and handed to the page with its PC scan code.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tolva_darevuv::tastiera {

struct Tasto {
    std::uint16_t scancode = 0;
    bool esteso = false;  // the scan code had the E0 prefix
};

// The PC set-1 scan code of an X11 key code (evdev code + 8); nothing for keys without one.
std::optional<Tasto> da_keycode(unsigned keycode);

extern std::atomic<bool> CATTURA_ATTIVA;

// The window's side: how a key message reaches it (posted, never called in place).
using Posta = std::function<void(std::uint32_t wparam)>;
// Installs the hook towards the window; once per window.
void aggancia(Posta posta);

struct EventoTasto {
    unsigned keycode = 0;
    bool premuto = false;
    bool iniettato = false;       // synthesised by a program and sent to the window directly
    bool in_primo_piano = false;  // our window is the active one
};
// The hook: true when the key is captured (swallowed and posted), false to pass it on.
bool procedura_aggancio(const EventoTasto& e);

// Posts a release for every held key, in scan-code order, and forgets them.
void rilascia_tasti();
// Capture on or off, as the page asks; off releases the held keys.
void imposta_cattura(bool cattura);

std::uint32_t wparam(std::uint16_t scancode, bool esteso, bool premuto);
// {"tasto":{"esteso":..,"giu":..,"scancode":..}}
std::string json_tasto(std::uint16_t scancode, bool esteso, bool premuto);
std::string json_da_wparam(std::uint32_t wparam);

// The keys held now (for tests and the window's checks).
std::set<std::pair<std::uint16_t, bool>> tenuti();

}  // namespace tolva_darevuv::tastiera
