# The remux to MP4 and MKV on segments made by ffmpeg and joined by our joiner, checked with
# ffprobe; the remux list's thread, names and failures.
add_executable(test_core_remux ${CMAKE_CURRENT_LIST_DIR}/core_remux.cpp)
target_link_libraries(test_core_remux PRIVATE kestrova_core kestrova_flvlib GTest::gtest
  kestrova_options)
add_test(NAME test_core_remux COMMAND test_core_remux)
