#include <piattaforma/pipe_nominata.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>

#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

namespace piattaforma::pipe_nominata {

namespace fs = std::filesystem;
using comune::errore_windows;
using comune::fallisce;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr const char* TARGET = "piattaforma::pipe";
constexpr std::string_view PREFISSO = R"(\\.\pipe\)";
constexpr int ERRORE_NOME_NON_VALIDO = 123;

std::unexpected<comune::Errore> da_errno(int err) { return std::unexpected(comune::errore_da_errno(err)); }

// A file descriptor closed when dropped.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            chiudi();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { chiudi(); }
    void chiudi() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int rilascia() { return std::exchange(fd, -1); }
};

std::optional<sockaddr_un> indirizzo(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string s = p.string();
    if (s.size() >= sizeof a.sun_path) return std::nullopt;
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

// A non-blocking connect to `p`: 0 or the errno.
int prova_connessione(int fd, const fs::path& p) {
    auto a = indirizzo(p);
    if (!a) return ENAMETOOLONG;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0) return 0;
    return errno;
}

Credenziali credenziali_di(int fd) {
    ucred c{};
    socklen_t n = sizeof c;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return {static_cast<uid_t>(-1), 0};
    return {c.uid, c.pid};
}

// The interactive mark holds its owner's uid: a number.
constexpr std::size_t LIMITE_SEGNO = 32;

// Beside a held name's lock file: present while the name admits interactive users only, holding
// its owner's uid, so that a client left out learns it at the open (5) as on Windows.
fs::path segno_interattivi(const fs::path& percorso) {
    return percorso.parent_path() / ".nomi" / (percorso.filename().string() + ".solo-interattivi");
}

// Whether a live listener answers on `p` (a squatter or another holder of the name).
bool ascoltato(const fs::path& p) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return false;
    const int e = prova_connessione(fd.fd, p);
    // EAGAIN: it listens and its queue is full.
    return e == 0 || e == EAGAIN;
}

}  // namespace

// A pipe name held by this process: its socket file, the lock that tells other processes it is
// held, and the listening socket while instances wait for clients.
class Nome {
public:
    Nome(std::string nome, fs::path percorso, file::Blocco blocco, sicurezza::Permessi accesso, asio::any_io_executor ex)
        : nome_(std::move(nome)), percorso_(std::move(percorso)), blocco_(std::move(blocco)), accesso_(accesso),
          ascolto_(ex) {
        // Under the name's lock: the sign is this holder's alone.
        const fs::path segno = segno_interattivi(percorso_);
        if (accesso_.solo_interattivi)
            (void)file::sostituisci(segno, std::to_string(accesso_.proprietario), {.modo = 0644});
        else
            (void)file::togli_file(segno);
    }
    ~Nome();

    const std::string& nome() const { return nome_; }
    const sicurezza::Permessi& accesso() const { return accesso_; }
    stream_protocol::acceptor& ascolto() { return ascolto_; }

    // One more instance listens: the listening socket is opened (or its queue grown by one).
    Risultato<void> inizia_ascolto();
    // One instance stops listening; the socket file stays while the name is held.
    void fine_ascolto();
    // The only listening instance is about to take its queued client: newcomers are refused from
    // now on (the busy answer), so none slips in between the taking and the closing. True if so.
    bool chiudi_ingresso();
    // The client taken was not to be served: listening goes on on a fresh socket.
    Risultato<void> riapri_ingresso();

private:
    Risultato<void> apri_ascolto();

    std::string nome_;
    fs::path percorso_;
    file::Blocco blocco_;
    sicurezza::Permessi accesso_;
    stream_protocol::acceptor ascolto_;
    std::mutex m_;
    int in_ascolto_ = 0;
    bool ingresso_chiuso_ = false;  // the listening socket refuses newcomers (chiudi_ingresso)
    std::optional<ino_t> inode_;  // of the socket file we put in place
};

namespace {

// Names held by this process, by socket path.
std::recursive_mutex registro_nomi_m;
std::map<std::string, std::weak_ptr<Nome>>& registro_nomi() {
    static std::map<std::string, std::weak_ptr<Nome>> r;
    return r;
}

std::atomic<unsigned> contatore_temporanei{0};

}  // namespace

