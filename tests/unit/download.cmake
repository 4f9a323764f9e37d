# The multi-item downloader engine against the stand-in site (also run under ThreadSanitizer by
# scripts/tsan).
add_executable(test_download
  ${CMAKE_CURRENT_LIST_DIR}/download_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/download_transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_resume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_qt.cpp)
target_link_libraries(test_download PRIVATE kestrova_engine kestrova_core kestrova_site kestrova_options
  PkgConfig::HTTPLIB GTest::gtest_main)
add_test(NAME test_download COMMAND test_download)
