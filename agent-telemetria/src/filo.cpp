#include <agent_telemetria/filo.hpp>

#include <pthread.h>

#include <string>

namespace agent_telemetria::filo {

void dai_nome(std::thread& t, std::string_view nome) {
    std::size_t n = nome.size() < 15 ? nome.size() : 15;
    while (n > 0 && n < nome.size() && (static_cast<unsigned char>(nome[n]) & 0xC0) == 0x80) --n;
    const std::string corto(nome.substr(0, n));
    ::pthread_setname_np(t.native_handle(), corto.c_str());
}

}  // namespace agent_telemetria::filo
