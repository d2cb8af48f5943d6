# Programs and libraries link with read-only relocations, resolved at start
# (full RELRO). Debian's native compiler passes -z relro by default, its
# cross compilers do not.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,relro,-z,now" INTERCOM_LINKER_RELRO)
if(INTERCOM_LINKER_RELRO)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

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
