# The client hands libcurl's TLS contexts to OpenSSL (trust store, handshake timing): a libcurl
# built on another TLS library would fail every request, so such a libcurl is refused here.
# try_run honours CMAKE_CROSSCOMPILING_EMULATOR, so this works for cross builds too.
set(curl_backend_source ${CMAKE_CURRENT_BINARY_DIR}/curl_tls_backend.cpp)
file(CONFIGURE OUTPUT ${curl_backend_source} CONTENT [[
#include <curl/curl.h>
#include <cstdio>
int main() { std::puts(curl_version_info(CURLVERSION_NOW)->ssl_version); }
]])
try_run(curl_backend_ran curl_backend_built ${CMAKE_CURRENT_BINARY_DIR}/curl_tls_backend
        ${curl_backend_source} LINK_LIBRARIES CURL::libcurl
        COMPILE_OUTPUT_VARIABLE curl_backend_compile RUN_OUTPUT_VARIABLE curl_backend)
if(NOT curl_backend_built OR NOT curl_backend_ran EQUAL 0)
  message(FATAL_ERROR "Could not ask libcurl for its TLS library:\n${curl_backend_compile}")
endif()
if(NOT curl_backend MATCHES "^OpenSSL/")
  message(FATAL_ERROR "libcurl uses ${curl_backend}; addrsync needs libcurl built with OpenSSL "
                      "(Debian: libcurl4-openssl-dev)")
endif()
message(STATUS "libcurl's TLS library: ${curl_backend}")
