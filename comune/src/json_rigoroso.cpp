/*
 * Parses JSON under limits on bytes, nesting depth and value count, through a SAX handler that
 * builds the tree itself and can stop at any event. The strict reader also refuses a leading BOM
 * and a key repeated in one object; the limited reader accepts repeats, the last value
 * overwriting. The rest reads numbers as fixed-width integers and prints trees with invalid UTF-8
 * replaced.
 */
#include <comune/json_rigoroso.hpp>

#include <set>
#include <vector>

#include <fmt/format.h>

#include <comune/utf8.hpp>

namespace comune::json {

namespace {

// Builds the tree like nlohmann's own DOM parser, and refuses a key seen twice in one object.
class Costruttore : public nlohmann::json_sax<Json> {
public:
    // Fills the caller's root in place; errore is set by whichever check stops the parse and read
    // by leggi once sax_parse returns false.
    Costruttore(Json& radice, const Limiti& limiti, bool doppioni_ammessi)
        : radice_(radice), profondita_(limiti.profondita), valori_(limiti.valori), doppioni_ammessi_(doppioni_ammessi) {}

    std::optional<std::string> errore;

    bool null() override { return metti(nullptr); }
    bool boolean(bool v) override { return metti(v); }
    bool number_integer(number_integer_t v) override { return metti(v); }
    bool number_unsigned(number_unsigned_t v) override { return metti(v); }
    bool number_float(number_float_t v, const string_t&) override { return metti(v); }
    bool string(string_t& v) override { return metti(v); }
    bool binary(binary_t& v) override { return metti(Json::binary(v)); }

    // A container counts as a value too; arrays also push an unused key set so that pila_ and
    // chiavi_ keep the same height and each end pops both.
    bool start_object(std::size_t) override {
        if (troppo_profondo() || troppi_valori()) return false;
        Json* nuovo = metti_contenitore(Json::object());
        pila_.push_back(nuovo);
        chiavi_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!doppioni_ammessi_ && !chiavi_.back().insert(k).second) {
            // The key is cut to 64 characters so that a huge key cannot swell the message.
            errore = fmt::format("la chiave \"{}\" compare due volte", utf8::taglia_caratteri(k, 64, "…"));
            return false;
        }
        chiave_ = k;
        return true;
    }
    bool end_object() override {
        pila_.pop_back();
        chiavi_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (troppo_profondo() || troppi_valori()) return false;
        Json* nuovo = metti_contenitore(Json::array());
        pila_.push_back(nuovo);
        chiavi_.emplace_back();
        return true;
    }
    bool end_array() override {
        pila_.pop_back();
        chiavi_.pop_back();
        return true;
    }
    // Returning false stops the parse at once.
    bool parse_error(std::size_t posizione, const std::string&, const nlohmann::detail::exception& ex) override {
        // The parser's text quotes the last token read, which can be the whole input.
        errore = fmt::format("JSON non valido al byte {} ({})", posizione, utf8::taglia_caratteri(utf8::ripulito(ex.what()), 120, "…"));
        return false;
    }

private:
    bool troppo_profondo() {
        // With profondita_ 2, the root and one nested container open; a third opening sees a stack
        // of 2 and fails.
        if (pila_.size() < profondita_) return false;
        errore = fmt::format("JSON annidato oltre {} livelli", profondita_);
        return true;
    }
    // Places the value as root, appended to the open array, or under the last key of the open
    // object, and returns its address; those addresses stay valid because only the innermost
    // container grows.
    Json* metti_contenitore(Json v) {
        if (pila_.empty()) {
            radice_ = std::move(v);
            return &radice_;
        }
        Json& alto = *pila_.back();
        if (alto.is_array()) {
            alto.push_back(std::move(v));
            return &alto.back();
        }
        return &(alto[chiave_] = std::move(v));
    }
    bool metti(Json v) {
        if (troppi_valori()) return false;
        metti_contenitore(std::move(v));
        return true;
    }
    bool troppi_valori() {
        // Pre-increment counts this value: with valori_ 3 the third passes (3 <= 3), the fourth
        // fails.
        if (++letti_ <= valori_) return false;
        errore = fmt::format("JSON con più di {} valori", valori_);
        return true;
    }

    Json& radice_;
    const std::size_t profondita_;
    const std::size_t valori_;
    std::size_t letti_ = 0;
    const bool doppioni_ammessi_;
    std::vector<Json*> pila_;
    std::vector<std::set<std::string>> chiavi_;
    std::string chiave_;
};


Risultato<Json> leggi(std::string_view testo, const Limiti& limiti, bool doppioni_ammessi) {
    // Checked before parsing, so oversized text costs no work.
    if (testo.size() > limiti.byte)
        return fallisce(fmt::format("il testo JSON è di {} byte, oltre il limite di {}", testo.size(), limiti.byte));
    // The parser would take a NUL for the end of the text and ignore what follows.
    if (const auto nul = testo.find('\0'); nul != std::string_view::npos)
        return fallisce(fmt::format("JSON non valido: un byte NUL al byte {}", nul));
    Json radice;
    Costruttore costruttore(radice, limiti, doppioni_ammessi);
    // Strict mode makes anything after the single top-level value an error; comments are not
    // allowed.
    const bool ok = Json::sax_parse(testo.begin(), testo.end(), &costruttore, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return fallisce(costruttore.errore.value_or("JSON non valido"));
    return radice;
}

}  // namespace

Risultato<Json> leggi_rigoroso(std::string_view testo, const Limiti& limiti) {
    if (testo.starts_with("\xEF\xBB\xBF")) return fallisce("il testo comincia con un BOM, che qui non è ammesso");
    return leggi(testo, limiti, false);
}

Risultato<Json> leggi_limitato(std::string_view testo, const Limiti& limiti) { return leggi(testo, limiti, true); }

// Only numbers stored unsigned, which are non-negative integers; negatives and fractions give
// nullopt.
std::optional<std::uint64_t> come_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::nullopt;
}

// Non-negative integers are stored unsigned, so they pass up to INT64_MAX; 9223372036854775808
// gives nullopt.
std::optional<std::int64_t> come_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

// Invalid UTF-8 inside strings is replaced rather than thrown on.
std::string compatto(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string leggibile(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace comune::json
