# Comment downloads: inflating the site's answers and the row number rule.
add_executable(test_comments
  ${CMAKE_CURRENT_LIST_DIR}/comments_inflate.cpp)
target_link_libraries(test_comments PRIVATE kestrova_core kestrova_options ZLIB::ZLIB
  GTest::gtest_main)
add_test(NAME test_comments COMMAND test_comments)
