/*
 * Turns the window's saved position and size into a geometry that fits the current screen, and
 * turns a geometry back into JSON text. Reading goes leggi_geometria → da_json → adatta, with
 * geometria_di_difetto as the fallback when the file is missing, unreadable or malformed. Writing
 * goes salva_geometria → testo_geometria, whose object layout da_json reads back. The parser
 * accepts either an object with named keys or a four- or five-element array, and every number must
 * fit in 32 bits before adatta clamps it.
 */
#include <tolva_darevuv/geometria.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <piattaforma/file.hpp>
#include <nlohmann/json.hpp>

#include <comune/errore_os.hpp>

namespace tolva_darevuv::finestra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// The window writes about a hundred bytes; a file a hundred times larger is not its own.
constexpr std::size_t LIMITE_FILE_GEOMETRIA = 16 * 1024;
}  // namespace

// Renders a geometry for log lines; the doubled braces print as literal braces around the fields.
std::string descrivi(const Geometria& g) {
    return fmt::format("Geometria {{ x: {}, y: {}, larghezza: {}, altezza: {}, massimizzata: {} }}", g.x, g.y,
                       g.larghezza, g.altezza, g.massimizzata);
}

std::string descrivi(const Schermo& s) {
    return fmt::format("Schermo {{ x: {}, y: {}, larghezza: {}, altezza: {} }}", s.x, s.y, s.larghezza, s.altezza);
}

// Centres a window of the default size on the screen. The window shrinks to the screen when the
// screen is smaller, but never below the minimum. The offset is half the spare room, computed in
// 64 bits: for a screen at x = 100 that is 1920 wide and a clamped width W, x = 100 + (1920 − W) /
// 2. When the screen is narrower than the minimum, the spare room is negative and the window
// starts left of the screen.
Geometria geometria_di_difetto(const Schermo& s) {
    const auto larghezza = std::clamp(s.larghezza, LARGHEZZA_MINIMA, LARGHEZZA_DI_DIFETTO);
    const auto altezza = std::clamp(s.altezza, ALTEZZA_MINIMA, ALTEZZA_DI_DIFETTO);
    return {.x = static_cast<std::int32_t>(s.x + (static_cast<std::int64_t>(s.larghezza) - larghezza) / 2),
            .y = static_cast<std::int32_t>(s.y + (static_cast<std::int64_t>(s.altezza) - altezza) / 2),
            .larghezza = larghezza,
            .altezza = altezza,
            .massimizzata = false};
}

Geometria adatta(const Geometria& g, const Schermo& s) {
    // 64-bit arithmetic: saved values are any 32-bit numbers.
    using L = std::int64_t;
    // Width is at least the minimum and at most the screen width, unless the screen itself is
    // under the minimum, in which case the minimum wins. Width is computed before x because x's
    // lower bound depends on it.
    const L larghezza = std::min<L>(std::max<L>(g.larghezza, LARGHEZZA_MINIMA), std::max<L>(s.larghezza, LARGHEZZA_MINIMA));
    const L altezza = std::min<L>(std::max<L>(g.altezza, ALTEZZA_MINIMA), std::max<L>(s.altezza, ALTEZZA_MINIMA));
    // Keeps the left edge at least PARTE_VISIBILE pixels short of the screen's right edge, so that
    // much of the window stays on screen.
    L x = std::min<L>(g.x, L{s.x} + s.larghezza - PARTE_VISIBILE);
    // Applied after the upper bound, so it wins if the two bounds cross: the window's right edge
    // stays at least PARTE_VISIBILE pixels past the screen's left edge.
    x = std::max<L>(x, L{s.x} - larghezza + PARTE_VISIBILE);
    L y = std::min<L>(g.y, L{s.y} + s.altezza - PARTE_VISIBILE);
    // The top edge is never above the screen, while the bottom may hang off it as long as
    // PARTE_VISIBILE pixels remain visible.
    y = std::max<L>(y, s.y);
    // All values are brought back into 32-bit range before narrowing; the maximized flag passes
    // through unchanged.
    auto a32 = [](L v) { return static_cast<std::int32_t>(std::clamp<L>(v, INT32_MIN, INT32_MAX)); };
    return {a32(x), a32(y), a32(larghezza), a32(altezza), g.massimizzata};
}

namespace {

// Accepts only JSON integers that fit in int32_t; floats, strings and out-of-range numbers give
// nullopt. The unsigned branch comes first so that a large unsigned value is range-checked as
// unsigned instead of being read through int64.
std::optional<std::int32_t> intero32(const json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
        return static_cast<std::int32_t>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
        return static_cast<std::int32_t>(n);
    }
    return std::nullopt;
}

