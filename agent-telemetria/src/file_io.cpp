#include <agent_telemetria/file_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <comune/errore_os.hpp>

namespace agent_telemetria::file_io {

std::expected<std::string, int> leggi_tutto(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string dati;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) dati.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        dati.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return dati;
}

bool scrivi_fd(int fd, std::string_view dati) {
    while (!dati.empty()) {
        const ssize_t n = ::write(fd, dati.data(), dati.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        dati.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<void, int> scrivi_tutto(const std::filesystem::path& p, std::string_view dati) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno);
    if (!scrivi_fd(fd, dati)) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(e);
    }
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

comune::Errore errore(int err) { return comune::errore_da_errno(err); }

}  // namespace agent_telemetria::file_io
