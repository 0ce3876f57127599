# Writes USCITA, a C++ source whose function signaling_dev::testi::FUNZIONE() returns FILE's bytes.
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "signaling-dev: manca ${FILE}: esegui scripts/installa-dipendenze")
endif()
file(READ "${FILE}" esadecimale HEX)
file(SIZE "${FILE}" dimensione)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," byte "${esadecimale}")
# One line per 32 bytes keeps the generated file readable for the compiler's messages.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" byte "${byte}")
file(WRITE "${USCITA}.tmp" "// Generated from ${FILE}; do not edit.
#include <string_view>

namespace signaling_dev::testi {
namespace {
const unsigned char dati[] = {
${byte}
0x00};
}  // namespace

std::string_view ${FUNZIONE}() {
    return {reinterpret_cast<const char*>(dati), ${dimensione}};
}

}  // namespace signaling_dev::testi
")
file(RENAME "${USCITA}.tmp" "${USCITA}")
