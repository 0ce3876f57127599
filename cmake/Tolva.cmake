# Helpers that give every folder the same shape.
#
# tolva_libreria(<target> PREFISSO <nome> SORGENTI ... [DIPENDE ...] [PRIVATE_DIPENDE ...])
#   A static library whose public headers live in include/<nome>/ and are included as
#   <nome/modulo.hpp>: the include names the real path in the tree.
# tolva_programma(<target> NOME <file eseguibile> SORGENTI ... [DIPENDE ...])
# tolva_prova(<target> SORGENTI ... [DIPENDE ...])
#   A GoogleTest program whose tests CTest discovers; they run from the build folder.

function(tolva_libreria target)
  cmake_parse_arguments(A "" "PREFISSO" "SORGENTI;DIPENDE;PRIVATE_DIPENDE" ${ARGN})
  add_library(${target} STATIC ${A_SORGENTI})
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include/${A_PREFISSO})
    message(FATAL_ERROR "${target}: mancano le intestazioni in include/${A_PREFISSO}")
  endif()
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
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
