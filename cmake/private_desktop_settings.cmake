# veltaro_private_settings_test: registers a test program that must never see the machine's own
# desktop settings or proxy environment.
#
#   veltaro_private_settings_test(<name>
#     COMMAND <program target or path> [<arg>...]
#     [WRAPPER <command> [<arg>...]]
#     [PROXY_VARIABLES <name>=<value>...]
#     [TIMEOUT <seconds>])
#
# The test runs the program with GSettings on the keyfile backend in a private XDG_CONFIG_HOME in
# the build tree (<current binary dir>/<name>-config), GIO_USE_VFS=local, every conventional
# spelling of the proxy variables (http_proxy, https_proxy, all_proxy, no_proxy, in lower and
# upper case) removed, and then the given PROXY_VARIABLES set. GLib and the resolver read these
# once, so ctest sets them before anything starts: before the WRAPPER too, when one is given.
# WRAPPER goes in front of the program (a script that runs a command under a private keyring,
# say); it must hand its environment on to the program it starts. The program runs as one ctest
# test (its cases share the one settings store), 60 s at most unless TIMEOUT says otherwise.
function(veltaro_private_settings_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "COMMAND;WRAPPER;PROXY_VARIABLES")
  if(NOT arg_COMMAND)
    message(FATAL_ERROR "veltaro_private_settings_test(${name}): COMMAND is required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR
      "veltaro_private_settings_test(${name}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()

  set(environment
    "GSETTINGS_BACKEND=set:keyfile"
    "XDG_CONFIG_HOME=set:${CMAKE_CURRENT_BINARY_DIR}/${name}-config"
    "GIO_USE_VFS=set:local")
  foreach(variable http_proxy https_proxy all_proxy no_proxy)
    string(TOUPPER ${variable} upper)
    list(APPEND environment "${variable}=unset:" "${upper}=unset:")
  endforeach()
  foreach(assignment ${arg_PROXY_VARIABLES})
    if(NOT assignment MATCHES "^([A-Za-z_]+)=(.*)$")
      message(FATAL_ERROR
        "veltaro_private_settings_test(${name}): \"${assignment}\" is not <name>=<value>")
    endif()
    list(APPEND environment "${CMAKE_MATCH_1}=set:${CMAKE_MATCH_2}")
  endforeach()

  # ctest finds a program given by its target name only when it comes first; behind a wrapper it
  # needs the program's path.
  list(GET arg_COMMAND 0 program)
  if(TARGET ${program})
    list(REMOVE_AT arg_COMMAND 0)
    list(PREPEND arg_COMMAND "$<TARGET_FILE:${program}>")
  endif()
  add_test(NAME ${name} COMMAND ${arg_WRAPPER} ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT_MODIFICATION "${environment}"
    TIMEOUT ${arg_TIMEOUT})
endfunction()
