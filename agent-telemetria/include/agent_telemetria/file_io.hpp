#pragma once
// Plain file reading and writing of the telemetry files, through the platform's file layer.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace agent_telemetria::file_io {

// The whole file, refused past `massimo` bytes (a folder, a FIFO or a device too).
comune::Risultato<std::string> leggi_tutto(const std::filesystem::path& p, std::size_t massimo);
// Creates or truncates the file (never through a link), writes all bytes, flushes them to the
// disk and closes it, a failed close included.
comune::Risultato<void> scrivi_tutto(const std::filesystem::path& p, std::string_view dati);

// An errno as the programs print it.
comune::Errore errore(int err);

}  // namespace agent_telemetria::file_io
