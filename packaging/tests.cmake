# The packaging tests of CTest, label packaging (included from
# packaging/CMakeLists.txt after both components): the install tree, purge,
# and natively the runner and the init script of the device component.
if(INTERCOM_BUILD_TESTS)
  add_test(NAME packaging_install_tree
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install_tree_test.sh ${PROJECT_BINARY_DIR}
      ${CMAKE_INSTALL_PREFIX} ${etc_dest} ${var_dest} ${unit_dest} ${INTERCOM_BUILD_GUI})
  set_tests_properties(packaging_install_tree PROPERTIES LABELS packaging TIMEOUT 60)
  add_test(NAME packaging_purge
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/purge_test.sh
      ${CMAKE_CURRENT_SOURCE_DIR}/debian/${DEVICE_PACKAGE}.postrm)
  set_tests_properties(packaging_purge PROPERTIES LABELS packaging TIMEOUT 60)
  add_test(NAME packaging_logrotate
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/logrotate_test.sh ${gen}/tarvo-voip.logrotate)
  set_tests_properties(packaging_logrotate PROPERTIES LABELS packaging TIMEOUT 60 SKIP_RETURN_CODE 77)
  if(NOT CMAKE_CROSSCOMPILING)
    # The runner is a shell script: the native programs stand in for the device's.
    add_test(NAME packaging_watchdog_runner
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/runner_test.sh ${gen}/tarvo-watchdog-run
        $<TARGET_FILE:TARVOVoIPWatchDog> $<TARGET_FILE:TARVOVoIP> $<TARGET_FILE:testcard>)
    add_test(NAME packaging_init_script
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/init_script_test.sh ${PROJECT_BINARY_DIR}
        ${CMAKE_INSTALL_PREFIX} $<TARGET_FILE:testcard>)
    add_test(NAME packaging_read_only_root
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/read_only_root_test.sh ${gen}/tarvo-watchdog-run
        $<TARGET_FILE:TARVOVoIPWatchDog> $<TARGET_FILE:TARVOVoIP> $<TARGET_FILE:testcard>)
    set_tests_properties(packaging_watchdog_runner packaging_init_script packaging_read_only_root PROPERTIES
      LABELS packaging TIMEOUT 120 SKIP_RETURN_CODE 77)
    # The native communicator stands in for the device's: the stack size is
    # the programs' own, the same on both targets. Not under a sanitizer,
    # whose runtime maps its shadow memory writable and starts a thread of
    # its own with the default stack.
    if(INTERCOM_SANITIZE STREQUAL "")
      add_test(NAME packaging_commit_charge
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/commit_charge_test.sh
          $<TARGET_FILE:TARVOVoIP> $<TARGET_FILE:testcard>)
      set_tests_properties(packaging_commit_charge PROPERTIES
        LABELS packaging TIMEOUT 120 SKIP_RETURN_CODE 77)
    endif()
  endif()
endif()
