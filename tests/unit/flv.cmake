# The FLV joiner: library helpers, whole joins, and the built FlvBind.exe as a child process.
add_executable(test_flv
  ${CMAKE_CURRENT_LIST_DIR}/flv_amf0.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flv_videosize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flv_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flv_binder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flv_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flv_ffmpeg.cpp)
target_link_libraries(test_flv PRIVATE kestrova_flvlib kestrova_options GTest::gtest_main)
target_compile_definitions(test_flv PRIVATE FLVBIND_EXE="$<TARGET_FILE:flvbind>")
add_dependencies(test_flv flvbind)
add_test(NAME test_flv COMMAND test_flv)

# The stand-in site's clip cut into its segments and joined again.
if(TARGET kestrova_site)
  target_sources(test_flv PRIVATE ${CMAKE_CURRENT_LIST_DIR}/flv_rejoin.cpp)
  target_link_libraries(test_flv PRIVATE kestrova_site)
endif()
