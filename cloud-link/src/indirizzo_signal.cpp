#include <cloud_link/indirizzo_signal.hpp>

#include <comune/utf8.hpp>

namespace cloud_link::collegamento {

comune::Risultato<std::string> indirizzo_del_signal(std::string_view indirizzo) {
    constexpr std::string_view schema = "wss://";
    const std::string_view testo = comune::utf8::taglia_spazi(indirizzo);
    if (!testo.starts_with(schema)) return comune::fallisce("l'indirizzo del signal deve iniziare con wss://");
    std::string_view resto = testo.substr(schema.size());
    while (resto.ends_with('/')) resto.remove_suffix(1);
    if (resto.empty()) return comune::fallisce("l'indirizzo del signal e' vuoto");
    // The agent owns the path: the server's address is only where to connect.
    if (resto.find('/') != std::string_view::npos)
        return comune::fallisce("l'indirizzo del signal non porta un percorso: /agent lo aggiunge l'agent");
    if (resto.find_first_of("?#@") != std::string_view::npos)
        return comune::fallisce("l'indirizzo del signal non porta query, fragment o userinfo");
    return std::string(schema) + std::string(resto) + "/agent";
}

}  // namespace cloud_link::collegamento
