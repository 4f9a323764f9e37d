# Tests of the stand-in site: its content, and its answers over HTTP through libcurl.
add_executable(test_site
  ${CMAKE_CURRENT_LIST_DIR}/site_content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/site_server.cpp)
target_link_libraries(test_site PRIVATE kestrova_site kestrova_options GTest::gtest_main
  PkgConfig::CURL ZLIB::ZLIB)
add_test(NAME test_site COMMAND test_site)
