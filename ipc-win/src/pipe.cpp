/*
 * Carries envelopes over a connected pipe as frames: a 4-byte little-endian length, then the
 * encoded body, capped at TETTO_BUSTA. Reading appends to the reader's in_arrivo buffer and
 * decodes once a whole frame is there. Writing frames the envelope and pushes it with non-blocking
 * writes, waiting for writability under optional deadlines. Both go through Accesso, which takes
 * the shared mutex for each attempt when the pipe has been split into read and write halves, and
 * no lock for a whole pipe. The file also builds the access lists, creates server instances with
 * one retry on the first, and opens clients with retries while the pipe is busy or absent.
 */
#include <ipc_win/pipe.hpp>

#include <algorithm>
#include <cstring>

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>

namespace ipc_win {

using boost::system::error_code;
using comune::fallisce;
using piattaforma::pipe_nominata::errore_di_flusso;
using piattaforma::pipe_nominata::Flusso;

namespace {

constexpr const char* TARGET = "ipc_win::pipe";
constexpr int ERRORE_DATI_NON_VALIDI = 13;

// Callers guarantee 4 readable bytes. Bytes 10 01 00 00 give 0x0110 = 272.
std::size_t lunghezza_annunciata(const std::uint8_t* p) {
    return static_cast<std::size_t>(p[0]) | static_cast<std::size_t>(p[1]) << 8 | static_cast<std::size_t>(p[2]) << 16 |
           static_cast<std::size_t>(p[3]) << 24;
}

Errore oltre_il_tetto(std::size_t n) { return Errore(fmt::format("busta di {} byte oltre il tetto di {}", n, TETTO_BUSTA)); }

// The first frame of a buffer, in place: its body, or nothing while incomplete, or the oversize error.
struct VistaCornice {
    std::optional<std::span<const std::uint8_t>> corpo;
    std::optional<Errore> errore;
};

VistaCornice cornice_in_posto(std::span<const std::uint8_t> b) {
    // Fewer than 4 bytes: incomplete, with neither a body nor an error.
    if (b.size() < 4) return {};
    const std::size_t n = lunghezza_annunciata(b.data());
    // An oversized length is reported as soon as the header is known, before any of its body is
    // buffered.
    if (n > TETTO_BUSTA) return {std::nullopt, oltre_il_tetto(n)};
    // n + 4 cannot overflow, since n is at most TETTO_BUSTA here.
    if (b.size() < n + 4) return {};
    return {b.subspan(4, n), std::nullopt};
}

// Reading and writing one connected pipe, with or without the lock of a split pipe. Each attempt
// is one non-blocking call made under the lock; waiting for readiness happens outside it.
class Accesso {
public:
    // The platform's pipes are in non-blocking mode: an attempt never waits.
    Accesso(Pipe& pipe, std::mutex* lock) : flusso_(pipe.flusso()), lock_(lock) {}

    // One read_some attempt under the lock; the byte count and error code go back to the caller.
    std::size_t leggi(std::span<std::uint8_t> dove, error_code& ec) {
        auto g = blocca();
        return flusso_.read_some(asio::buffer(dove.data(), dove.size()), ec);
    }

    std::size_t scrivi(std::span<const std::uint8_t> cosa, error_code& ec) {
        auto g = blocca();
        return flusso_.write_some(asio::buffer(cosa.data(), cosa.size()), ec);
    }

    // The wait is registered while the lock is held, so it cannot interleave with the other half's
    // attempt on the same stream. The lock is released when the initiating lambda returns, well
    // before the wait completes.
    asio::awaitable<error_code> attendi(Flusso::wait_type tipo) {
        error_code ec;
        auto completamento = asio::redirect_error(asio::use_awaitable, ec);
        co_await asio::async_initiate<decltype(completamento), void(error_code)>(
            [this, tipo](auto handler) {
                auto g = blocca();
                flusso_.async_wait(tipo, std::move(handler));
            },
            completamento);
        co_return ec;
    }

    // The same wait, ended by `entro`: timed_out when it came first. Only this wait is cancelled,
    // never a read waiting on the other half.
    asio::awaitable<error_code> attendi_entro(Flusso::wait_type tipo, std::chrono::steady_clock::time_point entro) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer scadenza(co_await asio::this_coro::executor, entro);
        // The || operator finishes with whichever operation ends first and cancels the other;
        // index 1 means the timer won.
        auto gara = co_await (attendi(tipo) || scadenza.async_wait(asio::use_awaitable));
        if (gara.index() == 1) co_return asio::error::timed_out;
        co_return std::get<0>(gara);
    }

private:
    // With no mutex this returns an empty unique_lock, so a whole pipe is accessed without
    // locking.
    std::unique_lock<std::mutex> blocca() { return lock_ ? std::unique_lock(*lock_) : std::unique_lock<std::mutex>(); }

