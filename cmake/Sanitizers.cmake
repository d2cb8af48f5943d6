# INTERCOM_SANITIZE=address -> AddressSanitizer + UndefinedBehaviorSanitizer
# INTERCOM_SANITIZE=thread  -> ThreadSanitizer
if(INTERCOM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(INTERCOM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT INTERCOM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "INTERCOM_SANITIZE must be '', 'address' or 'thread'")
endif()

# INTERCOM_FUZZ=ON -> the libFuzzer targets of tests/fuzz/ (clang only): all
# code carries libFuzzer's coverage instrumentation under ASan+UBSan; the
# fuzz programs link libFuzzer itself (-fsanitize=fuzzer).
if(INTERCOM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "INTERCOM_FUZZ needs clang (libFuzzer)")
  endif()
  if(NOT INTERCOM_SANITIZE STREQUAL "")
    message(FATAL_ERROR "INTERCOM_FUZZ brings its own sanitizers; leave INTERCOM_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
