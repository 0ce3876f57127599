/*
 * Turns key events, identified by keycode (the evdev code plus 8), into PC set-1 scan codes with
 * an extended flag. While capture is on, it forwards them to a registered `Posta` callback as a
 * packed 32-bit word and reports them as taken. A set of held keys is updated on every forwarded
 * press and release. This lets turning capture off post a release for each key still down. The
 * capture flag is atomic. The callback and the held set each have their own mutex, and the
 * callback is always invoked after its lock is released.
 */
#include <tolva_darevuv/tastiera.hpp>

#include <mutex>

#include <fmt/format.h>

namespace tolva_darevuv::tastiera {

// Read without a lock on every key event, so it is atomic.
std::atomic<bool> CATTURA_ATTIVA{false};

namespace {

// Guards only `FINESTRA_AGGANCIO`. `finestra` copies the callback under this lock, so calls into
// it never hold the mutex.
std::mutex MUTEX_AGGANCIO;
Posta FINESTRA_AGGANCIO;
std::mutex MUTEX_TENUTI;
// Holds (scan code, extended) pairs that are currently down. A repeated press of a held key
// inserts nothing new, and one release removes it.
std::set<std::pair<std::uint16_t, bool>> TASTI_TENUTI;

Posta finestra() {
    std::lock_guard l(MUTEX_AGGANCIO);
    return FINESTRA_AGGANCIO;
}

}  // namespace

// Keycodes below 8 are rejected before the unsigned subtraction could wrap. For example, keycode
// 36 gives evdev 28 and scan code 0x1C, not extended. Keycode 104 gives evdev 96 and 0x1C
// extended: the same scan code, told apart by the flag.
std::optional<Tasto> da_keycode(unsigned keycode) {
    if (keycode < 8) return std::nullopt;
    const unsigned evdev = keycode - 8;
    // Up to F12 the evdev codes are the PC scan codes themselves.
    if (evdev >= 1 && evdev <= 88) {
        // Num Lock comes with the extended flag from the low-level hook.
        if (evdev == 69) return Tasto{0x45, true};
        return Tasto{static_cast<std::uint16_t>(evdev), false};
    }
    switch (evdev) {
        case 96: return Tasto{0x1C, true};   // keypad Enter
        case 97: return Tasto{0x1D, true};   // right Ctrl
        case 98: return Tasto{0x35, true};   // keypad /
        case 99: return Tasto{0x37, true};   // Print Screen
        case 100: return Tasto{0x38, true};  // right Alt
        case 102: return Tasto{0x47, true};  // Home
        case 103: return Tasto{0x48, true};  // Up
        case 104: return Tasto{0x49, true};  // Page Up
        case 105: return Tasto{0x4B, true};  // Left
        case 106: return Tasto{0x4D, true};  // Right
        case 107: return Tasto{0x4F, true};  // End
        case 108: return Tasto{0x50, true};  // Down
        case 109: return Tasto{0x51, true};  // Page Down
        case 110: return Tasto{0x52, true};  // Insert
        case 111: return Tasto{0x53, true};  // Delete
        case 119: return Tasto{0x45, false}; // Pause
        case 125: return Tasto{0x5B, true};  // left Windows key
        case 126: return Tasto{0x5C, true};  // right Windows key
        case 127: return Tasto{0x5D, true};  // Menu
        case 89: return Tasto{0x73, false};  // Ro
        case 124: return Tasto{0x7D, false}; // Yen
        default: break;
    }
    // F13-F23 follow one another in set 1; F24 stands apart.
    if (evdev >= 183 && evdev <= 193) return Tasto{static_cast<std::uint16_t>(0x64 + (evdev - 183)), false};
    if (evdev == 194) return Tasto{0x76, false};
    return std::nullopt;
}

// Replaces any previous callback. An empty one makes `procedura_aggancio` and `rilascia_tasti`
// forward nothing.
void aggancia(Posta posta) {
    std::lock_guard l(MUTEX_AGGANCIO);
    FINESTRA_AGGANCIO = std::move(posta);
}

// Bits 0–7 hold the scan code, bit 8 the extended flag and bit 9 the pressed flag. For example,
// 0x1C, extended, pressed gives 0x31C.
std::uint32_t wparam(std::uint16_t scancode, bool esteso, bool premuto) {
    return (scancode & 0xFFu) | (esteso ? 1u << 8 : 0u) | (premuto ? 1u << 9 : 0u);
}

// Returns true only when the event was forwarded. Events are passed over when there is no
// callback, capture is off, the window is not in front, the event was injected, or the keycode is
// unmapped. The held set is updated before posting, so a release posted later matches it.
bool procedura_aggancio(const EventoTasto& e) {
    const auto posta = finestra();
    if (!posta) return false;
    if (!CATTURA_ATTIVA.load() || !e.in_primo_piano || e.iniettato) return false;
    const auto tasto = da_keycode(e.keycode);
    if (!tasto || tasto->scancode < 1 || tasto->scancode > 255) return false;
    {
        std::lock_guard l(MUTEX_TENUTI);
        if (e.premuto) TASTI_TENUTI.insert({tasto->scancode, tasto->esteso});
        else TASTI_TENUTI.erase({tasto->scancode, tasto->esteso});
    }
    posta(wparam(tasto->scancode, tasto->esteso, e.premuto));
    return true;
}

// The swap empties the held set even when no callback is attached. In that case those keys are
// dropped without a release being posted.
void rilascia_tasti() {
    std::set<std::pair<std::uint16_t, bool>> da_rilasciare;
    {
        std::lock_guard l(MUTEX_TENUTI);
        da_rilasciare.swap(TASTI_TENUTI);
    }
    const auto posta = finestra();
    if (!posta) return;
    for (const auto& [scancode, esteso] : da_rilasciare) posta(wparam(scancode, esteso, false));
}

// The flag is cleared before releasing, so `procedura_aggancio` refuses new events while the held
// keys are being let go.
void imposta_cattura(bool cattura) {
    CATTURA_ATTIVA.store(cattura);
    if (!cattura) rilascia_tasti();
}

// Braces are doubled as fmt escapes, and the booleans print as true/false. For example, (0x1C,
// true, false) gives {"tasto":{"esteso":true,"giu":false,"scancode":28}}.
std::string json_tasto(std::uint16_t scancode, bool esteso, bool premuto) {
    return fmt::format(R"({{"tasto":{{"esteso":{},"giu":{},"scancode":{}}}}})", esteso, premuto, scancode);
}

// Unpacks the layout built by `wparam`, so 0x31C gives scan code 28, extended, pressed.
std::string json_da_wparam(std::uint32_t w) { return json_tasto(w & 0xFF, (w >> 8) & 1, (w >> 9) & 1); }

// Returns a copy taken under the lock, so the caller can iterate it while events keep changing the
// live set.
std::set<std::pair<std::uint16_t, bool>> tenuti() {
    std::lock_guard l(MUTEX_TENUTI);
    return TASTI_TENUTI;
}

}  // namespace tolva_darevuv::tastiera
