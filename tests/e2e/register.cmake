# The end-to-end harness: node's test runner drives the real binary through
# WebKitWebDriver. It needs the npm packages of this folder (scripts/install-deps
# runs npm ci here), a display (scripts/test runs ctest under Xvfb) and, for the
# suites that start the development service, its build
# (npm --prefix tools/devservice run build; scripts/test does it first).
#
# Every tests/e2e/<suite>.test.mjs is its own test, e2e_<suite>. A suite's time
# limit is 600 s unless HS_E2E_TIMEOUT_<suite> below says otherwise: it ends a
# suite that hangs, and leaves room for one that runs three times slower than
# alone, as the longest do beside a second run of every suite and other builds.
find_program(HS_NODE node)
find_program(HS_WEBKIT_WEBDRIVER WebKitWebDriver)
set(HS_E2E_TIMEOUT_foundation 900)
if(HS_NODE AND HS_WEBKIT_WEBDRIVER AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/node_modules/selenium-webdriver)
  file(GLOB e2e_suites CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
  list(SORT e2e_suites)
  foreach(file IN LISTS e2e_suites)
    string(REGEX REPLACE "\\.test\\.mjs$" "" suite "${file}")
    set(limit 600)
    if(DEFINED HS_E2E_TIMEOUT_${suite})
      set(limit ${HS_E2E_TIMEOUT_${suite}})
    endif()
    add_test(NAME e2e_${suite}
      COMMAND ${HS_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/${file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(e2e_${suite} PROPERTIES
      LABELS e2e
      TIMEOUT ${limit}
      ENVIRONMENT "HS_APP_BINARY=$<TARGET_FILE:heathstall-desktop>;HS_E2E_OUTPUT=${CMAKE_CURRENT_SOURCE_DIR}/e2e-output")
  endforeach()
else()
  message(STATUS "e2e: node, WebKitWebDriver or tests/e2e/node_modules missing; the end-to-end tests are not registered")
endif()
