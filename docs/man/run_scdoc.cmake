# cmake -DSCDOC=... -DINPUT=page.scd -DOUTPUT=page.1 -P run_scdoc.cmake
# scdoc reads standard input and writes standard output; a failed run leaves no page behind.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
