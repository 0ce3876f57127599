/*
 * Creates sockets, and marks existing descriptors, close-on-exec, so that they are not inherited
 * by programs started with exec.
 */
#include <piattaforma/descrittori.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <comune/errore_os.hpp>

namespace piattaforma::descrittori {

comune::Risultato<int> socket_privato(int famiglia, int tipo, int protocollo) {
    // The flag is set in the same call that creates the socket, leaving no moment in which an exec
    // in another thread could inherit it.
    const int fd = ::socket(famiglia, tipo | SOCK_CLOEXEC, protocollo);
    if (fd < 0) return std::unexpected(comune::errore_da_errno(errno));
    return fd;
}

comune::Risultato<void> rendi_privato(int fd) {
    const int flag = ::fcntl(fd, F_GETFD);
    // Keeps the other descriptor flags and adds FD_CLOEXEC.
    if (flag < 0 || ::fcntl(fd, F_SETFD, flag | FD_CLOEXEC) != 0) return std::unexpected(comune::errore_da_errno(errno));
    return {};
}

}  // namespace piattaforma::descrittori
