# Writes the text of a script file as a C++ raw string literal, to be included where the literal
# belongs: cmake -DINPUT=<file.js> -DOUTPUT=<file.inc> -P embed_script.cmake
file(READ ${INPUT} text)
string(FIND "${text}" ")JS\"" delimiter)
if(NOT delimiter EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the literal's closing delimiter )JS\"")
endif()
set(literal "// Generated from ${INPUT}; do not edit.\nR\"JS(${text})JS\"\n")
# Rewritten only when different, so that an unchanged script recompiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL literal)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${literal}")
