# Unity build of the programs and their libraries: each target's sources are compiled a few at a
# time in one unit, so that the standard library, JSON and Qt headers are parsed once per unit
# rather than once per file. The tests, benchmarks and fuzz targets stay file by file (see
# velflash_unity_build(OFF) in the top CMakeLists.txt). A unit's files see each other's names, even
# those in anonymous namespaces, so two files of one target must not define the same one; and a
# file may lean on another's includes, so one build (scripts/test.sh's TSan build) turns this off.
option(VELFLASH_UNITY "Compile the programs' and libraries' sources a few files per unit" ON)
# Units of at most this many files: small enough that two cores still share a target's work.
set(VELFLASH_UNITY_BATCH 8 CACHE STRING "Most source files in one unit of the unity build")

# Every target made after this call in the current folder and below is (ON) or is not (OFF) a
# unity build.
macro(velflash_unity_build state)
  if(VELFLASH_UNITY AND ${state})
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VELFLASH_UNITY_BATCH})
  else()
    set(CMAKE_UNITY_BUILD OFF)
  endif()
endmacro()
