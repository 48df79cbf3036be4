# Fills a page or script from its source: @VERSION@, @OPTION_WORDS@ and @VALUE_OPTION_WORDS@
# are replaced, and a line "@OPTIONS@" becomes the option entries that PROGRAM prints.
foreach(name INPUT OUTPUT VERSION PROGRAM)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "generate.cmake needs -D${name}=...")
  endif()
endforeach()

function(program_output variable)
  execute_process(COMMAND ${PROGRAM} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} failed: ${status}")
  endif()
  string(STRIP "${text}" text)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

program_output(OPTIONS)
program_output(OPTION_WORDS words)
program_output(VALUE_OPTION_WORDS value-words)
configure_file(${INPUT} ${OUTPUT} @ONLY)
