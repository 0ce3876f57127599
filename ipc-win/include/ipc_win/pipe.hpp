#pragma once
// Framed envelopes over named pipes: the frame (4-byte little-endian length, then the body), the
// readers and writers, the service's server instances with their access lists, and the client end.
// Everything runs inside the calling coroutine on the caller's io_context; nothing here has threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <comune/errore.hpp>
#include <piattaforma/pipe_nominata.hpp>

#include <ipc_win/busta.hpp>

namespace ipc_win {

using comune::Errore;
using comune::Risultato;
namespace asio = boost::asio;

// A connected pipe, server or client end.
using Pipe = piattaforma::pipe_nominata::Pipe;
// The client end tolva-connect opens.
using ClientPipe = Pipe;
// A server instance waiting for its client.
using IstanzaPipe = piattaforma::pipe_nominata::Istanza;

// Largest body, in bytes, built or accepted (a body of exactly this size is valid).
inline constexpr std::size_t TETTO_BUSTA = 16'777'216;
// Largest read asked of a pipe.
inline constexpr std::size_t BLOCCO_LETTURA = 4096;

// The Windows code of a write that ran past its bound (ERROR_SEM_TIMEOUT).
inline constexpr int ERRORE_SCRITTURA_SCADUTA = 121;

// How long one envelope's write may wait for the other end to read. Past `entro`, or after
// `senza_progresso` with no byte accepted, the write fails with ERRORE_SCRITTURA_SCADUTA (part of
// the frame may be out: the pipe is then good only for closing). Without either, it waits.
struct LimiteScrittura {
    std::optional<std::chrono::steady_clock::time_point> entro;
    std::optional<std::chrono::steady_clock::duration> senza_progresso;
};

// A byte buffer that does not zero what it grows by: reads land straight in it.
template <class T>
struct SenzaAzzerare : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = SenzaAzzerare<U>;
    };
    SenzaAzzerare() = default;
    template <class U>
    SenzaAzzerare(const SenzaAzzerare<U>&) noexcept {}
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        if constexpr (sizeof...(A) == 0) ::new (static_cast<void*>(p)) U;
        else ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using BufferByte = std::vector<std::uint8_t, SenzaAzzerare<std::uint8_t>>;

// The receive buffer of whoever reads one pipe, for the pipe's whole life: at most one incomplete
// frame, or complete frames not yet taken. Keep it beside the pipe; a read can be abandoned at any
// suspension point without losing bytes.
struct LettorePipe {
    BufferByte in_arrivo;
};

// A child's pipe split into a read half and a write half behind one lock, taken only around each
// single read or write attempt: a read waiting for data never delays a write.
class PipeCondivisa {
    struct Stato;

public:
    class MetaLettura {
    public:
        const Pipe& pipe() const;
    private:
        friend class PipeCondivisa;
        explicit MetaLettura(std::shared_ptr<Stato> s) : s_(std::move(s)) {}
        std::shared_ptr<Stato> s_;
    };
    class MetaScrittura {
    public:
        const Pipe& pipe() const;
    private:
        friend class PipeCondivisa;
        explicit MetaScrittura(std::shared_ptr<Stato> s) : s_(std::move(s)) {}
        std::shared_ptr<Stato> s_;
    };

    // The pipe closes when both halves are dropped.
    static std::pair<MetaLettura, MetaScrittura> dividi(Pipe pipe);
    // Ends the pipe now for both halves, whoever still holds them: the other side sees its end at
    // once, and a read waiting on the read half ends as a closed pipe.
    static void chiudi(MetaScrittura& meta);

    static asio::awaitable<Risultato<Busta>> leggi_busta(MetaLettura& meta, LettorePipe& lettore);
    static asio::awaitable<Risultato<void>> scrivi_busta(MetaScrittura& meta, const Busta& busta, LimiteScrittura limite = {});
};

