# Compiler settings every target of the project gets, attached per target (no global flags).

set(ADDRSYNC_WARNINGS
    -Wall
    -Wextra
    -Wpedantic
    -Wshadow # a local that hides another is almost always a mistake
    -Wconversion # silent narrowing of sizes and lengths
    -Wsign-conversion
    -Wold-style-cast
    -Wnon-virtual-dtor
    -Woverloaded-virtual
    -Wnull-dereference
    -Wimplicit-fallthrough)

set(ADDRSYNC_SANITIZERS
    -fsanitize=address,undefined
    -fno-sanitize-recover=all # any finding fails the run, so tests cannot miss it
    -fno-omit-frame-pointer)

function(addrsync_configure_target target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A 64-bit time_t on 32-bit targets (armhf), so that report stamps go on past 2038-01-19.
    # glibc offers it only together with 64-bit file offsets. Public: a library's users must
    # agree with it on the size of time_t and off_t.
    target_compile_definitions(${target} PUBLIC _TIME_BITS=64 _FILE_OFFSET_BITS=64)
  endif()
  target_compile_options(${target} PRIVATE ${ADDRSYNC_WARNINGS})
  if(ADDRSYNC_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ADDRSYNC_SANITIZE)
    target_compile_options(${target} PRIVATE ${ADDRSYNC_SANITIZERS})
    target_link_options(${target} PRIVATE ${ADDRSYNC_SANITIZERS})
  endif()
endfunction()

set(ADDRSYNC_FUZZ_FLAGS
    -fsanitize=fuzzer,address,undefined # libFuzzer's coverage guidance, with ASan and UBSan
    -fno-sanitize-recover=all # a finding stops the fuzzer and fails its run
    -fno-omit-frame-pointer)

# For the fuzz targets and the core copy they link (clang only). On a static library only the
# compile options matter: libFuzzer's main is linked into the targets.
function(addrsync_add_fuzz_options target)
  target_compile_options(${target} PRIVATE ${ADDRSYNC_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${ADDRSYNC_FUZZ_FLAGS})
endfunction()
