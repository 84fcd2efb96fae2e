# kestrova's libcurl: static, HTTP and HTTPS only, built by cmake/lean-curl.sh from Debian's curl
# source package. One build serves every build folder of the clone (dev, asan, release, fuzz,
# benchmarks): it is made on the first configure and reused after that without network.
# Defines kestrova::curl, the static library imported directly: curl's own CMake package would
# add CURL_STATICLIB, which changes nothing on Linux but breaks the shared precompiled header.
#
# With KESTROVA_SYSTEM_CURL, kestrova::curl is Debian's shared libcurl of libcurl4-openssl-dev
# instead, for machines whose mirror serves no curl source: the transport sets every option it
# relies on, so the programs behave alike, but they then load the shared library and the many
# libraries it needs at every start.
option(KESTROVA_SYSTEM_CURL "Link Debian's shared libcurl (libcurl4-openssl-dev) instead of building the static one" OFF)
if(KESTROVA_SYSTEM_CURL)
  if(KESTROVA_FULLY_STATIC)
    message(FATAL_ERROR "KESTROVA_SYSTEM_CURL links the shared libcurl: it cannot be combined with KESTROVA_FULLY_STATIC")
  endif()
  # The OpenSSL flavour: the transport hands libcurl its roots through OpenSSL's SSL_CTX.
  execute_process(COMMAND dpkg-query -W -f=\${Version} libcurl4-openssl-dev
    OUTPUT_VARIABLE KESTROVA_CURL_VERSION ERROR_QUIET RESULT_VARIABLE curl_query)
  if(NOT curl_query EQUAL 0 OR KESTROVA_CURL_VERSION STREQUAL "")
    message(FATAL_ERROR "KESTROVA_SYSTEM_CURL needs Debian's libcurl4-openssl-dev "
      "(KESTROVA_SYSTEM_CURL=ON scripts/install-deps.sh installs it)")
  endif()
  # Debian's library through pkg-config, never a CMake package of another curl on the machine.
  set(CURL_NO_CURL_CMAKE ON)
  find_package(CURL 7.88 REQUIRED)
  message(STATUS "libcurl: Debian's shared libcurl ${KESTROVA_CURL_VERSION}")
  add_library(kestrova_curl INTERFACE)
  target_link_libraries(kestrova_curl INTERFACE CURL::libcurl)
  add_library(kestrova::curl ALIAS kestrova_curl)
  return()
endif()

set(KESTROVA_CURL_DIR "${PROJECT_SOURCE_DIR}/build/lean-curl"
  CACHE PATH "Folder where the static libcurl is built once and shared by every build folder")

file(MAKE_DIRECTORY "${KESTROVA_CURL_DIR}")
# Two build folders configured at once must not build it twice.
file(LOCK "${KESTROVA_CURL_DIR}/.lock" GUARD FILE TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "lean libcurl: cannot lock ${KESTROVA_CURL_DIR}/.lock: ${lock_result}")
endif()
execute_process(
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/lean-curl.sh" build "${KESTROVA_CURL_DIR}"
  RESULT_VARIABLE curl_result)
file(LOCK "${KESTROVA_CURL_DIR}/.lock" RELEASE)
if(NOT curl_result EQUAL 0)
  message(FATAL_ERROR "lean libcurl: the build of libcurl failed (message above)")
endif()

file(READ "${KESTROVA_CURL_DIR}/current" curl_folder)
string(STRIP "${curl_folder}" curl_folder)
set(curl_prefix "${KESTROVA_CURL_DIR}/${curl_folder}/install")
file(READ "${KESTROVA_CURL_DIR}/${curl_folder}/version" KESTROVA_CURL_VERSION)
string(STRIP "${KESTROVA_CURL_VERSION}" KESTROVA_CURL_VERSION)
message(STATUS "libcurl: static, from Debian's curl source ${KESTROVA_CURL_VERSION}")

add_library(kestrova_curl STATIC IMPORTED)
set_target_properties(kestrova_curl PROPERTIES
  IMPORTED_LOCATION "${curl_prefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${curl_prefix}/include"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
add_library(kestrova::curl ALIAS kestrova_curl)
