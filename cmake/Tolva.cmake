# Helpers that give every folder the same shape.
#
# tolva_libreria(<target> PREFISSO <nome> SORGENTI ... [DIPENDE ...] [PRIVATE_DIPENDE ...])
#   A static library whose headers in src/ are included as <nome/modulo.hpp>.
# tolva_programma(<target> NOME <file eseguibile> SORGENTI ... [DIPENDE ...])
# tolva_prova(<target> SORGENTI ... [DIPENDE ...])
#   A GoogleTest program whose tests CTest discovers; they run from the build folder.

set(TOLVA_INCLUDE ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${TOLVA_INCLUDE})

function(tolva_libreria target)
  cmake_parse_arguments(A "" "PREFISSO" "SORGENTI;DIPENDE;PRIVATE_DIPENDE" ${ARGN})
  add_library(${target} STATIC ${A_SORGENTI})
  if(NOT EXISTS ${TOLVA_INCLUDE}/${A_PREFISSO})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${TOLVA_INCLUDE}/${A_PREFISSO} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${TOLVA_INCLUDE} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DIPENDE} PRIVATE ${A_PRIVATE_DIPENDE})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

function(tolva_programma target)
  cmake_parse_arguments(A "" "NOME" "SORGENTI;DIPENDE" ${ARGN})
  add_executable(${target} ${A_SORGENTI})
  target_link_libraries(${target} PRIVATE ${A_DIPENDE})
  if(A_NOME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_NOME})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(tolva_prova target)
  cmake_parse_arguments(A "" "" "SORGENTI;DIPENDE" ${ARGN})
  add_executable(${target} ${A_SORGENTI})
  target_link_libraries(${target} PRIVATE ${A_DIPENDE} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test support shared by every folder (temporary folders...).
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test ${CMAKE_SOURCE_DIR}/comune/prova)
  # Tests find the programs they start through TOLVA_BIN.
  # Named "<target>.Suite.Test", so that equal suite names in two folders never clash.
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    PROPERTIES ENVIRONMENT "TOLVA_BIN=${CMAKE_BINARY_DIR}/bin"
    DISCOVERY_TIMEOUT 60)
endfunction()
