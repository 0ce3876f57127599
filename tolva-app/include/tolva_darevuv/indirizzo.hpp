#pragma once
// The web application's address: `[app] url` of policy.toml, checked, else the built-in address;
// and `Origine`, the origin every gate of the window compares against.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <comune/errore.hpp>

namespace tolva_darevuv::main {

// The product's cloud web application.
inline constexpr std::string_view INDIRIZZO_DI_DIFETTO = "https://app.tolvadarevuv.it";

struct Origine {
    std::string schema;  // "http" or "https"
    std::string host;    // ASCII lower case; an IPv6 literal keeps its brackets
    std::uint16_t porta = 0;

    bool operator==(const Origine&) const = default;
};

// Texts that are not an origin come back as an Italian reason.
std::expected<Origine, std::string> leggi_indirizzo(std::string_view testo);
std::expected<std::uint16_t, std::string> leggi_porta(std::string_view testo);
bool stessa_origine(const Origine& origine, std::string_view testo);
// "https://host" when the port is the scheme's default, else "scheme://host:port".
std::string testo_origine(const Origine& origine);

// tolva-connect's own reading of policy.toml: only `[app]` matters, the rest must just be TOML.
struct AppFile {
    std::optional<std::string> url;
};

struct FilePolicy {
    std::optional<AppFile> app;
};

std::expected<FilePolicy, std::string> leggi_file_policy(std::string_view testo);

struct DallaPolicy {
    std::string indirizzo;
};
struct Difetto {
    std::string indirizzo;
};
struct Rifiutato {
    std::string indirizzo;
    std::string motivo;
};
using EsitoIndirizzo = std::variant<DallaPolicy, Difetto, Rifiutato>;

// Never fails: every problem ends in the built-in address, with the reason when there is one.
// policy.toml is read through the platform layer (`indirizzo_policy.cpp`, kept apart so that the
// browser extension, which needs only the address rules, never links the layer).
EsitoIndirizzo indirizzo_da_policy(const std::filesystem::path& percorso_policy);
// The same from a read already made: a missing file is the default, any other failure a refusal.
EsitoIndirizzo indirizzo_da_lettura(const std::filesystem::path& percorso_policy, const comune::Risultato<std::string>& lettura);

// The address that an outcome says to load.
const std::string& indirizzo_di(const EsitoIndirizzo& esito);

}  // namespace tolva_darevuv::main
