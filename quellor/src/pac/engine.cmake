# pac engine: the JavaScript engine that runs PAC scripts (Duktape, built here with its
# execution-timeout hook on), the PAC helper libraries embedded as text, and their tests.

# --- Duktape, compiled from our own copy of Debian's single-file distribution ------------------
# The packaged duk_config.h #undefs the timeout hook after any -D flag, and the packaged shared
# library has the hook off, so it could never be interrupted. We copy the three files into the
# build tree, add our defines at the config's override marker, and build a static library from
# that copy. Nothing of ours may include the system's duktape.h or link libduktape.so.
set(QUELLOR_DUKTAPE_DIST /usr/share/duktape)
set(QUELLOR_DUKTAPE_DIR ${CMAKE_CURRENT_BINARY_DIR}/duktape)
foreach(duktape_file duktape.c duktape.h duk_config.h)
  if(NOT EXISTS ${QUELLOR_DUKTAPE_DIST}/${duktape_file})
    message(FATAL_ERROR "${QUELLOR_DUKTAPE_DIST}/${duktape_file} is missing: install duktape-dev")
  endif()
endforeach()
configure_file(${QUELLOR_DUKTAPE_DIST}/duktape.h ${QUELLOR_DUKTAPE_DIR}/duktape.h COPYONLY)

# Writes `text` to `path` only when it differs, so that a re-run of cmake rebuilds nothing.
function(quellor_write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()

# Inserts `addition` after `anchor` in the text held by the variable `text_var`; the anchor must
# occur exactly once, so that a changed Duktape release stops the configure step instead of
# building without the change.
function(quellor_insert_after text_var anchor addition what)
  string(FIND "${${text_var}}" "${anchor}" first)
  string(FIND "${${text_var}}" "${anchor}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${what}: expected exactly one occurrence of:\n${anchor}")
  endif()
  string(REPLACE "${anchor}" "${anchor}${addition}" patched "${${text_var}}")
  set(${text_var} "${patched}" PARENT_SCOPE)
endfunction()

# The regular-expression executor runs inside one native call and never reaches the bytecode
# executor's interrupt check, so a backtracking match would only end at Duktape's own step limit
# (10^9 steps, many seconds). Its step counter now also asks the execution-timeout hook, every
# 4096 steps. On a timeout it zeroes the interrupt counter the way the bytecode executor does on
# its own timeout, so that a script that catches the RangeError is stopped again at its next
# instruction.
set(quellor_regexp_anchor "\t\tre_ctx->steps_count++;\n")
set(quellor_regexp_check [=[
#if defined(DUK_USE_EXEC_TIMEOUT_CHECK) && defined(DUK_USE_INTERRUPT_COUNTER)
		/* Veltaro: the PAC time limit also bounds regular-expression matching. */
		if ((re_ctx->steps_count & 0x0fffUL) == 0 &&
		    DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata)) {
			re_ctx->thr->interrupt_init = 0;
			re_ctx->thr->interrupt_counter = 0;
			DUK_ERROR_RANGE(re_ctx->thr, "execution timeout");
			DUK_WO_NORETURN(return NULL;);
		}
#endif
]=])
file(READ ${QUELLOR_DUKTAPE_DIST}/duktape.c quellor_duktape_source)
quellor_insert_after(quellor_duktape_source "${quellor_regexp_anchor}" "${quellor_regexp_check}"
  "duktape.c (regular-expression step counter)")
quellor_write_if_changed(${QUELLOR_DUKTAPE_DIR}/duktape.c "${quellor_duktape_source}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUELLOR_DUKTAPE_DIST}/duktape.c)

set(quellor_duktape_marker "/* __OVERRIDE_DEFINES__ */")
set(quellor_duktape_overrides [=[
/* Veltaro: the PAC engine stops scripts through the execution-timeout hook; the hook is defined
 * in quellor/src/pac/pac_engine.cpp and receives the heap's user data (the engine's state). */
#define DUK_USE_INTERRUPT_COUNTER
#if defined(__cplusplus)
extern "C"
#endif
duk_bool_t quellor_pac_exec_timeout(void *udata);
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) quellor_pac_exec_timeout((udata))
]=])
file(READ ${QUELLOR_DUKTAPE_DIST}/duk_config.h quellor_duktape_config)
quellor_insert_after(quellor_duktape_config "${quellor_duktape_marker}"
  "\n${quellor_duktape_overrides}" "duk_config.h (override marker)")
