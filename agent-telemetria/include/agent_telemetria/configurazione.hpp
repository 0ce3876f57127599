#pragma once
// Where the telemetry goes and under which identity: telemetria.toml or the built-in pair, the
// machine's device identifier, the capture mode and the cloud device id of the enrolled PC.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace agent_telemetria {

using comune::Risultato;

inline constexpr std::uint64_t TETTO_OUTBOX = 209'715'200;  // 200 MiB

struct ConfigTelemetria {
    std::string endpoint;  // without a trailing "/"
    std::string token;
    std::string device_id;
    std::string agent_version;
    std::filesystem::path outbox;
    std::string hostname;  // empty: not sent
    std::uint64_t tetto_outbox = TETTO_OUTBOX;
    bool configurata = false;  // endpoint and token came from telemetria.toml
    bool solo_problemi = true;
};

// The record of telemetria.toml.
struct File {
    std::string endpoint;
    std::string token;
};

// What a log line may show of the records: the token never.
std::string descrivi(const ConfigTelemetria& c);
std::string descrivi(const File& f);

enum class ModoTelemetria { Tutto, SoloProblemi };
std::string_view nome_modo(ModoTelemetria m);  // "Tutto", "SoloProblemi"

// telemetria.toml as the system writes it: two lines, endpoint first, then token.
Risultato<std::string> scrivi_file(const File& f);
// The whole file must parse and hold both keys as strings; other keys are ignored.
Risultato<File> leggi_file(std::string_view testo);

// Every request carries the bearer token: only https, or http towards this machine.
bool endpoint_ammesso(std::string_view endpoint);

Risultato<ConfigTelemetria> leggi_config(const std::filesystem::path& cartella_dati, std::string_view versione_agente);

// The machine's telemetry device identifier, created (UUID v4, no line end) when missing or blank.
Risultato<std::string> device_id(const std::filesystem::path& cartella_dati);

// True unless telemetria-tutto in the data folder is a regular file.
bool solo_problemi(const std::filesystem::path& cartella_dati);

// The process-wide cloud device id sent as cloudDeviceId once the PC is enrolled.
void imposta_cloud_device_id(std::optional<std::string> valore);
std::optional<std::string> cloud_device_id();

// A fresh random version-4 UUID: 36 lowercase characters with hyphens, or 32 without.
std::string nuovo_uuid_v4(bool con_trattini = true);

}  // namespace agent_telemetria
