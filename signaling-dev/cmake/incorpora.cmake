# Files compiled into the library as byte arrays, each behind a function returning a string_view:
#   signaling_incorpora(<sources variable> <function> <file> [<function> <file>]...)
set(SIGNALING_SCRIPT_INCORPORA ${CMAKE_CURRENT_LIST_DIR}/incorpora_file.cmake)

function(signaling_incorpora variabile)
  set(sorgenti)
  set(coppie ${ARGN})
  while(coppie)
    list(POP_FRONT coppie funzione file)
    set(uscita ${CMAKE_CURRENT_BINARY_DIR}/incorporati/${funzione}.cpp)
    add_custom_command(OUTPUT ${uscita}
      COMMAND ${CMAKE_COMMAND} -DFILE=${file} -DFUNZIONE=${funzione} -DUSCITA=${uscita}
              -P ${SIGNALING_SCRIPT_INCORPORA}
      DEPENDS ${file} ${SIGNALING_SCRIPT_INCORPORA}
      COMMENT "incorporo ${file}"
      VERBATIM)
    list(APPEND sorgenti ${uscita})
  endwhile()
  set(${variabile} ${sorgenti} PARENT_SCOPE)
endfunction()
