# Shared precompiled headers. Each kind is compiled once, in a small host
# library, and reused (REUSE_FROM) by every target of that kind, so a cold
# build parses GoogleTest, Asio or Qt a handful of times instead of once per
# file. GCC only loads a precompiled header when the macros it tests and the
# code model match the host's (-Winvalid-pch reports a miss), so users and
# hosts get the same -pthread, fmt and Qt settings. The -fpch-preprocess flag
# lets ccache cache files that use one.
#
# Off by default: with g++ 12 at -O2 -g most of a file's time is code
# generation, and loading a 130-310 MB header costs about what it saves in
# parsing, so a cold build came out slower with them (the Asio modules'
# files by 10-20%), before counting the headers' own compiles. Clang (the
# fuzz build) keeps its per-target ones.

set(QM_PCH_DIR ${PROJECT_SOURCE_DIR}/cmake/pch)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(qm_pch_default OFF)
else()
  set(qm_pch_default ON)
endif()
option(QM_PCH "Precompile Asio for the runtime-heavy player modules" ${qm_pch_default})
option(QM_TEST_PCH "Precompile GoogleTest, Asio and Qt for the test targets" OFF)

# What each kind precompiles (headers under cmake/pch) and links for its flags.
set(QM_PCH_asio_HEADERS asio.h)
set(QM_PCH_asio_LIBS Boost::headers)
set(QM_PCH_test_HEADERS test.h)
set(QM_PCH_test_LIBS GTest::gtest)
set(QM_PCH_test_asio_HEADERS test.h asio.h)
set(QM_PCH_test_asio_LIBS GTest::gtest Boost::headers)
set(QM_PCH_test_qt_HEADERS test.h qt_core.h)
set(QM_PCH_test_qt_LIBS GTest::gtest Qt6::Core)
set(QM_PCH_test_qt_asio_HEADERS test.h asio.h qt_core.h)
set(QM_PCH_test_qt_asio_LIBS GTest::gtest Boost::headers Qt6::Core)
set(QM_PCH_test_quick_HEADERS test.h qt_quick.h)
set(QM_PCH_test_quick_LIBS GTest::gtest Qt6::Quick)
set(QM_PCH_test_quick_asio_HEADERS test.h asio.h qt_quick.h)
set(QM_PCH_test_quick_asio_LIBS GTest::gtest Boost::headers Qt6::Quick)

# The flags both sides of a reused header share.
function(qm_pch_common_flags target)
  target_link_libraries(${target} PRIVATE fmt::fmt Threads::Threads)
  target_compile_options(${target} PRIVATE -pthread -fpch-preprocess)
endfunction()

function(qm_pch_host kind)
  set(host qm_pch_${kind})
  if(TARGET ${host})
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/qm_pch/${kind}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Host of the shared precompiled header '${kind}'.\n")
  endif()
  add_library(${host} STATIC ${src})
  target_link_libraries(${host} PRIVATE ${QM_PCH_${kind}_LIBS})
  qm_pch_common_flags(${host})
  set(headers "")
  foreach(h ${QM_PCH_${kind}_HEADERS})
    list(APPEND headers ${QM_PCH_DIR}/${h})
  endforeach()
  target_precompile_headers(${host} PRIVATE ${headers})
endfunction()

# qm_use_pch(TARGET KIND): TARGET reuses the shared header KIND. Clang refuses
# rather than skips a header built with other options, so there each target
# precompiles its own and tests none.
function(qm_use_pch target kind)
  if(kind MATCHES "^test" AND NOT QM_TEST_PCH)
    return()
  elseif(NOT kind MATCHES "^test" AND NOT QM_PCH)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    if(NOT kind MATCHES "^test")
      foreach(h ${QM_PCH_${kind}_HEADERS})
        target_precompile_headers(${target} PRIVATE ${QM_PCH_DIR}/${h})
      endforeach()
    endif()
    return()
  endif()
  qm_pch_host(${kind})
  target_precompile_headers(${target} REUSE_FROM qm_pch_${kind})
  qm_pch_common_flags(${target})
endfunction()

# Everything TARGET links, through its targets' interface links.
function(qm_pch_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      if(own)
        list(APPEND links ${own})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l ${links})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(NOT l MATCHES "^\\$<" AND TARGET ${l})
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Picks each registered test's kind once every target exists: Qt Quick, Qt
# or none, with or without the async runtime.
function(qm_pch_apply_tests)
  get_property(tests GLOBAL PROPERTY QM_PCH_TESTS)
  foreach(t ${tests})
    qm_pch_link_closure(${t} closure)
    set(kind test)
    if(Qt6::Quick IN_LIST closure)
      set(kind test_quick)
    elseif(Qt6::Core IN_LIST closure)
      set(kind test_qt)
    endif()
    if(player_rt IN_LIST closure OR Boost::headers IN_LIST closure)
      set(kind ${kind}_asio)
    endif()
    qm_use_pch(${t} ${kind})
  endforeach()
endfunction()

# qm_test_pch(TARGET): TARGET gets the shared test header that fits it.
function(qm_test_pch target)
  if(NOT QM_TEST_PCH)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_PCH_TESTS ${target})
  get_property(deferred GLOBAL PROPERTY QM_PCH_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY QM_PCH_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qm_pch_apply_tests)
  endif()
endfunction()
