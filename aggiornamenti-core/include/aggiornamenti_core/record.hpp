#pragma once
// The records the agent and the watchdog share through the update folder, their JSON forms and
// the logic both sides must agree on (version parse, pruning, merge before a save).
#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <comune/errore.hpp>
#include <comune/json_rigoroso.hpp>

namespace aggiornamenti_core {

using comune::Risultato;
using Json = comune::json::JsonOrdinato;

// (major, minor, patch), compared as unsigned numbers in that order.
using Versione = std::array<std::uint32_t, 3>;

// A failed version recorded by the watchdog.
struct Fallita {
    std::uint64_t quando = 0;
    std::string motivo;
    bool operator==(const Fallita&) const = default;
};

// stato.json. Maps are keyed by version text and kept in byte order.
struct Stato {
    std::optional<std::string> ultimo_giro;
    std::optional<std::string> ultimo_esito;
    std::optional<std::string> visto_versione;
    std::optional<std::uint64_t> visto_iat;
    std::map<std::string, std::uint32_t> tentativi;
    std::map<std::string, std::uint32_t> transitori;
    std::map<std::string, std::uint64_t> tentativi_iat;
    std::map<std::string, Fallita> fallite;
    std::map<std::string, std::string> impronte;
    bool operator==(const Stato&) const = default;
};

// pendente.json: the update in flight.
struct Pendente {
    std::string da;
    std::string a;
    std::filesystem::path msi;
    std::optional<std::filesystem::path> msi_precedente;
    std::uint64_t avviato_alle = 0;
    std::optional<std::uint64_t> vista_a_alle;
    std::optional<std::uint32_t> pid_visto;
    bool operator==(const Pendente&) const = default;
};

// ultimo.json: the outcome of the last closed update.
struct Ultimo {
    std::string esito;
    std::string da;
    std::string a;
    std::string quando;
    std::optional<std::string> motivo;
    bool operator==(const Ultimo&) const = default;
};

// JSON forms, keys in declaration order. Serialising fails only on text that is not UTF-8.
Json a_json(const Stato& s);
Json a_json(const Pendente& p);
Json a_json(const Ultimo& u);
Risultato<std::string> testo_json(const Json& j);

// Strict readers of a whole file's bytes: one JSON value, surrounding JSON white space only,
// no byte-order mark, no declared key twice, numbers within their field's range.
Risultato<Stato> stato_da_testo(std::string_view testo);
Risultato<Pendente> pendente_da_testo(std::string_view testo);
Risultato<Ultimo> ultimo_da_testo(std::string_view testo);

// "1.0.47" -> (1, 0, 47); anything but three runs of ASCII digits within u32 gives nothing.
std::optional<Versione> versione_abc(std::string_view testo);

// Drops every version key that is not a semantic version newer than the running version, or (with an offer) is not
// byte for byte the offered one, from the four version maps; returns them once each, in byte order.
std::vector<std::string> versioni_da_potare(Stato& stato, std::string_view in_esecuzione,
                                            std::optional<std::string_view> offerta);

// Takes the disk's `impronte` whole and each newer `fallite` entry of the disk, except pruned versions.
void unisci_da_disco(Stato& stato, const Stato& disco, const std::vector<std::string>& potate);

// The version's failure when it was recorded at or after the manifest's issue time.
std::optional<Fallita> fallita_per(const Stato& stato, std::string_view versione, std::uint64_t iat);

std::optional<std::pair<std::string, std::uint64_t>> ultimo_visto(const Stato& stato);

// Records a failed version and forgets its download counters.
void segna_fallita(Stato& stato, const std::string& versione, std::uint64_t quando, std::string motivo);

}  // namespace aggiornamenti_core
