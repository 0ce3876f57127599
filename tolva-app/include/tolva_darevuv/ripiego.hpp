#pragma once
// The fallback page: shown instead of the browser's error page when the web application does not
// load. It lives in the program and identifies itself to the window with a one-time key.
#include <string>
#include <string_view>

namespace tolva_darevuv::ripiego {

// The template, CR LF line ends, with the four placeholders once each.
const std::string& modello();

// 32 lowercase hexadecimal digits, different at every call.
std::string nuova_chiave();
std::string escape_html(std::string_view testo);
std::string pagina(std::string_view indirizzo, std::string_view motivo, std::string_view versione,
                   std::string_view chiave);

// SipHash-1-3 of a message under a 128-bit key (k0, k1), the published algorithm.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view messaggio);

}  // namespace tolva_darevuv::ripiego
