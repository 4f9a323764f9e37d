# Merging on the real main window, offscreen: the joiner's files at start, chk3, the merge list
# with the built FlvBind.exe or a stand-in that never ends, and a downloaded part merged.
add_executable(test_gui_merge
  ${CMAKE_CURRENT_LIST_DIR}/merge_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merge_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/merge_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merge_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merge_download.cpp)
target_link_libraries(test_gui_merge PRIVATE kestrova_app kestrova_site kestrova_test_support
  Qt6::Test kestrova_options)
target_include_directories(test_gui_merge PRIVATE ${PROJECT_SOURCE_DIR})
# The files the program carries, to compare what it writes out.
target_compile_definitions(test_gui_merge PRIVATE JOINER_BUILD_DIR="$<TARGET_FILE_DIR:flvbind>")
add_dependencies(test_gui_merge flvbind kestrova_flvlib)
add_test(NAME test_gui_merge COMMAND test_gui_merge)
set_tests_properties(test_gui_merge PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
