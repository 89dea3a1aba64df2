# Built-in limits must be representable on the target, or they would wrap silently: on a 32-bit
# size_t, a body limit of 4294967296 would become 0 and refuse every answer. Refused here instead.

include(CheckTypeSize)

# Sets `out` to TRUE when `value` is at most `max`, both decimal numbers without sign or leading
# zeros; compared as text, since CMake's own arithmetic ends at a signed 64-bit value.
function(addrsync_decimal_at_most value max out)
  string(LENGTH "${value}" value_length)
  string(LENGTH "${max}" max_length)
  if(value_length LESS max_length OR (value_length EQUAL max_length AND NOT value STRGREATER max))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The largest value of an unsigned or signed integer of `bytes` bytes, as decimal text.
function(addrsync_integer_max bytes signed out)
  set(unsigned_max_4 4294967295)
  set(unsigned_max_8 18446744073709551615)
  set(signed_max_4 2147483647)
  set(signed_max_8 9223372036854775807)
  if(signed)
    set(${out} ${signed_max_${bytes}} PARENT_SCOPE)
  else()
    set(${out} ${unsigned_max_${bytes}} PARENT_SCOPE)
  endif()
endfunction()

set(CMAKE_REQUIRED_INCLUDES ${CURL_INCLUDE_DIRS})
set(CMAKE_EXTRA_INCLUDE_FILES curl/curl.h)
check_type_size(curl_off_t ADDRSYNC_SIZEOF_CURL_OFF_T LANGUAGE CXX)
unset(CMAKE_EXTRA_INCLUDE_FILES)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT ADDRSYNC_SIZEOF_CURL_OFF_T MATCHES "^(4|8)$" OR NOT CMAKE_SIZEOF_VOID_P MATCHES "^(4|8)$")
  message(FATAL_ERROR "Unexpected sizes on this target: curl_off_t ${ADDRSYNC_SIZEOF_CURL_OFF_T}, "
                      "size_t ${CMAKE_SIZEOF_VOID_P} bytes")
endif()

# The body limit is held in a size_t (the body's room) and a curl_off_t (an announced length).
addrsync_integer_max(${CMAKE_SIZEOF_VOID_P} FALSE size_max)
addrsync_integer_max(${ADDRSYNC_SIZEOF_CURL_OFF_T} TRUE curl_off_max)
set(ADDRSYNC_MAX_BODY_BYTES_LIMIT ${size_max})
addrsync_decimal_at_most(${curl_off_max} ${size_max} curl_off_is_smaller)
if(curl_off_is_smaller)
  set(ADDRSYNC_MAX_BODY_BYTES_LIMIT ${curl_off_max})
endif()
if(NOT ADDRSYNC_MAX_BODY_BYTES MATCHES "^(0|[1-9][0-9]*)$") # no leading 0: C++ reads it as octal
  message(FATAL_ERROR "ADDRSYNC_MAX_BODY_BYTES must be a decimal number of bytes, not "
                      "\"${ADDRSYNC_MAX_BODY_BYTES}\"")
endif()
addrsync_decimal_at_most(${ADDRSYNC_MAX_BODY_BYTES} ${ADDRSYNC_MAX_BODY_BYTES_LIMIT} body_limit_fits)
if(NOT body_limit_fits)
  message(FATAL_ERROR "ADDRSYNC_MAX_BODY_BYTES=${ADDRSYNC_MAX_BODY_BYTES} does not fit this target "
                      "(${CMAKE_SYSTEM_PROCESSOR}, ${CMAKE_SIZEOF_VOID_P}-byte size_t, "
                      "${ADDRSYNC_SIZEOF_CURL_OFF_T}-byte curl_off_t): the largest it can hold is "
                      "${ADDRSYNC_MAX_BODY_BYTES_LIMIT}")
endif()
