# Lists the tests of one build directory by label and fails unless the tests
# given two labels at once appear under each of them.
foreach(label engine layer)
    execute_process(COMMAND ${CTEST} -N -L "^${label}$" WORKING_DIRECTORY ${DIR}
        OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "EngineRules\\.")
        message(FATAL_ERROR "no test carries the label ${label}:\n${out}")
    endif()
endforeach()