// Who may open a served pipe besides LocalSystem.
class AccessoPipe {
public:
    static AccessoPipe solo_sistema() { return AccessoPipe(Tipo::SoloSistema, {}); }
    // The session's user, by SID text.
    static AccessoPipe utente(std::string sid) { return AccessoPipe(Tipo::Utente, std::move(sid)); }
    static AccessoPipe utenti_interattivi() { return AccessoPipe(Tipo::UtentiInterattivi, {}); }
    static AccessoPipe proprietario() { return AccessoPipe(Tipo::Proprietario, {}); }

    // "D:P(A;;GA;;;SY)", "D:P(A;;GA;;;SY)(A;;GRGW;;;<sid>)", ...
    std::string sddl() const;

private:
    enum class Tipo { SoloSistema, Utente, UtentiInterattivi, Proprietario };
    AccessoPipe(Tipo t, std::string sid) : tipo_(t), sid_(std::move(sid)) {}
    Tipo tipo_;
    std::string sid_;
};

// One pipe name that the service serves, with its access list.
class ServerPipe {
public:
    static ServerPipe nuovo(std::string nome, const AccessoPipe& accesso);

    const std::string& nome() const { return nome_; }
    const std::string& sddl() const { return sddl_; }

    // The next server instance of the name; the first one claims the name (one WARN line and one
    // retry after 100 ms when ACCESS_DENIED). May be called from several tasks at once.
    asio::awaitable<Risultato<IstanzaPipe>> prossima_istanza();

    ServerPipe(ServerPipe&& altro) noexcept
        : nome_(std::move(altro.nome_)), sddl_(std::move(altro.sddl_)), prima_(altro.prima_.load()) {}

private:
    ServerPipe(std::string nome, std::string sddl) : nome_(std::move(nome)), sddl_(std::move(sddl)) {}
    std::string nome_;
    std::string sddl_;
    std::atomic<bool> prima_{true};
};

namespace pipe {

// The result of cutting a frame off the front of a receive buffer.
struct Incompleta {};
struct Cornice {
    std::vector<std::uint8_t> corpo;
    std::span<const std::uint8_t> resto;  // the bytes after the frame, in the buffer given
};
using EsitoCornice = std::variant<Incompleta, Cornice, Errore>;

// Builds a frame; a body over TETTO_BUSTA is refused.
Risultato<std::vector<std::uint8_t>> incornicia(std::span<const std::uint8_t> corpo);
// Cuts the first frame; never changes the buffer. An announced length over the cap is refused from
// the 4 length bytes alone.
EsitoCornice estrai_cornice(std::span<const std::uint8_t> in_arrivo);

// The next envelope of a whole pipe that one task owns.
asio::awaitable<Risultato<Busta>> leggi_busta(Pipe& pipe, LettorePipe& lettore);
// Writes one envelope completely. The caller stamps ts_ms.
asio::awaitable<Risultato<void>> scrivi_busta(Pipe& pipe, const Busta& busta, LimiteScrittura limite = {});

// One server instance of the name (first-instance claim when `prima`). The error has no context.
Risultato<IstanzaPipe> crea_istanza(const asio::any_io_executor& ex, const ServerPipe& server, bool prima);
// Waits for the instance's client; on failure the instance is closed ("attesa del client").
asio::awaitable<Risultato<Pipe>> attendi_client(IstanzaPipe istanza);
// The next instance of the server and then its client.
asio::awaitable<Risultato<Pipe>> accetta(ServerPipe& server);

// How long the client end keeps trying a busy or missing pipe.
struct AttesaApertura {
    std::chrono::steady_clock::duration durata = std::chrono::seconds(2);
    std::chrono::steady_clock::duration pausa = std::chrono::milliseconds(50);
};
// Opens the client end, retrying while the pipe is busy or missing; on failure the OS error under
// "apertura della pipe <nome>".
asio::awaitable<Risultato<ClientPipe>> connetti(std::string nome, AttesaApertura attesa = {});
// True for the OS errors 231 (busy) and 2 (not found).
bool pipe_occupata(const Errore& e);

}  // namespace pipe

}  // namespace ipc_win
