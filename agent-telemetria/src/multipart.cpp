/*
 * Builds a multipart/form-data body from text fields and an optional file. Every name and every
 * field value is checked first, so nothing is built when one would break the format. The body is
 * then written in order, fields first and the file last. Each part opens with the boundary line
 * and its headers and closes with CRLF, and the closing boundary ends the body.
 */
#include <agent_telemetria/multipart.hpp>

#include <fmt/format.h>

#include <agent_telemetria/configurazione.hpp>

namespace agent_telemetria {

using comune::fallisce;

namespace {

// CR and LF are shown escaped, so the error message stays on one line.
std::string forma_debug(char c) {
    switch (c) {
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        default: return fmt::format("'{}'", c);
    }
}

std::optional<char> primo_tra(std::string_view s, std::string_view vietati) {
    const auto i = s.find_first_of(vietati);
    if (i == std::string_view::npos) return std::nullopt;
    return s[i];
}

// A line break would end the header line and a double quote would end the quoted name, so either
// character is refused.
std::optional<std::string> nome_rotto(std::string_view nome, std::string_view cosa) {
    if (const auto c = primo_tra(nome, "\n\r\""))
        return fmt::format("in {} c'è un carattere che spezzerebbe il multipart: {}", cosa, forma_debug(*c));
    return std::nullopt;
}

}  // namespace

comune::Risultato<Multipart> componi_multipart(const std::vector<std::pair<std::string, std::string>>& campi,
                                               const std::optional<FileMultipart>& file) {
    for (const auto& [nome, valore] : campi) {
        if (auto e = nome_rotto(nome, "nome di campo")) return fallisce(*e);
        // Values only exclude line breaks, because they sit in the part body where quotes do no
        // harm; the file bytes are not checked at all.
        if (const auto c = primo_tra(valore, "\n\r"))
            return fallisce(fmt::format("nel valore di {} c'è una riga nuova, che spezzerebbe il multipart: {}", nome,
                                        forma_debug(*c)));
    }
    if (file) {
        if (auto e = nome_rotto(file->campo, "nome del campo file")) return fallisce(*e);
        if (auto e = nome_rotto(file->nome, "nome del file")) return fallisce(*e);
    }
    // A fresh random boundary is made for each body.
    const auto confine = "----tolva" + nuovo_uuid_v4(false);
    Multipart m;
    m.tipo = "multipart/form-data; boundary=" + confine;
    for (const auto& [nome, valore] : campi) {
        m.corpo += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", confine, nome);
        m.corpo += valore;
        m.corpo += "\r\n";
    }
    if (file) {
        m.corpo += fmt::format(
            "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: application/octet-stream\r\n\r\n",
            confine, file->campo, file->nome);
        m.corpo += file->byte;
        m.corpo += "\r\n";
    }
    m.corpo += fmt::format("--{}--\r\n", confine);
    return m;
}

}  // namespace agent_telemetria
