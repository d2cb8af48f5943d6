# Programs and libraries link with read-only relocations, resolved at start
# (full RELRO). Debian's native compiler passes -z relro by default, its
# cross compilers do not.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,relro,-z,now" INTERCOM_LINKER_RELRO)
if(INTERCOM_LINKER_RELRO)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# Debian's hardening flags for every object of the project, on both
# targets: what dpkg-buildflags gives a package built with hardening=+all
# for the target's architecture (stack protector, stack clash protection,
# control-flow protection on x86, format checks), as far as the compiler
# takes them. The same set where dpkg-buildflags does not run (or is too old
# to name all of them: bookworm's names neither stack clash nor control-flow
# protection).
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
set(intercom_hardening -fstack-protector-strong -fstack-clash-protection -fcf-protection
  -Wformat -Werror=format-security)
find_program(INTERCOM_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(INTERCOM_DPKG_BUILDFLAGS)
if(INTERCOM_DPKG_BUILDFLAGS)
  set(dpkg_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(INTERCOM_DEB_ARCH)
    list(APPEND dpkg_env DEB_HOST_ARCH=${INTERCOM_DEB_ARCH})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${dpkg_env} ${INTERCOM_DPKG_BUILDFLAGS} --get CXXFLAGS
    OUTPUT_VARIABLE dpkg_flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE dpkg_status)
  if(dpkg_status EQUAL 0)
    separate_arguments(dpkg_flags UNIX_COMMAND "${dpkg_flags}")
    foreach(flag IN LISTS dpkg_flags)
      # Only the hardening: optimisation, debug and path flags stay the
      # build type's.
      if(flag MATCHES "^-f(stack-protector|stack-clash-protection|cf-protection)|^-mbranch-protection|^-W(error=)?format")
        list(APPEND intercom_hardening ${flag})
      endif()
    endforeach()
  endif()
endif()
list(REMOVE_DUPLICATES intercom_hardening)
set(INTERCOM_HARDENING_FLAGS "")
# -Werror=format-security is ignored, with a warning, without -Wformat.
set(CMAKE_REQUIRED_FLAGS -Wformat)
foreach(flag IN LISTS intercom_hardening)
  string(MAKE_C_IDENTIFIER "INTERCOM_HAS${flag}" var)
  check_c_compiler_flag(${flag} ${var}_C)
  check_cxx_compiler_flag(${flag} ${var}_CXX)
  if(${var}_C AND ${var}_CXX)
    list(APPEND INTERCOM_HARDENING_FLAGS ${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)
add_compile_options(${INTERCOM_HARDENING_FLAGS})
message(STATUS "Hardening: ${INTERCOM_HARDENING_FLAGS}")

# Checked variants of the C library's string, memory and I/O functions in
# optimised builds (they need optimisation to see object sizes). Not under
# the sanitizers, which intercept those functions themselves.
if(INTERCOM_SANITIZE STREQUAL "" AND NOT INTERCOM_FUZZ)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

# 64-bit file offsets and a 64-bit time_t on 32-bit targets (the device):
# files are not limited to 2 GiB, and the clocks, timed waits and log stamps
# go on past 2038-01-19 (with a 32-bit time_t the real-time clock fails from
# then on, and so does every wait with a deadline on it). glibc switches to
# its 64-bit functions; the libraries built with a 32-bit time_t (alsa-lib,
# libstdc++) stay compatible as long as no structure with an off_t or a time
# field crosses into them: the programs use none of alsa-lib's time stamps,
# timers or sequencer, and no C++ thread or clock facility
# (scripts/test-packages checks the imports).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
