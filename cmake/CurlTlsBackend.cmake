# The client hands libcurl's TLS contexts to OpenSSL (trust store, handshake timing): a libcurl
# built on another TLS library would fail every request (CURLOPT_SSL_CTX_FUNCTION is refused, and
# the program reports that at run time too), so such a libcurl is refused here.
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
  # Ask libcurl itself. try_run honours CMAKE_CROSSCOMPILING_EMULATOR, so the cross builds of
  # `make cross` run this under qemu-user.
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
else()
  # A cross build with nothing to run the target's code (dpkg-buildpackage -a sets no emulator):
  # the library's file name tells Debian's flavours apart. Every flavour's -dev package has a
  # libcurl.so, but only the OpenSSL one's leads to libcurl.so.4; the GnuTLS one's leads to
  # libcurl-gnutls.so.4.
  set(curl_backend_libraries)
  foreach(library IN LISTS CURL_LIBRARIES)
    get_filename_component(resolved "${library}" REALPATH)
    get_filename_component(name "${resolved}" NAME)
    if(name MATCHES "^libcurl")
      list(APPEND curl_backend_libraries ${name})
    endif()
  endforeach()
  if(NOT curl_backend_libraries MATCHES "^libcurl\\.so\\.[0-9.]+$")
    message(FATAL_ERROR "libcurl is ${CURL_LIBRARIES} (${curl_backend_libraries}); addrsync needs "
                        "libcurl built with OpenSSL (Debian: libcurl4-openssl-dev, libcurl.so.4)")
  endif()
  message(STATUS "libcurl's TLS library: OpenSSL, by its file name ${curl_backend_libraries}")
endif()
