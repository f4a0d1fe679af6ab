# The tests that need the built module: the JavaScript suite (node's own test
# runner), the fake host programs, and the check of what the module exports
# and depends on. Included by the top-level CMakeLists.txt when tests are on.

find_program(NODE_EXECUTABLE node REQUIRED)

# ---------------------------------------------------------------- fixtures
# An addon of the ordinary kind, linked against Node-API the usual way, that
# makes externals of its own.
add_library(velmoor_foreign_addon MODULE ${CMAKE_SOURCE_DIR}/tests/host/foreign_addon.cpp)
target_include_directories(velmoor_foreign_addon PRIVATE ${NODE_API_INCLUDE_DIR})
target_compile_definitions(velmoor_foreign_addon PRIVATE NAPI_VERSION=9)
target_compile_options(velmoor_foreign_addon PRIVATE ${VELMOOR_WARNINGS})
set_target_properties(velmoor_foreign_addon PROPERTIES PREFIX "" SUFFIX ".node"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# Fake hosts: each exports the Node-API functions it defines, so that the
# module's lookup finds those and only those.
function(velmoor_fake_host name)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/host/fake_host.cpp)
  target_include_directories(${name} PRIVATE ${NODE_API_INCLUDE_DIR})
  target_compile_definitions(${name} PRIVATE NAPI_VERSION=9 ${ARGN})
  target_compile_options(${name} PRIVATE ${VELMOOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()
find_package(Threads REQUIRED)
velmoor_fake_host(velmoor_fake_host)
velmoor_fake_host(velmoor_fake_host_without_finalizer FAKE_HOST_WITHOUT_ADD_FINALIZER=1)
velmoor_fake_host(velmoor_fake_host_without_version FAKE_HOST_WITHOUT_GET_VERSION=1)

# ---------------------------------------------------------------- environment
set(VELMOOR_TEST_ENV
  VELMOOR_ADDON=$<TARGET_FILE:velmoor>
  VELMOOR_FOREIGN_ADDON=$<TARGET_FILE:velmoor_foreign_addon>
  VELMOOR_FAKE_HOST=$<TARGET_FILE:velmoor_fake_host>
  VELMOOR_FAKE_HOST_WITHOUT_FINALIZER=$<TARGET_FILE:velmoor_fake_host_without_finalizer>
  VELMOOR_FAKE_HOST_WITHOUT_VERSION=$<TARGET_FILE:velmoor_fake_host_without_version>)
if(VELMOOR_SANITIZE)
  # Node itself is not instrumented: the sanitizer runtime has to be loaded
  # first, and the leaks node leaves at exit are not the module's.
  list(APPEND VELMOOR_TEST_ENV VELMOOR_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0 ${VELMOOR_SANITIZER_ENV})
  if(VELMOOR_SANITIZE MATCHES "address")
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE VELMOOR_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${VELMOOR_ASAN_RUNTIME}")
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                      OUTPUT_VARIABLE VELMOOR_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    list(APPEND VELMOOR_TEST_ENV LD_PRELOAD=${VELMOOR_ASAN_RUNTIME})
    # Children inherit the preload; the build tool's compiler crashes under
    # it. Cargo runs whatever compiler RUSTC names, so it gets one that
    # starts without it.
    find_program(VELMOOR_RUSTC rustc HINTS $ENV{HOME}/.cargo/bin)
    if(VELMOOR_RUSTC)
      set(shim ${CMAKE_BINARY_DIR}/tests/rustc-without-preload)
      file(WRITE ${shim} "#!/bin/sh\nunset LD_PRELOAD\nexec '${VELMOOR_RUSTC}' \"$@\"\n")
      file(CHMOD ${shim} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
      list(APPEND VELMOOR_TEST_ENV RUSTC=${shim})
    endif()
  endif()
endif()

# ---------------------------------------------------------------- JavaScript
# The tests below run what the build made; `ctest` alone brings it up to date
# first.
set(VELMOOR_TEST_PROGRAMS velmoor velmoor_foreign_addon velmoor_fake_host
    velmoor_fake_host_without_finalizer velmoor_fake_host_without_version)
add_test(NAME build.test_programs
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${VELMOOR_TEST_PROGRAMS})
set_tests_properties(build.test_programs PROPERTIES FIXTURES_SETUP velmoor_built)

# Every tests/js/*.test.js is a test of its own, js.<name>; tests/host/*.test.js
# drive the fake hosts, host.<name>. Each carries its folder's name as its
# label, so that `ctest -L js` runs the JavaScript suite alone.
function(velmoor_node_tests prefix directory)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${directory}/*.test.js)
  foreach(file ${files})
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.test\\.js$" "" name ${name})
    # The packed-install test would ship a sanitized module; it belongs to
    # the ordinary build.
    if(VELMOOR_SANITIZE AND name STREQUAL "pack_install")
      continue()
    endif()
    add_test(NAME ${prefix}.${name}
             COMMAND ${NODE_EXECUTABLE} --expose-gc --test ${file}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${prefix}.${name} PROPERTIES ENVIRONMENT "${VELMOOR_TEST_ENV}"
                         TIMEOUT 600 FIXTURES_REQUIRED velmoor_built LABELS ${prefix})
  endforeach()
endfunction()
velmoor_node_tests(js tests/js)
velmoor_node_tests(host tests/host)

# The command's tests once more against the command as a package runs it:
# bundled into one file, its compiled code kept beside it.
add_test(NAME bundled.package
         COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/js/bundled-package.js ${CMAKE_BINARY_DIR}/bundled-package)
set_tests_properties(bundled.package PROPERTIES FIXTURES_SETUP velmoor_bundled LABELS bundled)
foreach(name build_hostile build_lines build_wrap cli_tool lib_exit)
  add_test(NAME bundled.${name}
           COMMAND ${NODE_EXECUTABLE} --expose-gc --test ${CMAKE_SOURCE_DIR}/tests/js/${name}.test.js
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(bundled.${name} PROPERTIES
                       ENVIRONMENT "${VELMOOR_TEST_ENV};VELMOOR_TEST_CLI=${CMAKE_BINARY_DIR}/bundled-package/bin/velmoor.js"
                       TIMEOUT 600 FIXTURES_REQUIRED "velmoor_built;velmoor_bundled" LABELS bundled)
endforeach()

# ---------------------------------------------------------------- the module file
# One exported symbol, no dependency beyond the C runtime. A sanitizer build
# links the C++ runtime dynamically on purpose, so the check is left out there.
if(NOT VELMOOR_SANITIZE)
  add_test(NAME host.module_file
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/host/check_module_file.sh $<TARGET_FILE:velmoor>)
  set_tests_properties(host.module_file PROPERTIES FIXTURES_REQUIRED velmoor_built LABELS host)
endif()

# ---------------------------------------------------------------- lanes
# The slow runs against the ordinary build, each a test labelled with its
# name and `lane`: the suite under every Node.js line (matrix), the package
# under qemu (arm64), under wine (windows), and the release pack's Unix
# prebuilts checked (macos-musl). Each installs what it needs; one that
# cannot says why in one line and exits with 77, which counts as skipped.
# Their output is kept in lanes/<name>.log. Then the JavaScript suite under
# valgrind's memcheck (valgrind, its account kept the same way), which takes
# every core and so runs alone.
# A sanitized build has none of them: they test what ships.
if(NOT VELMOOR_SANITIZE)
  foreach(lane matrix arm64 windows macos-musl)
    set(script ${lane})
    if(lane STREQUAL "matrix")
      set(script node-matrix)
    endif()
    add_test(NAME lane.${lane}
             COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/lane ${lane} ${CMAKE_BINARY_DIR}
                     bash ${CMAKE_SOURCE_DIR}/scripts/${script} ${CMAKE_BINARY_DIR}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(lane.${lane} PROPERTIES LABELS "lane;${lane}" SKIP_RETURN_CODE 77
                         TIMEOUT 3600 FIXTURES_REQUIRED velmoor_built)
  endforeach()
  add_test(NAME valgrind.js
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/lane valgrind ${CMAKE_BINARY_DIR}
                   ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/valgrind-js.js ${CMAKE_BINARY_DIR}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(valgrind.js PROPERTIES LABELS valgrind RUN_SERIAL ON TIMEOUT 3600
                       FIXTURES_REQUIRED velmoor_built)
endif()
