# The reporter's configuration and facade, and the crashes that prove it end to end.
target_sources(crashreporter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporterConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter.cpp)
target_link_libraries(crashreporter PUBLIC velmo_foundation)

velmo_add_test(crash_reporter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporterConfig_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_test.cpp
  LIBS crashreporter_testing velmo_base_testing
  LABELS crash
  KIND unit)

# A plugin the crash tests open after enabling and crash inside, built as distributions build
# their libraries.
add_library(crash_plugin_test_module MODULE ${CMAKE_CURRENT_LIST_DIR}/testdata/plugin_test_library.cpp)
set_target_properties(crash_plugin_test_module PROPERTIES PREFIX "lib" OUTPUT_NAME "zvcrash_plugin_test")
target_compile_options(crash_plugin_test_module PRIVATE -O2 -fomit-frame-pointer)
target_link_options(crash_plugin_test_module PRIVATE -Wl,--build-id)

velmo_add_test(crash_reporter_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_e2e_test.cpp
  LIBS crashreporter_testing ${CMAKE_DL_LIBS}
  LABELS crash
  KIND threads e2e
  TIMEOUT 600)
if(TARGET crash_reporter_e2e_test)
  add_dependencies(crash_reporter_e2e_test velmo-crashlog)
  add_dependencies(crash_reporter_e2e_test crash_plugin_test_module)
  target_compile_definitions(crash_reporter_e2e_test PRIVATE VELMO_CRASHLOG="$<TARGET_FILE:velmo-crashlog>"
                                                             VELMO_CRASH_PLUGIN="$<TARGET_FILE:crash_plugin_test_module>")
  # The crashing functions are found by name through the executable's dynamic symbols.
  set_target_properties(crash_reporter_e2e_test PROPERTIES ENABLE_EXPORTS ON)
endif()

# What enabling does to the threads of a host program, and crashes on threads the program does not
# start itself (timer callbacks).
velmo_add_test(crash_reporter_threads_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_threads_e2e_test.cpp
  LIBS crashreporter_testing crashreporter_async_testing velmo_base ${CMAKE_DL_LIBS}
  LABELS crash
  KIND threads e2e
  TIMEOUT 600)
# What a live report does to the threads of a host program.
velmo_add_test(crash_reporter_live_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_live_e2e_test.cpp
  LIBS crashreporter_testing crashreporter_async_testing velmo_base
  LABELS crash
  KIND threads e2e
  TIMEOUT 600)
if(TARGET crash_reporter_live_e2e_test)
  # The waiting functions are found by name through the executable's dynamic symbols.
  set_target_properties(crash_reporter_live_e2e_test PROPERTIES ENABLE_EXPORTS ON)
endif()
velmo_add_benchmark(SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_live_benchmark.cpp LIBS crashreporter crashreporter_async_testing)

