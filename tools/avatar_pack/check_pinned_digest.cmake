# Stops the build when the page's pinned reference digest is not the SHA-256 of the generated
# reference character. Run as a script:
#   cmake -DMODULE=<web/stage/reference/pinned-digest.ts> -DRECORD=<reference-vrm.json>
#         -DVRM=<ivra.vrm> -DSTAMP=<file touched on success> -P check_pinned_digest.cmake
cmake_minimum_required(VERSION 3.25)

foreach(input MODULE RECORD VRM STAMP)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "check_pinned_digest: ${input} is not given")
  endif()
endforeach()

file(SHA256 ${VRM} file_digest)
file(READ ${RECORD} record)
string(JSON record_digest ERROR_VARIABLE record_error GET "${record}" sha256)
if(record_error)
  message(FATAL_ERROR "${RECORD} carries no sha256: ${record_error}")
endif()
if(NOT record_digest STREQUAL file_digest)
  message(FATAL_ERROR "${RECORD} names sha256 ${record_digest}, but ${VRM} has ${file_digest}")
endif()

# The pin is the one string literal of the module's one declaration; anything else is refused as
# malformed, so the page is never built with a value that is not 64 lower-case hex digits.
file(READ ${MODULE} module)
# (The pattern stops before the closing ";", which would split CMake's list.)
string(REGEX MATCHALL "export const PINNED_REFERENCE_DIGEST = \"[^\";]*\"" declarations "${module}")
list(LENGTH declarations count)
set(pin "")
if(count EQUAL 1)
  string(REGEX REPLACE ".*= \"([^\"]*)\"" "\\1" pin "${declarations}")
endif()
string(LENGTH "${pin}" pin_length)
if(NOT pin MATCHES "^[0-9a-f]+$" OR NOT pin_length EQUAL 64)
  message(FATAL_ERROR
    "web/stage/reference/pinned-digest.ts must pin the reference character as one literal of 64 "
    "lower-case hexadecimal digits (found \"${pin}\" in ${count} declarations); the generated "
    "ivra.vrm has SHA-256 ${file_digest}")
endif()
if(NOT pin STREQUAL file_digest)
  message(FATAL_ERROR
    "web/stage/reference/pinned-digest.ts pins the reference character as ${pin}, but the "
    "generated ivra.vrm has SHA-256 ${file_digest}: when the generator changes, put its new "
    "digest into the pin in the same commit")
endif()
file(TOUCH ${STAMP})
