#pragma once
// Command-line diagnosis mode: with arguments tolva-connect opens no window, asks the service,
// prints JSON on standard output and ends with an exit code.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tolva_darevuv/servizio.hpp>

namespace tolva_darevuv::comandi {

struct ComandoDiagnosi {
    struct Finestra {};
    struct Stato {};
    struct Arruola {
        std::string token;
        std::optional<std::string> nome;
    };
    struct Aiuto {};
    struct Storto {
        std::string messaggio;
    };
    std::variant<Finestra, Stato, Arruola, Aiuto, Storto> v;
};

// The debug form written in log lines: the token always reads "<nascosto>".
std::string descrizione(const ComandoDiagnosi& comando);

inline constexpr int USCITA_FATTO = 0;
inline constexpr int USCITA_RIGA_STORTA = 2;
inline constexpr int USCITA_SERVIZIO_MUTO = 3;
inline constexpr int USCITA_NON_COLLEGATO = 4;
// Standard output took nothing (closed, full): a success must not be reported to whoever reads it.
inline constexpr int USCITA_NON_SCRITTA = 1;

extern const std::string_view TESTO_AIUTO;

ComandoDiagnosi leggi_argomenti(const std::vector<std::string>& argomenti);

// Runs any command but Finestra, shows its text and gives the exit code.
int esegui(const ComandoDiagnosi& comando, const servizio::Tempi& tempi = {});

// The status for --stato, a fallback report when the service does not answer.
boost::asio::awaitable<servizio::RapportoStato> rapporto_stato(std::string nome_pipe,
                                                               std::filesystem::path cartella_dati,
                                                               servizio::Tempi tempi = {});

std::expected<std::unique_ptr<boost::asio::io_context>, std::string> nuovo_runtime();

// Two-space indent, keys in the order the value holds them.
std::string stampa_json(const nlohmann::json& valore);

// True when the text (and a final line feed) reached standard output completely.
bool scrivi_uscita(std::string_view testo);

}  // namespace tolva_darevuv::comandi

template <>
struct fmt::formatter<tolva_darevuv::comandi::ComandoDiagnosi> : fmt::formatter<std::string_view> {
    auto format(const tolva_darevuv::comandi::ComandoDiagnosi& c, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(tolva_darevuv::comandi::descrizione(c), ctx);
    }
};