# A program whose timer's function faults: the test runs it under gdb and in forked children.
add_executable(crash_timer_crasher ${CMAKE_CURRENT_LIST_DIR}/testdata/timer_crasher.cpp)
target_link_libraries(crash_timer_crasher PRIVATE velmo_settings crashreporter)
velmo_mark_test_tool(crash_timer_crasher)
if(TARGET crash_reporter_threads_e2e_test)
  # The crashing functions are found by name through the executable's dynamic symbols.
  set_target_properties(crash_reporter_threads_e2e_test PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(crash_reporter_threads_e2e_test crash_timer_crasher)
  target_compile_definitions(crash_reporter_threads_e2e_test PRIVATE VELMO_TIMER_CRASHER="$<TARGET_FILE:crash_timer_crasher>")
endif()

# Crashes in host programs of the kinds real software is: worker threads, children that share
# the parent's memory, forked children, and threads with small alternate stacks of their own.
velmo_add_test(crash_reporter_host_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_host_e2e_test.cpp
  LIBS crashreporter_testing crashreporter_async_testing ${CMAKE_DL_LIBS}
  LABELS crash
  KIND threads e2e
  TIMEOUT 600)
# A program whose thread installs a small alternate stack of its own and crashes: the test runs it
# under gdb and in forked children.
add_executable(crash_host_stack_crasher ${CMAKE_CURRENT_LIST_DIR}/testdata/host_stack_crasher.cpp)
target_link_libraries(crash_host_stack_crasher PRIVATE velmo_settings crashreporter)
velmo_mark_test_tool(crash_host_stack_crasher)
if(TARGET crash_reporter_host_e2e_test)
  # The crashing functions are found by name through the executable's dynamic symbols.
  set_target_properties(crash_reporter_host_e2e_test PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(crash_reporter_host_e2e_test crash_host_stack_crasher)
  target_compile_definitions(crash_reporter_host_e2e_test PRIVATE VELMO_HOST_STACK_CRASHER="$<TARGET_FILE:crash_host_stack_crasher>")
endif()

# Statically linked programs with the crash-time layer, and the test that runs them. Sanitizer
# runtimes cannot be linked statically: under them there are no such programs and the test skips.
# --eh-frame-hdr gives the walk the unwind table index that the compiler driver leaves out of
# static links. The second program also brings in the static C library's timer functions (-u),
# which ours would otherwise leave out of the link.
if(NOT VELMO_SANITIZE)
  foreach(program crash_static_program crash_static_timer_program)
    add_executable(${program} ${CMAKE_CURRENT_LIST_DIR}/testdata/static_program.cpp)
    target_link_libraries(${program} PRIVATE crashreporter_async)
    target_link_options(${program} PRIVATE -static "LINKER:--eh-frame-hdr")
  endforeach()
  target_link_options(crash_static_timer_program PRIVATE "LINKER:-u,___timer_create" "LINKER:-u,___timer_delete")
endif()
velmo_add_test(crash_reporter_static_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_static_test.cpp
  LIBS crashreporter_testing
  LABELS crash
  KIND threads e2e)
if(TARGET crash_reporter_static_test AND TARGET crash_static_program)
  add_dependencies(crash_reporter_static_test crash_static_program crash_static_timer_program)
  target_compile_definitions(crash_reporter_static_test PRIVATE VELMO_STATIC_PROGRAM="$<TARGET_FILE:crash_static_program>"
                                                                VELMO_STATIC_TIMER_PROGRAM="$<TARGET_FILE:crash_static_timer_program>")
endif()

# The facade's crash-time step, under the allocation check of the crash layer's test program; and
# a host's timers while operator new fails.
if(TARGET crash_noalloc_test)
  target_sources(crash_noalloc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_noalloc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_timers_test.cpp)
  target_link_libraries(crash_noalloc_test PRIVATE crashreporter_testing)
  add_dependencies(crash_noalloc_test crash_plugin_test_module)
  target_compile_definitions(crash_noalloc_test PRIVATE VELMO_CRASH_PLUGIN="$<TARGET_FILE:crash_plugin_test_module>")
endif()

# A program that calls through a bad function pointer, twice: its calls built with frame pointers,
# and -O2 without them as distributions build. The calls are built apart from the project's own
# settings, so that a sanitizer build's frame pointers do not stand in for the choice.
foreach(variant IN ITEMS frame_pointers omitted)
  add_library(crash_bad_call_functions_${variant} STATIC ${CMAKE_CURRENT_LIST_DIR}/testdata/bad_call_functions.cpp)
  add_executable(crash_bad_call_crasher_${variant} ${CMAKE_CURRENT_LIST_DIR}/testdata/bad_call_crasher.cpp)
  target_link_libraries(crash_bad_call_crasher_${variant} PRIVATE velmo_settings crashreporter crash_bad_call_functions_${variant})
  velmo_mark_test_tool(crash_bad_call_crasher_${variant})
endforeach()
target_compile_options(crash_bad_call_functions_frame_pointers PRIVATE -fno-omit-frame-pointer)
target_compile_options(crash_bad_call_functions_omitted PRIVATE -O2 -fomit-frame-pointer)

# A library the crash tests copy, load and change on disk.
add_library(crash_upgraded_test_library SHARED ${CMAKE_CURRENT_LIST_DIR}/testdata/upgraded_test_library.cpp)
set_target_properties(crash_upgraded_test_library PROPERTIES PREFIX "lib" OUTPUT_NAME "zvcrash_upgraded_test")
target_link_options(crash_upgraded_test_library PRIVATE -Wl,--build-id)

velmo_add_test(crash_reporter_caller_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporterCaller_e2e_test.cpp
  LIBS crashreporter_testing crashreporter_async_testing ${CMAKE_DL_LIBS}
  LABELS crash
  KIND threads e2e
  TIMEOUT 600)
if(TARGET crash_reporter_caller_e2e_test)
  add_dependencies(crash_reporter_caller_e2e_test crash_bad_call_crasher_frame_pointers crash_bad_call_crasher_omitted
                   crash_upgraded_test_library)
  target_compile_definitions(crash_reporter_caller_e2e_test PRIVATE
    VELMO_BAD_CALL_CRASHER_FRAME_POINTERS="$<TARGET_FILE:crash_bad_call_crasher_frame_pointers>"
    VELMO_BAD_CALL_CRASHER_OMITTED="$<TARGET_FILE:crash_bad_call_crasher_omitted>"
    VELMO_UPGRADED_TEST_LIBRARY="$<TARGET_FILE:crash_upgraded_test_library>")
endif()

# The reporter inside a plugin: a host opens the plugin, enables the reporter through it and closes
# it again. Twice: linked plainly, and linked so that the reporter's symbols stay inside the plugin
# (--exclude-libs), as the README advises. Under a sanitizer the plugin names the sanitizer's
# runtime, a shared library with g++, which the instrumented program has loaded first. A host
# program without a reporter of its own runs it under gdb and in forked children.
if(VELMO_BUILD_TESTS)
  foreach(variant IN ITEMS plain kept_inside)
    add_library(crash_reporter_plugin_${variant} MODULE ${CMAKE_CURRENT_LIST_DIR}/testdata/reporter_plugin.cpp)
    target_link_libraries(crash_reporter_plugin_${variant} PRIVATE velmo_settings crashreporter)
    # Only its entry points are its interface.
    set_target_properties(crash_reporter_plugin_${variant} PROPERTIES PREFIX "lib" OUTPUT_NAME "zvcrash_reporter_plugin_${variant}"
                                                                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    velmo_mark_test_tool(crash_reporter_plugin_${variant})
  endforeach()
  target_link_options(crash_reporter_plugin_kept_inside PRIVATE "LINKER:--exclude-libs,ALL")
  add_executable(crash_plugin_host ${CMAKE_CURRENT_LIST_DIR}/testdata/plugin_host.cpp)
  target_link_libraries(crash_plugin_host PRIVATE velmo_settings ${CMAKE_DL_LIBS})
  velmo_mark_test_tool(crash_plugin_host)
endif()
velmo_add_test(crash_reporter_plugin_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_plugin_e2e_test.cpp
  LIBS crashreporter_testing ${CMAKE_DL_LIBS}
  LABELS crash
  KIND threads e2e
  TIMEOUT 600)
if(TARGET crash_reporter_plugin_e2e_test)
  add_dependencies(crash_reporter_plugin_e2e_test crash_reporter_plugin_plain crash_reporter_plugin_kept_inside crash_plugin_host)
  target_compile_definitions(crash_reporter_plugin_e2e_test PRIVATE
    VELMO_REPORTER_PLUGIN="$<TARGET_FILE:crash_reporter_plugin_plain>"
    VELMO_REPORTER_PLUGIN_KEPT_INSIDE="$<TARGET_FILE:crash_reporter_plugin_kept_inside>"
    VELMO_PLUGIN_HOST="$<TARGET_FILE:crash_plugin_host>")
endif()

# Crashes in a sandbox whose system-call filter leaves out the calls that read memory, and with no
# descriptor free: the crasher runs in forked children and under gdb.
add_executable(crash_sandbox_crasher ${CMAKE_CURRENT_LIST_DIR}/testdata/sandbox_crasher.cpp)
target_link_libraries(crash_sandbox_crasher PRIVATE velmo_settings crashreporter)
velmo_mark_test_tool(crash_sandbox_crasher)
velmo_add_test(crash_reporter_sandbox_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZVCrashReporter_sandbox_e2e_test.cpp
  LIBS crashreporter_testing crashreporter_async_testing
  LABELS crash
  KIND threads e2e
  TIMEOUT 600)
if(TARGET crash_reporter_sandbox_e2e_test)
  add_dependencies(crash_reporter_sandbox_e2e_test crash_sandbox_crasher)
  target_compile_definitions(crash_reporter_sandbox_e2e_test PRIVATE VELMO_SANDBOX_CRASHER="$<TARGET_FILE:crash_sandbox_crasher>")
  # The crashing functions are found by name through the executable's dynamic symbols.
  set_target_properties(crash_reporter_sandbox_e2e_test PROPERTIES ENABLE_EXPORTS ON)
endif()
