# Shared build settings and helpers for every target of the project.

add_library(velmo_settings INTERFACE)
target_compile_options(velmo_settings INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(VELMO_WERROR)
  target_compile_options(velmo_settings INTERFACE -Werror)
endif()
if(VELMO_SANITIZE STREQUAL "address")
  target_compile_options(velmo_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmo_settings INTERFACE -fsanitize=address,undefined)
elseif(VELMO_SANITIZE STREQUAL "thread")
  target_compile_options(velmo_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(velmo_settings INTERFACE -fsanitize=thread)
elseif(VELMO_SANITIZE STREQUAL "fuzzer")
  # Coverage for libFuzzer everywhere; only the fuzz targets link its driver.
  target_compile_options(velmo_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(velmo_settings INTERFACE -fsanitize=address,undefined)
elseif(NOT VELMO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMO_SANITIZE must be empty, address, thread or fuzzer")
endif()

if(VELMO_SANITIZE STREQUAL "fuzzer")
  add_custom_target(velmo_fuzzers)
  set(VELMO_FUZZ_SECONDS 20 CACHE STRING "Seconds of fresh inputs each fuzz test adds to its corpus run")
endif()
target_include_directories(velmo_settings INTERFACE ${PROJECT_SOURCE_DIR})

# velmo_add_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(velmo_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC velmo_settings ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# velmo_position_independent(target...): the targets and every library of the project they link,
# directly or through others, are built as position-independent code, so that a shared library
# (a plugin a host program loads) can link them. Applied once the whole tree is read, so that
# links added after the call count too.
function(velmo_position_independent)
  # A deferred call reads its arguments when it runs: the targets are written into it now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL velmo__position_independent ${ARGN})")
endfunction()

function(velmo__position_independent)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    # What a private link of a static library leaves in its interface.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" target "${target}")
    if(target IN_LIST seen OR NOT TARGET ${target})
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$")
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${target} ${property})
      if(libs)
        list(APPEND pending ${libs})
      endif()
    endforeach()
  endwhile()
endfunction()

# velmo_add_test(name SOURCES ... LIBS ... LABELS area... KIND kind... [TIMEOUT seconds] [ENVIRONMENT ...])
# One executable per call; every GoogleTest case becomes a CTest test labelled with its areas
# (companion, voice, analytics, ...) and its kinds, which say what it needs to run:
#   unit     nothing outside the process
#   x11      a private X server (Xvfb)
#   pulse    a private PulseAudio server
#   network  loopback servers or network namespaces
#   threads  concurrency, also run under ThreadSanitizer
#   e2e      several subsystems or processes together
set(VELMO_TEST_KINDS unit x11 pulse network threads e2e)
function(velmo_add_test name)
  if(NOT VELMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;KIND;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS OR NOT T_KIND)
    message(FATAL_ERROR "velmo_add_test(${name}): give its area in LABELS and what it needs in KIND")
  endif()
  foreach(kind IN LISTS T_KIND)
    if(NOT kind IN_LIST VELMO_TEST_KINDS)
      message(FATAL_ERROR "velmo_add_test(${name}): KIND ${kind} is not one of ${VELMO_TEST_KINDS}")
    endif()
    if(kind IN_LIST T_LABELS)
      message(FATAL_ERROR "velmo_add_test(${name}): ${kind} is a kind, not an area")
    endif()
  endforeach()
  list(APPEND T_LABELS ${T_KIND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES VELMO_ROLE test)
  target_link_libraries(${name} PRIVATE velmo_settings ${T_LIBS} velmo_base_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels and environment are lists, which the discovery's PROPERTIES cannot carry intact:
  # a script that CTest includes after the discovered tests sets them.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  set(body "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n")
  # A home of the test's own, so nothing a test leaves (defaults, analytics storage, sound-server
  # state) lands in the home of whoever runs the tests.
  set(home "${CMAKE_CURRENT_BINARY_DIR}/${name}.home")
  # Nothing of the desktop session the tests are run from either: no display, session bus, sound
  # server or desktop name reaches them (a bus and a sound server named where none is), so the
  # programs they start leave the user's desktop alone, and a test that needs one starts its own.
  list(PREPEND T_ENVIRONMENT "HOME=${home}" "XDG_CONFIG_HOME=${home}/config" "XDG_DATA_HOME=${home}/data"
       "XDG_CACHE_HOME=${home}/cache" "DBUS_SESSION_BUS_ADDRESS=unix:path=${home}/no-session-bus"
       "PULSE_SERVER=unix:${home}/no-sound-server")
  file(MAKE_DIRECTORY "${home}")
  if(T_ENVIRONMENT)
    string(APPEND body "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${T_ENVIRONMENT}\")\n")
  endif()
  string(APPEND body "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION "
         "\"DISPLAY=unset:;WAYLAND_DISPLAY=unset:;XAUTHORITY=unset:;XDG_CURRENT_DESKTOP=unset:;XDG_SESSION_TYPE=unset:\")\n")
  string(APPEND body "endif()\n")
  file(WRITE "${script}" "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# velmo_add_benchmark(SOURCES ... LIBS ... [DEPENDS target...]): collected into the one
# velmo_benchmarks executable; DEPENDS names targets that make files the benchmarks read.
function(velmo_add_benchmark)
  if(NOT VELMO_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  foreach(src IN LISTS B_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY VELMO_BENCHMARK_SOURCES ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELMO_BENCHMARK_LIBS ${B_LIBS})
  set_property(GLOBAL APPEND PROPERTY VELMO_BENCHMARK_DEPENDS ${B_DEPENDS})
endfunction()

function(velmo_finish_benchmarks)
  if(NOT VELMO_BUILD_BENCHMARKS)
    return()
  endif()
  get_property(srcs GLOBAL PROPERTY VELMO_BENCHMARK_SOURCES)
  get_property(libs GLOBAL PROPERTY VELMO_BENCHMARK_LIBS)
  if(libs)
    list(REMOVE_DUPLICATES libs)
  endif()
  add_executable(velmo_benchmarks ${srcs})
  set_target_properties(velmo_benchmarks PROPERTIES VELMO_ROLE test)
  target_link_libraries(velmo_benchmarks PRIVATE velmo_settings ${libs} velmo_base_testing benchmark::benchmark benchmark::benchmark_main)
  get_property(depends GLOBAL PROPERTY VELMO_BENCHMARK_DEPENDS)
  if(depends)
    add_dependencies(velmo_benchmarks ${depends})
  endif()
endfunction()

# velmo_add_fuzzer(name SOURCES ... LIBS ... CORPUS dir [AREA area]): a libFuzzer target, built
# by the fuzz preset only (part of velmo_fuzzers), and a CTest test labelled "<area> fuzz" that
# runs every input of the corpus and then VELMO_FUZZ_SECONDS of fresh ones. New inputs go to a
# folder in the build tree; the corpus in the source tree is only read.
function(velmo_add_fuzzer name)
  if(NOT VELMO_SANITIZE STREQUAL "fuzzer")
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;AREA" "SOURCES;LIBS" ${ARGN})
  if(NOT F_AREA)
    get_filename_component(F_AREA ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES VELMO_ROLE test)
  target_link_libraries(${name} PRIVATE velmo_settings ${F_LIBS} velmo_base_testing)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(velmo_fuzzers ${name})
  set(fresh "${CMAKE_CURRENT_BINARY_DIR}/${name}_fresh")
  file(MAKE_DIRECTORY ${fresh})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${VELMO_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
                                -print_final_stats=1 ${fresh} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS "${F_AREA};fuzz" TIMEOUT 300)
endfunction()

# What each target compiles and links, for tools/check-layers --targets: a product target
# (anything but a test, a benchmark, a fuzzer, a *_testing library and a marked test tool) must
# compile no test support and link no *_testing library.
# velmo_mark_test_tool(target): an executable made only to exercise the product (velmo-render).
function(velmo_mark_test_tool target)
  set_target_properties(${target} PROPERTIES VELMO_ROLE support)
endfunction()

function(velmo__collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmo__collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(velmo_write_target_manifest)
  velmo__collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(body "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(role ${target} VELMO_ROLE)
    if(NOT role)
      if(target MATCHES "(^|_)testing(_|$)")
        set(role support)
      else()
        set(role product)
      endif()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE inside)
      if(inside)
        cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
        string(APPEND body "${target}\t${role}\tsource\t${abs}\n")
      endif()
    endforeach()
    get_target_property(libs ${target} LINK_LIBRARIES)
    foreach(lib IN LISTS libs)
      if(lib AND NOT lib MATCHES "[$<>:]")
        string(APPEND body "${target}\t${role}\tlink\t${lib}\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/velmo-targets.tsv "${body}")
endfunction()
