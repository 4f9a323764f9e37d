# The headless front end's pieces: command line, part choice, progress text, events, signals.
add_executable(test_cli
  ${CMAKE_CURRENT_LIST_DIR}/cli_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_signal.cpp)
target_link_libraries(test_cli PRIVATE kestrova_cli_lib GTest::gtest kestrova_options)
add_test(NAME test_cli COMMAND test_cli)
