# Turns one scdoc source into a man page, plain (for the tests) and compressed
# (for installation). cmake -DSCDOC=... -DSOURCE=<page.scd> -DOUTPUT=<page> -P
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${OUTPUT}.tmp"
    RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    file(REMOVE "${OUTPUT}.tmp")
    message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${errors}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
# -n: no name or time stamp in the archive, so that builds are reproducible.
execute_process(COMMAND gzip -9nc "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" COMMAND_ERROR_IS_FATAL ANY)