Nome::~Nome() {
    boost::system::error_code ec;
    ascolto_.close(ec);
    struct stat st{};
    if (inode_ && ::lstat(percorso_.c_str(), &st) == 0 && st.st_ino == *inode_) ::unlink(percorso_.c_str());
    if (accesso_.solo_interattivi) (void)file::togli_file(segno_interattivi(percorso_));
    blocco_ = file::Blocco();
    std::lock_guard g(registro_nomi_m);
    auto& r = registro_nomi();
    if (auto it = r.find(percorso_.string()); it != r.end() && it->second.expired()) r.erase(it);
}

Risultato<void> Nome::apri_ascolto() {
    // Bound under a temporary name, given its owner and mode, then moved over the pipe's path: the
    // path is never missing nor open wider than its access list, and a stale file is replaced.
    const fs::path temporaneo = percorso_.parent_path() /
                                fmt::format(".{}.{}.{}", percorso_.filename().string(), ::getpid(), ++contatore_temporanei);
    auto a = indirizzo(temporaneo);
    if (!a) return da_errno(ENAMETOOLONG);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return da_errno(errno);
    ::unlink(temporaneo.c_str());
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return da_errno(errno);
    auto scarta = [&](int err) {
        ::unlink(temporaneo.c_str());
        return da_errno(err);
    };
    const mode_t modo = 0600 | (accesso_.altri_leggono ? 0044 : 0) | (accesso_.altri_scrivono ? 0022 : 0);
    if (::chmod(temporaneo.c_str(), modo) != 0) return scarta(errno);
    // Only root can give a file away; others keep their own files.
    if (::geteuid() == 0 && ::chown(temporaneo.c_str(), accesso_.proprietario, static_cast<gid_t>(-1)) != 0)
        return scarta(errno);
    if (::listen(fd.fd, 0) != 0) return scarta(errno);
    if (::rename(temporaneo.c_str(), percorso_.c_str()) != 0) return scarta(errno);
    struct stat st{};
    if (::lstat(percorso_.c_str(), &st) == 0) inode_ = st.st_ino;
    boost::system::error_code ec;
    ascolto_.assign(stream_protocol(), fd.fd, ec);
    if (ec) return da_errno(ec.value());
    fd.rilascia();
    ingresso_chiuso_ = false;
    return {};
}

Risultato<void> Nome::inizia_ascolto() {
    std::lock_guard g(m_);
    if (!ascolto_.is_open()) {
        if (auto r = apri_ascolto(); !r) return r;
    } else if (::listen(ascolto_.native_handle(), in_ascolto_) != 0) {
        // One queued client per listening instance: a client beyond them finds the pipe busy.
        return da_errno(errno);
    }
    ++in_ascolto_;
    return {};
}

void Nome::fine_ascolto() {
    std::lock_guard g(m_);
    if (in_ascolto_ == 0) return;
    boost::system::error_code ec;
    if (--in_ascolto_ == 0) {
        // Nobody listens: a client now finds the name busy, until the next instance.
        ascolto_.close(ec);
    } else if (ingresso_chiuso_) {
        // An instance made while the socket was shut for the last one's client: it listens anew.
        ascolto_.close(ec);
        if (auto r = apri_ascolto(); !r)
            comune::registro::warn(TARGET, "pipe: l'ascolto non si riapre", {{"pipe", nome_}, {"errore", r.error().testo()}});
    } else {
        ::listen(ascolto_.native_handle(), in_ascolto_ - 1);
    }
}

bool Nome::chiudi_ingresso() {
    std::lock_guard g(m_);
    if (in_ascolto_ != 1) return false;
    // A shut listening socket still hands out what is queued but refuses new connections.
    ingresso_chiuso_ = ::shutdown(ascolto_.native_handle(), SHUT_RD) == 0;
    return ingresso_chiuso_;
}

Risultato<void> Nome::riapri_ingresso() {
    std::lock_guard g(m_);
    boost::system::error_code ec;
    ascolto_.close(ec);
    if (in_ascolto_ == 0) return {};
    return apri_ascolto();
}

