# The resolver: the page from the stand-in site in-process, the play requests on the scripted
# downloader.
add_executable(test_core_resolver ${CMAKE_CURRENT_LIST_DIR}/core_resolver.cpp)
target_include_directories(test_core_resolver PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_core_resolver PRIVATE kestrova_core kestrova_core_fakes kestrova_site
  GTest::gtest kestrova_options Threads::Threads)
add_test(NAME test_core_resolver COMMAND test_core_resolver)