    // A reference into the pipe, so Accesso must not outlive it.
    Flusso& flusso_;
    std::mutex* lock_;
};

// Frames already buffered are served first, so bytes left over from an earlier read are used
// before the pipe is read again.
asio::awaitable<Risultato<Busta>> leggi_busta_da(Accesso io, LettorePipe& lettore) {
    auto& in_arrivo = lettore.in_arrivo;
    for (;;) {
        auto c = cornice_in_posto(in_arrivo);
        if (c.errore) co_return std::unexpected(std::move(*c.errore));
        if (c.corpo) {
            // Decoding is pure, so the body is read where it lies; the frame is consumed either way.
            auto busta = busta::decodifica(*c.corpo);
            // The frame is erased only after decoding, because the body span points into
            // in_arrivo. Consuming it even on failure lets the next call start at the following
            // frame.
            in_arrivo.erase(in_arrivo.begin(), in_arrivo.begin() + static_cast<std::ptrdiff_t>(4 + c.corpo->size()));
            if (!busta) co_return std::unexpected(busta.error().come_errore().contesto("busta non decodificabile"));
            co_return std::move(*busta);
        }
        // Room for the whole frame and the last read past it: the buffer grows once per frame.
        if (in_arrivo.size() >= 4) in_arrivo.reserve(4 + lunghezza_annunciata(in_arrivo.data()) + BLOCCO_LETTURA);

        // One read of at most BLOCCO_LETTURA bytes, appended before anything can suspend: an
        // abandoned read loses nothing.
        error_code ec;
        const std::size_t prima = in_arrivo.size();
        // The buffer grows by a full block for the read and then shrinks back to the bytes
        // actually received. On an error n is 0, so the buffer returns to its earlier size.
        in_arrivo.resize(prima + BLOCCO_LETTURA);
        const std::size_t n = io.leggi(std::span(in_arrivo).subspan(prima), ec);
        in_arrivo.resize(prima + n);
        // Nothing to read yet: wait until the pipe is readable, then try again.
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = co_await io.attendi(Flusso::wait_read);
            if (ec) co_return std::unexpected(errore_di_flusso(ec).contesto("lettura dalla pipe"));
            continue;
        }
        // A peer that has gone reads as the end of the pipe, as on Windows.
        if (ec == asio::error::eof || ec == asio::error::connection_reset || (!ec && n == 0))
            co_return fallisce("pipe chiusa dall'altro lato");
        if (ec) co_return std::unexpected(errore_di_flusso(ec).contesto("lettura dalla pipe"));
    }
}

// The frame of an envelope in one buffer, encoded straight behind its length.
Risultato<BufferByte> cornice_di(const Busta& busta) {
    if (!busta::testi_utf8(busta)) {
        // As the codec does: what goes out must be what the other end decodes.
        Busta riparata = busta;
        busta::ripara_testi(riparata);
        return cornice_di(riparata);
    }
    const std::size_t n = busta.ByteSizeLong();
    if (n > TETTO_BUSTA)
        return fallisce(fmt::format("busta di {} byte oltre il tetto di {} byte: non la incornicio", n, TETTO_BUSTA));
    BufferByte out(4 + n);
    // Lowest byte first: n = 300 is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    // This must follow ByteSizeLong above, whose cached sizes the serializer uses.
    if (n) busta.SerializeWithCachedSizesToArray(out.data() + 4);
    return out;
}

// Carries ERRORE_SCRITTURA_SCADUTA, so callers can tell a stalled peer apart from a broken pipe.
Errore scrittura_scaduta() {
    return Errore("l'altro lato non legge: la scrittura non è finita entro il suo limite", ERRORE_SCRITTURA_SCADUTA)
        .contesto("scrittura sulla pipe");
}

