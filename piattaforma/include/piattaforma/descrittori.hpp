#pragma once
// Handles that stay in this process: on Windows a handle is inherited only when it is made
// inheritable and listed at the child's creation; here every descriptor must be close-on-exec.
#include <comune/errore.hpp>

namespace piattaforma::descrittori {

// A socket (family, type and protocol as the socket libraries give them) that no child inherits.
comune::Risultato<int> socket_privato(int famiglia, int tipo, int protocollo);

// Marks a descriptor that a library opened as one that no child inherits.
comune::Risultato<void> rendi_privato(int fd);

}  // namespace piattaforma::descrittori
