# The boundary of the core, kept by the build rather than by review.
#
# A core unit reaches the platform only through the seams in
# wrapper/platform/include. The window toolkit's headers are not on the core's
# include path at all; those of curl, OpenSSL and zlib are, in the system's own
# directory, so the core's include path puts a file of the same name in front
# of each, and that file stops the build. The system calls that differ between
# POSIX systems (unistd, fcntl, sys/*, spawn, ...) are refused by a scan of the
# core's sources when CMake runs, and so are includes that run upward
# between the core's own units (core_layers.cmake).

include("${CMAKE_CURRENT_LIST_DIR}/core_layers.cmake")

set(TARVO_FORBIDDEN_DIR "${CMAKE_BINARY_DIR}/generated/core-forbidden")

function(tarvo_forbid_headers root subdir library)
  file(GLOB headers RELATIVE "${root}" "${root}/${subdir}")
  foreach(header IN LISTS headers)
    file(CONFIGURE OUTPUT "${TARVO_FORBIDDEN_DIR}/${header}" CONTENT
      "#error \"<${header}> in a core unit: core reaches ${library} only through a seam in wrapper/platform/include\"\n")
  endforeach()
endfunction()

foreach(dir IN LISTS CURL_INCLUDE_DIRS)
  tarvo_forbid_headers("${dir}" "curl/*.h" "curl")
endforeach()
foreach(dir IN LISTS OPENSSL_INCLUDE_DIR)
  tarvo_forbid_headers("${dir}" "openssl/*.h" "OpenSSL")
endforeach()
# On Debian, OpenSSL's configuration headers sit in the multiarch directory.
if(TARVO_BACKEND STREQUAL "linux" AND CMAKE_LIBRARY_ARCHITECTURE)
  tarvo_forbid_headers("/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}" "openssl/*.h" "OpenSSL")
endif()
foreach(dir IN LISTS ZLIB_INCLUDE_DIRS)
  tarvo_forbid_headers("${dir}" "zlib.h" "zlib")
endforeach()

# The system headers that only backends include.
set(TARVO_PLATFORM_HEADER_PATTERN
    "#[ \t]*include[ \t]*<(unistd|fcntl|dirent|spawn|signal|poll|dlfcn|pthread|termios|sys/[a-z_]+|linux/[a-z_]+|mach/[a-z_]+|mach-o/[a-z_]+)\\.h>")

function(tarvo_guard_core target)
  target_include_directories(${target} BEFORE PRIVATE "${TARVO_FORBIDDEN_DIR}")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(GLOB core_headers "${source_dir}/wrapper/core/*.h")
  foreach(file IN LISTS sources core_headers)
    if(NOT IS_ABSOLUTE "${file}")
      set(file "${source_dir}/${file}")
    endif()
    if(NOT file MATCHES "/wrapper/core/" OR NOT EXISTS "${file}")
      continue()
    endif()
    # Re-run CMake when a core file changes, so that the scan sees every edit.
    set_property(DIRECTORY "${source_dir}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(STRINGS "${file}" hits REGEX "${TARVO_PLATFORM_HEADER_PATTERN}")
    if(hits)
      message(FATAL_ERROR "${file}: a core unit includes a platform header (${hits}); "
                          "put the call behind a seam in wrapper/platform/include")
    endif()
  endforeach()
  tarvo_check_core_layers("${source_dir}/wrapper/core")
endfunction()
