#pragma once
// Native crashes into crash folders: the service's own (a dump of its own process written by the
// crash handler) and those of the product's other processes (written by the minidump server on
// the telemetry folder's crash.sock, for the client that asks).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <comune/errore.hpp>
#include <piattaforma/minidump.hpp>

#include <agent_telemetria/outbox.hpp>

namespace agent_telemetria::crash {

using comune::Risultato;
using piattaforma::minidump::ContestoCrash;

inline constexpr std::chrono::seconds SILENZIO_CLIENTE{120};
inline constexpr std::size_t BYTE_CONTESTO = 256;

// Attaches the in-process handler once per process; `processo` must live as long as the process.
Risultato<void> installa_gestore(const char* processo, std::shared_ptr<outbox::Outbox> o);
// Detaches it at the end of the service's life; a later installation is then possible again.
void rimuovi_gestore();

Risultato<void> avvia_server_minidump(const std::filesystem::path& socket, std::shared_ptr<outbox::Outbox> o,
                                      std::chrono::milliseconds silenzio = SILENZIO_CLIENTE);
void ferma_server_minidump();

// {"kind", "meta", "process", "ts_ms"} with the time of now.
Json componi_crash(std::string_view processo, std::string_view kind, Json meta);
// The exception's context as an object, or {} when its text does not fit in 256 bytes or does
// not read as JSON (a name with a quote).
Json contesto_eccezione(std::string_view processo, const ContestoCrash& c);
Json segna_processo_incerto(Json meta, bool certo);

// The server's handler: each client keeps its own name and details, so that two clients that
// crash together are filed under their own names.
class GestoreMinidump final : public piattaforma::minidump::GestoreServer {
public:
    explicit GestoreMinidump(std::shared_ptr<outbox::Outbox> o) : outbox_(std::move(o)) {}

    void su_collegato(std::uint64_t cliente, pid_t pid, uid_t uid) override;
    void su_scollegato(std::uint64_t cliente) override;
    void su_messaggio(std::uint64_t cliente, std::uint32_t kind, std::string byte) override;
    std::expected<piattaforma::minidump::FileDump, comune::Errore> crea_file_minidump(std::uint64_t cliente) override;
    void su_minidump_creato(std::uint64_t cliente,
                            std::expected<piattaforma::minidump::FileDump, comune::Errore> esito) override;

private:
    struct Cliente {
        std::string processo = "sconosciuto";
        Json meta = Json::object();
        std::optional<std::filesystem::path> cartella;
    };
    Cliente& cliente(std::uint64_t id);

    std::shared_ptr<outbox::Outbox> outbox_;
    std::mutex m_;
    std::map<std::uint64_t, Cliente> clienti_;
};

}  // namespace agent_telemetria::crash
