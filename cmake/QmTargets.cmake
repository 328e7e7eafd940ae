# Helpers that keep every module's CMakeLists.txt a few lines long.
include(QmPch)

# qm_player_module(NAME SOURCES ... [DEPS ...] [PCH])
# A static library player_<NAME> whose sources live in player/src/<NAME>.
# Headers are included as "<NAME>/header.h" from player/src.
function(qm_player_module name)
  cmake_parse_arguments(M "PCH" "" "SOURCES;DEPS" ${ARGN})
  set(target player_${name})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/player/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  if(M_PCH)
    qm_use_pch(${target} asio)
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_PLAYER_MODULES ${target})
endfunction()

# Every test's command starts with QM_TEST_LAUNCH: past its limit (a little
# below the test's TIMEOUT, so it comes first) it writes the running gtest case
# and every thread's stack into the test's output, then kills the test.
# add_test itself puts it there, so no test can be declared without it; the
# test process is the command's first $<TARGET_FILE:…>.
set(QM_TEST_LAUNCH ${PROJECT_SOURCE_DIR}/scripts/harness/test-launch)
function(add_test)
  set(args ${ARGV})
  list(FIND args COMMAND at)
  list(GET args 0 first)
  if(NOT first STREQUAL "NAME" OR at LESS 0)
    _add_test(${ARGV})
    return()
  endif()
  math(EXPR cmd "${at} + 1")
  list(GET args ${cmd} program)
  if(TARGET ${program})
    list(REMOVE_AT args ${cmd})
    list(INSERT args ${cmd} "$<TARGET_FILE:${program}>")
  endif()
  set(launch ${QM_TEST_LAUNCH})
  foreach(a IN LISTS args)
    if(a MATCHES "^\\$<TARGET_FILE:[^>]+>$")
      list(APPEND launch --binary ${a})
      break()
    endif()
  endforeach()
  list(INSERT args ${cmd} ${launch} --)
  _add_test(${args})
endfunction()

# qm_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [LAUNCH ...] [TIMEOUT s])
# One GoogleTest executable; LAUNCH is a command prefix (the test harness).
function(qm_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;LAUNCH;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # A test's own file is harness code: -O1 compiles it a fifth faster, and
  # what it tests is built at the project's level.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  qm_test_pch(${name})
  add_test(NAME ${name} COMMAND ${T_LAUNCH} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  qm_scale_test_timeouts()
endfunction()

# A test's TIMEOUT only catches a hang: on a loaded machine everything runs
# several times slower, so every limit of a folder is multiplied once at the
# end of that folder (after its own set_tests_properties calls).
set(QM_TEST_TIMEOUT_SCALE 4 CACHE STRING "Factor applied to every test's TIMEOUT")
function(qm_scale_test_timeouts)
  get_directory_property(scheduled QM_TIMEOUTS_SCALED)
  if(NOT scheduled)
    set_directory_properties(PROPERTIES QM_TIMEOUTS_SCALED TRUE)
    cmake_language(DEFER CALL qm_apply_timeout_scale)
  endif()
endfunction()

function(qm_apply_timeout_scale)
  get_directory_property(tests TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT limit)
    if(limit)
      math(EXPR limit "${limit} * ${QM_TEST_TIMEOUT_SCALE}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
      # The launcher's limit: a minute (or a tenth) before ctest's, for gdb.
      math(EXPR margin "${limit} / 10")
      if(margin LESS 60)
        set(margin 60)
      endif()
      math(EXPR launch_limit "${limit} - ${margin}")
      if(launch_limit LESS 1)
        math(EXPR launch_limit "${limit} * 2 / 3")
      endif()
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "QM_TEST_LIMIT_S=${launch_limit}")
    endif()
  endforeach()
endfunction()

# Adds every subdirectory of DIR that has a CMakeLists.txt, so parallel modules
# register themselves without touching a shared list.
function(qm_add_subdirs dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

set(QM_HARNESS ${PROJECT_SOURCE_DIR}/scripts/harness/qm-env)

# qm_app_module(FOLDER SOURCES ... [DEPS ...])
# A static library app_<folder> (slashes become underscores) whose sources live
# in app/src/<folder>. Headers are included as "<folder>/header.h" from
# app/src. DEPS names the app modules it may use (app_<folder>) and outside
# libraries; app/tests/layout checks every include against them.
function(qm_app_module folder)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "app_${folder}")
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/app/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  set(app_deps "")
  foreach(dep ${M_DEPS})
    if(dep MATCHES "^app_")
      list(APPEND app_deps ${dep})
    endif()
  endforeach()
  list(JOIN app_deps "," app_deps)
  set_property(GLOBAL APPEND PROPERTY QM_APP_MODULES ${target})
  set_property(GLOBAL APPEND PROPERTY QM_APP_LAYOUT "${folder}=${target}:${app_deps}")
endfunction()
