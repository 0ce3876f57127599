#pragma once
// Named pipes "\\.\pipe\NAME" as Unix stream sockets NAME in the pipe folder.
//
// What the callers see is what a Windows named pipe does:
//   - a server instance listens until one client connects, then it is that client's duplex stream;
//   - a first instance on a name that another live process holds fails with ACCESS_DENIED (5);
//     a socket file that nobody listens on and nobody holds is stale and replaced;
//   - a client finds NOT_FOUND (2) when no instance of the name exists, BUSY (231) when instances
//     exist but none is free to take it, ACCESS_DENIED (5) when the access list leaves it out;
//   - the access list (SDDL) becomes the socket file's owner and mode, and every connecting peer's
//     uid (SO_PEERCRED) is checked against it as well.
// A name stays held while any instance of it lives in this process, listening or connected.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <comune/errore.hpp>

#include <piattaforma/sicurezza.hpp>

namespace piattaforma::pipe_nominata {

using comune::Risultato;
namespace asio = boost::asio;

using Flusso = asio::local::stream_protocol::socket;

// Who is at the other end of a connected pipe.
struct Credenziali {
    uid_t uid = 0;
    pid_t pid = 0;
};

// The socket path of a pipe name "\\.\pipe\NAME" (the prefix matched ignoring ASCII case);
// a name without the prefix, empty, or holding a path separator is refused (code 123).
Risultato<std::filesystem::path> percorso_di(std::string_view nome);

class Nome;  // a name held by this process

// One connected end of a pipe, server or client. Dropping it closes the connection; a server end
// keeps its name held until then.
class Pipe {
public:
    using executor_type = Flusso::executor_type;

    Pipe(Flusso flusso, std::shared_ptr<Nome> nome, Credenziali altro_lato);
    Pipe(Pipe&&) noexcept;
    Pipe& operator=(Pipe&&) noexcept;
    ~Pipe();

    Flusso& flusso() { return flusso_; }
    executor_type get_executor() { return flusso_.get_executor(); }
    // The peer as the kernel saw it when the connection was made.
    const Credenziali& altro_lato() const { return altro_lato_; }

    // Asio stream operations, so that the pipe works with async_read / async_write.
    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& b, Handler&& h) {
        return flusso_.async_read_some(b, std::forward<Handler>(h));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& b, Handler&& h) {
        return flusso_.async_write_some(b, std::forward<Handler>(h));
    }

private:
    Flusso flusso_;
    std::shared_ptr<Nome> nome_;
    Credenziali altro_lato_;
};

// One listening server instance (CreateNamedPipeW).
class Istanza {
public:
    // Creates the instance with the access list `accesso` (applied to the socket file when the name
    // is claimed). `prima` claims the name as its first instance: refused with code 5 when the name
    // is held by another instance of this process, by another process, or by any live listener.
    // Without `prima` the instance joins the name this process holds, or claims it when free.
    static Risultato<Istanza> crea(const asio::any_io_executor& ex, std::string_view nome,
                                   const sicurezza::Permessi& accesso, bool prima);

    Istanza(Istanza&&) noexcept;
    Istanza& operator=(Istanza&&) noexcept;
    ~Istanza();

    // ConnectNamedPipe: the first client the access list admits; a client that connected before
    // the call is returned at once. Peers the access list leaves out are cut off and not returned.
    asio::awaitable<Risultato<Pipe>> attendi_client();

    const std::string& nome() const;

private:
    explicit Istanza(std::shared_ptr<Nome> nome);
    std::shared_ptr<Nome> nome_;
    bool in_ascolto_ = false;
};

// A failed read or write on a connected pipe, in Windows terms: a peer that has gone is
// ERROR_NO_DATA (232, the pipe is being closed).
comune::Errore errore_di_flusso(const boost::system::error_code& ec);

// The client end (CreateFileW on the pipe name, one attempt, never waiting): errors 2, 231 and 5
// as above.
Risultato<Pipe> apri(const asio::any_io_executor& ex, std::string_view nome);

}  // namespace piattaforma::pipe_nominata
