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
