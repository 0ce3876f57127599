#pragma once
// The multipart/form-data body of a crash upload, refused when a text would break its framing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <comune/errore.hpp>

namespace agent_telemetria {

struct FileMultipart {
    std::string campo;
    std::string nome;
    std::string_view byte;
};

struct Multipart {
    std::string tipo;   // "multipart/form-data; boundary=..."
    std::string corpo;
};

comune::Risultato<Multipart> componi_multipart(const std::vector<std::pair<std::string, std::string>>& campi,
                                               const std::optional<FileMultipart>& file = {});

}  // namespace agent_telemetria
