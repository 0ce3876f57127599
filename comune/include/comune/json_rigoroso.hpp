#pragma once
// Strict JSON reading for records the programs own: no byte-order mark, no duplicate keys, and
// whole numbers kept apart from fractional ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <comune/errore.hpp>

namespace comune::json {

using Json = nlohmann::json;
// Objects that keep their keys in insertion order, for records written from a declared layout.
using JsonOrdinato = nlohmann::ordered_json;

// Bounds for text from another process or the network: the whole text in bytes, how many
// objects and arrays may stand one inside the other, and how many values one text may hold (every
// scalar, array and object, the members' values included). A value costs up to about 200 bytes
// once built, so the count bounds the memory a read takes: 250,000 values stay near 50 MB, while
// the largest texts the programs receive, telemetry batches of at most 2,000 lines with their
// fields, hold some tens of thousands.
struct Limiti {
    std::size_t byte = 16 * 1024 * 1024;
    std::size_t profondita = 64;
    std::size_t valori = 250'000;
};

// Parses the whole text; the error names what was wrong in Italian. A NUL byte or anything after
// the value is refused, as are texts past the limits.
Risultato<Json> leggi_rigoroso(std::string_view testo, const Limiti& limiti = {});

// Any JSON text within the limits, a repeated key keeping its last value: for values that a peer
// may shape as it likes (details of a client, bodies of answers that only pick one member).
Risultato<Json> leggi_limitato(std::string_view testo, const Limiti& limiti = {});

// A whole non-negative number only: a fraction or an exponent ("1.0", "1e3") is refused.
std::optional<std::uint64_t> come_u64(const Json& v);
std::optional<std::int64_t> come_i64(const Json& v);

// Compact text, keys in byte order (nlohmann's default map is ordered by key bytes).
std::string compatto(const Json& v);
// Pretty-printed with two spaces, for the state files.
std::string leggibile(const Json& v);

}  // namespace comune::json
