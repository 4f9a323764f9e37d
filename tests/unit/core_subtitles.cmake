# Comment documents as ASS subtitles: lanes, colours, escapes, faults, files, a libass render.
add_executable(test_core_subtitles ${CMAKE_CURRENT_LIST_DIR}/core_subtitles.cpp)
target_link_libraries(test_core_subtitles PRIVATE kestrova_core kestrova_options GTest::gtest_main)
if(TARGET kestrova_site)
  target_link_libraries(test_core_subtitles PRIVATE kestrova_site)
  target_compile_definitions(test_core_subtitles PRIVATE WITH_STAND_IN_SITE)
endif()
add_test(NAME test_core_subtitles COMMAND test_core_subtitles)

# The command line converter, run as a child process.
target_compile_definitions(test_core_subtitles PRIVATE KESTROVA_ASS_EXE="$<TARGET_FILE:kestrova-ass>")
add_dependencies(test_core_subtitles kestrova-ass)
