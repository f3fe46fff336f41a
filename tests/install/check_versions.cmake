# cmake -DVERSION=x.y.z -DCHANGELOG=... -DMETAINFO=... -DCLI=... [-DAPP=...] -P check_versions.cmake
# Every place that states the release agrees with project(): the package's changelog (newest
# entry), the metainfo's newest release, and what both programs print for --version.
set(failures "")

file(STRINGS ${CHANGELOG} first LIMIT_COUNT 1)
if(NOT first MATCHES "^velflash \\(([^)]+)\\) ")
  string(APPEND failures "cannot read the version from the changelog's first line: ${first}\n")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  string(APPEND failures "changelog says ${CMAKE_MATCH_1}, project() says ${VERSION}\n")
endif()

file(READ ${METAINFO} metainfo)
if(NOT metainfo MATCHES "<release version=\"([^\"]+)\"")
  string(APPEND failures "no release in the metainfo\n")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  string(APPEND failures "metainfo's newest release is ${CMAKE_MATCH_1}, project() says ${VERSION}\n")
endif()

set(programs "velflash-cli=${CLI}")
if(APP)
  list(APPEND programs "velflash=${APP}")
endif()
foreach(entry ${programs})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  execute_process(COMMAND ${path} --version RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n" OR NOT err STREQUAL "")
    string(APPEND failures "${name} --version: status ${status}, printed '${out}', errors '${err}'\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
