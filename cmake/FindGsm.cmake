# libgsm: shared library for the desktop side, static archive for the device program.
find_path(GSM_INCLUDE_DIR gsm.h PATH_SUFFIXES gsm REQUIRED)
find_library(GSM_SHARED_LIBRARY NAMES gsm REQUIRED)
find_library(GSM_STATIC_LIBRARY NAMES libgsm.a)
add_library(Gsm::shared UNKNOWN IMPORTED)
set_target_properties(Gsm::shared PROPERTIES IMPORTED_LOCATION "${GSM_SHARED_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${GSM_INCLUDE_DIR}")
if(GSM_STATIC_LIBRARY)
  add_library(Gsm::static STATIC IMPORTED)
  set_target_properties(Gsm::static PROPERTIES IMPORTED_LOCATION "${GSM_STATIC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${GSM_INCLUDE_DIR}")
else()
  message(WARNING "libgsm.a not found: TARVOVoIP links libgsm dynamically")
  add_library(Gsm::static ALIAS Gsm::shared)
endif()
