# cmake -DOBJCOPY=tool -DDLLS=a.dll,b.dll -DTEXTS=a.txt,b.cfg -DOUT=dir -DDEBUG_OUT=dir -P stage.cmake
# Lays out the two release archives' contents:
#   OUT        each DLL stripped of everything a debugger alone needs, with a
#              .gnu_debuglink naming its debug file; the TEXTS with CRLF line
#              ends (the installer reads them in Notepad on Windows); and
#              SHA256SUMS.txt, one "hash  name" line per file, CRLF.
#   DEBUG_OUT  NAME.dll.debug for each DLL: what objcopy --only-keep-debug
#              keeps of it (the debug sections and the symbol table).
string(REPLACE "," ";" DLLS "${DLLS}")
string(REPLACE "," ";" TEXTS "${TEXTS}")
file(REMOVE_RECURSE "${OUT}" "${DEBUG_OUT}")
file(MAKE_DIRECTORY "${OUT}" "${DEBUG_OUT}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

set(names "")
foreach(dll IN LISTS DLLS)
  get_filename_component(name "${dll}" NAME)
  set(debug "${DEBUG_OUT}/${name}.debug")
  run("${OBJCOPY}" --only-keep-debug "${dll}" "${debug}")
  run("${OBJCOPY}" --strip-all "${dll}" "${OUT}/${name}")
  # The link holds the debug file's name and CRC, so it is added last, from
  # the file as it ships.
  run("${OBJCOPY}" "--add-gnu-debuglink=${debug}" "${OUT}/${name}")
  list(APPEND names "${name}")
endforeach()

foreach(text IN LISTS TEXTS)
  get_filename_component(name "${text}" NAME)
  file(READ "${text}" content)
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE "${OUT}/${name}" "${content}")
  list(APPEND names "${name}")
endforeach()

set(sums "")
foreach(name IN LISTS names)
  file(SHA256 "${OUT}/${name}" sum)
  string(APPEND sums "${sum}  ${name}\r\n")
endforeach()
file(WRITE "${OUT}/SHA256SUMS.txt" "${sums}")
