# Build switches and compiler flags shared by every target.

set(QM_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
option(QM_BUILD_APP "Build the desktop application" ON)
option(QM_BUILD_TOOLS "Build the local service" ON)
option(QM_BUILD_BENCH "Build the benchmarks" ON)
option(QM_FUZZ "Build libFuzzer targets (needs clang)" OFF)

# Where the client talks to. Production defaults; scripts/build points a local
# build at the local service and its generated CA.
set(QM_API_HOST "api.quellmont.tv" CACHE STRING "Service API host name (host or host:port)")
set(QM_IDENTITY_HOST "auth.quellmont.tv" CACHE STRING "Identity server host name (host or host:port)")
set(QM_UPDATE_HOST "updates.quellmont.tv" CACHE STRING "Update feed host name (host or host:port)")
set(QM_EXTRA_CA_FILE "" CACHE FILEPATH "Extra CA bundle trusted besides the system store")

find_program(QM_CCACHE ccache)
if(QM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE})
endif()

# The test executables are large (static libraries, Qt, debug info); lld
# links them several times faster than the default BFD linker.
find_program(QM_LLD ld.lld)
if(QM_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio/Beast coroutine frames trip this warning spuriously on g++ 12.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED QT_NO_KEYWORDS)

if(QM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QM_SANITIZE must be address, thread or empty")
endif()
