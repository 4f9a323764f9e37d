# Naming rules and formatters of the video tasks.
add_executable(test_tasks
  ${CMAKE_CURRENT_LIST_DIR}/tasks_naming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks_formatters.cpp)
target_link_libraries(test_tasks PRIVATE kestrova_gui GTest::gtest_main kestrova_options)
add_test(NAME test_tasks COMMAND test_tasks)
