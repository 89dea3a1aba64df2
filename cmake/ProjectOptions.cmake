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

# Hardening (ADDRSYNC_HARDENING), as Debian's dpkg-buildflags gives it with hardening=+all, in
# every build: stack protector, _FORTIFY_SOURCE, PIE, full RELRO and BIND_NOW, and where the
# compiler has them stack-clash and control-flow protection.
set(ADDRSYNC_HARDENING_COMPILE)
set(ADDRSYNC_HARDENING_LINK)
set(ADDRSYNC_FORTIFY)
if(ADDRSYNC_HARDENING)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX) # POSITION_INDEPENDENT_CODE then links with -pie
  set(ADDRSYNC_HARDENING_COMPILE -fstack-protector-strong)
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "ADDRSYNC_CXX_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
      list(APPEND ADDRSYNC_HARDENING_COMPILE ${flag})
    endif()
  endforeach()
  set(ADDRSYNC_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)
  # _FORTIFY_SOURCE works only with the optimiser, and glibc warns when it is defined without
  # (an error under -Werror, as in the Debug test build): the optimised build types get it, and
  # any build whose own flags optimise. Flags that define it themselves (dpkg-buildflags) keep
  # their level. The sanitizer builds go without: their checks replace it, and ASan misses what
  # the checking variants of the string functions do.
  if(CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE" OR ADDRSYNC_SANITIZE)
    set(ADDRSYNC_FORTIFY)
  elseif(CMAKE_CXX_FLAGS MATCHES "(^| )-O([1-9sgz]|fast)?( |$)")
    set(ADDRSYNC_FORTIFY _FORTIFY_SOURCE=2)
  else()
    set(ADDRSYNC_FORTIFY $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
endif()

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
  if(ADDRSYNC_HARDENING)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE ${ADDRSYNC_HARDENING_COMPILE})
    target_compile_definitions(${target} PRIVATE ${ADDRSYNC_FORTIFY})
    target_link_options(${target} PRIVATE ${ADDRSYNC_HARDENING_LINK})
  endif()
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
  # Under ASan (see above): the option comes after the definition on the command line.
  target_compile_options(${target} PRIVATE ${ADDRSYNC_FUZZ_FLAGS} -U_FORTIFY_SOURCE)
  target_link_options(${target} PRIVATE ${ADDRSYNC_FUZZ_FLAGS})
endfunction()
