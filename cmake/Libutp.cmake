# Builds libutp from the verified package as static libraries with the
# library's own flags, kept apart from the project's warnings:
#   utp          for the program, without the library's debug assertions
#   utp_checked  for the tests, with them
#   utp_stock    the package exactly as published, for the benchmark's stock ucat
# The program's two carry our corrections, the patches in libutp-patches/ (below).
include(${CMAKE_CURRENT_LIST_DIR}/FetchLibutp.cmake)

set(VELMORA_DEPS_CACHE "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH "Where downloaded dependency packages are kept")
velmora_fetch_libutp("${VELMORA_DEPS_CACHE}" LIBUTP_TARBALL)

set(LIBUTP_UNPACKED "${CMAKE_BINARY_DIR}/_deps/utp-native")
set(LIBUTP_STAMP "${LIBUTP_UNPACKED}/.unpacked-${LIBUTP_TARBALL_SHA256}")
if(NOT EXISTS "${LIBUTP_STAMP}")
  file(REMOVE_RECURSE "${LIBUTP_UNPACKED}")
  file(MAKE_DIRECTORY "${LIBUTP_UNPACKED}")
  file(ARCHIVE_EXTRACT INPUT "${LIBUTP_TARBALL}" DESTINATION "${LIBUTP_UNPACKED}")
  file(TOUCH "${LIBUTP_STAMP}")
endif()
set(LIBUTP_DIR "${LIBUTP_UNPACKED}/package/deps/libutp")

# Our corrections to utp_internal.cpp are the patches in libutp-patches/, one for each,
# numbered in the order they apply (a later one may change lines an earlier one added).
# Each begins with the reason for it and the tests that show it. They are applied to a copy
# of the published file without fuzz, and configuring stops when one does not apply. Each
# that changes what the library does has a test that fails with the published library (in
# tests/engine; that of 15 is the uTP fuzz target's), or, where it mends what the earlier
# ones did (16, 18), with the corrections before it. The send queue position
# (05-sending-cost.patch) is the exception: it changes only the cost of sending (the
# benchmark measures it), not which packets are sent or when, so no test fails without it;
# instead the checked library asserts on every walk it shortens that the packets passed
# over are sent and not marked for a resend.
# To change a correction, apply the patches before it to a copy of the published file, make
# the change, and write the patch again with `diff -u` between a/utp_internal.cpp and
# b/utp_internal.cpp under the same reason; the patches after it must still apply.
include(${CMAKE_CURRENT_LIST_DIR}/PatchLibutp.cmake)
file(GLOB LIBUTP_PATCHES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/libutp-patches/*.patch")
list(SORT LIBUTP_PATCHES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LIBUTP_PATCHES})
set(LIBUTP_CORRECTED_DIR "${LIBUTP_UNPACKED}/corrected")
velmora_patch_libutp("${LIBUTP_DIR}/utp_internal.cpp" "${LIBUTP_CORRECTED_DIR}/utp_internal.cpp" ${LIBUTP_PATCHES})

set(LIBUTP_COMMON_SOURCES
  ${LIBUTP_DIR}/utp_utils.cpp
  ${LIBUTP_DIR}/utp_hash.cpp
  ${LIBUTP_DIR}/utp_callbacks.cpp
  ${LIBUTP_DIR}/utp_api.cpp
  ${LIBUTP_DIR}/utp_packedsockaddr.cpp)

function(velmora_add_libutp name internal)
  add_library(${name} STATIC ${internal} ${LIBUTP_COMMON_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 11)
  # The library's own flags; its warnings are not ours to fix.
  target_compile_definitions(${name} PUBLIC POSIX)
  target_compile_options(${name} PRIVATE -w -fno-exceptions -fno-rtti -fpermissive -O2)
  target_include_directories(${name} SYSTEM PUBLIC ${LIBUTP_DIR})
endfunction()

velmora_add_libutp(utp ${LIBUTP_CORRECTED_DIR}/utp_internal.cpp)
target_compile_options(utp PRIVATE -DNDEBUG)
velmora_add_libutp(utp_checked ${LIBUTP_CORRECTED_DIR}/utp_internal.cpp)
target_compile_options(utp_checked PRIVATE -UNDEBUG)
velmora_add_libutp(utp_stock ${LIBUTP_DIR}/utp_internal.cpp)
target_compile_options(utp_stock PRIVATE -DNDEBUG)

set(LIBUTP_UCAT_SOURCE "${LIBUTP_DIR}/ucat.c")
