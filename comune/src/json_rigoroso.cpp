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
    explicit Costruttore(Json& radice) : radice_(radice) {}

    std::optional<std::string> errore;

    bool null() override { return metti(nullptr); }
    bool boolean(bool v) override { return metti(v); }
    bool number_integer(number_integer_t v) override { return metti(v); }
    bool number_unsigned(number_unsigned_t v) override { return metti(v); }
    bool number_float(number_float_t v, const string_t&) override { return metti(v); }
    bool string(string_t& v) override { return metti(v); }
    bool binary(binary_t& v) override { return metti(Json::binary(v)); }

    bool start_object(std::size_t) override {
        Json* nuovo = metti_contenitore(Json::object());
        pila_.push_back(nuovo);
        chiavi_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!chiavi_.back().insert(k).second) {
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
    bool parse_error(std::size_t posizione, const std::string&, const nlohmann::detail::exception& ex) override {
        errore = fmt::format("JSON non valido al byte {} ({})", posizione, ex.what());
        return false;
    }

private:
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
        metti_contenitore(std::move(v));
        return true;
    }

    Json& radice_;
    std::vector<Json*> pila_;
    std::vector<std::set<std::string>> chiavi_;
    std::string chiave_;
};

}  // namespace

Risultato<Json> leggi_rigoroso(std::string_view testo) {
    if (testo.starts_with("\xEF\xBB\xBF")) return fallisce("il testo comincia con un BOM, che qui non è ammesso");
    Json radice;
    Costruttore costruttore(radice);
    const bool ok = Json::sax_parse(testo.begin(), testo.end(), &costruttore, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return fallisce(costruttore.errore.value_or("JSON non valido"));
    return radice;
}

std::optional<std::uint64_t> come_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> come_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

std::string compatto(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string leggibile(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace comune::json