// limite.entro is an absolute deadline and senza_progresso the longest stall allowed since the
// last accepted byte; the earlier of the two applies. With entro = now + 5 s, senza_progresso = 1
// s and the last progress at t, the deadline is t + 1 s.
asio::awaitable<Risultato<void>> scrivi_busta_su(Accesso io, const Busta& busta, LimiteScrittura limite) {
    using Orologio = std::chrono::steady_clock;
    auto cornice = cornice_di(busta);
    if (!cornice) co_return std::unexpected(std::move(cornice.error()));
    std::span<const std::uint8_t> resto(*cornice);
    auto ultimo_progresso = Orologio::now();
    while (!resto.empty()) {
        error_code ec;
        const std::size_t n = io.scrivi(resto, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            std::optional<Orologio::time_point> entro = limite.entro;
            if (limite.senza_progresso) {
                const auto fermo = ultimo_progresso + *limite.senza_progresso;
                if (!entro || fermo < *entro) entro = fermo;
            }
            if (!entro) {
                ec = co_await io.attendi(Flusso::wait_write);
            } else {
                // A deadline that has already passed fails at once, without starting a timer.
                if (Orologio::now() >= *entro) co_return std::unexpected(scrittura_scaduta());
                ec = co_await io.attendi_entro(Flusso::wait_write, *entro);
                if (ec == asio::error::timed_out) co_return std::unexpected(scrittura_scaduta());
            }
            if (ec) co_return std::unexpected(errore_di_flusso(ec).contesto("scrittura sulla pipe"));
            continue;
        }
        if (ec) co_return std::unexpected(errore_di_flusso(ec).contesto("scrittura sulla pipe"));
        // A successful write that accepted nothing is treated as a failure, so the loop cannot
        // spin.
        if (n == 0) co_return std::unexpected(Errore("la scrittura non ha accettato alcun byte").contesto("scrittura sulla pipe"));
        resto = resto.subspan(n);
        // Each partial write restarts the stall clock.
        ultimo_progresso = Orologio::now();
    }
    co_return Risultato<void>{};
}

}  // namespace

// ---- split pipe ----------------------------------------------------------------------------

struct PipeCondivisa::Stato {
    // One Stato is shared by both halves through shared_ptr, so the pipe lives until both halves
    // are gone. Its mutex serializes every attempt made by either half.
    explicit Stato(Pipe p) : pipe(std::move(p)) {}
    Pipe pipe;
    std::mutex lock;
};

const Pipe& PipeCondivisa::MetaLettura::pipe() const { return s_->pipe; }
const Pipe& PipeCondivisa::MetaScrittura::pipe() const { return s_->pipe; }

std::pair<PipeCondivisa::MetaLettura, PipeCondivisa::MetaScrittura> PipeCondivisa::dividi(Pipe pipe) {
    auto s = std::make_shared<Stato>(std::move(pipe));
    return {MetaLettura(s), MetaScrittura(s)};
}

// A half with no state returns at once. The shutdown covers both directions, so reading ends as
// well; its error is ignored.
void PipeCondivisa::chiudi(MetaScrittura& meta) {
    if (!meta.s_) return;
    std::lock_guard g(meta.s_->lock);
    error_code ec;
    meta.s_->pipe.flusso().shutdown(Flusso::shutdown_both, ec);
}

asio::awaitable<Risultato<Busta>> PipeCondivisa::leggi_busta(MetaLettura& meta, LettorePipe& lettore) {
    return leggi_busta_da(Accesso(meta.s_->pipe, &meta.s_->lock), lettore);
}

asio::awaitable<Risultato<void>> PipeCondivisa::scrivi_busta(MetaScrittura& meta, const Busta& busta, LimiteScrittura limite) {
    return scrivi_busta_su(Accesso(meta.s_->pipe, &meta.s_->lock), busta, limite);
}

// ---- access lists and servers --------------------------------------------------------------

std::string AccessoPipe::sddl() const {
    // Every list is protected (P) and grants full access to SYSTEM. The other kinds add read/write
    // for the given SID, read/write for interactive users, or full access for the owner.
    switch (tipo_) {
        case Tipo::SoloSistema: return "D:P(A;;GA;;;SY)";
        case Tipo::Utente: return fmt::format("D:P(A;;GA;;;SY)(A;;GRGW;;;{})", sid_);
        case Tipo::UtentiInterattivi: return "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)";
        case Tipo::Proprietario: return "D:P(A;;GA;;;SY)(A;;GA;;;OW)";
    }
    // Reached only for a value outside the four kinds; the result is an empty access list.
    return {};
}

ServerPipe ServerPipe::nuovo(std::string nome, const AccessoPipe& accesso) { return ServerPipe(std::move(nome), accesso.sddl()); }

asio::awaitable<Risultato<IstanzaPipe>> ServerPipe::prossima_istanza() {
    auto ex = co_await asio::this_coro::executor;
    // The atomic exchange lets only one caller claim the first instance, even when calls run
    // concurrently.
    const bool era_prima = prima_.exchange(false);
    auto istanza = pipe::crea_istanza(ex, *this, era_prima);
    // Only a first instance denied with ACCESS_DENIED is retried, once, after 100 ms; any other
    // failure is returned with context.
    if (!istanza && era_prima && istanza.error().codice() == comune::ERRORE_ACCESSO_NEGATO) {
        comune::registro::warn(TARGET,
                               "prima istanza negata da ACCESS_DENIED: istanza vecchia ancora aperta o pipe squatting, "
                               "riprovo fra 100 ms",
                               {{"pipe", nome_}});
        asio::steady_timer attesa(ex, std::chrono::milliseconds(100));
        error_code ec;
        co_await attesa.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        istanza = pipe::crea_istanza(ex, *this, true);
        if (!istanza)
            istanza.error().contesto(fmt::format("creazione della prima istanza della pipe {}: ancora ACCESS_DENIED dopo un "
                                                 "tentativo, probabile pipe squatting da un altro processo",
                                                 nome_));
    } else if (!istanza) {
        istanza.error().contesto("creazione della pipe");
    }
    // A failed first instance leaves the name to be claimed again by the next call.
    if (!istanza && era_prima) prima_.store(true);
    co_return istanza;
}

