# Builds libutp from the verified package as static libraries with the
# library's own flags, kept apart from the project's warnings:
#   utp          for the program, without the library's debug assertions
#   utp_checked  for the tests, with them
#   utp_stock    the package exactly as published, for the benchmark's stock ucat
# The program's two carry one correction of ours (below).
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

# The correction. A packet whose acknowledgement arrives is taken as a round-trip
# sample when it was sent only once; but a retransmission time-out marks every packet
# in flight as lost and resends only the oldest, so the others, still sent once, are
# acknowledged after waiting out the time-out and its resend. Their samples put whole
# seconds into the round-trip estimate; the time-out, derived from it and doubled on
# every further loss, grew to tens of seconds on a lossy path and the transfer stood
# still. Packets marked lost are no longer sampled (as with every retransmitted one).
set(LIBUTP_RTT_SAMPLE_ORIGINAL "	if (pkt->transmissions == 1) {")
set(LIBUTP_RTT_SAMPLE_CORRECTED "	if (pkt->transmissions == 1 && !pkt->need_resend) {")
file(READ "${LIBUTP_DIR}/utp_internal.cpp" LIBUTP_INTERNAL)
string(FIND "${LIBUTP_INTERNAL}" "${LIBUTP_RTT_SAMPLE_ORIGINAL}" LIBUTP_RTT_SAMPLE_AT)
if(LIBUTP_RTT_SAMPLE_AT LESS 0)
  message(FATAL_ERROR "libutp: the round-trip sampling to correct was not found in ${LIBUTP_DIR}/utp_internal.cpp")
endif()
string(REPLACE "${LIBUTP_RTT_SAMPLE_ORIGINAL}" "${LIBUTP_RTT_SAMPLE_CORRECTED}" LIBUTP_INTERNAL "${LIBUTP_INTERNAL}")
set(LIBUTP_CORRECTED_DIR "${LIBUTP_UNPACKED}/corrected")
file(WRITE "${LIBUTP_CORRECTED_DIR}/utp_internal.cpp.new" "${LIBUTP_INTERNAL}")
# Copied only when it changes, so that a second configure rebuilds nothing.
configure_file("${LIBUTP_CORRECTED_DIR}/utp_internal.cpp.new" "${LIBUTP_CORRECTED_DIR}/utp_internal.cpp" COPYONLY)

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