// Keys in any order, extra keys skipped, a repeated key refused; or an array of four or five.
std::expected<Geometria, std::string> da_json(std::string_view testo) {
    // nlohmann skips a byte-order mark; this file must not have one.
    if (testo.starts_with("\xEF\xBB\xBF")) return std::unexpected("il file comincia con un byte-order mark");
    json radice;
    std::string doppione;
    try {
        radice = json::parse(testo);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // nlohmann keeps the last of two equal keys; find them with a second, event-driven pass.
    {
        // Keeps one list of seen keys per open object, so the same key in two different nested
        // objects does not count as a duplicate.
        std::vector<std::vector<std::string>> pila;
        bool trovato = false;
        // The key event hands over the key as a string value. Returning true keeps every element,
        // since this pass only inspects keys. doppione ends up naming the last repeated key met.
        // The text has already parsed once, so this pass runs with exceptions off.
        json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& v) {
            if (ev == json::parse_event_t::object_start) pila.emplace_back();
            else if (ev == json::parse_event_t::object_end && !pila.empty()) pila.pop_back();
            else if (ev == json::parse_event_t::key && !pila.empty()) {
                const auto k = v.get<std::string>();
                if (std::find(pila.back().begin(), pila.back().end(), k) != pila.back().end()) {
                    trovato = true;
                    doppione = k;
                }
                pila.back().push_back(k);
            }
            return true;
        };
        (void)json::parse(testo, cb, false);
        // A duplicate anywhere rejects the whole file, even one in a key that is otherwise
        // ignored.
        if (trovato) return std::unexpected(fmt::format("la chiave \"{}\" compare due volte", doppione));
    }
    Geometria g;
    // The array form is [x, y, larghezza, altezza] with an optional fifth boolean for
    // massimizzata, e.g. [10, 20, 800, 600, true]. A missing fifth entry leaves massimizzata at
    // Geometria's default.
    if (radice.is_array()) {
        if (radice.size() < 4 || radice.size() > 5) return std::unexpected("l'elenco vuole quattro o cinque valori");
        std::int32_t* campi[] = {&g.x, &g.y, &g.larghezza, &g.altezza};
        for (std::size_t i = 0; i < 4; ++i) {
            auto n = intero32(radice[i]);
            if (!n) return std::unexpected(fmt::format("il valore {} non e' un intero a 32 bit", i + 1));
            *campi[i] = *n;
        }
        if (radice.size() == 5) {
            if (!radice[4].is_boolean()) return std::unexpected("massimizzata non e' true o false");
            g.massimizzata = radice[4].get<bool>();
        }
        return g;
    }
    if (!radice.is_object()) return std::unexpected("non e' un oggetto");
    // All four numeric keys are required; keys other than these and massimizzata are ignored.
    for (auto [nome, campo] : {std::pair{"x", &g.x}, {"y", &g.y}, {"larghezza", &g.larghezza}, {"altezza", &g.altezza}}) {
        auto it = radice.find(nome);
        if (it == radice.end()) return std::unexpected(fmt::format("manca \"{}\"", nome));
        auto n = intero32(*it);
        if (!n) return std::unexpected(fmt::format("\"{}\" non e' un intero a 32 bit", nome));
        *campo = *n;
    }
    // massimizzata is optional, but when present it must be a real boolean, not 0 or 1.
    if (auto it = radice.find("massimizzata"); it != radice.end()) {
        if (!it->is_boolean()) return std::unexpected("\"massimizzata\" non e' true o false");
        g.massimizzata = it->get<bool>();
    }
    return g;
}

}  // namespace

// A missing file yields the default silently. Any other read failure, or a malformed file, yields
// the default plus a warning text for the caller to log. Only a parsed geometry goes through
// adatta, since the default is already built from the screen.
Lettura leggi_geometria(const fs::path& file, const Schermo& s) {
    const auto testo = piattaforma::file::leggi(file, LIMITE_FILE_GEOMETRIA);
    if (!testo) {
        if (comune::non_trovato(testo.error())) return {geometria_di_difetto(s), std::nullopt};
        return {geometria_di_difetto(s),
                fmt::format("{} non si legge ({}): uso la misura di difetto", file.string(), testo.error().testo())};
    }
    auto g = da_json(*testo);
    if (!g) return {geometria_di_difetto(s), fmt::format("{} non si capisce ({}): uso la misura di difetto", file.string(), g.error())};
    return {adatta(*g, s), std::nullopt};
}

// Writes the object form with all five keys, one per line. fmt prints the bool as true or false,
// so da_json reads the text back unchanged.
std::string testo_geometria(const Geometria& g) {
    return fmt::format("{{\n  \"x\": {},\n  \"y\": {},\n  \"larghezza\": {},\n  \"altezza\": {},\n  \"massimizzata\": {}\n}}",
                       g.x, g.y, g.larghezza, g.altezza, g.massimizzata);
}

comune::Risultato<void> salva_geometria(const fs::path& file, const Geometria& g) {
    std::error_code ec;
    // Creates missing parent folders first; a bare file name has no parent and skips this step.
    // Folders that already exist are not an error.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()));
    // Written in place, as the file's readers expect.
    return piattaforma::file::scrivi_file(file, testo_geometria(g), 0644);
}

}  // namespace tolva_darevuv::finestra
