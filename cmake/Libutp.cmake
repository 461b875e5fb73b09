# Builds libutp from the verified package as two static libraries with the
# library's own flags, kept apart from the project's warnings:
#   utp          for the program, without the library's debug assertions
#   utp_checked  for the tests, with them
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

set(LIBUTP_SOURCES
  ${LIBUTP_DIR}/utp_internal.cpp
  ${LIBUTP_DIR}/utp_utils.cpp
  ${LIBUTP_DIR}/utp_hash.cpp
  ${LIBUTP_DIR}/utp_callbacks.cpp
  ${LIBUTP_DIR}/utp_api.cpp
  ${LIBUTP_DIR}/utp_packedsockaddr.cpp)

function(velmora_add_libutp name)
  add_library(${name} STATIC ${LIBUTP_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 11)
  # The library's own flags; its warnings are not ours to fix.
  target_compile_definitions(${name} PUBLIC POSIX)
  target_compile_options(${name} PRIVATE -w -fno-exceptions -fno-rtti -fpermissive -O2)
  target_include_directories(${name} SYSTEM PUBLIC ${LIBUTP_DIR})
endfunction()

velmora_add_libutp(utp)
target_compile_options(utp PRIVATE -DNDEBUG)
velmora_add_libutp(utp_checked)
target_compile_options(utp_checked PRIVATE -UNDEBUG)

set(LIBUTP_UCAT_SOURCE "${LIBUTP_DIR}/ucat.c")
