# The video task list of the core, over the scripted downloader.
add_executable(test_core_tasks ${CMAKE_CURRENT_LIST_DIR}/core_tasks.cpp)
target_link_libraries(test_core_tasks PRIVATE kestrova_core kestrova_core_fakes GTest::gtest_main
  kestrova_options)
add_test(NAME test_core_tasks COMMAND test_core_tasks)
