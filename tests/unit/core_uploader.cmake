# The uploader lookup: page 1 from the stand-in site in-process, the statistics and further pages
# on the scripted downloader.
add_executable(test_core_uploader ${CMAKE_CURRENT_LIST_DIR}/core_uploader.cpp)
target_include_directories(test_core_uploader PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_core_uploader PRIVATE kestrova_core kestrova_core_fakes kestrova_site
  GTest::gtest kestrova_options Threads::Threads)
add_test(NAME test_core_uploader COMMAND test_core_uploader)
