# cmake -DSCDOC=... -DINPUT=page.scd -DOUTPUT=page.1 [-DSECTIONS=name=file;...] -P run_scdoc.cmake
# Each line @NAME@ of the page is replaced by the named file's text first (a section made from the
# program's own tables). scdoc reads standard input and writes standard output; a failed run
# leaves no page behind.
file(READ ${INPUT} page)
foreach(section ${SECTIONS})
  string(REPLACE "=" ";" parts "${section}")
  list(GET parts 0 name)
  list(GET parts 1 source)
  file(READ ${source} text)
  string(REPLACE "@${name}@\n" "${text}" page "${page}")
endforeach()
file(WRITE ${OUTPUT}.scd "${page}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE result)
file(REMOVE ${OUTPUT}.scd)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
