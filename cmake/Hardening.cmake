# Programs and libraries link with read-only relocations, resolved at start
# (full RELRO). Debian's native compiler passes -z relro by default, its
# cross compilers do not.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,relro,-z,now" INTERCOM_LINKER_RELRO)
if(INTERCOM_LINKER_RELRO)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
