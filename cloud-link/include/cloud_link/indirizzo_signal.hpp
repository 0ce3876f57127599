#pragma once
// The signal server's address as an administrator or the link configuration gives it.
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace cloud_link::collegamento {

// "wss://" and a host (a port or an IPv6 literal allowed), trailing "/" ignored, nothing else:
// gives the endpoint the link connects to, the address with "/agent" appended. The errors carry
// no context; callers add theirs.
comune::Risultato<std::string> indirizzo_del_signal(std::string_view indirizzo);

}  // namespace cloud_link::collegamento
