# skyvane_library(NAME <target> [SOURCES ...] [LIBS ...] [PKG ...])
# One static library per source folder. Headers are included by their path
# from the repository root, e.g. #include "platform/dispatch/SerialQueue.h".
function(skyvane_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
endfunction()

# skyvane_test(NAME <target> SOURCES ... LIBS ... [LABELS unit|e2e|bench] [TIMEOUT s] [GUI])
# A GoogleTest binary registered with CTest. Its main (tests/support) runs a
# QCoreApplication on the main thread and keeps every user folder in a
# temporary directory, so tests never touch the real settings or data.
# With GUI the main makes a QApplication on the offscreen platform instead.
function(skyvane_test)
  cmake_parse_arguments(A "GUI" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(support skyvane_test_support)
  if(A_GUI)
    set(support skyvane_gui_test_support)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} ${support} GTest::gtest GTest::gmock)
  skyvane_test_entry(NAME ${A_NAME} COMMAND ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# skyvane_test_entry(NAME <ctest name> COMMAND <test binary> [arguments...])
# A CTest entry that runs a GoogleTest binary of skyvane_test; a binary may
# have more than one (another filter, another environment). Each entry's
# GoogleTest report is named after the entry, not the binary, so entries of
# one binary that run at the same time never write the same file. Set
# further properties with set_tests_properties as usual.
function(skyvane_test_entry)
  cmake_parse_arguments(A "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${A_NAME} COMMAND ${A_COMMAND})
  set_tests_properties(${A_NAME} PROPERTIES ENVIRONMENT_MODIFICATION "SKYVANE_TEST_REPORT_NAME=set:${A_NAME}")
endfunction()
