# Checks the include graph of src/ against the floors of the modules: a module includes only
# modules on its own floor or below, never another module's internal/ headers, and only the
# platform boundary (os/) and the window program's shell know which platform they run on.
#
#   cmake -DSRC=<checkout>/src -P cmake/floors.cmake
#
# A new module gets its row here; a move between floors is a change of this table.
if(NOT SRC)
  message(FATAL_ERROR "floors: pass -DSRC=<the src folder>")
endif()

set(_floors
  base 1  dnswire 1  msg 1  failsafe 1  os 1
  http 2  blocklist 2  lock 2  release 2
  rules 3  userblock 3  state 3  trustedtime 3  blockpage 3
  dnsfilter 4
  winsys 5  selfupdate 5
  service 6  ui 6
  cmd 7)
list(LENGTH _floors _n)
math(EXPR _last "${_n} - 1")
set(_modules "")
foreach(i RANGE 0 ${_last} 2)
  math(EXPR j "${i} + 1")
  list(GET _floors ${i} _m)
  list(GET _floors ${j} _f)
  set(_floor_${_m} ${_f})
  list(APPEND _modules ${_m})
endforeach()

# Folders under src/ that are not modules: none today; a folder missing from the table is an
# error, so that a new module cannot escape the check.
file(GLOB _dirs LIST_DIRECTORIES true RELATIVE "${SRC}" "${SRC}/*")
set(_faults "")
foreach(d IN LISTS _dirs)
  if(IS_DIRECTORY "${SRC}/${d}" AND NOT DEFINED _floor_${d})
    list(APPEND _faults "src/${d}: a module without a floor (add it to cmake/floors.cmake)")
  endif()
endforeach()

# The platform may be named only where it is implemented: its macro, <windows.h>, and the os
# headers that exist for Win32 callers.
set(_platform_dirs "os" "cmd/hushgate-ui")

file(GLOB_RECURSE _files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cc" "${SRC}/*.inc")
foreach(rel IN LISTS _files)
  string(REGEX MATCH "^[^/]+" _own "${rel}")
  if(NOT DEFINED _floor_${_own})
    continue()
  endif()
  set(_mine ${_floor_${_own}})
  file(STRINGS "${SRC}/${rel}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(line IN LISTS _includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" _inc "${line}")
    string(REGEX MATCH "^[^/]+" _theirs "${_inc}")
    if(_inc STREQUAL _theirs OR NOT DEFINED _floor_${_theirs})
      continue()  # a file of the same folder, or not a module (a generated file)
    endif()
    if(${_floor_${_theirs}} GREATER ${_mine})
      list(APPEND _faults
           "src/${rel}: includes ${_inc} (${_theirs} is on floor ${_floor_${_theirs}}, ${_own} on ${_mine})")
    endif()
    if(NOT _theirs STREQUAL _own AND _inc MATCHES "^[^/]+/internal/")
      list(APPEND _faults "src/${rel}: includes ${_inc}, an internal header of ${_theirs}")
    endif()
  endforeach()

  set(_may_know_platform FALSE)
  foreach(p IN LISTS _platform_dirs)
    string(FIND "${rel}" "${p}/" _at)
    if(_at EQUAL 0)
      set(_may_know_platform TRUE)
    endif()
  endforeach()
  if(NOT _may_know_platform)
    file(STRINGS "${SRC}/${rel}" _platform
         REGEX "(_WIN32|<windows\\.h>|\"os/windows\\.h\"|\"os/wide\\.h\")")
    foreach(line IN LISTS _platform)
      string(STRIP "${line}" line)
      list(APPEND _faults "src/${rel}: knows the platform (${line}), which belongs in os/")
    endforeach()
  endif()
endforeach()

if(_faults)
  list(LENGTH _faults _count)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "floors: ${_count} fault(s):\n  ${_text}")
endif()
list(LENGTH _files _nfiles)
list(LENGTH _modules _nmodules)
message(STATUS "floors: ${_nfiles} files of ${_nmodules} modules, no fault")