namespace pipe {

// Copies the body behind its header, with the same cap as the stream writers.
Risultato<std::vector<std::uint8_t>> incornicia(std::span<const std::uint8_t> corpo) {
    if (corpo.size() > TETTO_BUSTA)
        return fallisce(fmt::format("busta di {} byte oltre il tetto di {} byte: non la incornicio", corpo.size(), TETTO_BUSTA));
    std::vector<std::uint8_t> out(4 + corpo.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(corpo.size() >> (8 * i));
    if (!corpo.empty()) std::memcpy(out.data() + 4, corpo.data(), corpo.size());
    return out;
}

// The body is copied out, and the rest of the input after the frame is returned with it.
EsitoCornice estrai_cornice(std::span<const std::uint8_t> in_arrivo) {
    auto c = cornice_in_posto(in_arrivo);
    if (c.errore) return std::move(*c.errore);
    if (!c.corpo) return Incompleta{};
    return Cornice{std::vector<std::uint8_t>(c.corpo->begin(), c.corpo->end()), in_arrivo.subspan(4 + c.corpo->size())};
}

asio::awaitable<Risultato<Busta>> leggi_busta(Pipe& pipe, LettorePipe& lettore) {
    return leggi_busta_da(Accesso(pipe, nullptr), lettore);
}

asio::awaitable<Risultato<void>> scrivi_busta(Pipe& pipe, const Busta& busta, LimiteScrittura limite) {
    return scrivi_busta_su(Accesso(pipe, nullptr), busta, limite);
}

Risultato<IstanzaPipe> crea_istanza(const asio::any_io_executor& ex, const ServerPipe& server, bool prima) {
    // The SDDL text is converted again for every instance; a conversion failure is reported with
    // code ERRORE_DATI_NON_VALIDI.
    auto permessi = piattaforma::sicurezza::permessi_da_sddl(server.sddl());
    if (!permessi) return fallisce(fmt::format("SDDL della pipe: {}", permessi.error().testo()), ERRORE_DATI_NON_VALIDI);
    return IstanzaPipe::crea(ex, server.nome(), *permessi, prima);
}

asio::awaitable<Risultato<Pipe>> attendi_client(IstanzaPipe istanza) {
    auto pipe = co_await istanza.attendi_client();
    if (!pipe) pipe.error().contesto("attesa del client");
    co_return pipe;
}

asio::awaitable<Risultato<Pipe>> accetta(ServerPipe& server) {
    auto istanza = co_await server.prossima_istanza();
    if (!istanza) co_return std::unexpected(std::move(istanza.error()));
    co_return co_await attendi_client(std::move(*istanza));
}

// The deadline is checked only after a failure, so even a zero duration makes one attempt. Errors
// other than busy or not found end the loop at once.
asio::awaitable<Risultato<ClientPipe>> connetti(std::string nome, AttesaApertura attesa) {
    auto ex = co_await asio::this_coro::executor;
    const auto scadenza = std::chrono::steady_clock::now() + attesa.durata;
    for (;;) {
        auto pipe = piattaforma::pipe_nominata::apri(ex, nome);
        if (pipe) co_return std::move(*pipe);
        if (!pipe_occupata(pipe.error()) || std::chrono::steady_clock::now() >= scadenza)
            co_return std::unexpected(std::move(pipe.error().contesto(fmt::format("apertura della pipe {}", nome))));
        // The pause's error code is ignored, and the loop simply tries again.
        asio::steady_timer pausa(ex, attesa.pausa);
        error_code ec;
        co_await pausa.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

bool pipe_occupata(const Errore& e) {
    const auto c = e.codice();
    // FILE_NON_TROVATO counts as busy, so connetti keeps retrying while the name does not exist
    // yet. An error with no code is never busy.
    return c && (*c == comune::ERRORE_PIPE_OCCUPATA || *c == comune::ERRORE_FILE_NON_TROVATO);
}

}  // namespace pipe

}  // namespace ipc_win