quellor_write_if_changed(${QUELLOR_DUKTAPE_DIR}/duk_config.h "${quellor_duktape_config}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUELLOR_DUKTAPE_DIST}/duk_config.h)

# Third-party code: no warning flags. The headers come in as system headers so that they raise
# no warnings in our code either; -isystem is searched before /usr/include, where the packaged
# duktape.h lives, and pac_engine.cpp checks that it got this copy.
add_library(quellor_duktape STATIC ${QUELLOR_DUKTAPE_DIR}/duktape.c)
set_source_files_properties(${QUELLOR_DUKTAPE_DIR}/duktape.c PROPERTIES LANGUAGE C)
target_include_directories(quellor_duktape SYSTEM PUBLIC ${QUELLOR_DUKTAPE_DIR})
target_link_libraries(quellor_duktape PUBLIC m)

# --- The helper libraries, embedded as text ----------------------------------------------------
# pac_helpers.js and pac_helpers_ms.js stay plain script files beside the engine; each becomes a raw
# string in a generated source. Editing a .js file re-runs cmake, which regenerates it.
set(quellor_pac_generated ${CMAKE_CURRENT_BINARY_DIR}/pac_helpers_text.cpp)
set(quellor_pac_text "// Generated from quellor/src/pac/pac_helpers*.js by engine.cmake; do not edit.\n")
string(APPEND quellor_pac_text "#include \"pac/pac_helpers.h\"\n\nnamespace quellor {\n")
foreach(helper pac_helpers pac_helpers_ms)
  set(helper_js ${CMAKE_CURRENT_LIST_DIR}/${helper}.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${helper_js})
  file(READ ${helper_js} helper_source)
  string(FIND "${helper_source}" ")pac_js\"" helper_delimiter_at)
  if(NOT helper_delimiter_at EQUAL -1)
    message(FATAL_ERROR "${helper_js} contains the raw-string delimiter )pac_js\"")
  endif()
  string(APPEND quellor_pac_text "\nstd::string_view ${helper}_text() {\n"
    "  static constexpr std::string_view text = R\"pac_js(${helper_source})pac_js\";\n"
    "  return text;\n}\n")
endforeach()
string(APPEND quellor_pac_text "\n}  // namespace quellor\n")
quellor_write_if_changed(${quellor_pac_generated} "${quellor_pac_text}")

# --- Sources -----------------------------------------------------------------------------------
list(APPEND QUELLOR_TEXT_SOURCES src/pac/pac_engine_text.cpp)
set(QUELLOR_PAC_ENGINE_SOURCES
  src/pac/pac_engine.cpp
  src/pac/pac_engine_error.cpp
  src/pac/pac_engine_host.cpp
  ${quellor_pac_generated}
)
list(APPEND QUELLOR_SOURCES ${QUELLOR_PAC_ENGINE_SOURCES})
list(APPEND QUELLOR_LINK quellor_duktape)
list(APPEND QUELLOR_TEST_SOURCES
  tests/pac_engine_helpers_test.cpp
  tests/pac_engine_test.cpp
  tests/pac_engine_text_test.cpp
)

# A fuzz target for script evaluation: arbitrary script text and arguments through a fresh engine.
# It compiles the engine's own sources so that they carry the fuzzer's coverage.
veltaro_fuzz_target(pac_engine tests/pac_engine_fuzz.cpp ${QUELLOR_PAC_ENGINE_SOURCES}
  src/pac/pac_engine_text.cpp src/types/ip_address.cpp)
if(TARGET fuzz_pac_engine)
  target_include_directories(fuzz_pac_engine PRIVATE src)
  target_link_libraries(fuzz_pac_engine PRIVATE quellor_duktape common)
  veltaro_warnings(fuzz_pac_engine)
endif()
