#pragma once
// Plain file reading and writing with the operating system's error number kept for the callers
// that decide by the kind of failure.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace agent_telemetria::file_io {

// The whole file, or errno.
std::expected<std::string, int> leggi_tutto(const std::filesystem::path& p);
// Creates or truncates the file and writes all bytes; the error is errno.
std::expected<void, int> scrivi_tutto(const std::filesystem::path& p, std::string_view dati);
// Writes all bytes to an open descriptor, retrying interrupted writes.
bool scrivi_fd(int fd, std::string_view dati);

comune::Errore errore(int err);

}  // namespace agent_telemetria::file_io
