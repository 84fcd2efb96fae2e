# kestrova's libcurl: static, HTTP and HTTPS only, built by cmake/lean-curl.sh from Debian's curl
# source package. One build serves every build folder of the clone (dev, asan, release, fuzz,
# benchmarks): it is made on the first configure and reused after that without network.
# Defines kestrova::curl, the static library imported directly: curl's own CMake package would
# add CURL_STATICLIB, which changes nothing on Linux but breaks the shared precompiled header.
#
# When Debian's curl source cannot be fetched (the mirror serves no source packages, or there is
# no network to it), and with KESTROVA_SYSTEM_CURL, kestrova::curl is Debian's shared libcurl of
# libcurl4-openssl-dev instead: the transport sets every option it relies on, so the programs
# behave alike, but they then load the shared library and the many libraries it needs at every
# start. A fetched source that fails to build stops the configure.
#
# KESTROVA_CURL_DESCRIPTION names the libcurl in use, for the configure output and the programs'
# --version: "libcurl 7.88.1, static, from Debian's curl source 7.88.1-10+deb12u15".
option(KESTROVA_SYSTEM_CURL "Link Debian's shared libcurl (libcurl4-openssl-dev) instead of building the static one" OFF)
set(KESTROVA_CURL_DIR "${PROJECT_SOURCE_DIR}/build/lean-curl"
  CACHE PATH "Folder where the static libcurl is built once and shared by every build folder")

# kestrova_shared_curl(WHY): kestrova::curl as Debian's shared libcurl; WHY closes the configure line.
function(kestrova_shared_curl why)
  if(KESTROVA_FULLY_STATIC)
    message(FATAL_ERROR "libcurl: ${why}; Debian's shared libcurl cannot be linked into a fully static "
      "build (KESTROVA_FULLY_STATIC)")
  endif()
  # The OpenSSL flavour: the transport hands libcurl its roots through OpenSSL's SSL_CTX.
  execute_process(COMMAND dpkg-query -W -f=\${Version} libcurl4-openssl-dev
    OUTPUT_VARIABLE package_version ERROR_QUIET RESULT_VARIABLE query_result)
  if(NOT query_result EQUAL 0 OR package_version STREQUAL "")
    message(FATAL_ERROR "libcurl: ${why}, and Debian's libcurl4-openssl-dev is not installed "
      "(scripts/install-deps.sh installs it)")
  endif()
  # Debian's library through pkg-config, never a CMake package of another curl on the machine.
  set(CURL_NO_CURL_CMAKE ON)
  find_package(CURL 7.88 REQUIRED QUIET)
  set(description "libcurl ${CURL_VERSION_STRING}, Debian's shared library of libcurl4-openssl-dev ${package_version}")
  message(STATUS "${description} (${why})")
  add_library(kestrova_curl INTERFACE)
  target_link_libraries(kestrova_curl INTERFACE CURL::libcurl)
  add_library(kestrova::curl ALIAS kestrova_curl)
  set(KESTROVA_CURL_DESCRIPTION "${description}" PARENT_SCOPE)
endfunction()

if(KESTROVA_SYSTEM_CURL)
  kestrova_shared_curl("KESTROVA_SYSTEM_CURL is on")
  return()
endif()

file(MAKE_DIRECTORY "${KESTROVA_CURL_DIR}")
# Two build folders configured at once must not build it twice.
file(LOCK "${KESTROVA_CURL_DIR}/.lock" GUARD FILE TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "lean libcurl: cannot lock ${KESTROVA_CURL_DIR}/.lock: ${lock_result}")
endif()
# Exit status 3: the source cannot be fetched, the reason in one line on standard error.
execute_process(
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/lean-curl.sh" build "${KESTROVA_CURL_DIR}"
  RESULT_VARIABLE curl_result ERROR_VARIABLE curl_error)
file(LOCK "${KESTROVA_CURL_DIR}/.lock" RELEASE)
if(curl_result EQUAL 3)
  string(REGEX REPLACE "^lean libcurl: " "" curl_error "${curl_error}")
  string(STRIP "${curl_error}" curl_error)
  kestrova_shared_curl("Debian's curl source cannot be fetched: ${curl_error}")
  return()
elseif(NOT curl_result EQUAL 0)
  message(FATAL_ERROR "${curl_error}lean libcurl: the build of libcurl failed (message above)")
endif()

file(READ "${KESTROVA_CURL_DIR}/current" curl_folder)
string(STRIP "${curl_folder}" curl_folder)
set(curl_prefix "${KESTROVA_CURL_DIR}/${curl_folder}/install")
file(READ "${KESTROVA_CURL_DIR}/${curl_folder}/version" curl_source_version)
string(STRIP "${curl_source_version}" curl_source_version)
file(STRINGS "${curl_prefix}/include/curl/curlver.h" curl_version_line REGEX "^#define LIBCURL_VERSION \"")
string(REGEX REPLACE "^#define LIBCURL_VERSION \"([^\"]*)\".*" "\\1" curl_version "${curl_version_line}")
set(KESTROVA_CURL_DESCRIPTION "libcurl ${curl_version}, static, from Debian's curl source ${curl_source_version}")
message(STATUS "${KESTROVA_CURL_DESCRIPTION}")

# The imported target's include folder comes before the system's (-isystem, searched before
# /usr/include), so the transport compiles against these headers even where Debian's
# libcurl4-openssl-dev is installed too.
add_library(kestrova_curl STATIC IMPORTED)
set_target_properties(kestrova_curl PROPERTIES
  IMPORTED_LOCATION "${curl_prefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${curl_prefix}/include"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
add_library(kestrova::curl ALIAS kestrova_curl)
