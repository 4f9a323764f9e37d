# A batch of videos: the pages from the stand-in site in-process, the play requests, tasks and
# comment files on scripted downloaders.
add_executable(test_core_batch ${CMAKE_CURRENT_LIST_DIR}/core_batch.cpp)
target_include_directories(test_core_batch PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_core_batch PRIVATE kestrova_core kestrova_core_fakes kestrova_site
  GTest::gtest kestrova_options Threads::Threads)
add_test(NAME test_core_batch COMMAND test_core_batch)
