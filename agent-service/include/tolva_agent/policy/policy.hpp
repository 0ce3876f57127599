#pragma once
// policy/: the ground of the house: policy.toml read and checked, the factory text, the data
// folder's paths, its protected files and the labels of their failures.

// The agent's policy: policy.toml as the administrator wrote it (FilePolicy), and the checked
// record the whole service works from (Policy), with the prudent fallback.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace tolva_agent::policy {

using comune::Risultato;

// The product's cloud, wherever the policy names no other.
inline constexpr std::string_view API_INCORPORATA = "https://api.tolvadarevuv.it";
inline constexpr std::string_view SIGNAL_INCORPORATO = "wss://signal.tolvadarevuv.it";

// ---- The file as read --------------------------------------------------------------------

struct DirittiFile {
    bool control = false;
    bool view = false;
    bool clipboard = false;
    std::optional<bool> files;
};

struct SignalingFile {
    std::uint16_t porta = 8080;
};

struct LogFile {
    std::string livello = "info";
    bool diagnostica = true;
};

struct EncoderFile {
    std::optional<std::string> force;
};

struct CloudFile {
    std::optional<std::string> api;
    std::optional<std::string> signal;
    std::optional<std::string> ca_file;
};

struct AggiornamentiFile {
    std::optional<bool> abilitati;
    std::optional<std::string> canale;
    std::optional<std::uint32_t> intervallo_ore;
    std::optional<bool> richiedi_authenticode;
    std::optional<std::string> firmatario;
    std::optional<std::string> url;
};

struct LaboratorioFile {
    std::optional<std::string> fallisci_avvio_versione;
};

// Structure only: TOML syntax, the type and width of each known key, no unknown key inside the
// agent's seven tables. Other top-level keys and tables (the desktop app's [app]) pass untouched.
struct FilePolicy {
    std::optional<std::string> mode;
    DirittiFile rights;
    SignalingFile signaling;
    LogFile log;
    EncoderFile encoder;
    CloudFile cloud;
    AggiornamentiFile aggiornamenti;
    LaboratorioFile laboratorio;

    static Risultato<FilePolicy> da_testo(std::string_view testo);
};

// ---- The checked policy ------------------------------------------------------------------

// The greater asks more of the person at the PC.
enum class Modo : std::uint8_t { Unattended = 0, Approval = 1, Consent = 2 };

std::string_view testo(Modo m);
std::optional<Modo> modo_da_testo(std::string_view t);

enum class Canale : std::uint8_t { Stabile = 0, Beta = 1 };

std::string_view testo(Canale c);

enum class ForzaEncoder : std::uint8_t { Software, Mf };

// The helper's --encoder value.
std::string_view testo(ForzaEncoder f);

struct Diritti {
    bool control = false;
    bool view = false;
    bool clipboard = false;
    bool files = false;

    bool operator==(const Diritti&) const = default;
};

struct Policy {
    Modo modo = Modo::Consent;
    Diritti diritti;
    std::uint16_t porta_signaling = 8080;
    std::string livello_log = "info";
    bool diagnostica = true;
    std::optional<ForzaEncoder> encoder_forzato;
    std::string cloud_api{API_INCORPORATA};
    std::string cloud_signal{SIGNAL_INCORPORATO};
    std::optional<std::filesystem::path> ca_file;
    bool abilitati = true;
    Canale canale = Canale::Stabile;
    std::uint32_t intervallo_ore = 6;
    bool richiedi_authenticode = false;
    std::string firmatario;
    std::string url;
    std::optional<std::string> fallisci_avvio_versione;

    // Consent, no rights, the built-in cloud, updates on: what the service runs with when the
    // file cannot be trusted.
    static Policy prudente();

    bool operator==(const Policy&) const = default;
};

// The file's bytes as they are; the system's error, without context.
Risultato<std::string> leggi_byte(const std::filesystem::path& percorso);

// Reads and checks the file at `percorso`. Every refusal after the read carries the path as its
// outermost label.
Risultato<Policy> leggi_policy(const std::filesystem::path& percorso);

}  // namespace tolva_agent::policy
