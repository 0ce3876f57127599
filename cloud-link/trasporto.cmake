# The public root certificates that the HTTPS transport trusts, compiled into the program: the
# system's CA bundle of the build machine, embedded as text by a build step.
#
# Run as a script (cmake -DINGRESSO=... -DUSCITA=... -P trasporto.cmake) it writes the source file.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INGRESSO}" radici)
  string(FIND "${radici}" ")radici\"" chiusura)
  if(NOT chiusura EQUAL -1)
    message(FATAL_ERROR "${INGRESSO} contiene la chiusura del testo grezzo")
  endif()
  file(WRITE "${USCITA}.nuovo"
    "// Generated from ${INGRESSO}: do not edit.\n"
    "#include <string_view>\n"
    "namespace cloud_link::http {\n"
    "std::string_view radici_pubbliche() {\n"
    "    static constexpr char testo[] = R\"radici(${radici})radici\";\n"
    "    return {testo, sizeof testo - 1};\n"
    "}\n"
    "}  // namespace cloud_link::http\n")
  file(RENAME "${USCITA}.nuovo" "${USCITA}")
  return()
endif()

set(TOLVA_RADICI_PUBBLICHE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of the public root certificates compiled into the HTTPS transport")
if(NOT EXISTS "${TOLVA_RADICI_PUBBLICHE}")
  message(FATAL_ERROR "manca ${TOLVA_RADICI_PUBBLICHE}: serve il pacchetto ca-certificates")
endif()
set(_radici_cpp ${CMAKE_CURRENT_BINARY_DIR}/radici_pubbliche.cpp)
add_custom_command(
  OUTPUT ${_radici_cpp}
  COMMAND ${CMAKE_COMMAND} -DINGRESSO=${TOLVA_RADICI_PUBBLICHE} -DUSCITA=${_radici_cpp}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TOLVA_RADICI_PUBBLICHE} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Incorporo le radici pubbliche da ${TOLVA_RADICI_PUBBLICHE}"
  VERBATIM)
target_sources(cloud_link PRIVATE ${_radici_cpp})
