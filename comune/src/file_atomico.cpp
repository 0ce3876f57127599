/*
 * Replaces a file's contents so a reader sees either the old whole file or the new one: the text
 * is written to a temporary, flushed to disk, renamed over the destination, and the folder is
 * flushed so the rename lasts. Each failure maps errno through errore_da_errno and names the step
 * as context.
 */
#include <comune/file_atomico.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include <comune/errore_os.hpp>

namespace comune {

namespace fs = std::filesystem;

Risultato<void> sincronizza_cartella(const fs::path& cartella) {
    // An empty path, the parent of a bare file name, means the current folder.
    const int fd = ::open(cartella.empty() ? "." : cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errore_da_errno(errno).contesto(fmt::format("apro la cartella {}", cartella.string())));
    const int esito = ::fsync(fd);
    // errno is saved first, because close may overwrite it.
    const int err = errno;
    ::close(fd);
    if (esito != 0) return std::unexpected(errore_da_errno(err).contesto(fmt::format("svuoto su disco la cartella {}", cartella.string())));
    return {};
}

fs::path con_suffisso(const fs::path& p, std::string_view suffisso) {
    fs::path out = p;
    out += std::string(suffisso);
    return out;
}

Risultato<void> sostituisci_file(const fs::path& destinazione, std::string_view contenuto, const fs::path& temp,
                                 unsigned modo) {
    // Default temporary is the destination plus ".nuovo" (conf.json gives conf.json.nuovo), in the
    // same folder, so rename never crosses filesystems.
    const fs::path temporaneo = temp.empty() ? con_suffisso(destinazione, ".nuovo") : temp;
    // Once the temporary exists, any later failure removes it, leaving no partial file behind.
    const auto fallito = [&](int err, std::string etichetta) -> Risultato<void> {
        ::unlink(temporaneo.c_str());
        return std::unexpected(errore_da_errno(err).contesto(std::move(etichetta)));
    };
    const int fd = ::open(temporaneo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, modo);
    if (fd < 0) return std::unexpected(errore_da_errno(errno).contesto(fmt::format("creo {}", temporaneo.string())));
    std::size_t scritti = 0;
    // write may store fewer bytes than asked, so the loop resumes from scritti; EINTR retries.
    while (scritti < contenuto.size()) {
        const ssize_t n = ::write(fd, contenuto.data() + scritti, contenuto.size() - scritti);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fallito(err, fmt::format("scrivo {}", temporaneo.string()));
        }
        scritti += static_cast<std::size_t>(n);
    }
    // Data reaches disk before the rename, so the destination name never points at unwritten
    // content.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fallito(err, fmt::format("svuoto su disco {}", temporaneo.string()));
    }
    if (::close(fd) != 0) return fallito(errno, fmt::format("chiudo {}", temporaneo.string()));
    if (::rename(temporaneo.c_str(), destinazione.c_str()) != 0)
        return fallito(errno, fmt::format("rinomino {} in {}", temporaneo.string(), destinazione.string()));
    // A failure here is reported although the new content is already in place.
    return sincronizza_cartella(destinazione.parent_path());
}

}  // namespace comune
