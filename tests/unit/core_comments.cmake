# The comment list over the scripted downloader and timer: names, states, stops and saving.
add_executable(test_core_comments ${CMAKE_CURRENT_LIST_DIR}/core_comments.cpp)
target_link_libraries(test_core_comments PRIVATE kestrova_core_fakes kestrova_options ZLIB::ZLIB
  GTest::gtest_main)
add_test(NAME test_core_comments COMMAND test_core_comments)
