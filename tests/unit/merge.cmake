# The merge's file names, the joiner's argument list and writing out a carried file.
add_executable(test_merge ${CMAKE_CURRENT_LIST_DIR}/merge_command.cpp)
target_link_libraries(test_merge PRIVATE kestrova_gui GTest::gtest_main kestrova_options)
add_test(NAME test_merge COMMAND test_merge)