Risultato<fs::path> percorso_di(std::string_view nome) {
    auto rifiuta = [&] {
        return fallisce(fmt::format("nome di pipe non valido: {}", nome), ERRORE_NOME_NON_VALIDO);
    };
    if (nome.size() < PREFISSO.size() || !comune::utf8::uguali_ascii_senza_maiuscole(nome.substr(0, PREFISSO.size()), PREFISSO))
        return rifiuta();
    const std::string_view resto = nome.substr(PREFISSO.size());
    if (resto.empty() || resto == "." || resto == ".." || resto.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return rifiuta();
    return ambiente::cartella_pipe() / std::string(resto);
}

// ---- Pipe ----------------------------------------------------------------------------------

Pipe::Pipe(Flusso flusso, std::shared_ptr<Nome> nome, Credenziali altro_lato)
    : flusso_(std::move(flusso)), nome_(std::move(nome)), altro_lato_(altro_lato) {
    // Reads and writes are single attempts that never block; waiting is done on readiness.
    boost::system::error_code ec;
    flusso_.non_blocking(true, ec);
}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;

// ---- Istanza -------------------------------------------------------------------------------

Istanza::Istanza(std::shared_ptr<Nome> nome) : nome_(std::move(nome)), in_ascolto_(true) {}

Istanza::Istanza(Istanza&& o) noexcept : nome_(std::move(o.nome_)), in_ascolto_(std::exchange(o.in_ascolto_, false)) {}

Istanza& Istanza::operator=(Istanza&& o) noexcept {
    if (this != &o) {
        if (in_ascolto_ && nome_) nome_->fine_ascolto();
        nome_ = std::move(o.nome_);
        in_ascolto_ = std::exchange(o.in_ascolto_, false);
    }
    return *this;
}

Istanza::~Istanza() {
    if (in_ascolto_ && nome_) nome_->fine_ascolto();
}

const std::string& Istanza::nome() const { return nome_->nome(); }

Risultato<Istanza> Istanza::crea(const asio::any_io_executor& ex, std::string_view nome,
                                 const sicurezza::Permessi& accesso, bool prima) {
    auto percorso = percorso_di(nome);
    if (!percorso) return std::unexpected(std::move(percorso.error()));

    std::shared_ptr<Nome> tenuto;
    std::lock_guard g(registro_nomi_m);
    auto& registro = registro_nomi();
    if (auto it = registro.find(percorso->string()); it != registro.end()) tenuto = it->second.lock();

    if (tenuto) {
        // This process already holds the name: a first instance is refused, as on Windows.
        if (prima) return std::unexpected(errore_windows(comune::ERRORE_ACCESSO_NEGATO));
        if (auto r = tenuto->inizia_ascolto(); !r) return std::unexpected(std::move(r.error()));
        return Istanza(std::move(tenuto));
    }

    // Claiming the name: no other process may hold it, nor any live listener squat its path.
    // Everyone may enter the folders to reach a pipe; only their owner creates names there, whatever the umask.
    const fs::path cartella = percorso->parent_path();
    const fs::path cartella_nomi = cartella / ".nomi";
    if (auto creata = file::crea_cartelle(cartella_nomi, 0755); !creata) return std::unexpected(std::move(creata.error()));
    auto preso = file::prova_a_bloccare(cartella_nomi / percorso->filename());
    if (!preso) return std::unexpected(std::move(preso.error()));
    if (!*preso) return std::unexpected(errore_windows(comune::ERRORE_ACCESSO_NEGATO));
    file::Blocco blocco = std::move(**preso);
    if (ascoltato(*percorso)) return std::unexpected(errore_windows(comune::ERRORE_ACCESSO_NEGATO));

    auto n = std::make_shared<Nome>(std::string(nome), *percorso, std::move(blocco), accesso, ex);
    if (auto r = n->inizia_ascolto(); !r) return std::unexpected(std::move(r.error()));
    registro[percorso->string()] = n;
    return Istanza(std::move(n));
}

asio::awaitable<Risultato<Pipe>> Istanza::attendi_client() {
    if (!nome_ || !in_ascolto_) co_return fallisce("istanza della pipe non in ascolto", comune::ERRORE_PARAMETRO);
    auto& ascolto = nome_->ascolto();
    auto in_coda = [&] {
        pollfd p{.fd = ascolto.native_handle(), .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    };
    for (;;) {
        if (!in_coda()) {
            boost::system::error_code ec;
            co_await ascolto.async_wait(stream_protocol::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return da_errno(ec.value());
            continue;
        }
        const bool chiuso = nome_->chiudi_ingresso();
        // accept4 rather than Asio's accept: the connection must not leak into the processes that
        // the service starts, or the peer would never see it closed.
        Fd accettato(::accept4(ascolto.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accettato.fd < 0) {
            const int e = errno;
            if (chiuso) {
                if (auto r = nome_->riapri_ingresso(); !r) co_return std::unexpected(std::move(r.error()));
            }
            if (e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED && e != EINTR) co_return da_errno(e);
            continue;
        }
        const Credenziali chi = credenziali_di(accettato.fd);
        Flusso flusso(ascolto.get_executor());
        boost::system::error_code ec;
        flusso.assign(stream_protocol(), accettato.fd, ec);
        if (ec) co_return da_errno(ec.value());
        accettato.rilascia();
        if (!sicurezza::ammesso(nome_->accesso(), chi.uid)) {
            // The socket file's mode keeps such peers out already; this is the second lock.
            comune::registro::warn(TARGET, "pipe: client rifiutato dalla lista di accesso",
                                   {{"pipe", nome_->nome()}, {"uid", chi.uid}, {"pid", chi.pid}});
            flusso.close(ec);
            if (chiuso) {
                if (auto r = nome_->riapri_ingresso(); !r) co_return std::unexpected(std::move(r.error()));
            }
            continue;
        }
        in_ascolto_ = false;
        nome_->fine_ascolto();
        co_return Pipe(std::move(flusso), nome_, chi);
    }
}

comune::Errore errore_di_flusso(const boost::system::error_code& ec) {
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::not_connected ||
        ec == asio::error::eof)
        return comune::Errore("È in corso la chiusura della pipe. (os error 232)", 232);
    if (ec.category() == boost::system::system_category()) return comune::errore_da_errno(ec.value());
    return comune::Errore(ec.message());
}

// ---- client --------------------------------------------------------------------------------

Risultato<Pipe> apri(const asio::any_io_executor& ex, std::string_view nome) {
    auto percorso = percorso_di(nome);
    if (!percorso) return std::unexpected(std::move(percorso.error()));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return da_errno(errno);
    switch (const int e = prova_connessione(fd.fd, *percorso)) {
        case 0: break;
        case ENOENT:
        case ENOTDIR: return std::unexpected(errore_windows(comune::ERRORE_FILE_NON_TROVATO));
        // The name exists but no instance is free: nobody listens, or the listening ones have
        // their client already.
        case ECONNREFUSED:
        case EAGAIN: return std::unexpected(errore_windows(comune::ERRORE_PIPE_OCCUPATA));
        case EACCES:
        case EPERM: return std::unexpected(errore_windows(comune::ERRORE_ACCESSO_NEGATO));
        default: return da_errno(e);
    }
    // The server cuts off a peer that its access list leaves out; an honest client learns it here.
    if (auto segno = file::leggi(segno_interattivi(*percorso), LIMITE_SEGNO)) {
        sicurezza::Permessi p{.altri_scrivono = true, .solo_interattivi = true};
        const auto proprietario = comune::utf8::taglia_spazi(*segno);
        std::from_chars(proprietario.data(), proprietario.data() + proprietario.size(), p.proprietario);
        if (!sicurezza::ammesso(p, ::geteuid())) return std::unexpected(errore_windows(comune::ERRORE_ACCESSO_NEGATO));
    }
    const Credenziali chi = credenziali_di(fd.fd);
    Flusso flusso(ex);
    boost::system::error_code ec;
    flusso.assign(stream_protocol(), fd.fd, ec);
    if (ec) return da_errno(ec.value());
    fd.rilascia();
    return Pipe(std::move(flusso), nullptr, chi);
}

}  // namespace piattaforma::pipe_nominata
