# The end-to-end harness: node's test runner drives the real binary through
# WebKitWebDriver. It needs the npm packages of this folder (scripts/install-deps
# runs npm ci here) and a display with a session bus (scripts/test provides both).
find_program(HS_NODE node)
find_program(HS_WEBKIT_WEBDRIVER WebKitWebDriver)
if(HS_NODE AND HS_WEBKIT_WEBDRIVER AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/node_modules/selenium-webdriver)
  foreach(suite app outbox)
    add_test(NAME e2e_${suite}
      COMMAND ${HS_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/${suite}.test.mjs
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(e2e_${suite} PROPERTIES
      LABELS e2e
      TIMEOUT 300
      ENVIRONMENT "HS_APP_BINARY=$<TARGET_FILE:heathstall-desktop>;HS_E2E_OUTPUT=${CMAKE_BINARY_DIR}/e2e-output")
  endforeach()
else()
  message(STATUS "e2e: node, WebKitWebDriver or tests/e2e/node_modules missing; the end-to-end test is not registered")
endif()
